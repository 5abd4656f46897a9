#include "client/engine/BackupScan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "client/engine/AwkwardEntries.h"
#include "client/engine/BackupTestTree.h"
#include "code/KelvaraCS.h"
#include "support/ShareStandIn.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

std::unique_ptr<TKelvaraBackupJob> JobFor(const std::string& folder,
                                          const std::string& fileMask = "*") {
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->Title = "Scan";
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(folder);
  item->Filters.AddFilter(sfkFile, false, fileMask);
  item->Filters.AddFilter(sfkFolder, false, "*");
  job->IncludeItems.Add(std::move(item));
  return job;
}

struct ScanRun {
  TKelvaraFilesAndFolders scan;
  std::vector<std::string> links;    // paths of the links left out
  std::vector<std::string> skipped;  // every other entry left out: "<path> (<reason>)"
  int32_t scanned = 0;
};

// `onFolder` runs where the scanner checks for an abort: once per folder, before it is walked.
void Scan(const TKelvaraBackupJob& job, ScanRun& run, int32_t nextID = 1,
          std::function<void()> onFolder = nullptr,
          std::function<bool(const std::string&)> shareNotMounted = nullptr) {
  TKelvaraBackupStatistics stats;
  TKelvaraBackupScanner scanner;
  scanner.CheckUserAbort = std::move(onFolder);
  scanner.Statistics = &stats;
  scanner.OnEntrySkipped = [&](const std::string& path, const std::string& reason) {
    if (reason == kSkippedLinkReason)
      run.links.push_back(path);
    else
      run.skipped.push_back(path + " (" + reason + ")");
  };
  TKelvaraVSSManager vss;
  TKelvaraMountPointList mounts;
  int32_t highestFolder = 0;
  ScanIncludeItems(job, run.scan, highestFolder, nextID, scanner, vss, mounts, nullptr,
                   shareNotMounted);
  run.scanned = stats.FilesScanned;
}

const TKelvaraArchiveFileDescriptor* Find(const TKelvaraFilesAndFolders& set,
                                          const std::string& name) {
  for (int32_t i = 0; i < set.Files.Count(); ++i)
    if (set.Files.GetItem(i)->FileName == name) return set.Files.GetItem(i);
  return nullptr;
}

TEST(BackupScan, ListsTreeWithRelativeNamesFlagsAndSizesAndLeavesLinksOut) {
  test::TempDir dir;
  auto files = test::MakeBackupTree(dir / "src");
  ::truncate((dir / "src" / "sparse.img").c_str(), 0);
  test::WriteFile(dir / "src" / "sparse.img", "");
  ::truncate((dir / "src" / "sparse.img").c_str(), 64 * 1024 * 1024);
  ::chmod((dir / "src" / "one.bin").c_str(), 0444);
  auto job = JobFor((dir / "src").string());
  ScanRun run;
  Scan(*job, run);

  ASSERT_EQ(run.scan.Folders.Count(), 1);
  EXPECT_EQ(run.scan.Folders.GetItem(0)->Path, (dir / "src").string() + "/");
  for (const auto& [rel, data] : files) {
    const TKelvaraArchiveFileDescriptor* f = Find(run.scan, rel);
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_EQ(f->FileSize, static_cast<int64_t>(data.size())) << rel;
    EXPECT_TRUE(f->IsFile());
    EXPECT_EQ(f->ScanPath, (dir / "src" / rel).string());
  }
  // The folders themselves, the top one with an empty name.
  for (std::string folder : {"", "sub", "sub/deeper", "empty folder", "Grüße – ü"}) {
    const TKelvaraArchiveFileDescriptor* f = Find(run.scan, folder);
    ASSERT_NE(f, nullptr) << folder;
    EXPECT_TRUE(f->IsFolder()) << folder;
  }
  EXPECT_EQ(Find(run.scan, "link-to-one"), nullptr);
  EXPECT_EQ(run.links, (std::vector<std::string>{(dir / "src" / "link-to-one").string()}));
  EXPECT_EQ(Find(run.scan, "pipe"), nullptr);
  EXPECT_EQ(run.skipped, (std::vector<std::string>{(dir / "src" / "pipe").string() +
                                                   " (Named pipe, not read)"}));

  EXPECT_NE(Find(run.scan, ".hidden")->Flags & FileFlagHidden, 0);
  EXPECT_EQ(Find(run.scan, "empty.dat")->Flags & FileFlagHidden, 0);
  EXPECT_NE(Find(run.scan, "one.bin")->Flags & FileFlagReadOnly, 0);
  EXPECT_NE(Find(run.scan, "sparse.img")->Flags & FileFlagSparse, 0);
  EXPECT_EQ(Find(run.scan, "sub/16k.bin")->Flags & FileFlagSparse, 0);

  // Every entry numbered once from 1; every non-folder counted as scanned.
  std::set<int32_t> ids;
  int32_t nonFolders = 0;
  for (int32_t i = 0; i < run.scan.Files.Count(); ++i) {
    ids.insert(run.scan.Files.GetItem(i)->ItemID);
    if (run.scan.Files.GetItem(i)->IsFile()) ++nonFolders;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(run.scan.Files.Count()));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(run.scanned, nonFolders);
}

// Pipes, sockets and devices are left out with their reason, in a folder and as a single-file
// item alike, and never opened: a writer waiting for the pipe's reader waits on. One that a
// filter excludes is the user's choice and not reported.
TEST(BackupScan, PipesSocketsAndDevicesAreLeftOutWithTheirReasonAndNeverOpened) {
  test::TempDir dir;
  const std::filesystem::path src = dir / "src";
  std::filesystem::create_directories(src);
  test::WriteFile(src / "kept.txt", "kept");
  test::TPipeWriter writer(src / "pipe");
  ASSERT_TRUE(writer.Started());
  ASSERT_TRUE(writer.WaitUntilBlocked());
  ASSERT_TRUE(test::MakeSocketFile(src / "socket"));
  ASSERT_EQ(::mkfifo((src / "excluded.fifo").c_str(), 0644), 0);
  struct Entry {
    const char* name;
    const char* reason;
  };
  std::vector<Entry> expected = {{"pipe", "Named pipe, not read"}, {"socket", "Socket, not read"}};
  // Devices only where this process may make them.
  if (::mknod((src / "char").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
    expected.push_back({"char", "Character device, not read"});
  if (::mknod((src / "block").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0)
    expected.push_back({"block", "Block device, not read"});
  std::sort(expected.begin(), expected.end(),
            [](const Entry& a, const Entry& b) { return std::string(a.name) < b.name; });

  auto job = JobFor(src.string());
  job->IncludeItems.GetItem(0)->Filters.AddFilter(sfkFile, true, "*.fifo");
  for (const Entry& e : expected) {
    auto single = std::make_unique<TKelvaraBackupIncludeFilter>();
    single->SetPath(src.string());
    single->IsFile = true;
    single->FileName = e.name;
    job->IncludeItems.Add(std::move(single));
  }
  ScanRun run;
  Scan(*job, run);
  std::vector<std::string> reported;
  for (const Entry& e : expected)
    reported.push_back((src / e.name).string() + " (" + e.reason + ")");
  // The single-file items first (the items are read from the last), then the folder's walk.
  std::vector<std::string> wanted(reported.rbegin(), reported.rend());
  wanted.insert(wanted.end(), reported.begin(), reported.end());
  EXPECT_EQ(run.skipped, wanted);
  std::set<std::string> listed;
  for (int32_t i = 0; i < run.scan.Files.Count(); ++i)
    listed.insert(run.scan.Files.GetItem(i)->FileName);
  EXPECT_EQ(listed, (std::set<std::string>{"", "kept.txt"}));
  EXPECT_EQ(run.scanned, 1);
  EXPECT_TRUE(writer.StillWaiting());
  EXPECT_EQ(writer.Drain(), "waited");
}

TEST(BackupScan, TxtIncludeFilterTakesEveryNameEndingInTxt) {
  test::TempDir dir;
  for (std::string name : {"a.txt", "a.b.txt", "x.txt.txt", "b.txt.bak", "c.doc"})
    test::WriteFile(dir / name, "x");
  auto job = JobFor(dir.path().string(), "*.txt");
  ScanRun run;
  Scan(*job, run);
  std::set<std::string> names;
  for (int32_t i = 0; i < run.scan.Files.Count(); ++i)
    if (run.scan.Files.GetItem(i)->IsFile()) names.insert(run.scan.Files.GetItem(i)->FileName);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "a.b.txt", "x.txt.txt"}));
}

TEST(BackupScan, SingleFileItemAndMissingFolderItem) {
  test::TempDir dir;
  test::WriteFile(dir / "only.txt", "abc");
  auto job = std::make_unique<TKelvaraBackupJob>();
  auto file = std::make_unique<TKelvaraBackupIncludeFilter>();
  file->IsFile = true;
  file->SetPath(dir.path().string());
  file->FileName = "only.txt";
  job->IncludeItems.Add(std::move(file));
  auto missing = std::make_unique<TKelvaraBackupIncludeFilter>();
  missing->SetPath((dir / "gone").string());
  job->IncludeItems.Add(std::move(missing));
  ScanRun run;
  Scan(*job, run, 7);
  ASSERT_EQ(run.scan.Files.Count(), 1);
  EXPECT_EQ(run.scan.Files.GetItem(0)->FileName, "only.txt");
  EXPECT_EQ(run.scan.Files.GetItem(0)->ItemID, 7);
  EXPECT_EQ(run.scan.Files.GetItem(0)->FileSize, 3);
  EXPECT_EQ(run.scan.Folders.Count(), 1);
  EXPECT_EQ(run.skipped, std::vector<std::string>{(dir / "gone").string() + " (Folder not found)"});
}

TEST(BackupScan, FileTimesSurviveTheSerializerTextExactly) {
  // Through the text once more must change nothing, or unchanged files look changed.
  for (int64_t s : {0LL, 1LL, 999999999LL, 1700000000LL, 1767225599LL, 2000000000LL}) {
    for (int64_t ns : {0LL, 1LL, 499999999LL, 500000000LL, 999999999LL, 123456789LL}) {
      TDateTime t = FileTimeToArchiveTime(s, ns);
      EXPECT_EQ(SerialTextToDateTime(DateTimeToSerialText(t)), t) << s << " " << ns;
    }
  }
}

// The archive a scan becomes, as the server lists it back as base contents.
void AsBase(TKelvaraFilesAndFolders& scan, TKelvaraFilesAndFolders& base, int32_t sequence) {
  TKelvaraFilesAndFolders dummy;
  TKelvaraFilesAndFolders archive;
  BuildNewArchive(scan, dummy, archive);
  for (int32_t i = 0; i < archive.Folders.Count(); ++i) {
    auto f = std::make_unique<TKelvaraArchiveFolderDescriptor>();
    f->SetStringValue(archive.Folders.GetItem(i)->GetStringValue());
    base.Folders.Add(std::move(f));
  }
  for (int32_t i = 0; i < archive.Files.Count(); ++i) {
    archive.Files.GetItem(i)->SequenceNr = sequence;
    auto f = std::make_unique<TKelvaraArchiveFileDescriptor>();
    f->SetStringValue(archive.Files.GetItem(i)->GetStringValue());
    base.Files.Add(std::move(f));
  }
}

int32_t HighestID(const TKelvaraFilesAndFolders& set) {
  int32_t id = 0;
  for (int32_t i = 0; i < set.Files.Count(); ++i) id = std::max(id, set.Files.GetItem(i)->ItemID);
  return id;
}

std::set<std::string> FilesToSend(const TKelvaraFilesAndFolders& archive) {
  std::set<std::string> names;
  for (int32_t i = 0; i < archive.Files.Count(); ++i) {
    const TKelvaraArchiveFileDescriptor* f = archive.Files.GetItem(i);
    if (f->IsFile() && f->SequenceNr == 0) names.insert(f->FileName);
  }
  return names;
}

TEST(BackupScan, IncrementalSendsChangedAndNewFilesOnlyAndKeepsTheRest) {
  test::TempDir dir;
  test::MakeBackupTree(dir / "src", 100000);
  auto job = JobFor((dir / "src").string());
  ScanRun first;
  Scan(*job, first);
  TKelvaraFilesAndFolders base;
  AsBase(first.scan, base, 1);
  int32_t baseCount = base.Files.Count();

  // Nothing changed: no file to send, even though nothing was taken from the base.
  {
    TKelvaraFilesAndFolders copy;
    copy.Assign(base);
    ScanRun again;
    Scan(*job, again, HighestID(copy) + 1);
    CompareWithBase(again.scan, copy);
    EXPECT_FALSE(HasFileEntries(again.scan));
    EXPECT_EQ(copy.Files.Count(), baseCount);
  }

  test::WriteFile(dir / "src" / "sub" / "16k.bin", test::PatternBytes(16384, 99) + "longer");
  test::WriteFile(dir / "src" / "sub" / "deeper" / "new.txt", "new");
  std::filesystem::remove(dir / "src" / "one.bin");
  ScanRun second;
  Scan(*job, second, HighestID(base) + 1);
  CompareWithBase(second.scan, base);
  ASSERT_TRUE(HasFileEntries(second.scan));
  TKelvaraFilesAndFolders archive;
  BuildNewArchive(second.scan, base, archive);
  ApplyIncrementalAge(archive, 0);
  TKelvaraBackupStatistics stats;
  PrepareTransferFlags(archive, *job, &stats);

  EXPECT_EQ(FilesToSend(archive), (std::set<std::string>{"sub/16k.bin", "sub/deeper/new.txt"}));
  EXPECT_EQ(stats.FilesTotal, 2);
  EXPECT_EQ(stats.BytesTotal, 16384 + 6 + 3);
  EXPECT_EQ(Find(archive, "one.bin"), nullptr);
  // Unchanged files keep the older archive's data and now know where to be read.
  const TKelvaraArchiveFileDescriptor* kept = Find(archive, "sub/16k-plus.bin");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->SequenceNr, 1);
  EXPECT_EQ(kept->ScanPath, (dir / "src" / "sub" / "16k-plus.bin").string());
  // One folder, numbered 1; files numbered 1..n with absolute paths from it.
  ASSERT_EQ(archive.Folders.Count(), 1);
  EXPECT_EQ(archive.Folders.GetItem(0)->ItemID, 1);
  for (int32_t i = 0; i < archive.Files.Count(); ++i) {
    const TKelvaraArchiveFileDescriptor* f = archive.Files.GetItem(i);
    EXPECT_EQ(f->ItemID, i + 1);
    EXPECT_EQ(f->FolderID, 1);
    EXPECT_EQ(f->GetAbsolutePath(), archive.Folders.GetItem(0)->Path + f->FileName);
    if (f->IsFile() && f->SequenceNr == 0) {
      EXPECT_NE(f->Flags & FileFlagCompressed, 0);
    }
  }

  // Past the age limit everything is sent again.
  ApplyIncrementalAge(archive, 2);
  size_t nonFolders = 0;
  for (int32_t i = 0; i < archive.Files.Count(); ++i)
    if (archive.Files.GetItem(i)->IsFile()) ++nonFolders;
  EXPECT_EQ(FilesToSend(archive).size(), nonFolders);
}

TEST(BackupScan, FoldersOfBothListsAreMergedByPathAndFilesFollowTheirFolder) {
  TKelvaraFilesAndFolders scan, base, archive;
  auto folder = [](int32_t id, const std::string& path) {
    auto f = std::make_unique<TKelvaraArchiveFolderDescriptor>();
    f->ItemID = id;
    f->Path = path;
    return f;
  };
  auto file = [](int32_t id, int32_t folderID, const std::string& name, int32_t seq) {
    auto f = std::make_unique<TKelvaraArchiveFileDescriptor>();
    f->ItemID = id;
    f->FolderID = folderID;
    f->FileName = name;
    f->SequenceNr = seq;
    return f;
  };
  scan.Folders.Add(folder(1, "/a/"));
  scan.Folders.Add(folder(2, "/b/"));
  base.Folders.Add(folder(1, "/b/"));
  base.Folders.Add(folder(2, "/c/"));
  scan.Files.Add(file(10, 1, "x", 0));
  scan.Files.Add(file(11, 2, "y", 0));
  base.Files.Add(file(3, 1, "z", 4));
  base.Files.Add(file(4, 2, "w", 4));
  BuildNewArchive(scan, base, archive);
  // Scan folders last to first, then base folders not yet there.
  ASSERT_EQ(archive.Folders.Count(), 3);
  EXPECT_EQ(archive.Folders.FindByPath("/b/")->ItemID, 1);
  EXPECT_EQ(archive.Folders.FindByPath("/a/")->ItemID, 2);
  EXPECT_EQ(archive.Folders.FindByPath("/c/")->ItemID, 3);
  std::map<std::string, std::string> where;
  for (int32_t i = 0; i < archive.Files.Count(); ++i)
    where[archive.Files.GetItem(i)->FileName] = archive.Files.GetItem(i)->GetAbsolutePath();
  EXPECT_EQ(where, (std::map<std::string, std::string>{
                       {"x", "/a/x"}, {"y", "/b/y"}, {"z", "/b/z"}, {"w", "/c/w"}}));
  EXPECT_EQ(scan.Files.Count(), 0);
  EXPECT_EQ(base.Files.Count(), 0);

  // A file that points to no folder is an internal fault, not a silent loss.
  TKelvaraFilesAndFolders scan2, base2, archive2;
  scan2.Files.Add(file(1, 9, "orphan", 0));
  EXPECT_THROW(BuildNewArchive(scan2, base2, archive2), EAssertionFailed);
}

TEST(BackupScan, TransferFlagsFollowJobType) {
  TKelvaraFilesAndFolders archive;
  auto add = [&](int32_t flags, int32_t seq) {
    auto f = std::make_unique<TKelvaraArchiveFileDescriptor>();
    f->Flags = flags;
    f->SequenceNr = seq;
    f->FileSize = 10;
    archive.Files.Add(std::move(f));
  };
  add(0, 0);
  add(FileFlagCompressed, 0);
  add(FileFlagDirectory, 0);
  add(0, 3);
  TKelvaraBackupJob job;
  job.CompressionLevel = 0;
  PrepareTransferFlags(archive, job, nullptr);
  EXPECT_EQ(archive.Files.GetItem(0)->Flags, 0);
  EXPECT_EQ(archive.Files.GetItem(1)->Flags, 0);
  job.CompressionLevel = 3;
  PrepareTransferFlags(archive, job, nullptr);
  EXPECT_EQ(archive.Files.GetItem(0)->Flags, FileFlagCompressed);
  EXPECT_EQ(archive.Files.GetItem(2)->Flags, FileFlagDirectory);
  EXPECT_EQ(archive.Files.GetItem(3)->Flags, 0);
  job.BackupType = btDeduplication;
  TKelvaraBackupStatistics stats;
  PrepareTransferFlags(archive, job, &stats);
  EXPECT_NE(archive.Files.GetItem(0)->Flags & FileFlagDeduplicated, 0);
  EXPECT_EQ(stats.FilesTotal, 2);
  EXPECT_EQ(stats.BytesTotal, 20);
}

// An entry that is there but cannot be described (a folder its user may list but not enter)
// or read (a folder the user may not list) is reported and left out; an ordinary user meets
// these, so the scan runs in a child process that gives up root.
TEST(BackupScan, EntriesThatCannotBeDescribedOrReadAreReportedNotPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test gives up root to meet closed folders";
  test::TempDir dir;
  const uid_t nobody = 65534;
  const std::filesystem::path src = dir / "src";
  std::filesystem::create_directories(src / "listable" );
  std::filesystem::create_directories(src / "closed");
  test::WriteFile(src / "open.txt", "open");
  test::WriteFile(src / "listable" / "inside.txt", "inside");
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((src / "listable").c_str(), 0444), 0);  // names readable, entries not
  ASSERT_EQ(::chmod((src / "closed").c_str(), 0), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(3);
    auto job = JobFor(src.string());
    ScanRun run;
    Scan(*job, run);
    const std::vector<std::string> expected = {
        (src / "closed").string() + " (Cannot open: Permission denied)",
        (src / "listable" / "inside.txt").string() + " (Cannot read: Permission denied)"};
    const bool listed = Find(run.scan, "open.txt") != nullptr &&
                        Find(run.scan, "closed") != nullptr &&
                        Find(run.scan, "listable") != nullptr &&
                        Find(run.scan, "listable/inside.txt") == nullptr;
    if (run.skipped != expected || !listed) {
      for (const std::string& text : run.skipped) std::fprintf(stderr, "skipped: %s\n", text.c_str());
      std::fprintf(stderr, "listed as expected: %d\n", listed);
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod((src / "listable").c_str(), 0755);
  ::chmod((src / "closed").c_str(), 0755);
}

// A missing include folder is reported beside the folders that are there; when every folder
// of the job is missing, each is reported and the scan fails with their texts instead of
// finding nothing to do.
TEST(BackupScan, MissingIncludeFoldersAreReportedAndAllMissingFails) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "here");
  test::WriteFile(dir / "here" / "a.txt", "a");
  auto job = JobFor((dir / "here").string());
  auto gone = std::make_unique<TKelvaraBackupIncludeFilter>();
  gone->SetPath((dir / "gone").string());
  job->IncludeItems.Add(std::move(gone));
  ScanRun run;
  Scan(*job, run);
  EXPECT_NE(Find(run.scan, "a.txt"), nullptr);
  EXPECT_EQ(run.skipped, std::vector<std::string>{(dir / "gone").string() + " (Folder not found)"});

  job->IncludeItems.Delete(0);
  auto file = std::make_unique<TKelvaraBackupIncludeFilter>();
  file->SetPath((dir / "here" / "a.txt").string());  // a file is no folder
  job->IncludeItems.Add(std::move(file));
  ScanRun none;
  try {
    Scan(*job, none);
    ADD_FAILURE() << "no failure";
  } catch (const EKelvaraClientServerException& e) {
    EXPECT_EQ(e.Code(), ecFolderOpenError);
    EXPECT_EQ(std::string(e.what()), "Folder not found: " + (dir / "gone").string() +
                                         "; Folder not found: " + (dir / "here" / "a.txt").string());
  }
  EXPECT_EQ(none.skipped, (std::vector<std::string>{(dir / "gone").string() + " (Folder not found)",
                                                     (dir / "here" / "a.txt").string() + " (Folder not found)"}));
}

// Folders on shares, in both written forms: read where the share is mounted, recorded as the
// share. A share that is not mounted is asked about: looked for again (mounted meanwhile, or
// still not), or left out; with nothing else to read the scan fails naming it.
TEST(BackupScan, ShareFoldersAreReadWhereMountedAndRecordedAsTheShare) {
  test::TShareStandIn shares;
  const std::filesystem::path docs = shares.MountCifs("//fileserver/docs");
  std::filesystem::create_directories(docs / "letters");
  std::filesystem::create_directories(docs / "notes" / "sub");
  test::WriteFile(docs / "letters" / "a.txt", "a");
  test::WriteFile(docs / "notes" / "sub" / "b.txt", "bb");
  auto job = JobFor("//fileserver/docs/letters");
  for (const char* path : {"\\\\FileServer\\docs\\notes", "//nas/media", "//nas/photos", "//nas/music"}) {
    auto item = JobFor(path);
    job->IncludeItems.Add(item->IncludeItems.GetItem(0)->Clone());
  }
  std::vector<std::string> asked;
  ScanRun run;
  Scan(*job, run, 1, nullptr, [&](const std::string& path) {
    asked.push_back(path);
    if (path == "//nas/media") {  // mounted while the user was asked
      std::filesystem::create_directories(shares.GvfsFolder("nas", "media"));
      test::WriteFile(shares.GvfsFolder("nas", "media") / "film.mkv", "film");
    }
    return path != "//nas/photos";  // //nas/music is looked for again, in vain
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"//nas/music", "//nas/photos", "//nas/media"}));
  std::set<std::string> folders;
  for (int32_t i = 0; i < run.scan.Folders.Count(); ++i) folders.insert(run.scan.Folders.GetItem(i)->Path);
  EXPECT_EQ(folders, (std::set<std::string>{"//fileserver/docs/letters/", "//FileServer/docs/notes/",
                                            "//nas/media/"}));
  const TKelvaraArchiveFileDescriptor* a = Find(run.scan, "a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ScanPath, (docs / "letters" / "a.txt").string());
  const TKelvaraArchiveFileDescriptor* b = Find(run.scan, "sub/b.txt");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->FileSize, 2);
  ASSERT_NE(Find(run.scan, "film.mkv"), nullptr);
  // The share left out was the handler's to report; the one still not mounted is a folder not
  // found.
  EXPECT_EQ(run.skipped, std::vector<std::string>{"//nas/music (Folder not found)"});

  auto unmounted = JobFor("//nas/photos");
  ScanRun none;
  try {
    Scan(*unmounted, none);  // no handler: left out
    ADD_FAILURE() << "no failure";
  } catch (const EKelvaraClientServerException& e) {
    EXPECT_EQ(e.Code(), ecFolderOpenError);
    EXPECT_EQ(std::string(e.what()), "Share not mounted: //nas/photos");
  }
}

// A chain of 1,500 folders with a file in every tenth, scanned in a child process whose
// descriptor limit is 64: the walk holds one folder open at a time, so it sees every level.
TEST(BackupScan, ATreeFarDeeperThanTheDescriptorLimitIsScannedWhole) {
  test::TempDir dir;
  constexpr int kLevels = 1500;
  const int bottom = test::MakeFolderChain(
      dir / "src", std::vector<std::string>(kLevels, "d"), [](int fd, size_t level) {
        if (level % 10 == 0) ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      });
  ASSERT_GE(bottom, 0);
  ::close(bottom);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
    auto job = JobFor((dir / "src").string());
    ScanRun run;
    Scan(*job, run);
    int folders = 0, files = 0;
    std::string deepest;
    for (int32_t i = 0; i < run.scan.Files.Count(); ++i) {
      const TKelvaraArchiveFileDescriptor* f = run.scan.Files.GetItem(i);
      (f->IsFolder() ? folders : files) += 1;
      if (f->FileName.size() > deepest.size()) deepest = f->FileName;
    }
    std::string expected = "d";
    for (int level = 2; level <= kLevels; ++level) expected += "/d";
    expected += "/f";
    for (const std::string& text : run.skipped) std::fprintf(stderr, "skipped: %s\n", text.c_str());
    std::fprintf(stderr, "%d folders, %d files, deepest %zu bytes\n", folders, files, deepest.size());
    _exit(run.skipped.empty() && folders == kLevels + 1 && files == kLevels / 10 &&
                  deepest == expected
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(std::system(("rm -rf '" + (dir / "src").string() + "'").c_str()), 0);
}

// While "p/c" is walked, "p" is not held open. Moved meanwhile, it is found again through
// "c/..", or by its path when "c" left it; gone from both, or replaced by another folder at its
// path, the rest of it ("z.txt") is reported with the folder instead of read from elsewhere.
TEST(BackupScan, AFolderMovedOrReplacedWhileItsSubfolderIsWalkedIsFoundAgainOrReported) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> renames;  // below "src", in order
    bool replaced;                                             // a new "p" takes its place
    const char* reason;                                        // "" when nothing is left out
  } cases[] = {
      {"p moved", {{"p", "q"}}, false, ""},
      {"c moved out of p", {{"p/c", "c2"}}, false, ""},
      {"c moved out, then p moved", {{"p/c", "c2"}, {"p", "q"}}, false,
       "Cannot open: No such file or directory"},
      {"c moved out, p replaced", {{"p/c", "c2"}, {"p", "q"}}, true,
       kSkippedFolderReplacedReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::filesystem::path src = dir / "src";
    std::filesystem::create_directories(src / "p" / "c" / "d");
    test::WriteFile(src / "p" / "z.txt", "z");
    auto job = JobFor(src.string());
    ScanRun run;
    int folders = 0;
    // Folder 4 is "p/c/d", met while "p/c" is walked.
    Scan(*job, run, 1, [&] {
      if (++folders != 4) return;
      for (const auto& [from, to] : c.renames) std::filesystem::rename(src / from, src / to);
      if (c.replaced) std::filesystem::create_directory(src / "p");
    });
    EXPECT_NE(Find(run.scan, "p/c/d"), nullptr);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(run.skipped.empty()) << run.skipped.front();
      EXPECT_NE(Find(run.scan, "p/z.txt"), nullptr);
    } else {
      EXPECT_EQ(run.skipped, std::vector<std::string>{(src / "p").string() + " (" + c.reason + ")"});
      EXPECT_EQ(Find(run.scan, "p/z.txt"), nullptr);
    }
  }
}

}  // namespace
}  // namespace kelvara
