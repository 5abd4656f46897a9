// Steps through the client's main window as a user takes them, shared by the tests that back up
// and restore through it: a job's backup run, the restore section's archive list, an archive's
// contents and the restore into another folder.
#pragma once

#include <QTreeWidgetItem>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
// The archive list's node of the job Name, and the node of its archive of Sequence; null when
// the list has none.
QTreeWidgetItem* GroupNode(TKvbClientMainForm& w, const QString& Name);
QTreeWidgetItem* ArchiveNode(TKvbClientMainForm& w, const QString& Name, int32_t Sequence);
// Opens the archive list's menu on Node with the right button and chooses Item.
void ChooseFromArchiveMenu(TKvbClientMainForm& w, QTreeWidgetItem* Node, QAction* Item);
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

// Runs the test Name of this program in a child on a screen of 1,920 x 1,200 with the tests'
// stand-in for a disk that fills (support/FullDiskShim.cpp) preloaded: the files below Folder
// take Bytes bytes in all. More are further variables of the child's environment.
void RunOnAFillingDisk(const std::filesystem::path& Folder, int64_t Bytes, const std::string& Name,
                       const std::vector<std::pair<std::string, std::string>>& More = {});

}  // namespace kelvara::test::steps
