// Steps through the client's main window as a user takes them, shared by the tests that back up
// and restore through it: a job's backup run, the restore section's archive list, an archive's
// contents and the restore into another folder.
#pragma once

#include <QTreeWidgetItem>

#include <filesystem>
#include <functional>

#include "client/app/ClientMainWindowFixture.h"
#include "client/app/DialogTestSupport.h"
#include "client/app/u_main.h"

namespace kelvara::test::steps {

// The page of the window's page control.
int Page(TKvbClientMainForm& w);

// "Start Backup" on the selected job; waits for the end of the run, which must succeed, runs
// BeforeFinish (when given) and leaves it with "&Finish".
void RunSelectedJob(TClientMainWindowFixture& f, TKvbClientMainForm& w,
                    const std::function<void()>& BeforeFinish = {});

// Runs Action, which queues one command of the window's session, and waits until the session
// has carried it out and the window has handled its end (the idle event). IsBusy alone cannot
// tell that: it is false while the command still waits in the queue. False after a minute.
bool CarryOut(TKvbClientMainForm& w, const std::function<void()>& Action);

// Types Text into the search box of the search page and clicks "&Search"; waits for the result.
// False when "&Search" is disabled or the search does not end.
bool Search(TKvbClientMainForm& w, const QString& Text);

// Waits until the restore section's archive list is loaded and the session idle.
bool WaitForArchiveList(TKvbClientMainForm& w);
// "Restore" in the window's header; waits for the archive list.
void ShowRestoreSection(TKvbClientMainForm& w);
// Clicks a row of the archive tree (away from the description icon), Ctrl adds to the selection.
void ClickNode(TKvbClientMainForm& w, QTreeWidgetItem* Node, Qt::KeyboardModifiers Mods = {});
// Selects Node, "Archive Contents >"; waits for the contents.
void OpenArchive(TKvbClientMainForm& w, QTreeWidgetItem* Node);
// "Restore >", every folder row changed to Target through "Change Folder..." and Picker,
// BeforeStart (when given), "Start &Restore"; waits for the end of the run.
void RestoreTo(TKvbClientMainForm& w, TTestPicker& Picker, const std::filesystem::path& Target,
               const std::function<void()>& BeforeStart = {});

}  // namespace kelvara::test::steps
