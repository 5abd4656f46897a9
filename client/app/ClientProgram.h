// The start of the backup client program kvbclient, kept out of its main so tests run the same
// steps in-process. CheckClientAlreadyRunning claims the client's window class for the whole
// life of the process (platform/qt/WindowMessages.h) before any privilege or window exists; a
// second instance of the same user is told so and must end. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <string>

namespace kelvara {

inline constexpr char kClientWindowClass[] = "TKvbClientMainForm";

// True when another instance holds the class: the "Another instance" box was shown and the
// program ends. False when this process now holds the class.
bool CheckClientAlreadyRunning();

// "/shellopen <file>" (the first argument after the program, any letter case) with an existing
// file: asks whether to run that job now. False when the user said No (the program ends); Yes
// stores the path in ShellOpenJobPath. Any other command line passes unchanged.
bool ConfirmShellOpenJob(const QStringList& Arguments);

// Raises into the effective set those capabilities of backup (reading every file), restore and
// ownership (writing every file, setting owners and modes) that the process is already
// permitted; an ordinary user changes nothing. Failures are ignored.
void EnableClientPrivileges();

// Registers "*.kvbjob" with the desktop for the program at ProgramPath: a shared-mime-info
// package and a desktop entry that runs the program with "/shellopen" and the file, below the
// user's data folder ($XDG_DATA_HOME, else ~/.local/share). Only when the package is missing;
// the desktop's databases are then updated when their tools are installed. Failures are
// ignored.
void RegisterJobFileType(const std::string& ProgramPath);
// The files RegisterJobFileType writes below the data folder DataHome.
std::string JobFileTypePackage(const std::string& DataHome);
std::string JobFileTypeDesktopEntry(const std::string& DataHome);
std::string JobFileTypeIcon(const std::string& DataHome);
// The data folder RegisterJobFileType writes to.
std::string UserDataHome();

// True when an argument equals Name (case-insensitive; Value := the argument) or begins with
// Name and "=" (Value := the rest after "=").
bool GetCmdLineValue(const QStringList& Arguments, const QString& Name, QString& Value);

// The client's folders, each with a trailing "/": the root of the job folders (the user's
// application data folder + "KelvaraBackup.Jobs/"), the logs (the documents folder +
// "KelvaraBackup Logs/"); a shell folder that is unknown or cannot be made is replaced by the
// program's folder. The scheduler uses the same job root.
std::string ClientJobRoot();
std::string ClientLogFolder();
// JobRoot + the lower-cased account + "/"; empty for a name that is not a valid account name
// (it could leave the root).
std::string AccountJobFolder(const std::string& JobRoot, const std::string& Account);
// The exchange file of the scheduler's job hand-off: "~kvbdata." + the user's name ("user"
// when it has none) in the user's private folder.
std::string JobHandoffFileName();

// The folder of the client's help pages: "kvbclient.help" in the folder of the program file
// (KELVARA_HOME names the server's home, not the client's).
QString ClientHelpFolder();
// Every help topic the client's windows open: the main window's pages, the search tab, the
// job editor's pages and the folder dialog, with the start page "index.html".
QStringList ClientHelpTopics();

}  // namespace kelvara
