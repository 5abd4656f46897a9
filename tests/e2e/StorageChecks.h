// The consistency checks of a user's storage that the crash and full-disk tests share, and the
// failures the server's history records. Header only; runs on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "code/ByteOrder.h"
#include "code/KelvaraStorage.h"
#include "code/fastMd5.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "support/TestSupport.h"

namespace kelvara::test {

inline TMD5Digest StorageDigestOf(const uint8_t* data, size_t size) {
  TMD5 md5;
  md5.Add(data, size);
  return md5.GetDigest();
}

// Everything a crash or a full disk must not break, on a user's folders as the server left
// them: the folder holds only registered archives, the page file and the index; every
// registered archive holds the files it lists (their bytes, from the archive or from the chunk
// pages its references name, have the MD5 of the source); the page file is whole pages, each
// either one chunk's or free, and each chunk's reference count is the number of references to
// it. Failures are reported as test failures; returns the number of registered archives.
inline int ExpectStorageConsistent(const std::filesystem::path& storageFolder,
                                   const std::string& user) {
  namespace fs = std::filesystem;
  const fs::path userFolder = storageFolder / user;
  TKelvaraStorageDatabase db(storageFolder);
  TKelvaraArchiveList archives;
  std::vector<int64_t> rows;
  db.GetUserArchives(user, 0, 0, archives, &rows);

  // Files of the user folder: the registered archives, the page file and the index.
  // (The note that the store was said to be unverified stays until its check has run.)
  std::set<std::string> expected = {kChunkPageFileName, "index.db3", "index.db3-wal",
                                    "index.db3-shm", kUnverifiedNoteName};
  for (int i = 0; i < archives.Count(); ++i) expected.insert(archives.GetItem(i)->FileName);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(userFolder, ec))
    EXPECT_TRUE(expected.count(e.path().filename().string()))
        << "left behind: " << e.path().filename();

  // The page file: whole pages only.
  const fs::path pages = userFolder / kChunkPageFileName;
  int64_t pageCount = 0;
  std::string pageData;
  if (fs::exists(pages)) {
    pageData = ReadFile(pages);
    EXPECT_EQ(pageData.size() % kChunkPageSize, 0u) << "page file of " << pageData.size() << " bytes";
    pageCount = static_cast<int64_t>(pageData.size()) / kChunkPageSize;
  }

  // Every registered archive holds what it lists: each file's bytes (from the archive, or
  // from the chunk pages its references name) have the MD5 of the source.
  for (int i = 0; i < archives.Count(); ++i) {
    const std::string name = archives.GetItem(i)->FileName;
    SCOPED_TRACE(name);
    const fs::path path = userFolder / name;
    TKelvaraFilesAndFolders contents;
    contents.LoadFromArchive(path.string(), nullptr, 0, nullptr);
    const std::string raw = ReadFile(path);
    for (int k = 0; k < contents.Files.Count(); ++k) {
      const TKelvaraArchiveFileDescriptor* f = contents.Files.GetItem(k);
      if (f->IsFolder()) continue;
      std::string data;
      if (f->Flags & FileFlagDeduplicated) {
        ByteReader refs(raw.data() + f->ArcOffset, static_cast<size_t>(f->CompressedSize));
        while (refs.Remaining() >= 16) {
          refs.I64();  // chunk id
          const int64_t page = refs.I64();
          EXPECT_LT(page, pageCount);
          if (page < 0 || page >= pageCount) break;
          data.append(pageData, static_cast<size_t>(page * kChunkPageSize + kChunkPageHeaderSize),
                      kChunkSize);
        }
        data.resize(static_cast<size_t>(f->FileSize));
      } else {
        data = raw.substr(static_cast<size_t>(f->ArcOffset), static_cast<size_t>(f->CompressedSize));
      }
      EXPECT_EQ(StorageDigestOf(reinterpret_cast<const uint8_t*>(data.data()), data.size()), f->FileMD5)
          << f->FileName;
    }
  }

  // The chunk index agrees with the page file: every page is either one chunk's or free,
  // never both, and each chunk's reference count is the number of references to it.
  if (fs::exists(userFolder / "index.db3")) {
    db.OpenUserIndex(user);
    std::map<int64_t, int> owner;
    auto chunks = db.Index().Query("select id, page, refcount from chunks16K");
    std::map<int64_t, int64_t> refcount, pageOf;
    for (; !chunks.Eof(); chunks.Next()) {
      const int64_t id = chunks.FieldAsInteger(0), page = chunks.FieldAsInteger(1);
      ++owner[page];
      refcount[id] = chunks.FieldAsInteger(2);
      pageOf[id] = page;
    }
    auto free = db.Index().Query("select page from freeblocks16K");
    for (; !free.Eof(); free.Next()) ++owner[free.FieldAsInteger(0)];
    for (int64_t p = 0; p < pageCount; ++p) EXPECT_EQ(owner[p], 1) << "page " << p;
    for (const auto& [page, n] : owner) EXPECT_LT(page, pageCount) << "index names page " << page;
    std::map<int64_t, int64_t> refs;
    auto parts = db.Index().Query("select chunk_id, page from fileparts");
    for (; !parts.Eof(); parts.Next()) {
      const int64_t id = parts.FieldAsInteger(0);
      ++refs[id];
      EXPECT_TRUE(pageOf.count(id)) << "reference to missing chunk " << id;
      if (pageOf.count(id)) {
        EXPECT_EQ(pageOf[id], parts.FieldAsInteger(1));
      }
    }
    for (const auto& [id, count] : refcount) EXPECT_EQ(count, refs[id]) << "chunk " << id;

    // The index describes exactly the registered archives: each one's files are all there,
    // and no row belongs to an archive the catalogue does not list (a registration or a
    // deletion that committed only half).
    std::map<int64_t, int64_t> indexed;
    auto items = db.Index().Query("select archive_id, count(*) from fileitems group by archive_id");
    for (; !items.Eof(); items.Next()) indexed[items.FieldAsInteger(0)] = items.FieldAsInteger(1);
    auto folders = db.Index().Query("select distinct archive_id from folderitems");
    for (; !folders.Eof(); folders.Next()) indexed.emplace(folders.FieldAsInteger(0), 0);
    for (int i = 0; i < archives.Count(); ++i) {
      TKelvaraFilesAndFolders contents;
      contents.LoadFromArchive((userFolder / archives.GetItem(i)->FileName).string(), nullptr, 0,
                               nullptr);
      // Folder entries of an archive (the client's own runs write them) have no file rows.
      int64_t files = 0;
      for (int k = 0; k < contents.Files.Count(); ++k) files += contents.Files.GetItem(k)->IsFolder() ? 0 : 1;
      EXPECT_EQ(indexed[rows[static_cast<size_t>(i)]], files)
          << "index rows of " << archives.GetItem(i)->FileName;
      indexed.erase(rows[static_cast<size_t>(i)]);
    }
    for (const auto& [row, count] : indexed) ADD_FAILURE() << "index rows of unlisted archive row " << row;
  }
  return archives.Count();
}

// The messages of the failed backups (events of type 3) in the history of the server whose home
// is `home`, oldest first.
inline std::vector<std::string> FailedEventMessages(const std::filesystem::path& home) {
  TKelvaraEventDatabase events;
  events.Open(home / "config");
  TKelvaraEventList list;
  events.GetEvents(0, 0, list);
  std::vector<std::string> messages;
  for (int i = 0; i < list.Count(); ++i)
    if (list.GetItem(i)->EventType == 3) messages.push_back(list.GetItem(i)->ErrorMessage);
  return messages;
}

}  // namespace kelvara::test
