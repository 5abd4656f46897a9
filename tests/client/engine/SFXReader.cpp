#include "SFXReader.h"

#include <filesystem>

#include "code/ElfImage.h"
#include "selfextractor/SFXArchive.h"
#include "support/TestSupport.h"

namespace kelvara::test {

void ReadSFX(const std::string& fileName, const std::string& password, TSFXContents& out) {
  out.ArchiveStart = ElfImageEnd(std::filesystem::path(fileName));
  TKelvaraFilesAndFolders all;
  all.LoadFromArchive(fileName, nullptr, static_cast<int64_t>(out.ArchiveStart), nullptr);
  LocateAppendedArchive(fileName, out.Header, out.Items);
  out.Skipped = all.Files.Count() - out.Items.Files.Count();

  TempDir to;
  for (int32_t k = 0; k < out.Items.Folders.Count(); ++k)
    out.Items.Folders.GetItem(k)->Path = (to / std::to_string(k)).string() + "/";
  TKelvaraBackupStatistics stats;
  TSFXRestorer restorer(fileName, password, out.Items, stats, {});
  try {
    restorer.Execute();
  } catch (const std::exception& e) {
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

}  // namespace kelvara::test
