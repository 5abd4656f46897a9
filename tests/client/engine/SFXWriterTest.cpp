// The self-extracting archive file as the writer lays it out, read back by the stub's own code:
// the archive found right after the stub, every folder and file record, data deflated or
// kept as delivered, encrypted per file from a fresh chain, offsets sorted and absolute, files
// without data skipped; a wrong password extracts nothing; a writer that does not
// finish leaves nothing behind; a stub that is not a clean ELF program is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "SFXReader.h"
#include "client/engine/SFXWriter.h"
#include "code/ElfImage.h"
#include "code/fastMd5.h"
#include "code/KelvaraErrors.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
namespace fs = std::filesystem;

namespace {

std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Half text-like, half noise: compresses, but not to nothing.
    s[i] = (i / 64) % 2 ? static_cast<char>('a' + (i % 26)) : static_cast<char>(x >> 24);
  }
  return s;
}

std::string Zlib(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size,
           reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

TKelvaraArchiveFileDescriptor* AddFile(TKelvaraFilesAndFolders& ff, int32_t id, int32_t folder,
                                       const std::string& name, int32_t flags, int64_t size) {
  auto f = std::make_unique<TKelvaraArchiveFileDescriptor>();
  f->ItemID = id;
  f->FolderID = folder;
  f->FileName = name;
  f->Flags = flags;
  f->FileSize = size;
  f->CompressedSize = size;
  f->FileMD5.fill(static_cast<uint8_t>(id));
  return ff.Files.Add(std::move(f));
}

struct TSample {
  TKelvaraFilesAndFolders Selection;
  std::string Big = Pattern(100000, 1);   // arrives plain: the writer deflates it
  std::string Small = Pattern(5000, 2);   // arrives as a zlib stream already
  std::string Empty;
  TSample() {
    for (auto [id, path] : {std::pair{1, "/src/a"}, std::pair{2, "/src/b"}}) {
      auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
      folder->ItemID = id;
      folder->Path = path;
      Selection.Folders.Add(std::move(folder));
    }
    AddFile(Selection, 10, 1, "sub", FileFlagDirectory | FileFlagSelected, 0);
    AddFile(Selection, 11, 1, "big.dat", FileFlagSelected, static_cast<int64_t>(Big.size()));
    AddFile(Selection, 12, 2, "pre.z", FileFlagSelected | FileFlagCompressed,
            static_cast<int64_t>(Small.size()));
    AddFile(Selection, 13, 2, "empty.txt", FileFlagSelected, 0);
    AddFile(Selection, 14, 2, "unselected.txt", 0, 77);
    AddFile(Selection, 15, 1, "offline.txt", FileFlagSelected, 12);
    // The restore checks every file's digest.
    for (auto [id, data] : {std::pair{11, &Big}, std::pair{12, &Small}, std::pair{13, &Empty}}) {
      TMD5 md5;
      md5.Update(data->data(), data->size());
      Selection.Files.FindByID(id)->FileMD5 = md5.GetDigest();
    }
  }
};

// Writes the sample the way the session thread does, delivering out of id order.
void WriteSample(TSample& s, const fs::path& target, const std::string& stub,
                 const std::string& password) {
  TKelvaraSFXWriter w(target.string(), password);
  w.WriteExtractorStub(stub);
  TKelvaraArchiveHeader header;
  header.ArchiveID = CreateArchiveID();
  header.BackupName = "Nightly";
  w.WriteRecords(header, s.Selection);
  const std::string pre = Zlib(s.Small);
  auto deliver = [&](int32_t id, const std::string& data) {
    w.BeginFile(*s.Selection.Files.FindByID(id));
    for (size_t at = 0; at < data.size(); at += 7000)  // pieces that straddle the 16 KB blocks
      w.AddFileData(data.data() + at, std::min<size_t>(7000, data.size() - at));
    w.EndFile();
  };
  deliver(12, pre);
  w.AddEmptyOffset(15);
  deliver(11, s.Big);
  deliver(13, std::string());
  w.Finish();
}

class SFXWriterLayout : public ::testing::TestWithParam<std::string> {};

TEST_P(SFXWriterLayout, ArchiveFollowsTheStubAndEveryFileReadsBackIdentical) {
  const std::string password = GetParam();
  TempDir dir;
  const std::string stub = ReadFile("/usr/bin/env");
  TSample s;
  WriteSample(s, dir / "backup.sfx", stub, password);

  const fs::path sfx = dir / "backup.sfx";
  struct stat st {};
  ASSERT_EQ(::stat(sfx.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(sfx).substr(0, stub.size()), stub);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  TSFXContents c;
  ReadSFX(sfx.string(), password, c);
  EXPECT_EQ(c.ArchiveStart, stub.size());
  EXPECT_EQ(c.Header.BackupName, "Nightly");
  EXPECT_EQ((c.Header.Flags & ArchiveFlagEncrypted) != 0, !password.empty());
  ASSERT_EQ(c.Items.Folders.Count(), 2);
  ASSERT_EQ(c.Items.Files.Count(), 4);  // the unselected and the offline entry have no data
  for (int32_t i = 0; i < c.Items.Files.Count(); ++i) {
    const auto* f = c.Items.Files.GetItem(i);
    EXPECT_EQ(f->SequenceNr, 1);
    EXPECT_NE(f->Flags & FileFlagCompressed, 0) << f->FileName;
  }
  EXPECT_EQ(c.Data, (std::map<std::string, std::string>{{"/src/a/big.dat", s.Big},
                                                        {"/src/b/pre.z", s.Small},
                                                        {"/src/b/empty.txt", ""}}));
  EXPECT_EQ(c.Skipped, 2);
  EXPECT_EQ(c.Items.Files.FindByID(11)->FileMD5, s.Selection.Files.FindByID(11)->FileMD5);

  // Offsets: one per delivered or offline file, sorted by id, absolute in the whole file.
  TKelvaraLocalStorageInterface io;
  io.OpenForRead(sfx.string(), static_cast<int64_t>(fs::file_size(sfx) - kArchiveEndBlockSize));
  TKelvaraArchiveEndOfArchiveBlock end;
  end.ReadFromStorage(io);
  ASSERT_EQ(end.OffsetCount, 4);
  io.Seek(static_cast<int64_t>(fs::file_size(sfx) - kArchiveEndBlockSize - 4 * kArchiveOffsetSize));
  int32_t last = 0;
  for (int i = 0; i < 4; ++i) {
    TKelvaraArchiveOffsetDescriptor o;
    o.ReadFromStorage(io);
    EXPECT_GT(o.ItemID, last);
    last = o.ItemID;
    if (o.ItemID == 15) {
      EXPECT_EQ(o.ArcOffset, 0);
      EXPECT_EQ(o.CompressedSize, 0);
    } else {
      EXPECT_GT(o.ArcOffset, static_cast<int64_t>(stub.size() + kArchiveHeaderSize));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPassword, SFXWriterLayout,
                         ::testing::Values(std::string(), std::string("s3cret pass")));

TEST(SFXWriter, WrongPasswordIsNamedBeforeTheFirstEntry) {
  TempDir dir;
  TSample s;
  WriteSample(s, dir / "x.sfx", ReadFile("/usr/bin/env"), "right one");
  TSFXContents c;
  try {
    ReadSFX((dir / "x.sfx").string(), "wrong one", c);
    FAIL() << "a wrong password read back";
  } catch (const ESFXReadError& e) {
    // The sample's first entry is a folder; the stub proves the password on the first file's
    // data before it makes any entry, so it names the password.
    EXPECT_TRUE(e.FirstFile);
  }
  // Nothing was extracted.
  EXPECT_TRUE(c.Data.empty());
}

TEST(SFXWriter, UnfinishedWriterAndRefusedStubLeaveNoFileBehind) {
  TempDir dir;
  {
    TKelvaraSFXWriter w((dir / "half.sfx").string(), "pw");
    w.WriteExtractorStub(ReadFile("/usr/bin/env"));
    TSample s;
    TKelvaraArchiveHeader header;
    w.WriteRecords(header, s.Selection);
    w.BeginFile(*s.Selection.Files.FindByID(11));
    w.AddFileData(s.Big.data(), 50000);
    // The transfer fails here: the writer goes away unfinished.
  }
  for (const std::string& stub : {std::string("#!/bin/sh\nexit 0\n"),
                                   ReadFile("/usr/bin/env") + "trailing bytes"}) {
    TKelvaraSFXWriter w((dir / "bad.sfx").string(), "");
    try {
      w.WriteExtractorStub(stub);
      ADD_FAILURE() << "stub accepted";
    } catch (const EKelvaraException& e) {
      EXPECT_EQ(e.Code(), kErrGeneral);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
