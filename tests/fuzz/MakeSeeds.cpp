// Writes the seed corpus of the fuzz targets with the system's own writers, so every seed is a
// valid input to start the mutations from: fuzz_make_seeds <corpus folder>. The checked-in
// corpus under tests/fuzz/corpus was made with it; run it again after a format changes.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clientservice/RunInProgress.h"
#include "clientservice/svcconfig.h"
#include "code/FileUtils.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"
#include "code/XMLParser.h"
#include "code/crc32.h"
#include "code/lzrw1kh.h"

using namespace kelvara;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// The corpus folder from the command line, set in main before any seed is written; every seed
// lands in gRoot/<target>/<name>, with one subfolder per fuzz target.
fs::path gRoot;

// Creates the target's subfolder if needed and truncates an existing seed of the same name, so
// running the program again replaces each seed instead of appending to it.
void Put(const std::string& target, const std::string& name, const Bytes& data) {
  fs::create_directories(gRoot / target);
  std::ofstream f(gRoot / target / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Copies the text's characters as bytes, with no terminator, so a seed holds exactly the text.
void Put(const std::string& target, const std::string& name, const std::string& text) {
  Put(target, name, Bytes(text.begin(), text.end()));
}

// Puts one selector byte before a seed, and the rest follows unchanged: Prefixed(2, {a, b}) gives
// {2, a, b}. Within one target folder each kind of input gets its own first byte, for example 0 to
// 3 for the four records.
Bytes Prefixed(uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Bytes Prefixed(uint8_t first, const std::string& rest) { return Prefixed(first, Bytes(rest.begin(), rest.end())); }

// Reads back a file that one of the system's writers produced, so the seed is that writer's exact
// output.
Bytes ReadAll(const fs::path& p) {
  std::string s = ReadFileToString(p);
  return Bytes(s.begin(), s.end());
}

// ---- packets ----

void Packet(Bytes& wire, uint16_t code, const Bytes& payload) {
  // The buffer is kSize bytes, so sizeof head appends the whole header that Write filled in with
  // the code and the payload length.
  uint8_t head[TKelvaraPacketHeader::kSize];
  TKelvaraPacketHeader h;
  h.Code = code;
  h.Length = static_cast<uint32_t>(payload.size());
  h.Write(head);
  wire.insert(wire.end(), head, head + sizeof head);
  wire.insert(wire.end(), payload.begin(), payload.end());
}

// The payload is the value exactly as ByteWriter encodes it, so it matches what the readers expect
// for an int packet.
void IntPacket(Bytes& wire, uint16_t code, int32_t value) {
  ByteWriter w;
  w.I32(value);
  Packet(wire, code, w.Take());
}

// A block is an announce packet carrying a block header, followed by the raw data outside that
// packet. The packet's Length counts only the header, while the header's Size counts the data. For
// a 1000-byte block the wire gets the packet header, kSize header bytes and then the 1000 data
// bytes.
void Block(Bytes& wire, const Bytes& data) {
  TKelvaraBlockHeader b;
  b.Size = static_cast<uint32_t>(data.size());
  // The CRC32 is seeded with 0xFFFFFFFF and covers only the data, not the header.
  b.CRC = CalcCRC32(0xFFFFFFFF, data.data(), data.size());
  Bytes payload(TKelvaraBlockHeader::kSize);
  b.Write(payload.data());
  Packet(wire, blkAnnounce, payload);
  wire.insert(wire.end(), data.begin(), data.end());
}

// The end marker is an announce whose Size is kBlockEndOfStream and which has no data after it;
// its CRC keeps the header's default.
void EndOfStream(Bytes& wire) {
  TKelvaraBlockHeader b;
  b.Size = kBlockEndOfStream;
  Bytes payload(TKelvaraBlockHeader::kSize);
  b.Write(payload.data());
  Packet(wire, blkAnnounce, payload);
}

// mode, then four operation bytes (0 packet, 1 int, 2 string, 3 block, 4 inflate, 5 raw).
Bytes Script(uint8_t mode, std::array<uint8_t, 4> ops, const Bytes& wire) {
  // Five leading bytes hold the mode and the four operations, and the wire bytes follow them.
  Bytes out{mode, ops[0], ops[1], ops[2], ops[3]};
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

void PacketSeeds() {
  Bytes wire;
  IntPacket(wire, cmdKeepAlive, 0);
  IntPacket(wire, cmdProtocolVersion, 10);
  std::string name = "job name";
  Packet(wire, cmdFindBackupID, Bytes(name.begin(), name.end()));
  Packet(wire, 0x2013, Bytes(300, 0x41));
  // The operations {1, 1, 2, 0} match the four packets in order: two int packets, the name read as
  // a string, and the 300-byte payload read as a plain packet.
  Put("packets", "packets", Script(0, {1, 1, 2, 0}, wire));

  Bytes plain(5000);
  // Byte i is i*7 truncated to 8 bits, for example i = 40 gives 280 - 256 = 24, so the data does
  // not repeat over short spans.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  Bytes stream;
  // The 5000 bytes are split into blocks of 1000 and 4000 bytes. Together with the end marker they
  // make the three block operations, and the int packet after them is the fourth.
  Block(stream, Bytes(plain.begin(), plain.begin() + 1000));
  Block(stream, Bytes(plain.begin() + 1000, plain.end()));
  EndOfStream(stream);
  IntPacket(stream, cmdFileMD5, 1);
  Put("packets", "blocks", Script(0, {3, 3, 3, 1}, stream));
  // This is the same stream under a different mode byte.
  Put("packets", "blocks-trickled", Script(0x32, {3, 3, 3, 1}, stream));

  Bytes text(20000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("backup "[i % 7]);
  // compressBound gives the largest possible output size. compress2 then lowers packedSize to the
  // real size, and the buffer is cut to that size.
  uLongf packedSize = compressBound(text.size());
  Bytes packed(packedSize);
  compress2(packed.data(), &packedSize, text.data(), text.size(), 6);
  packed.resize(packedSize);
  Bytes inflate;
  // The deflate stream is cut in half across two blocks, so inflating it has to carry state over a
  // block boundary.
  Block(inflate, Bytes(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2)));
  Block(inflate, Bytes(packed.begin() + static_cast<long>(packed.size() / 2), packed.end()));
  EndOfStream(inflate);
  Put("packets", "inflate", Script(0, {4, 1, 4, 1}, inflate));

  // The first announce gives a CRC that was not computed from the 100 bytes after it. The same
  // bytes then follow as a correct block, then the end marker.
  Bytes crcError;
  Bytes bad(100, 0x11);
  TKelvaraBlockHeader b;
  b.Size = 100;
  b.CRC = 0x12345678;
  Bytes payload(TKelvaraBlockHeader::kSize);
  b.Write(payload.data());
  Packet(crcError, blkAnnounce, payload);
  crcError.insert(crcError.end(), bad.begin(), bad.end());
  Block(crcError, bad);
  EndOfStream(crcError);
  Put("packets", "crc-resend", Script(1, {3, 3, 5, 0}, crcError));
}

// ---- records ----

void RecordSeeds() {
  // Each record goes through its own Write, and the text fields are filled through
  // StringToTextField so their size limits apply.
  TKelvaraClientServerSessionBlock session;
  session.IsAdmin = 1;
  StringToTextField("admin", session.AdminPassword);
  Put("records", "session", Prefixed(0, session.Write()));
  TKelvaraClientServerLoginBlock login;
  StringToTextField("alice", login.UserName);
  StringToTextField("secret", login.Password);
  StringToTextField("Alice's laptop", login.Description);
  login.AccountType = 1;
  Put("records", "login", Prefixed(1, login.Write()));
  TKelvaraClientServerServerInfoBlock info;
  info.ServerVersion = 0x01000000;
  info.EncryptPackets = 1;
  info.InitVector.fill(0xA5);
  Put("records", "serverinfo", Prefixed(2, info.Write()));
  TKelvaraClientServerJobStampBlock stamp;
  stamp.JobUID = 0x1122334455667788ull;
  stamp.LastModified = 45678.25;
  Put("records", "jobstamp", Prefixed(3, stamp.Write()));
}

// ---- serializer ----

void SerializerSeeds() {
  // Writes one field with each of the serializer's writers, numbered 1 to 7. The field texts
  // include a CR LF, a tab and UTF-8 letters outside ASCII.
  TKelvaraObjectSerializer s;
  s.WriteBool(1, true);
  s.WriteInteger(2, -5);
  s.WriteInt64(3, 1234567890123LL);
  s.WriteDateTime(4, 45000.75);
  s.WriteString(5, "two\r\nlines");
  s.WriteEscapedString(6, "a\tb");
  s.WriteWideString(7, "\xC3\xA4\xC3\xB6\xC3\xBC");
  Put("serializer", "serializer", Prefixed(0, s.GetText()));

  TKelvaraArchiveDescriptor a;
  a.FileName = "0001.kvb";
  a.FileSize = 12345;
  a.ArchiveID.BackupID.fill(0x3C);
  a.ArchiveID.Sequence = 7;
  a.NumFiles = 3;
  a.CreationDate = 45000.5;
  a.BackupName = "Nightly";
  a.UserName = "alice";
  a.ExpiryDate = 45100.5;
  a.Description = "before the update\r\nsecond line";
  a.ArchiveType = kArchiveTypeDedupe;
  Put("serializer", "archive", Prefixed(1, a.GetStringValue()));

  TKelvaraArchiveSearchResult r;
  r.ArchiveID = a.ArchiveID;
  r.ItemID = 99;
  r.FileName = "/home/alice/report.txt";
  r.FileSize = 2048;
  r.BackupName = "Nightly";
  Put("serializer", "search", Prefixed(2, r.GetStringValue()));

  TKelvaraIPFilter ip;
  ip.SetStartRange("192.168.1.1");
  ip.SetEndRange("192.168.1.254");
  Put("serializer", "ipfilter", Prefixed(3, ip.GetStringValue()));

  // Default-constructed objects give seeds with every field at its starting value.
  TKelvaraBackupEvent e;
  Put("serializer", "event", Prefixed(4, e.GetStringValue()));
  TKelvaraSkippedFileInfo k;
  Put("serializer", "skipped", Prefixed(5, k.GetStringValue()));

  TKelvaraArchiveFileDescriptor f;
  f.ItemID = 12;
  f.FileName = "notes \xE2\x82\xAC.txt";
  f.FileSize = 100;
  f.Flags = FileFlagCompressed;
  f.FileMD5.fill(0xEE);
  f.LastModified = 45001.125;
  Put("serializer", "file", Prefixed(6, f.GetStringValue()));
  TKelvaraArchiveFolderDescriptor d;
  d.ItemID = 2;
  d.Path = "/home/alice/Documents";
  d.Description = "docs";
  Put("serializer", "folder", Prefixed(7, d.GetStringValue()));
  Put("serializer", "archiveid", Prefixed(8, ArchiveIDToStr(a.ArchiveID)));
}

// ---- job files, config, XML ----

std::unique_ptr<TKelvaraBackupJob> SampleJob(const std::string& title) {
  // The job covers a schedule, a folder entry with file, attribute and folder filters, and a
  // single-file entry, and its path has a non-ASCII character. Its title is a parameter so the two
  // jobs in the config differ.
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->Title = title;
  job->JobID = 0x0ABCDEF012345678LL;
  job->PreBackupCommand = "echo \"pre\" > /tmp/x";
  job->Schedule.Enabled = true;
  job->Schedule.Interval = siHourly;
  job->Schedule.SetHour(13, true);
  job->Schedule.SetWeekday(2, true);
  job->BackupType = btDeduplication;
  auto folder = std::make_unique<TKelvaraBackupIncludeFilter>();
  folder->SetPath("/home/alice/Projekte \xE2\x82\xAC/");
  folder->Filters.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, true, "*.tmp"));
  folder->Filters.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, false, "*"));
  folder->Filters.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkAttribute, true, "hidden"));
  folder->Filters.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFolder, false, "*"));
  job->IncludeItems.Add(std::move(folder));
  auto file = std::make_unique<TKelvaraBackupIncludeFilter>();
  file->IsFile = true;
  file->SetPath("/etc/");
  file->FileName = "hosts";
  job->IncludeItems.Add(std::move(file));
  return job;
}

void FileSeeds(const fs::path& tmp) {
  // The title contains & and <, so the saved job and config must escape them. The one saved job
  // file is the seed for both the jobfile and xml targets.
  auto job = SampleJob("Mail & <stuff>");
  job->SaveToFile((tmp / "job.kvbjob").string());
  Bytes jobFile = ReadAll(tmp / "job.kvbjob");
  Put("jobfile", "job", jobFile);
  Put("xml", "job", jobFile);

  TXMLTag root;
  root.Name = "config";
  root.AddTag("authinfo")->SetAttribute(
      "value", TKelvaraClientServiceConfig::EncodeAuthInfo("backup.local", "alice", "s3cret", 18018));
  job->SaveToXML(root.AddTag("backup"));
  SampleJob("Second")->SaveToXML(root.AddTag("backup"));
  TXMLFileWriter writer;
  writer.WriteToFile(&root, tmp / "config.xml");
  Bytes config = ReadAll(tmp / "config.xml");
  Put("svcconfig", "config", config);
  Put("xml", "config", config);

  // This hand-written XML covers a comment, both quote styles, named and numeric entities, an
  // empty element and CDATA, which the writer's own output may not contain.
  Put("xml", "misc",
      "<?xml version=\"1.0\"?>\r\n<!-- a comment -->\r\n<root a=\"1\" b='two' c=\"&lt;&amp;&gt;&quot;&#65;\">"
      "text &amp; more<child/><child x=\"2025-01-02 03:04\">value</child><![CDATA[raw <data>]]></root>\r\n");
  // The history target tells its three inputs apart by the first byte: 1 for the job history, 0
  // for the backup history and 2 for the run-in-progress file.
  Put("history", "jobhistory",
      Prefixed(1, "<?xml version=\"1.0\"?>\r\n<history>\r\n  <job id=\"42\" last_run=\"2025-01-02 03:04\"/>\r\n"
                  "  <job id=\"-7\" last_run=\"2024-12-31 23:59\"/>\r\n</history>\r\n"));
  Put("history", "backuphistory",
      Prefixed(0, "<history>\r\n  <backup backupname=\"job\" status=\"1\" timestamp=\"2025-01-02 03:04\" "
                  "numfiles=\"3\" numbytes=\"100\" errormsg=\"\"/>\r\n</history>\r\n"));
  TRunInProgress run;
  run.JobID = -42;
  run.Title = "Mail & <stuff>";
  run.Started = 45000.5;
  run.LogFile = "/var/log/kvb/Mail _20230328_1200.html";
  run.HadLastRun = true;
  run.PreviousLastRun = 44999.25;
  TRunInProgressFile(tmp / "runinprogress.xml").Save(run);
  Put("history", "runinprogress", Prefixed(2, ReadAll(tmp / "runinprogress.xml")));
}

// ---- archives ----

void ArchiveSeeds(const fs::path& tmp) {
  // Records are written in the order the archive needs: header, a content descriptor counting 1
  // folder and 2 file entries, the folder, a directory entry, a file entry, the data, the offset
  // descriptor and the end block.
  const std::string name = (tmp / "a.kvb").string();
  TKelvaraLocalStorageInterface s;
  s.CreateNew(name);
  TKelvaraArchiveHeader h;
  h.ArchiveID.BackupID.fill(0x5C);
  h.ArchiveID.Sequence = 3;
  h.CreationDate = 45000.25;
  h.BackupName = "Nightly";
  h.UserName = "ann";
  h.WriteToStorage(s);
  TKelvaraArchiveContentDescriptor c;
  c.FolderCount = 1;
  c.FileCount = 2;
  c.WriteToStorage(s);
  TKelvaraArchiveFolderDescriptor folder;
  folder.ItemID = 1;
  folder.Path = "/home/ann";
  folder.WriteToStorage(s);
  TKelvaraArchiveFileDescriptor dir;
  dir.ItemID = 10;
  dir.FolderID = 1;
  dir.Flags = FileFlagDirectory;
  dir.FileName = "docs";
  dir.WriteToStorage(s);
  TKelvaraArchiveFileDescriptor file;
  file.ItemID = 11;
  file.FolderID = 1;
  file.FileSize = 5;
  file.FileName = "docs/a.txt";
  file.WriteToStorage(s);
  TKelvaraArchiveOffsetDescriptor offset;
  offset.ItemID = 11;
  // The position is read before the 5 data bytes are written, so ArcOffset names where they start.
  offset.ArcOffset = s.GetPosition();
  offset.CompressedSize = 5;
  offset.StreamSize = 5;
  s.Write("hello", 5);
  offset.WriteToStorage(s);
  TKelvaraArchiveEndOfArchiveBlock end;
  end.OffsetCount = 1;
  end.WriteToStorage(s);
  s.Close();
  Bytes archive = ReadAll(name);
  Put("archive", "archive", Prefixed(6, archive));
  // The same archive with three leading bytes in front of it, so the reader has to find it at an
  // offset other than zero.
  Bytes behindStub = {'M', 'Z', '!'};
  behindStub.insert(behindStub.end(), archive.begin(), archive.end());
  Put("archive", "archive-behind-stub", Prefixed(7, behindStub));

  // Encodes one record on its own with ByteWriter instead of writing it into a storage, so each
  // record type gets a seed of just its own bytes.
  auto encoded = [](const auto& record) {
    ByteWriter w;
    record.Encode(w);
    return w.Take();
  };
  Put("archive", "header", Prefixed(0, encoded(h)));
  Put("archive", "content", Prefixed(1, encoded(c)));
  Put("archive", "folder", Prefixed(2, encoded(folder)));
  Put("archive", "file", Prefixed(3, encoded(file)));
  Put("archive", "offset", Prefixed(4, encoded(offset)));
  Put("archive", "end", Prefixed(5, encoded(end)));
}

// ---- LZRW1-KH ----

void LzrwSeeds() {
  TLZRWCompressor compressor;
  auto put = [&](const std::string& name, const Bytes& plain) {
    // The output buffer is the input size plus 6 bytes. When Compress returns false, the seed is
    // instead the kLZRWFlagCopied byte followed by the plain input.
    Bytes out(plain.size() + 6);
    uint32_t n = 0;
    if (compressor.Compress(plain.data(), out.data(), n, static_cast<uint32_t>(plain.size()))) {
      out.resize(n);
    } else {
      out.assign(1, kLZRWFlagCopied);
      out.insert(out.end(), plain.begin(), plain.end());
    }
    Put("lzrw1kh", name, out);
  };
  // The inputs are all zeros, a period-3 pattern, text with repeated phrases, and 8 distinct
  // bytes.
  put("zeros", Bytes(16384, 0));
  Bytes pattern(3000);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = "abc"[i % 3];
  put("pattern", pattern);
  std::string text = "The quick brown fox jumps over the lazy dog. The quick brown fox again.";
  put("text", Bytes(text.begin(), text.end()));
  put("copied", Bytes{1, 2, 3, 4, 5, 6, 7, 8});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  gRoot = argv[1];
  // The writers that only write to files save into this folder, named with the process id so runs
  // at the same time do not share it. It is removed once every seed has been read back.
  fs::path tmp = fs::temp_directory_path() / ("kelvara-seeds-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  PacketSeeds();
  RecordSeeds();
  SerializerSeeds();
  FileSeeds(tmp);
  ArchiveSeeds(tmp);
  LzrwSeeds();
  fs::remove_all(tmp);
  return 0;
}
