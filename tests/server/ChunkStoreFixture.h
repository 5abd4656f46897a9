// What the chunk store's tests share: chunks of generated data, batches of them, stores made
// page by page, pages the index does not list, archive files written by hand, and a fixture of
// one account's store on real files. Header only; runs on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "code/KelvaraStorage.h"
#include "code/fastMd5.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "support/TestSupport.h"

namespace kelvara::test {

struct Chunk {
  std::vector<uint8_t> data;
  uint32_t crc = 0;
  TMD5Digest md5{};
};

inline Chunk MakeChunk(uint32_t seed) {
  Chunk c;
  c.data.resize(kChunkSize);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : c.data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  c.crc = ChunkCRC32(c.data.data());
  TMD5 md5;
  md5.Add(c.data.data(), c.data.size());
  c.md5 = md5.GetDigest();
  return c;
}

struct Batch {
  uint32_t count = 0;
  std::array<uint32_t, kChunkBatchSize> crcs{};
  std::array<TMD5Digest, kChunkBatchSize> md5s{};
};

inline Batch BatchOf(const std::vector<Chunk>& chunks) {
  Batch b;
  for (const auto& c : chunks) {
    b.crcs[b.count] = c.crc;
    b.md5s[b.count] = c.md5;
    ++b.count;
  }
  return b;
}

inline int64_t CountRows(TKelvaraStorageDatabase& db, const std::string& table) {
  return db.Index().Query("select count(*) from " + table).FieldAsInteger(0);
}

// A page file of `pages` pages, each with its row in the index: free for `freePages`, a chunk
// for the others; the index records the page file's stamp, as the server does after it wrote
// pages.
inline void MakeStore(TKelvaraStorageDatabase& db, const std::filesystem::path& pageFile, int64_t pages,
               const std::vector<int64_t>& freePages) {
  TKelvaraChunkStorage s(pageFile);
  s.Open();
  s.SeekEnd();
  db.BeginIndexTransaction();
  for (int64_t i = 0; i < pages; ++i) {
    const Chunk c = MakeChunk(static_cast<uint32_t>(5000 + i));
    s.WritePage(c.data.data(), kChunkSize, c.crc, c.md5);
    if (std::find(freePages.begin(), freePages.end(), i) != freePages.end())
      db.Index().ExecSQL("insert into freeblocks16K values (?)", {i});
    else
      db.AddChunk(c.crc, c.md5, i);
  }
  s.Close();
  RecordPageFileStamp(db.Index(), pageFile);
  db.CommitIndex();
}

// Appends `count` whole pages that no row of the index lists, then `torn` bytes of a page cut
// short: what a crash in the middle of appending leaves, or what a newer index would list.
inline void AppendUnlistedPages(const std::filesystem::path& pageFile, int count, size_t torn = 0) {
  {
    TKelvaraChunkStorage s(pageFile);
    s.Open();
    s.SeekEnd();
    for (int i = 0; i < count; ++i) {
      const Chunk c = MakeChunk(static_cast<uint32_t>(9000 + i));
      s.WritePage(c.data.data(), kChunkSize, c.crc, c.md5);
    }
  }
  if (torn > 0) WriteFile(pageFile, ReadFile(pageFile) + std::string(torn, 'x'));
}

// The page file's modification time moved as a copy put back with its own time moves it.
inline void MoveModificationTime(const std::filesystem::path& file, std::chrono::hours by) {
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + by);
}

// An archive file of one file "data.bin" whose data are `data` (sequence 1 of series `series`),
// as an upload writes it, not registered anywhere: deduplicated (the data a chunk list) or
// normal.
inline void WriteOneFileArchive(const std::filesystem::path& file, const std::string& data,
                                bool deduplicated, int64_t fileSize, uint8_t series) {
  TKelvaraLocalStorageInterface out;
  out.CreateNew(file.string());
  TKelvaraArchiveHeader header;
  header.Flags = deduplicated ? ArchiveFlagDeduplicated : 0;
  header.ArchiveID.BackupID.fill(series);
  header.ArchiveID.Sequence = 1;
  header.BackupName = file.stem().string();
  header.UserName = "alice";
  header.WriteToStorage(out);
  TKelvaraArchiveContentDescriptor content;
  content.FolderCount = 1;
  content.FileCount = 1;
  content.WriteToStorage(out);
  TKelvaraArchiveFolderDescriptor dir;
  dir.ItemID = 1;
  dir.Path = "/data/";
  dir.WriteToStorage(out);
  TKelvaraArchiveFileDescriptor f;
  f.ItemID = 2;
  f.FolderID = 1;
  f.FileName = "data.bin";
  f.Flags = deduplicated ? FileFlagDeduplicated : 0;
  f.SequenceNr = 1;
  f.FileSize = fileSize;
  f.WriteToStorage(out);
  TKelvaraArchiveOffsetDescriptor offset;
  offset.ItemID = 2;
  offset.ArcOffset = out.GetPosition();
  out.Write(data.data(), data.size());
  offset.CompressedSize = static_cast<int64_t>(data.size());
  offset.StreamSize = f.FileSize;
  offset.WriteToStorage(out);
  TKelvaraArchiveEndOfArchiveBlock end;
  end.OffsetCount = 1;
  end.WriteToStorage(out);
  out.Close();
}

// A deduplicated archive file of one file whose chunk list is `refs`.
inline void WriteDedupArchiveFile(const std::filesystem::path& file,
                                  const std::vector<TChunkReference>& refs, uint8_t series = 7) {
  std::string list;
  for (const TChunkReference& ref : refs) {
    uint8_t bytes[TChunkReference::kSize];
    ref.Write(bytes);
    list.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  WriteOneFileArchive(file, list, true, static_cast<int64_t>(refs.size()) * kChunkSize, series);
}

// A normal archive file of one file of `size` bytes.
inline void WriteNormalArchiveFile(const std::filesystem::path& file, size_t size,
                                   uint8_t series = 8) {
  WriteOneFileArchive(file, std::string(size, 'n'), false, static_cast<int64_t>(size), series);
}

class ChunkStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { UseStorage("storage"); }
  // Account "alice" of the storage folder `name` of the test's folder (a fresh one for each case
  // of a table).
  void UseStorage(const std::string& name) {
    db = std::make_unique<TKelvaraStorageDatabase>(dir.path() / name);
    db->OpenUserIndex("alice");
    folder = dir.path() / name / "alice";
    pageFile = folder / kChunkPageFileName;
  }
  int64_t PageFileSize() {
    std::error_code ec;
    auto size = std::filesystem::file_size(pageFile, ec);
    return ec ? -1 : static_cast<int64_t>(size);
  }
  // One committed upload of `chunks` as one batch; returns the references.
  std::vector<TChunkReference> Upload(const std::vector<Chunk>& chunks) {
    TKelvaraChunkUpload up(*db, folder);
    Batch b = BatchOf(chunks);
    auto needed = up.LookUp(b.count, b.crcs, b.md5s);
    for (uint32_t j = 0; j < b.count; ++j)
      if (needed[j]) up.Store(j, chunks[j].data.data(), kChunkSize);
    auto refs = up.References();
    up.Commit();
    return refs;
  }

  TempDir dir;
  std::unique_ptr<TKelvaraStorageDatabase> db;
  std::filesystem::path folder;
  std::filesystem::path pageFile;
};

}  // namespace kelvara::test
