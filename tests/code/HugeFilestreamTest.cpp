// The 64-bit file stream: open modes and errors, lines, positions past 4 GB, file dates, the
// rewrite-without-truncate rule, and backup-semantics read and restore.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "code/HugeFilestream.h"
#include "code/KelvaraErrors.h"
#include "code/Tools.h"
#include "platform/BackupStream.h"
#include "support/TestSupport.h"

using namespace kelvara;
using kelvara::test::ReadFile;
using kelvara::test::TempDir;
using kelvara::test::WriteFile;

namespace {

// The whole string goes to the stream in a single Write call.
void WriteAll(THugeFileStream& s, const std::string& data) { s.Write(data.data(), data.size()); }

// The loop stops once Read returns 0, which at end of file is not an error (see
// ReadsWritesSeeksAndEndOfFile).
std::string ReadAll(THugeFileStream& s) {
  std::string out;
  char buf[7000];  // not a divisor of anything the stream does
  for (;;) {
    size_t n = s.Read(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::string GetXattr(const std::filesystem::path& p, const char* name) {
  char buf[4096];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// Sets a user attribute, or says why the file system will not take one.
bool TrySetUserXattr(const std::filesystem::path& p, const char* name, const std::string& v) {
  // With flags 0, setxattr creates the attribute or replaces its value.
  return ::setxattr(p.c_str(), name, v.data(), v.size(), 0) == 0;
}

timespec MTime(const std::filesystem::path& p) {
  struct stat st {};
  // If stat fails, the test is marked failed and a zeroed time is returned.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

std::string AclText(const std::filesystem::path& p) {
  acl_t acl = acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
  if (!acl) return "<none>";
  char* t = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string out = t ? t : "";
  acl_free(t);
  acl_free(acl);
  return out;
}

// Copies `from` to `to` through a backup-mode read and a backup-mode restore, the way a
// backup and a later restore hand the stream through, with the source's date.
void BackupAndRestore(const std::filesystem::path& from, const std::filesystem::path& to,
                      bool processSecurity = true) {
  // Read side: backup mode, read-only and no create, so the source's whole encoded stream ends up
  // in one string.
  THugeFileStream in(from);
  in.SetBackupMode(true);
  in.SetReadOnly(true);
  in.Open(false);
  std::string stream = ReadAll(in);
  in.Close();

  // Write side: backup mode, write-only and create. The Truncate is needed because opening never
  // truncates, and a longer, older destination would otherwise keep its tail.
  THugeFileStream out(to);
  out.SetBackupMode(true);
  out.SetWriteOnly(true);
  out.SetProcessSecurity(processSecurity);
  out.Open(true);
  out.Truncate();
  // The date as the backup side looks it up, applied as the restore applies it.
  out.SetFileDate(FileDateByNameW(from.string()));
  // In pieces, as blocks arrive from the network.
  for (size_t pos = 0; pos < stream.size(); pos += 4096)
    out.Write(stream.data() + pos, std::min<size_t>(4096, stream.size() - pos));
  // Close comes last; the file date test shows a date set through SetFileDate taking effect as the
  // modification time on close.
  out.Close();
}

}  // namespace

// Codes 0 to 4 each have a text that quotes the file name, and any other code, such as 9, gets a
// generic text that does not name the file.
TEST(HugeFileStream, ErrorCodesCarryTheirTextsWithTheFileName) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "Could not open or create \"f.dat\""}, {1, "Could not read from \"f.dat\""},
      {2, "Could not write to \"f.dat\""},       {3, "Seek Error on \"f.dat\""},
      {4, "File locking violation on \"f.dat\""}, {9, "Unknown EHugeFileStreamException Exception"},
  };
  for (const auto& [code, text] : cases) {
    EHugeFileStreamException e(code, "f.dat");
    EXPECT_EQ(e.Code(), code);
    EXPECT_STREQ(e.what(), text);
  }
}

TEST(HugeFileStream, OpeningMissingFileWithoutCreateFailsWithCodeZeroAndStaysClosed) {
  TempDir dir;
  THugeFileStream s(dir / "missing.dat");
  s.SetReadOnly(true);
  try {
    // Open(false) does not create the file, so a missing file fails with code 0, and the system
    // error is kept as ENOENT.
    s.Open(false);
    FAIL();
  } catch (const EHugeFileStreamException& e) {
    EXPECT_EQ(e.Code(), 0);
    EXPECT_EQ(std::string(e.what()), "Could not open or create \"" + (dir / "missing.dat").string() + "\"");
    EXPECT_EQ(e.SystemError(), ENOENT);
  }
  EXPECT_FALSE(s.IsOpen());
  s.Open(true);  // with create the same stream opens
  EXPECT_TRUE(s.IsOpen());
  // A second Open on a stream that is already open is an assertion failure, not a file error.
  EXPECT_THROW(s.Open(true), EAssertionFailed);
}

TEST(HugeFileStream, ReadsWritesSeeksAndEndOfFile) {
  TempDir dir;
  THugeFileStream s(dir / "a.dat");
  s.Open(true);
  WriteAll(s, "hello world");
  // After 11 bytes are written the position is 11, which is also the end of the file.
  EXPECT_EQ(s.Position(), 11);
  EXPECT_TRUE(s.Eof());
  char buf[16];
  EXPECT_EQ(s.Read(buf, sizeof buf), 0u);  // at the end: nothing and no error
  EXPECT_EQ(s.Read(buf, 0), 0u);
  EXPECT_EQ(s.Seek(TSeekOrigin::soBeginning, 6), 6);
  EXPECT_EQ(s.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "wor");
  // After reading 3 bytes from 6 the position is 9, so going back 4 gives 5. From the end, -1
  // gives 10, and a read of 5 bytes returns only the final 'd'.
  EXPECT_EQ(s.Seek(TSeekOrigin::soCurrent, -4), 5);
  EXPECT_EQ(s.Seek(TSeekOrigin::soEnd, -1), 10);
  EXPECT_EQ(s.Read(buf, 5), 1u);
  EXPECT_EQ(buf[0], 'd');
  try {
    // A negative absolute position is refused with code 3 (seek error).
    s.Seek(TSeekOrigin::soBeginning, -1);
    FAIL();
  } catch (const EHugeFileStreamException& e) {
    EXPECT_EQ(e.Code(), 3);
  }
  EXPECT_EQ(s.Position(), 11);  // a failed seek keeps the position
  // Cutting the file at position 5 leaves "hello".
  s.SetPosition(5);
  s.Truncate();
  EXPECT_EQ(s.GetSize(), 5);
  s.Close();
  EXPECT_EQ(ReadFile(dir / "a.dat"), "hello");

  THugeFileStream ro(dir / "a.dat");
  ro.SetWriteOnly(true);
  // Read-only and write-only exclude each other, and the flag set last wins.
  ro.SetReadOnly(true);  // one clears the other
  EXPECT_FALSE(ro.WriteOnly());
  ro.Open(false);
  try {
    WriteAll(ro, "x");
    FAIL();
  } catch (const EHugeFileStreamException& e) {
    // A write on a read-only stream fails with code 2 and does not move the position.
    EXPECT_EQ(e.Code(), 2);
  }
  EXPECT_EQ(ro.Position(), 0);
}

// The file is made 0444 first; opening it write-only with create must give the owner write
// permission back and replace the content.
TEST(HugeFileStream, ReadOnlyFileOpenedForWritingWithCreateLosesReadOnlyAndIsWritten) {
  TempDir dir;
  WriteFile(dir / "r.txt", "old");
  ::chmod((dir / "r.txt").c_str(), 0444);
  THugeFileStream s(dir / "r.txt");
  s.SetWriteOnly(true);
  s.Open(true);
  WriteAll(s, "new");
  s.Close();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "r.txt").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  EXPECT_EQ(ReadFile(dir / "r.txt"), "new");
}

// WriteLine appends CR LF, an empty line writes nothing at all, and a lone CR inside the text is
// written as it is.
TEST(HugeFileStream, ReadLineAndWriteLine) {
  TempDir dir;
  {
    THugeFileStream w(dir / "l.txt");
    w.SetWriteOnly(true);
    w.Open(true);
    w.WriteLine("first");
    w.WriteLine("");  // writes nothing
    w.WriteLine("sec\rond");
    WriteAll(w, "\nlast");
  }
  EXPECT_EQ(ReadFile(dir / "l.txt"), "first\r\nsec\rond\r\n\nlast");
  THugeFileStream r(dir / "l.txt");
  r.SetReadOnly(true);
  r.Open(false);
  // ReadLine strips the CR LF, drops the lone CR inside a line (so "sec\rond" reads as "second"),
  // returns "" for the bare "\n", returns the last line even without a terminator, and returns ""
  // once at the end.
  EXPECT_EQ(r.ReadLine(), "first");
  // "first\r\n" is 7 bytes.
  EXPECT_EQ(r.Position(), 7);  // right after the line feed
  EXPECT_EQ(r.ReadLine(), "second");
  EXPECT_EQ(r.ReadLine(), "");
  EXPECT_EQ(r.ReadLine(), "last");
  EXPECT_TRUE(r.Eof());
  EXPECT_EQ(r.ReadLine(), "");
}

// A line of 1023 characters is the longest that is accepted; 1024 characters throws, and the
// position stays where it was, so the line is not consumed.
TEST(HugeFileStream, LineOf1024CharactersIsTooLong) {
  TempDir dir;
  WriteFile(dir / "l.txt", std::string(1023, 'a') + "\r\n" + std::string(1024, 'b') + "\n");
  THugeFileStream r(dir / "l.txt");
  r.SetReadOnly(true);
  r.Open(false);
  EXPECT_EQ(r.ReadLine().size(), 1023u);
  int64_t before = r.Position();
  try {
    r.ReadLine();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "THugeFileStream: string is too long");
  }
  EXPECT_EQ(r.Position(), before);
}

TEST(HugeFileStream, SparseFiveGigabyteFileReportsSizeSeeksAndReadsPastFourGigabytes) {
  TempDir dir;
  // Five GiB is the file size, and the mark sits 12345 bytes past 4 GiB, both beyond what 32 bits
  // can hold.
  const int64_t kFive = 5LL << 30;
  const int64_t kMark = (4LL << 30) + 12345;
  {
    THugeFileStream s(dir / "big.dat");
    s.Open(true);
    s.Seek(TSeekOrigin::soBeginning, kMark);
    WriteAll(s, "past4G");
    s.Seek(TSeekOrigin::soBeginning, kFive - 3);
    WriteAll(s, "end");
    EXPECT_EQ(s.Position(), kFive);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "big.dat").c_str(), &st), 0);
  // st_blocks counts 512-byte units, so less than 16 MiB on disk shows that the seeks left holes
  // instead of writing 5 GiB.
  ASSERT_LT(st.st_blocks * 512, 1LL << 24) << "the test file should be sparse";

  THugeFileStream s(dir / "big.dat");
  s.SetReadOnly(true);
  s.Open(false);
  EXPECT_EQ(s.GetSize(), kFive);
  EXPECT_EQ(s.Position(), 0);  // asking the size does not move
  char buf[8] = {};
  EXPECT_EQ(s.Seek(TSeekOrigin::soBeginning, kMark), kMark);
  ASSERT_EQ(s.Read(buf, 6), 6u);
  EXPECT_EQ(std::string(buf, 6), "past4G");
  EXPECT_EQ(s.Position(), kMark + 6);
  EXPECT_EQ(s.Seek(TSeekOrigin::soEnd, -3), kFive - 3);
  ASSERT_EQ(s.Read(buf, 8), 3u);
  EXPECT_EQ(std::string(buf, 3), "end");
  EXPECT_TRUE(s.Eof());
  // From the end of the file, going back kFive - 100 lands at 100, inside a hole, which reads as
  // zero bytes.
  EXPECT_EQ(s.Seek(TSeekOrigin::soCurrent, -(kFive - 100)), 100);
  ASSERT_EQ(s.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
}

// The date set on the stream becomes the modification time when it closes. Read back through the
// general lookup it gives the same day count, and in local time it still shows 09:26.
TEST(HugeFileStream, FileDateBecomesLastWriteTimeOnCloseInLocalTime) {
  TempDir dir;
  const TDateTime when = EncodeDateTime(2021, 7, 14, 9, 26, 53, 250);
  {
    THugeFileStream s(dir / "d.txt");
    s.SetWriteOnly(true);
    s.Open(true);
    s.SetFileDate(when);
    WriteAll(s, "x");
  }
  // Read back by the general file lookup: the very same day count.
  EXPECT_EQ(FileDateByNameW((dir / "d.txt").string()), when);
  timespec m = MTime(dir / "d.txt");
  tm local{};
  time_t secs = m.tv_sec;
  localtime_r(&secs, &local);
  EXPECT_EQ(local.tm_hour, 9);
  EXPECT_EQ(local.tm_min, 26);
}

// Opening never truncates. A write-only stream that writes from position 0 without seeking leaves
// only what it wrote, while an in-place edit, a patch after a seek, an append or no write at all
// keeps the remaining old bytes.
TEST(HugeFileStream, CreateDoesNotTruncateButAWholeRewriteLeavesNoStaleBytes) {
  TempDir dir;
  const std::string old = "0123456789abcdefghij";
  struct Case {
    const char* what;
    bool writeOnly;
    std::function<void(THugeFileStream&)> act;
    std::string expect;
  } cases[] = {
      {"write-only rewrite from the start", true,
       [](THugeFileStream& s) { WriteAll(s, "short"); WriteAll(s, "er"); }, "shorter"},
      {"read-write edit in place keeps the rest", false,
       [](THugeFileStream& s) { WriteAll(s, "ABC"); }, "ABC3456789abcdefghij"},
      {"write-only patch after a seek keeps the rest", true,
       [](THugeFileStream& s) { s.Seek(TSeekOrigin::soBeginning, 4); WriteAll(s, "xy"); },
       "0123xy6789abcdefghij"},
      {"write-only append keeps everything", true,
       [](THugeFileStream& s) { s.Seek(TSeekOrigin::soEnd, 0); WriteAll(s, "!"); },
       old + "!"},
      {"write-only open without writing changes nothing", true, [](THugeFileStream&) {}, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "f.txt", old);
    THugeFileStream s(dir / "f.txt");
    if (c.writeOnly) s.SetWriteOnly(true);
    s.Open(true);
    EXPECT_EQ(s.GetSize(), static_cast<int64_t>(old.size()));  // opening never truncates
    c.act(s);
    s.Close();
    EXPECT_EQ(ReadFile(dir / "f.txt"), c.expect);
  }
}

TEST(HugeFileStream, BackupModeRestoresDataAttributesAndModificationTime) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7 + i / 251);
  WriteFile(dir / "src.bin", data);
  // The empty-valued attribute checks that an empty value comes back as empty and not as missing.
  // If the file system refuses user.* attributes, the test is skipped.
  if (!TrySetUserXattr(dir / "src.bin", "user.kelvara.note", "caf\xc3\xa9") ||
      !TrySetUserXattr(dir / "src.bin", "user.empty", "")) {
    GTEST_SKIP() << "this file system refuses user.* extended attributes (" << std::strerror(errno)
                 << "); backup-mode attributes cannot be checked here";
  }
  ::chmod((dir / "src.bin").c_str(), 0640);
  // UTIME_OMIT keeps the access time, and the modification time becomes 1600000000 seconds and
  // 123000000 nanoseconds.
  timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src.bin").c_str(), times, 0), 0);

  // The destination is three times as long as the source, so getting exactly the source bytes back
  // proves the restore truncated it.
  WriteFile(dir / "dst.bin", std::string(300000, 'z'));  // an older, longer file is replaced
  BackupAndRestore(dir / "src.bin", dir / "dst.bin");

  EXPECT_EQ(ReadFile(dir / "dst.bin"), data);
  EXPECT_EQ(GetXattr(dir / "dst.bin", "user.kelvara.note"), "caf\xc3\xa9");
  EXPECT_EQ(GetXattr(dir / "dst.bin", "user.empty"), "");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the access ACL carries the permissions
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
}

// A symbolic link is refused by a backup-mode open in both directions, and the file it points to
// keeps its content.
TEST(HugeFileStream, BackupModeNeverFollowsSymbolicLinks) {
  TempDir dir;
  WriteFile(dir / "real.txt", "secret");
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  THugeFileStream in(dir / "link.txt");
  in.SetBackupMode(true);
  in.SetReadOnly(true);
  try {
    in.Open(false);
    FAIL() << "read through a link";
  } catch (const EHugeFileStreamException& e) {
    EXPECT_EQ(e.Code(), 0);
  }
  THugeFileStream out(dir / "link.txt");
  out.SetBackupMode(true);
  out.SetWriteOnly(true);
  EXPECT_THROW(out.Open(true), EHugeFileStreamException);
  EXPECT_EQ(ReadFile(dir / "real.txt"), "secret");
  // Backup mode demands the direction it is opened in.
  THugeFileStream wrong(dir / "real.txt");
  wrong.SetBackupMode(true);
  // With neither read-only nor write-only set, a backup-mode open is an assertion failure.
  EXPECT_THROW(wrong.Open(false), EAssertionFailed);
}

TEST(HugeFileStream, BackupModeRestoresPrivilegedAttributesAndForeignAclWhenRoot) {
  // Setting trusted.* attributes and giving another owner's file an ACL need root, so the test is
  // skipped without it.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: trusted.* attributes and ACLs on files of another owner";
  TempDir dir;
  WriteFile(dir / "src", "data");
  if (::setxattr((dir / "src").c_str(), "trusted.kelvara", "t", 1, 0) != 0)
    GTEST_SKIP() << "running as root, but trusted.* attributes are refused here ("
                 << std::strerror(errno) << ")";
  // The ACL has named user and group entries and a mask; the source is then given to user 4321,
  // and the restore targets a file owned by 1234.
  acl_t acl = acl_from_text("u::rw-,u:4321:r--,g::r--,g:765:rw-,m::rw-,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file((dir / "src").c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  ASSERT_EQ(::chown((dir / "src").c_str(), 4321, 765), 0);

  WriteFile(dir / "dst", "");
  ASSERT_EQ(::chown((dir / "dst").c_str(), 1234, 1234), 0);  // restoring into another's file
  BackupAndRestore(dir / "src", dir / "dst");
  EXPECT_EQ(ReadFile(dir / "dst"), "data");
  EXPECT_EQ(GetXattr(dir / "dst", "trusted.kelvara"), "t");
  EXPECT_EQ(AclText(dir / "dst"), AclText(dir / "src"));
}

TEST(HugeFileStream, RestoreWithoutPrivilegeFailsAsSecurityErrorAndRetriesWithoutSecurity) {
  using namespace kelvara::platform;
  TempDir dir;
  WriteFile(dir / "probe", "");
  if (!TrySetUserXattr(dir / "probe", "user.probe", "1"))
    GTEST_SKIP() << "this file system refuses user.* extended attributes";
  // A stream as a privileged backup produced it: a trusted.* attribute needs CAP_SYS_ADMIN.
  std::vector<uint8_t> section = EncodeSecuritySection(
      {{SecurityItem::kAttribute, "user.keep", "1"},
       {SecurityItem::kAttribute, "trusted.kelvara", "t"},
       {SecurityItem::kAccessAcl, "", "user::rw-\ngroup::r--\nother::r--\n"}});
  std::string stream;
  auto put = [&stream](const std::vector<uint8_t>& b) { stream.append(b.begin(), b.end()); };
  // Each header gives the size of what follows it: the security section, then the 7 bytes of
  // "payload".
  put(EncodeBackupStreamHeader({BACKUP_SECURITY_DATA, STREAM_CONTAINS_SECURITY,
                                static_cast<int64_t>(section.size()), 0}));
  put(section);
  put(EncodeBackupStreamHeader({BACKUP_DATA, STREAM_NORMAL_ATTRIBUTE, 7, 0}));
  stream += "payload";
  ::chmod(dir.path().c_str(), 0777);
  const bool root = ::geteuid() == 0;
  const std::filesystem::path dst = dir / "dst";

  auto restore = [&](bool security) {
    THugeFileStream out(dst);
    out.SetBackupMode(true);
    out.SetWriteOnly(true);
    out.SetProcessSecurity(security);
    out.Open(true);
    out.Truncate();
    out.Write(stream.data(), stream.size());
    out.Close();
  };
  // Run as an unprivileged process: a child that gives root up first when there is root.
  EXPECT_EXIT(
      {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(10);
        try {
          restore(true);
          _exit(11);  // applied what needs privileges?
        } catch (const EHugeFileStreamSecurityException& e) {
          // Without privileges, a restore with security processing must fail with security code 2
          // and a message that mentions privileges.
          if (e.Code() != 2 || std::string(e.what()).find("privileges") == std::string::npos)
            _exit(12);
        } catch (...) {
          _exit(13);
        }
        restore(false);
        if (ReadFile(dst) != "payload") _exit(14);
        if (GetXattr(dst, "user.keep") != "1") _exit(15);
        if (GetXattr(dst, "trusted.kelvara") != "<none>") _exit(16);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
