// A deduplicated archive made by hand for the storage and worker tests: an archive file of one
// file whose data are given chunk references, registered in the catalogue and the user's index.
// Header only; runs on the test's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "code/ByteOrder.h"
#include "code/KelvaraStorage.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "support/TestSupport.h"

namespace kelvara::test {

// Writes "<storage>/<user>/<name>": 100 bytes of header space, then the (chunk id, page) pairs
// of `refs`, and registers it as archive 1 of series `series` (every byte of its id), created
// at `created`, with one file "data.bin" in "/home/alice/" whose data they are. Returns its id.
inline TKelvaraArchiveID AddDedupArchive(TKelvaraStorageDatabase& db, const std::string& user,
                                         uint8_t series, const std::string& name,
                                         const std::vector<std::pair<int64_t, int64_t>>& refs,
                                         TDateTime created, TDateTime expiry) {
  ByteWriter w;
  w.Zeros(100);
  for (auto [chunk, page] : refs) {
    w.I64(chunk);
    w.I64(page);
  }
  const auto file = db.StorageFolder() / user / name;
  WriteFile(file, std::string(w.Data().begin(), w.Data().end()));
  TKelvaraArchiveID id;
  id.BackupID.fill(series);
  id.Sequence = 1;
  TKelvaraBackupFolders folders;
  auto d = std::make_unique<TKelvaraArchiveFolderDescriptor>();
  d->ItemID = 1;
  d->Path = "/home/alice/";
  folders.Add(std::move(d));
  TKelvaraBackupFiles files;
  auto f = std::make_unique<TKelvaraArchiveFileDescriptor>();
  f->ItemID = 2;
  f->FolderID = 1;
  f->FileName = "data.bin";
  f->Flags = FileFlagDeduplicated;
  f->SequenceNr = 1;
  f->FileSize = static_cast<int64_t>(refs.size()) * kChunkSize;
  f->StreamSize = f->FileSize;
  f->ArcOffset = 100;
  f->CompressedSize = static_cast<int64_t>(refs.size()) * 16;
  files.Add(std::move(f));
  db.OpenUserIndex(user);
  db.RegisterArchive(user, file, {id, name, created, true}, folders, files, expiry);
  return id;
}

}  // namespace kelvara::test
