/*
 * Reads a self-extracting archive in tests with the stub's own loader and restorer, and runs an
 * archive as a program. ReadSFX takes the archive start as the end of the ELF image. It loads
 * every record and the stub's data-only list, and counts the difference as skipped. It then
 * restores each folder into a numbered temporary subfolder, collects the bytes by original path,
 * and puts the original folder paths back. RunArchive executes the archive with the test plugin's
 * environment and polls it under a two-minute limit.
 */
#include "SFXReader.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "code/ElfImage.h"
#include "selfextractor/SFXArchive.h"
#include "support/TestSupport.h"

namespace kelvara::test {

void ReadSFX(const std::string& fileName, const std::string& password, TSFXContents& out) {
  out.ArchiveStart = ElfImageEnd(std::filesystem::path(fileName));
  TKelvaraFilesAndFolders all;
  all.LoadFromArchive(fileName, nullptr, static_cast<int64_t>(out.ArchiveStart), nullptr);
  LocateAppendedArchive(fileName, out.Header, out.Items);
  // Entries the full load has but the stub drops, such as unselected and offline files.
  out.Skipped = all.Files.Count() - out.Items.Files.Count();

  TempDir to;
  // Folder k is restored into temp/k, so same-named files in different folders do not collide.
  for (int32_t k = 0; k < out.Items.Folders.Count(); ++k)
    out.Items.Folders.GetItem(k)->Path = (to / std::to_string(k)).string() + "/";
  TKelvaraBackupStatistics stats;
  TSFXRestorer restorer(fileName, password, out.Items, stats, {});
  try {
    restorer.Execute();
  } catch (const std::exception& e) {
    // FirstFile is true only when the restorer's text equals kInvalidPasswordText.
    const std::string text = restorer.ErrorText(e);
    throw ESFXReadError(text, text == kInvalidPasswordText);
  }
  for (int32_t i = 0; i < out.Items.Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* f = out.Items.Files.GetItem(i);
    if (f->IsFolder()) continue;
    int32_t k = 0;
    while (out.Items.Folders.GetItem(k)->ItemID != f->FolderID) ++k;
    out.Data[f->GetAbsolutePath()] = ReadFile(to / std::to_string(k) / f->FileName);
  }
  // The folders' original paths again, for the callers' comparisons.
  for (int32_t k = 0; k < out.Items.Folders.Count(); ++k) out.Items.Folders.GetItem(k)->Path = all.Folders.GetItem(k)->Path;
}

int RunArchive(const std::filesystem::path& sfx, const std::string& password, const std::filesystem::path& root,
               const std::filesystem::path& result, const std::filesystem::path& boxes,
               const std::filesystem::path& picture) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
  for (std::string e : {std::string("QT_PLUGIN_PATH=" KVB_SFX_DRIVER_DIR), std::string("QT_QPA_GENERIC_PLUGINS=kvbsfxdriver"),
                        "KELVARA_MSGBOX_LOG=" + boxes.string(), "KVB_SFX_DRIVER_ROOT=" + root.string(),
                        "KVB_SFX_DRIVER_PASSWORD=" + password, "KVB_SFX_DRIVER_RESULT=" + result.string(),
                        "KVB_SFX_DRIVER_PICTURE=" + picture.string()})
    all.push_back(std::move(e));
  std::vector<char*> envp;
  // envp points into the strings held by `all`, so `all` must stay alive until execve.
  for (std::string& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = sfx.string();
  char* argv[] = {program.data(), nullptr};
  // If execve returns, the child exits with 127 at once, and the parent sees that as the exit
  // status.
  const int pid = ForkEndingWithTestProcess(SIGKILL, [&] {
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  });
  if (pid < 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  // Polls every 20 ms. Past two minutes the child is killed and reaped, so no zombie is left.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvara::test
