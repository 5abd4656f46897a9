// The backup stream that stands in for BackupRead/BackupWrite: its byte layout, reading files
// and folders, writing back from arbitrary pieces, and refusing malformed streams as data
// errors distinct from missing privileges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "code/ByteOrder.h"
#include "platform/BackupStream.h"
#include "support/TestSupport.h"

using namespace kelvara::platform;
using kelvara::test::ReadFile;
using kelvara::test::TempDir;
using kelvara::test::WriteFile;

namespace {

// Owns one descriptor opened with O_CLOEXEC and closes it when destroyed. A failed open leaves -1,
// which get returns for the caller to check. Mode 0644 only matters when flags hold O_CREAT.
class Fd {
 public:
  Fd(const std::filesystem::path& p, int flags) : fd_(::open(p.c_str(), flags | O_CLOEXEC, 0644)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<uint8_t> ReadStream(const std::filesystem::path& p, int flags = O_RDONLY) {
  // O_NOFOLLOW makes the open fail on a symbolic link instead of reading its target.
  Fd fd(p, flags | O_NOFOLLOW);
  EXPECT_GE(fd.get(), 0);
  BackupStreamReader reader(fd.get());
  std::vector<uint8_t> out;
  uint8_t buf[333];
  // Reads in 333-byte pieces until Read returns 0, so sections often end in the middle of a
  // buffer.
  for (size_t n; (n = reader.Read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

std::string GetXattr(const std::filesystem::path& p, const char* name) {
  char buf[4096];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

std::vector<uint8_t> Section(uint32_t id, const std::vector<uint8_t>& payload,
                             uint32_t nameSize = 0) {
  // The header's size counts only the payload. nameSize zero bytes follow the header as the name,
  // then the payload. Only BACKUP_SECURITY_DATA is marked STREAM_CONTAINS_SECURITY.
  std::vector<uint8_t> out = EncodeBackupStreamHeader(
      {id, id == BACKUP_SECURITY_DATA ? STREAM_CONTAINS_SECURITY : STREAM_NORMAL_ATTRIBUTE,
       static_cast<int64_t>(payload.size()), nameSize});
  out.insert(out.end(), nameSize, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Tests that set user.* attributes call this first and skip when setxattr fails in their temp
// folder.
bool UserXattrsWork(const std::filesystem::path& dir) {
  WriteFile(dir / "probe", "");
  return ::setxattr((dir / "probe").c_str(), "user.probe", "1", 1, 0) == 0;
}

}  // namespace

TEST(BackupStream, HeaderIsTheWindowsStreamIdLayoutLittleEndian) {
  BackupStreamHeader h{BACKUP_SECURITY_DATA, STREAM_CONTAINS_SECURITY, 0x0102030405LL, 6};
  // The header is 20 bytes: two 32-bit fields, a 64-bit size and a 32-bit name size, each stored
  // lowest byte first. So the size 0x0102030405 becomes 5, 4, 3, 2, 1 followed by three zero
  // bytes.
  std::vector<uint8_t> bytes = EncodeBackupStreamHeader(h);
  const std::vector<uint8_t> expect = {3, 0, 0, 0, 2, 0, 0, 0, 5, 4, 3, 2, 1, 0, 0, 0, 6, 0, 0, 0};
  EXPECT_EQ(bytes, expect);
  BackupStreamHeader back = DecodeBackupStreamHeader(bytes.data());
  EXPECT_EQ(back.streamId, h.streamId);
  EXPECT_EQ(back.attributes, h.attributes);
  EXPECT_EQ(back.size, h.size);
  EXPECT_EQ(back.nameSize, h.nameSize);
}

TEST(BackupStream, FileReadsAsSecuritySectionThenData) {
  TempDir dir;
  if (!UserXattrsWork(dir.path())) GTEST_SKIP() << "this file system refuses user.* attributes";
  WriteFile(dir / "f", "abc");
  ASSERT_EQ(::setxattr((dir / "f").c_str(), "user.tag", "v", 1, 0), 0);
  ::chmod((dir / "f").c_str(), 0604);

  std::vector<uint8_t> s = ReadStream(dir / "f");
  kelvara::ByteReader r(s.data(), s.size());
  uint8_t head[kBackupStreamHeaderSize];
  r.Bytes(head, sizeof head);
  BackupStreamHeader sec = DecodeBackupStreamHeader(head);
  EXPECT_EQ(sec.streamId, BACKUP_SECURITY_DATA);
  EXPECT_EQ(sec.attributes, STREAM_CONTAINS_SECURITY);
  EXPECT_EQ(sec.nameSize, 0u);
  std::vector<uint8_t> payload(static_cast<size_t>(sec.size));
  r.Bytes(payload.data(), payload.size());
  bool sawTag = false;
  std::string acl;
  for (const SecurityItem& item : DecodeSecuritySection(payload)) {
    if (item.kind == SecurityItem::kAttribute && item.name == "user.tag") sawTag = item.value == "v";
    if (item.kind == SecurityItem::kAccessAcl) acl = item.value;
  }
  EXPECT_TRUE(sawTag);
  // Mode 0604 gives the ACL user rw-, group --- and other r--. The 31 characters compared are
  // those three lines with two newlines (9+1+10+1+10), so whatever follows them is not checked.
  EXPECT_EQ(acl.substr(0, 31), "user::rw-\ngroup::---\nother::r--");
  r.Bytes(head, sizeof head);
  BackupStreamHeader data = DecodeBackupStreamHeader(head);
  EXPECT_EQ(data.streamId, BACKUP_DATA);
  EXPECT_EQ(data.size, 3);
  EXPECT_EQ(r.FixedString(3), "abc");
  // Nothing may follow the data section.
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(BackupStream, WriterTakesTheStreamInAnyPieces) {
  TempDir dir;
  if (!UserXattrsWork(dir.path())) GTEST_SKIP() << "this file system refuses user.* attributes";
  std::string data(70000, 'q');
  // A single 'X' among 70000 'q' bytes shows up in the comparison if any piece lands at the wrong
  // offset.
  data[12345] = 'X';
  WriteFile(dir / "src", data);
  ASSERT_EQ(::setxattr((dir / "src").c_str(), "user.a", "1", 1, 0), 0);
  std::vector<uint8_t> s = ReadStream(dir / "src");

  // Pieces of 1 and 19 bytes split headers and items across Write calls; the last size hands over
  // the whole stream in one call.
  for (size_t piece : {size_t{1}, size_t{19}, size_t{4096}, s.size()}) {
    SCOPED_TRACE(piece);
    std::filesystem::path dst = dir / ("dst" + std::to_string(piece));
    Fd fd(dst, O_WRONLY | O_CREAT | O_TRUNC);
    // true has the writer apply the security section in full; the false case further down shows
    // that only user attributes are applied without it.
    BackupStreamWriter w(fd.get(), true);
    for (size_t pos = 0; pos < s.size(); pos += piece)
      w.Write(s.data() + pos, std::min(piece, s.size() - pos));
    w.Finish();
    EXPECT_EQ(ReadFile(dst), data);
    EXPECT_EQ(GetXattr(dst, "user.a"), "1");
  }
}

TEST(BackupStream, FolderCarriesOnlySecurityAndRestoresOntoAFolder) {
  TempDir dir;
  if (!UserXattrsWork(dir.path())) GTEST_SKIP() << "this file system refuses user.* attributes";
  std::filesystem::create_directory(dir / "src");
  ASSERT_EQ(::setxattr((dir / "src").c_str(), "user.folder", "yes", 3, 0), 0);
  acl_t def = acl_from_text("u::rwx,g::r-x,o::---");
  ASSERT_NE(def, nullptr);
  // File systems without ACL support refuse a default ACL, so the check further down runs only
  // when setting it worked.
  bool withDefault = acl_set_file((dir / "src").c_str(), ACL_TYPE_DEFAULT, def) == 0;
  acl_free(def);

  std::vector<uint8_t> s = ReadStream(dir / "src", O_RDONLY | O_DIRECTORY);
  BackupStreamHeader h = DecodeBackupStreamHeader(s.data());
  EXPECT_EQ(h.streamId, BACKUP_SECURITY_DATA);
  // The stream is exactly one header plus the security payload, so a folder carries no data
  // section.
  EXPECT_EQ(s.size(), kBackupStreamHeaderSize + static_cast<size_t>(h.size));  // no data

  std::filesystem::create_directory(dir / "dst");
  Fd fd(dir / "dst", O_RDONLY | O_DIRECTORY);
  BackupStreamWriter w(fd.get(), true);
  w.Write(s.data(), s.size());
  w.Finish();
  EXPECT_EQ(GetXattr(dir / "dst", "user.folder"), "yes");
  if (withDefault) {
    acl_t back = acl_get_file((dir / "dst").c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(back, nullptr);
    // The default ACL set above had three entries: owner, group and other.
    EXPECT_EQ(acl_entries(back), 3);
    acl_free(back);
  }
}

TEST(BackupStream, MalformedStreamsAreDataErrors) {
  // Builds a security payload with one item: the KVSD mark, an item count of 1, the kind byte,
  // then the name and the value, each preceded by its 32-bit length.
  const auto item = [](uint8_t kind, const std::string& name, const std::string& value) {
    kelvara::ByteWriter w;
    w.Bytes("KVSD", 4);
    w.U32(1);
    w.U8(kind);
    w.U32(static_cast<uint32_t>(name.size()));
    w.Bytes(name.data(), name.size());
    w.U32(static_cast<uint32_t>(value.size()));
    w.Bytes(value.data(), value.size());
    return w.Take();
  };
  std::vector<uint8_t> hugeCount = Bytes("KVSD");
  // A count far higher than any number of items the remaining bytes could hold.
  hugeCount.insert(hugeCount.end(), {0xff, 0xff, 0xff, 0x7f});
  std::vector<uint8_t> trailing = item(1, "user.a", "b");
  trailing.push_back(0);
  std::vector<uint8_t> negative = EncodeBackupStreamHeader({BACKUP_DATA, 0, 1, 0});
  negative[15] = 0x80;  // the size's top byte: negative
  // One byte beyond the limit on the security section's size.
  std::vector<uint8_t> tooBig =
      EncodeBackupStreamHeader({BACKUP_SECURITY_DATA, 2, int64_t{kMaxSecuritySectionSize} + 1, 0});

  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"unknown section id", Section(4, Bytes("xx"))},
      {"negative size", negative},
      {"security section over the limit", tooBig},
      {"name size over the limit", EncodeBackupStreamHeader({BACKUP_DATA, 0, 0, kMaxStreamNameSize + 2})},
      {"foreign security data", Section(BACKUP_SECURITY_DATA, Bytes("\x01\x00\x04\x80 windows"))},
      {"count the bytes cannot hold", Section(BACKUP_SECURITY_DATA, hugeCount)},
      {"truncated item", Section(BACKUP_SECURITY_DATA, Bytes("KVSD\x01\x00\x00\x00\x01\x05"))},
      {"unknown item kind", Section(BACKUP_SECURITY_DATA, item(9, "user.a", "b"))},
      {"empty attribute name", Section(BACKUP_SECURITY_DATA, item(1, "", "b"))},
      {"attribute name too long", Section(BACKUP_SECURITY_DATA, item(1, "user." + std::string(300, 'n'), "b"))},
      {"trailing bytes", Section(BACKUP_SECURITY_DATA, trailing)},
      {"unreadable ACL", Section(BACKUP_SECURITY_DATA, item(2, "", "user::bogus"))},
      {"default ACL on a file", Section(BACKUP_SECURITY_DATA, item(3, "", "u::rwx,g::r-x,o::---"))},
  };
  TempDir dir;
  for (const auto& [what, stream] : cases) {
    SCOPED_TRACE(what);
    Fd fd(dir / "t", O_WRONLY | O_CREAT | O_TRUNC);
    BackupStreamWriter w(fd.get(), true);
    // Only Write is called, so each malformed stream must be refused while its bytes are taken,
    // before any Finish; each case reopens t with O_TRUNC.
    EXPECT_THROW(w.Write(stream.data(), stream.size()), EBackupStreamError);
  }
}

TEST(BackupStream, WithoutSecurityProcessingOnlyUserAttributesAreApplied) {
  TempDir dir;
  if (!UserXattrsWork(dir.path())) GTEST_SKIP() << "this file system refuses user.* attributes";
  std::vector<uint8_t> section = EncodeSecuritySection(
      {{SecurityItem::kAttribute, "user.x", "1"},
       {SecurityItem::kAttribute, "trusted.y", "2"},
       {SecurityItem::kAccessAcl, "", "user::---\ngroup::---\nother::---\n"}});
  std::vector<uint8_t> s = Section(BACKUP_SECURITY_DATA, section);
  std::vector<uint8_t> d = Section(BACKUP_DATA, Bytes("body"));
  s.insert(s.end(), d.begin(), d.end());

  WriteFile(dir / "t", "");
  ::chmod((dir / "t").c_str(), 0644);
  Fd fd(dir / "t", O_WRONLY);
  // false: user.x is written, trusted.y is not, and the ACL, which would have cleared every
  // permission bit, is left unapplied.
  BackupStreamWriter w(fd.get(), false);
  w.Write(s.data(), s.size());
  w.Finish();
  EXPECT_EQ(ReadFile(dir / "t"), "body");
  EXPECT_EQ(GetXattr(dir / "t", "user.x"), "1");
  EXPECT_EQ(GetXattr(dir / "t", "trusted.y"), "<none>");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the ACL was not applied
}

TEST(BackupStream, FileThatShrinksWhileReadFailsInsteadOfCorruptingTheStream) {
  TempDir dir;
  WriteFile(dir / "f", std::string(10000, 'a'));
  Fd fd(dir / "f", O_RDONLY | O_NOFOLLOW);
  BackupStreamReader reader(fd.get());
  // The reader was built while the file held 10000 bytes; the truncation afterwards leaves the
  // file shorter than the size the reader works from.
  ASSERT_EQ(::truncate((dir / "f").c_str(), 100), 0);
  std::vector<uint8_t> buf(20000);
  try {
    while (reader.Read(buf.data(), buf.size()) > 0) {
    }
    FAIL() << "a short file was read to the announced size";
  } catch (const EBackupStreamError& e) {
    // The missing bytes are reported as EIO through SystemError instead of producing a short
    // stream.
    EXPECT_EQ(e.SystemError(), EIO);
  }
}

// With the size the data section must have, the stream always carries exactly that many data
// bytes: a longer file is cut there, one that shrank while it was read is completed with zeros
// and says where its data ended.
TEST(BackupStream, GivenDataSizeIsWhatTheStreamCarries) {
  struct Case {
    const char* name;
    size_t fileSize;
    int64_t dataSize;
    off_t truncateTo;  // -1: left alone after the reader took the file
    std::string data;
    int64_t endedAt;
  } cases[] = {
      {"as listed", 5000, 5000, -1, std::string(5000, 'a'), -1},
      {"longer", 5000, 3000, -1, std::string(3000, 'a'), -1},
      {"shrank", 5000, 5000, 1200, std::string(1200, 'a') + std::string(3800, '\0'), 1200},
      {"emptied", 5000, 4000, 0, std::string(4000, '\0'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "f", std::string(c.fileSize, 'a'));
    Fd fd(dir / "f", O_RDONLY | O_NOFOLLOW);
    BackupStreamReader reader(fd.get(), c.dataSize);
    if (c.truncateTo >= 0) {
      ASSERT_EQ(::truncate((dir / "f").c_str(), c.truncateTo), 0);
    }
    std::vector<uint8_t> stream;
    uint8_t buf[777];
    for (size_t n; (n = reader.Read(buf, sizeof buf)) > 0;)
      stream.insert(stream.end(), buf, buf + n);
    // The security section, then the data section with its header.
    ASSERT_GE(stream.size(), c.data.size() + kBackupStreamHeaderSize);
    // The data section comes last, so its header starts data.size() plus the header size bytes
    // before the end of the stream.
    const size_t at = stream.size() - c.data.size() - kBackupStreamHeaderSize;
    const BackupStreamHeader header = DecodeBackupStreamHeader(stream.data() + at);
    EXPECT_EQ(header.streamId, BACKUP_DATA);
    EXPECT_EQ(header.size, c.dataSize);
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(),
                           stream.end() - static_cast<ptrdiff_t>(c.data.size())));
    // -1 when file data filled the whole section; otherwise the offset where file data ended, 1200
    // or 0 here.
    EXPECT_EQ(reader.DataEndedAt(), c.endedAt);
  }
}
