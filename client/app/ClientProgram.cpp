/*
 * Startup steps of the client: the single-instance claim, the /shellopen confirmation, raising
 * permitted capabilities, registering the job file type with the desktop, and the client's folders
 * and help topics. Apart from setting ShellOpenJobPath on a Yes, these functions keep no state.
 * RegisterJobFileType writes the icon, then the desktop entry, then the MIME package. The package
 * marks a finished registration, so a run that stopped before it is repeated at the next start.
 */
#include "client/app/ClientProgram.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_jobdetails.h"
#include "client/app/u_main.h"
#include "client/app/u_resources.h"
#include "code/KelvaraTypes.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "controls/AlphaGraphics.h"
#include "platform/ProgramPaths.h"
#include "platform/qt/WindowMessages.h"

namespace kelvara {

bool CheckClientAlreadyRunning() {
  // The claim, not a window lookup, decides: a second start while the first has not yet opened
  // its window is refused as well, and a claim ends with its process, so it never goes stale.
  if (platform::ClaimWindowClass(kClientWindowClass)) return false;
  KelvaraMessageBox(QStringLiteral("Another instance of the KelvaraBackup Client is already active!"),
                    QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone,
                    TMessageBoxIcon::Information);
  return true;
}

bool ConfirmShellOpenJob(const QStringList& Arguments) {
  // Arguments holds no program name, so index 0 is the switch. A missing switch or a path that is
  // no existing file returns true, and the program starts normally.
  if (Arguments.size() < 2 || Arguments[0].toLower() != QStringLiteral("/shellopen")) return true;
  const QFileInfo job(Arguments[1]);
  if (!job.exists() || !job.isFile()) return true;
  const int answer = KelvaraMessageBox(
      QStringLiteral("Do you want to execute the \"") + job.completeBaseName() +
          QStringLiteral("\" backup job now?"),
      QStringLiteral("KelvaraBackup"), TMessageBoxButtons::YesNo, mrNo, TMessageBoxIcon::Question);
  // Any answer other than Yes ends the program, since the caller stops on false.
  if (answer != mrYes) return false;
  ShellOpenJobPath = job.absoluteFilePath().toStdString();
  return true;
}

void EnableClientPrivileges() {
  // Version 3 with pid 0 addresses the calling thread, and the data array holds the two 32-bit
  // words of each capability set.
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Each pair is raised in one call, as far as the process may hold it.
  const auto raise = [&](std::initializer_list<int> Capabilities) {
    // capget runs again on every call, so the second pair starts from the state the first capset
    // left.
    if (::syscall(SYS_capget, &header, data) != 0) return;
    bool changed = false;
    for (const int capability : Capabilities) {
      const unsigned index = CAP_TO_INDEX(capability);
      const uint32_t mask = CAP_TO_MASK(capability);
      // Only a permitted bit can be made effective. For example, CAP_DAC_OVERRIDE (1) gives index
      // 0 and mask 2, and CAP_FOWNER (3) gives index 0 and mask 8.
      if ((data[index].permitted & mask) && !(data[index].effective & mask)) {
        data[index].effective |= mask;
        changed = true;
      }
    }
    // The capset result is ignored; on failure the effective set stays as it was.
    if (changed) (void)::syscall(SYS_capset, &header, data);
  };
  raise({CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE});  // backup and restore
  raise({CAP_CHOWN, CAP_FOWNER});                  // ownership (security needs nothing more)
}

std::string UserDataHome() {
  // Following the XDG rule, only an absolute XDG_DATA_HOME counts; a relative one falls back to
  // HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share";
}

std::string JobFileTypePackage(const std::string& DataHome) {
  return DataHome + "/mime/packages/kelvarabackup-job.xml";
}

std::string JobFileTypeDesktopEntry(const std::string& DataHome) {
  return DataHome + "/applications/kelvarabackup-job.desktop";
}

std::string JobFileTypeIcon(const std::string& DataHome) {
  return DataHome + "/icons/hicolor/32x32/apps/kelvarabackup-job.png";
}

namespace {

// The program path as one quoted argument of a desktop entry's Exec key: inside the quotes
// '"', '`', '$' and '\' are escaped, then the entry's own string escape doubles every
// backslash, and '%' (a field code) is written twice.
std::string DesktopExecArgument(const std::string& Path) {
  std::string quoted = "\"";
  for (const char c : Path) {
    // Example: "/opt/a$b%c" becomes "\"/opt/a\\\\$b%%c\"" in the Exec text.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

void WriteTextFile(const std::filesystem::path& File, const std::string& Text) {
  // create_directories throws filesystem_error on failure, which RegisterJobFileType catches as
  // std::exception.
  std::filesystem::create_directories(File.parent_path());
  std::ofstream out(File, std::ios::binary | std::ios::trunc);
  out << Text;
  if (!out.flush()) throw std::runtime_error("cannot write " + File.string());
}

// Runs one of the desktop's database tools on Folder and waits for it (a few seconds at most).
void RunDesktopTool(const QString& Tool, const std::string& Folder) {
  // findExecutable searches PATH; a missing tool is skipped without error.
  const QString program = QStandardPaths::findExecutable(Tool);
  if (program.isEmpty()) return;
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The tool's output is discarded, while its errors go to this process's stderr.
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(program, {QString::fromStdString(Folder)});
  if (!process.waitForStarted(5000)) return;
  // On timeout the process is killed and given one more second to be reaped.
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(1000);
  }
}

}  // namespace

void RegisterJobFileType(const std::string& ProgramPath) {
  try {
    const std::string dataHome = UserDataHome();
    // An empty or relative data home registers nothing.
    if (dataHome.empty() || dataHome[0] != '/') return;
    if (std::filesystem::exists(JobFileTypePackage(dataHome))) return;
    const std::string icon = JobFileTypeIcon(dataHome);
    // The icon is drawn only when the resource module has big alpha icons; icon 0 is drawn at the
    // collection's size. The desktop entry names the icon path either way.
    if (TResourceModule* module = ResourceModule(); module && module->BigAlphaIcons) {
      TAlphaIconCollection& icons = module->BigAlphaIcons->Collection();
      if (icons.IconCount() > 0) {
        // A transparent premultiplied fill keeps unpainted pixels transparent in the PNG.
        QImage picture(icons.IconWidth(), icons.IconHeight(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        icons.DrawIcon(0, picture, picture.rect());
        std::filesystem::create_directories(std::filesystem::path(icon).parent_path());
        picture.save(QString::fromStdString(icon), "PNG");
      }
    }
    WriteTextFile(JobFileTypeDesktopEntry(dataHome),
                  "[Desktop Entry]\n"
                  "Type=Application\n"
                  "Name=KelvaraBackup Job File\n"
                  "Exec=" + DesktopExecArgument(ProgramPath) + " /shellopen %f\n"
                  "Icon=" + icon + "\n"
                  "MimeType=application/x-kelvarabackup-job;\n"
                  "NoDisplay=true\n");
    // The package last: its presence means the registration is complete.
    WriteTextFile(JobFileTypePackage(dataHome),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                  "  <mime-type type=\"application/x-kelvarabackup-job\">\n"
                  "    <comment>KelvaraBackup Job File</comment>\n"
                  "    <icon name=\"kelvarabackup-job\"/>\n"
                  "    <glob pattern=\"*.kvbjob\"/>\n"
                  "  </mime-type>\n"
                  "</mime-info>\n");
    // The desktop learns of the change, when its tools are installed.
    RunDesktopTool(QStringLiteral("update-mime-database"), dataHome + "/mime");
    RunDesktopTool(QStringLiteral("update-desktop-database"), dataHome + "/applications");
  } catch (const std::exception&) {
    // the type stays unregistered
  }
}

// The first argument that matches wins. With Name "user", "USER=Ann" gives Value "Ann", because
// mid works on the original and keeps its case, and a bare "User" gives "User".
bool GetCmdLineValue(const QStringList& Arguments, const QString& Name, QString& Value) {
  const QString prefix = Name.toLower() + QLatin1Char('=');
  for (const QString& argument : Arguments) {
    if (argument.compare(Name, Qt::CaseInsensitive) == 0) {
      Value = argument;
      return true;
    }
    if (argument.toLower().startsWith(prefix)) {
      Value = argument.mid(prefix.size());
      return true;
    }
  }
  return false;
}

namespace {

// The error_code overloads keep this from throwing. An unknown macro, an empty result or a folder
// that cannot be made falls back to the program's home.
std::string ShellFolder(const char* Macro) {
  bool known = false;
  std::string folder = ExpandFolderMacro(Macro, known);
  std::error_code ec;
  if (!known || folder.empty() ||
      (!std::filesystem::is_directory(folder, ec) && !std::filesystem::create_directories(folder, ec))) {
    folder = platform::ClientProgramHome().string();
  }
  // The result gets a trailing separator through IncludeTrailingBackslashA, so callers append
  // names directly.
  return IncludeTrailingBackslashA(folder);
}

}  // namespace

std::string ClientJobRoot() { return ShellFolder("APPDATA") + "KelvaraBackup.Jobs/"; }

std::string ClientLogFolder() { return ShellFolder("MY_DOCUMENTS") + "KelvaraBackup Logs/"; }

std::string AccountJobFolder(const std::string& JobRoot, const std::string& Account) {
  // Lower-casing comes before validation, so "Ann" and "ann" share the folder JobRoot + "ann/".
  const std::string account = QString::fromStdString(Account).toLower().toStdString();
  if (!IsValidAccountName(account)) return {};
  return JobRoot + account + "/";
}

std::string JobHandoffFileName() {
  std::string user = GetLoggedOnUserName();
  if (user.empty()) user = "user";
  return IncludeTrailingBackslashA(PrivateTempFolder()) + "~kvbdata." + user;
}

QString ClientHelpFolder() {
  return QString::fromStdString((platform::ProgramFile().parent_path() / "kvbclient.help").string());
}

QStringList ClientHelpTopics() {
  // index.html comes first; add skips topics already listed, so pages sharing a topic appear once
  // and the order is kept.
  QStringList topics{QStringLiteral("index.html")};
  auto add = [&topics](const QString& Topic) {
    if (!topics.contains(Topic)) topics << Topic;
  };
  // kClientMainPageCount is 8, so pages 0 to 7 are visited.
  for (int page = 0; page < kClientMainPageCount; ++page) add(ClientPageHelpTopic(page));
  add(QStringLiteral("search.html"));  // the restore page while its search tab shows
  // Every page value from pgSettings to pgAdditional is visited, both ends included.
  for (int page = TJobDetailForm::pgSettings; page <= TJobDetailForm::pgAdditional; ++page)
    add(TJobDetailForm::HelpTopic(page));
  add(QString::fromLatin1(TAddFolderFormv2::kHelpTopic));
  return topics;
}

}  // namespace kelvara
