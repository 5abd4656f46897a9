/*
 * Builds self-extracting archives for tests and reads back what a restore wrote. Write turns the
 * folder and file lists into descriptors, writes the stub, then the header and all records, then
 * each selected file's bytes in record order. PatternBytes gives repeatable contents. TreeOf lists
 * a folder tree with its files' bytes, sorted, so tests can compare whole results.
 */
#include "SFXTestArchive.h"

#include <algorithm>
#include <memory>

#include "client/engine/SFXWriter.h"
#include "code/fastMd5.h"

namespace kelvara::test {

std::string PatternBytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Blocks of 64 bytes alternate: even blocks take the generator's top byte, odd blocks take
    // letters; i = 64 is in block 1 and gives 'a' + 12, so 'm'.
    s[i] = (i / 64) % 2 ? static_cast<char>('a' + (i % 26)) : static_cast<char>(x >> 24);
  }
  return s;
}

void TSFXTestArchive::Write(const std::filesystem::path& target, const std::string& stub,
                            const std::string& password) const {
  TKelvaraFilesAndFolders selection;
  for (size_t i = 0; i < FolderPaths.size(); ++i) {
    auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
    folder->ItemID = static_cast<int32_t>(i + 1);
    folder->Path = FolderPaths[i];
    selection.Folders.Add(std::move(folder));
  }
  // File IDs run 101, 102, … in Files order.
  int32_t id = 100;
  for (const TSFXTestFile& f : Files) {
    auto d = std::make_unique<TKelvaraArchiveFileDescriptor>();
    d->ItemID = ++id;
    d->FolderID = f.Folder;
    d->FileName = f.Name;
    d->Flags = (f.Folder_ ? FileFlagDirectory : 0) | (f.Selected ? FileFlagSelected : 0) |
               (f.ReadOnly ? FileFlagReadOnly : 0);
    d->FileSize = static_cast<int64_t>(f.Data.size());
    d->CompressedSize = d->FileSize;
    d->LastModified = 46000.5 + id;
    TMD5 md5;
    md5.Update(f.Data.data(), f.Data.size());
    d->FileMD5 = md5.GetDigest();
    selection.Files.Add(std::move(d));
  }
  TKelvaraSFXWriter w(target.string(), password);
  w.WriteExtractorStub(stub);
  TKelvaraArchiveHeader header;
  header.ArchiveID = CreateArchiveID();
  header.BackupName = Name;
  header.CreationDate = Created;
  w.WriteRecords(header, selection);
  // The second pass rebuilds the same IDs so each file's data meets its own record.
  id = 100;
  for (const TSFXTestFile& f : Files) {
    ++id;
    // Folders and unselected files have records but no data; offline files get an empty offset
    // instead.
    if (f.Folder_ || !f.Selected) continue;
    if (f.Offline) {
      w.AddEmptyOffset(id);
      continue;
    }
    w.BeginFile(*selection.Files.FindByID(id));
    // Data goes in 7000-byte pieces: 300000 bytes make 42 full pieces and one of 6000.
    for (size_t at = 0; at < f.Data.size(); at += 7000)
      w.AddFileData(f.Data.data() + at, std::min<size_t>(7000, f.Data.size() - at));
    w.EndFile();
  }
  w.Finish();
}

std::vector<std::pair<std::string, std::string>> TreeOf(const std::filesystem::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing root gives an empty list rather than an error.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_directory()) {
      out.emplace_back(rel, "<dir>");
    } else {
      std::string data;
      FILE* f = std::fopen(e.path().c_str(), "rb");
      // A file that cannot be opened is listed with empty contents.
      if (f != nullptr) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        std::fclose(f);
      }
      out.emplace_back(rel, data);
    }
  }
  // Sorting makes the result independent of the directory walk's order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvara::test
