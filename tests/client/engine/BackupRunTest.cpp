// A backup run over a real loopback connection against a small stand-in for the server's upload
// side (series lookup, base contents, stream and chunk reception with a chunk store), so the
// client's order of packets, its data and its counters are checked byte for byte.
#include "client/engine/BackupRun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "client/engine/AwkwardEntries.h"
#include "client/engine/BackupPipeline.h"
#include "client/engine/BackupTestTree.h"
#include "client/engine/RestorePipeline.h"
#include "client/engine/RestoreTestSupport.h"
#include "code/KelvaraPacketCodes.h"
#include "code/crc32.h"
#include "code/fastMd5.h"
#include "code/Tools.h"
#include "code/lzrw1kh.h"
#include "platform/BackupStream.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

TLinkCounterBlock Counter() {
  TLinkCounterBlock c{};
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(i * 7 + 1);
  return c;
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What the stand-in server keeps between runs of one job.
struct TServerState {
  bool exists = false;
  TKelvaraArchiveID series = CreateArchiveID();
  int32_t lastSequence = 0;
  int32_t ageLimitAnswer = 0;
  std::vector<std::string> folders, files;  // serializer texts of the last archive
  std::map<std::pair<uint32_t, TMD5Digest>, std::vector<uint8_t>> chunks;
  // Of the last upload:
  bool began = false, aborted = false, registered = false;
  std::map<int32_t, std::string> data;      // item id -> bytes received
  std::map<int32_t, TMD5Digest> md5;
  std::set<int32_t> skipped;
  std::vector<std::unique_ptr<TKelvaraArchiveFileDescriptor>> received;
  uint32_t chunksReceived = 0;
  // A server that cannot keep the upload: it answers the first block of an uncompressed stream
  // with blkAbort, or refuses the registration, saying first with blkAbort that it ended the
  // upload.
  bool refuseFirstBlock = false, refuseRegistration = false, endedBeforeFilesReceived = false;
};

class TThread : public TKelvaraNetworkThread {
 public:
  using TScript = std::function<void(TThread&)>;
  TThread(std::unique_ptr<TClientThreadSocket> s, bool connect, TScript script)
      : TKelvaraNetworkThread(std::move(s), connect), script_(std::move(script)) {}
  ~TThread() override { WaitFor(); }
  int32_t code = 0;
  bool fatal = false;
  std::string message;

 protected:
  void ServiceLoop() override {
    try {
      script_(*this);
    } catch (const EKelvaraClientServerException& e) {
      code = e.Code();
      fatal = e.Fatal();
      message = e.what();
    } catch (const std::exception& e) {
      code = -1;
      message = e.what();
    }
  }

 private:
  TScript script_;
};

void ReceiveUpload(TThread& t, TServerState& s, bool encrypt, bool dedupe) {
  uint16_t code;
  int32_t count;
  std::string text;
  t.ReceiveIntPacket(code, count);
  ASSERT_EQ(code, cmdFolderCount);
  std::vector<std::string> folders, files;
  for (int32_t i = 0; i < count; ++i) {
    t.ReceiveStringPacket(code, text);
    ASSERT_EQ(code, cmdBackupFolder);
    folders.push_back(text);
  }
  t.ReceiveIntPacket(code, count);
  ASSERT_EQ(code, cmdFileCount);
  s.received.clear();
  for (int32_t i = 0; i < count; ++i) {
    t.ReceiveStringPacket(code, text);
    ASSERT_EQ(code, cmdBackupFile);
    files.push_back(text);
    s.received.push_back(std::make_unique<TKelvaraArchiveFileDescriptor>());
    s.received.back()->SetStringValue(text);
  }
  auto flagsOf = [&](int32_t id) {
    for (auto& f : s.received)
      if (f->ItemID == id) return f->Flags;
    ADD_FAILURE() << "unknown id " << id;
    return 0;
  };
  for (;;) {
    int32_t id;
    t.ReceiveIntPacket(code, id);
    if (code == cmdEndOfFiles) break;
    if (code == cmdAbortBackup) {
      s.aborted = true;
      return;
    }
    if (code == cmdSkipFile) {
      s.skipped.insert(id);
      continue;
    }
    std::string bytes;
    if (code == cmdFileStream) try {
      bool ended = false;
      if (flagsOf(id) & FileFlagCompressed) {
        t.StreamBeginInflate();
        std::vector<uint8_t> piece(32768);
        while (!ended) {
          size_t n = 0;
          t.StreamReadInflated(encrypt, piece.data(), piece.size(), ended, n);
          bytes.append(reinterpret_cast<char*>(piece.data()), n);
        }
        t.StreamEndInflate();
      } else {
        while (!ended) {
          const uint8_t* block;
          uint32_t length;
          t.StreamReceiveBlock(encrypt, block, ended, length, false);
          if (ended) break;
          t.StreamAnswerBlock(!s.refuseFirstBlock);
          if (s.refuseFirstBlock) return;
          bytes.append(reinterpret_cast<const char*>(block), length);
        }
      }
    } catch (const EKelvaraClientServerException& e) {
      // The block stream's own abort.
      EXPECT_EQ(e.Code(), ecAborted);
      s.aborted = true;
      return;
    } else if (code == cmdDedupeFile) {
      EXPECT_TRUE(dedupe);
      for (;;) {
        uint8_t batch[kChunkBatchBlockSize];
        uint32_t length;
        t.ReceivePacket(code, length, sizeof batch, batch);
        if (code == blkAbort) {
          s.aborted = true;
          return;
        }
        if (code == cmdEndOfChunks) break;
        ASSERT_EQ(code, cmdChunkBatch);
        uint32_t n = Le32(batch);
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, 16u);
        std::vector<std::pair<uint32_t, TMD5Digest>> keys;
        for (uint32_t i = 0; i < n; ++i) {
          TMD5Digest d;
          std::memcpy(d.data(), batch + 68 + 16 * i, 16);
          keys.emplace_back(Le32(batch + 4 + 4 * i), d);
          bool known = s.chunks.count(keys.back()) > 0;
          for (uint32_t k = 0; k < i && !known; ++k) known = keys[k] == keys.back();
          batch[324 + i] = known ? 0 : 1;
        }
        t.SendPacket(rplChunkNeeds, batch, sizeof batch);
        for (uint32_t i = 0; i < n; ++i) {
          if (batch[324 + i] == 0) continue;
          uint8_t head[kChunkDataBlockSize];
          t.ReceivePacket(code, length, sizeof head, head);
          ASSERT_EQ(code, cmdChunkData);
          uint32_t index = Le32(head), size = Le32(head + 4);
          EXPECT_EQ(index, i);
          ASSERT_LE(size, kChunkSize);
          std::vector<uint8_t> raw(size);
          for (uint32_t pos = 0; pos < size;) {
            int got = 0;
            t.ReceiveRawData(raw.data() + pos, std::min<uint32_t>(4096, size - pos), got);
            ASSERT_GT(got, 0);
            if (encrypt) t.LinkCrypt(raw.data() + pos, raw.data() + pos, static_cast<size_t>(got));
            pos += static_cast<uint32_t>(got);
          }
          std::vector<uint8_t> plain(kChunkSize);
          if (head[8] == 1) {
            TLZRWDecompressor d;
            EXPECT_EQ(d.Decompress(raw.data(), plain.data(), size, kChunkSize), kChunkSize);
          } else {
            plain = raw;
          }
          EXPECT_EQ(CalcCRC32(0xFFFFFFFFu, plain.data(), plain.size()), keys[i].first);
          s.chunks[keys[i]] = plain;
          ++s.chunksReceived;
        }
        for (auto& key : keys) bytes.append(s.chunks[key].begin(), s.chunks[key].end());
      }
      uint8_t size[8];
      uint32_t length;
      t.ReceivePacket(code, length, sizeof size, size);
      ASSERT_EQ(code, cmdFileSize);
      bytes.resize(static_cast<size_t>(Le32(size)) | static_cast<size_t>(Le32(size + 4)) << 32);
    } else {
      FAIL() << "unexpected packet " << code;
    }
    uint8_t digest[16];
    uint32_t length;
    t.ReceivePacket(code, length, sizeof digest, digest);
    EXPECT_EQ(code, cmdFileMD5);
    std::memcpy(s.md5[id].data(), digest, 16);
    s.data[id] = bytes;
  }
  if (s.endedBeforeFilesReceived) t.SendIntPacket(blkAbort, 0);
  t.SendIntPacket(rplFilesReceived, 0);
  if (s.refuseRegistration) {
    t.SendIntPacket(rplBackupRegistered, 0);
    return;
  }
  t.SendIntPacket(rplBackupRegistered, 1);
  s.registered = true;
  s.exists = true;
  ++s.lastSequence;
  s.folders = folders;
  s.files = files;
}

void Serve(TThread& t, TServerState& s, bool encrypt, bool dedupe) {
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    uint16_t code;
    uint32_t length;
    t.ReceivePacket(code, length, static_cast<uint32_t>(buf.size()), buf.data());
    ByteWriter id;
    switch (code) {
      case cmdFindBackupID: {
        TKelvaraArchiveID reply = s.series;
        reply.Sequence = s.exists ? 0 : 1;
        WriteArchiveID(id, reply);
        auto bytes = id.Take();
        t.SendPacket(s.exists ? rplBackupIDFound : rplBackupIDNew, bytes.data(), 20);
        break;
      }
      case cmdGetArchiveType:
        t.SendIntPacket(rplArchiveType, dedupe ? 1 : 0);
        break;
      case cmdGetLastSequence:
        t.SendIntPacket(rplSequence, s.lastSequence);
        break;
      case cmdGetSequenceBefore:
        EXPECT_EQ(length, kSequenceQueryBlockSize);
        t.SendIntPacket(rplSequence, s.ageLimitAnswer);
        break;
      case cmdGetBaseContents: {
        // The server looks the base up by series and sequence: it must be the last archive.
        ByteReader r(buf.data(), length);
        TKelvaraArchiveID asked = ReadArchiveID(r);
        EXPECT_EQ(asked.BackupID, s.series.BackupID);
        EXPECT_EQ(asked.Sequence, s.lastSequence);
        t.SendIntPacket(rplFolderCount, static_cast<int32_t>(s.folders.size()));
        for (auto& f : s.folders) t.SendStringPacket(rplFolderItem, f);
        t.SendIntPacket(rplFileCount, static_cast<int32_t>(s.files.size()));
        for (auto& f : s.files) t.SendStringPacket(rplFileItem, f);
        break;
      }
      case cmdBeginBackup:
        EXPECT_EQ(length, kBackupStartBlockSize);
        EXPECT_EQ(buf[20], dedupe ? 1 : 0);
        s.began = true;
        s.aborted = s.registered = false;
        s.data.clear();
        s.skipped.clear();
        t.SendIntPacket(rplBackupAccepted, 0);
        ReceiveUpload(t, s, encrypt, dedupe);
        break;
      default:
        FAIL() << "unexpected command " << code;
    }
  }
}

struct TRunResult {
  int32_t code = 0;
  bool fatal = false;
  std::string message;
  std::vector<std::string> events;
  std::vector<std::string> links;
  int64_t bytesSent = 0, bytesTotal = 0;
  int32_t filesTotal = 0, filesDone = 0, skipped = 0;
  uint64_t chunkBytes = 0;
  uint32_t chunks = 0;
  std::vector<std::unique_ptr<TKelvaraArchiveFileDescriptor>> contents;
  std::vector<std::string> folderPaths;
};

// One run of `job` against `state`; `tweak` may change the run's events before it starts.
TRunResult RunBackup(const TKelvaraBackupJob& job, TServerState& state, bool encrypt,
                     std::function<void(TKelvaraBackupEvents&, TThread*&)> tweak = nullptr) {
  TServerThreadSocket listener;
  listener.BindAddress = htonl(INADDR_LOOPBACK);
  listener.Listen();
  listener.SetTimeout(20);
  TRunResult result;
  TThread* self = nullptr;
  TKelvaraBackupEvents events;
  auto note = [&](const std::string& e) { return [&result, e] { result.events.push_back(e); }; };
  events.BackupStart = note("start");
  events.NoNewFiles = note("nonewfiles");
  events.BackupTypeMismatch = note("mismatch");
  events.BackupDone = note("done");
  events.RegisteringBackup = note("registering");
  events.EntrySkipped = [&](const std::string& path, const std::string& reason) {
    if (reason == kSkippedLinkReason)
      result.links.push_back(path);
    else
      result.events.push_back("skipped " + path + " (" + reason + ")");
  };
  events.FileOpenError = [&](const std::string& name) {
    result.events.push_back("openerror " + name);
    return TBackupOpenErrorAnswer::Skip;
  };
  if (tweak) tweak(events, self);
  auto socket = std::make_unique<TClientThreadSocket>();
  socket->Host = "127.0.0.1";
  socket->Port = listener.Port;
  socket->SetTimeout(20);
  TThread client(std::move(socket), true, [&](TThread& t) {
    if (encrypt) t.InitLinkEncryption(Counter());
    TKelvaraBackupRun run(t, job, encrypt, events);
    try {
      run.Execute();
    } catch (...) {
      result.skipped = run.SkippedCount();
      // The server reads to the end of what was sent, then sees the connection close.
      t.Socket().Close();
      throw;
    }
    t.Socket().Close();
    result.skipped = run.SkippedCount();
    result.chunkBytes = run.ChunkBytesSent();
    result.chunks = run.ChunksSent();
    TKelvaraFilesAndFolders& c = run.NewContents();
    for (int32_t i = 0; i < c.Files.Count(); ++i) result.contents.push_back(c.Files.GetItem(i)->Clone());
    for (int32_t i = 0; i < c.Folders.Count(); ++i) result.folderPaths.push_back(c.Folders.GetItem(i)->Path);
  });
  self = &client;
  client.Start();
  TThread server(listener.Accept(), false, [&](TThread& t) {
    if (encrypt) t.InitLinkEncryption(Counter());
    Serve(t, state, encrypt, job.BackupType == btDeduplication);
  });
  server.Start();
  client.WaitFor();
  server.WaitFor();
  result.code = client.code;
  result.fatal = client.fatal;
  result.message = client.message;
  TKelvaraBackupStatistics& st = client.Statistics();
  result.bytesSent = st.BytesSent;
  result.bytesTotal = st.BytesTotal;
  result.filesTotal = st.FilesTotal;
  result.filesDone = st.FilesDone;
  return result;
}

std::unique_ptr<TKelvaraBackupJob> TreeJob(const std::filesystem::path& root, uint8_t compression,
                                           TKelvaraBackupType type, TKelvaraBackupMode mode) {
  return test::FolderJob(root, "Tree job ü", compression, type, mode);
}

// Checks that every regular file of the tree arrived with its bytes and MD5, and that the link
// and the pipe are not listed (told as left out, never asked about).
void ExpectTreeReceived(const TRunResult& r, const TServerState& s,
                        const std::map<std::string, std::string>& tree) {
  std::map<std::string, int32_t> ids;
  for (auto& f : s.received) ids[f->FileName] = f->ItemID;
  EXPECT_EQ(ids.count("link-to-one"), 0u);
  EXPECT_EQ(ids.count("pipe"), 0u);
  EXPECT_TRUE(s.skipped.empty());
  EXPECT_EQ(std::count_if(r.events.begin(), r.events.end(),
                          [](const std::string& e) {
                            return e.rfind("skipped ", 0) == 0 &&
                                   e.find("/pipe (Named pipe, not read)") != std::string::npos;
                          }),
            1);
  for (const auto& [rel, data] : tree) {
    ASSERT_EQ(ids.count(rel), 1u) << rel;
    auto got = s.data.find(ids[rel]);
    ASSERT_NE(got, s.data.end()) << rel;
    EXPECT_TRUE(got->second == data) << rel << " " << got->second.size() << " vs " << data.size();
    TMD5 md5;
    md5.Update(data.data(), data.size());
    EXPECT_EQ(s.md5.at(ids[rel]), md5.GetDigest()) << rel;
  }
  EXPECT_EQ(r.links.size(), 1u);
  for (const std::string& e : r.events) EXPECT_EQ(e.find("link-to-one"), std::string::npos) << e;
}

TEST(BackupRun, FullNormalBackupSendsEveryFileForEachCompressionAndEncryption) {
  test::TempDir dir;
  auto tree = test::MakeBackupTree(dir / "src");
  for (uint8_t level : {0, 1, 2, 3}) {
    for (bool encrypt : {false, true}) {
      SCOPED_TRACE(std::to_string(level) + (encrypt ? " encrypted" : " plain"));
      TServerState state;
      auto job = TreeJob(dir / "src", level, btNormal, bmFull);
      TRunResult r = RunBackup(*job, state, encrypt);
      EXPECT_EQ(r.code, 0) << r.message;
      EXPECT_TRUE(state.registered);
      EXPECT_EQ(r.events.front(), "start");
      EXPECT_EQ(r.events.back(), "done");
      ExpectTreeReceived(r, state, tree);
      EXPECT_EQ(r.skipped, 2);  // the pipe and the link, in the scan
      for (auto& f : state.received) {
        EXPECT_EQ(f->SequenceNr, 1);
        if (f->IsFile()) {
          EXPECT_EQ((f->Flags & FileFlagCompressed) != 0, level != 0);
        }
      }
      EXPECT_EQ(r.filesDone, r.filesTotal);
    }
  }
}

TEST(BackupRun, IncrementalSendsOnlyChangedAndNewFilesAndNothingWhenUnchanged) {
  test::TempDir dir;
  test::MakeBackupTree(dir / "src", 200000);
  TServerState state;
  auto job = TreeJob(dir / "src", 2, btNormal, bmIncremental);
  TRunResult first = RunBackup(*job, state, false);
  ASSERT_EQ(first.code, 0) << first.message;

  TRunResult unchanged = RunBackup(*job, state, false);
  EXPECT_EQ(unchanged.code, 0) << unchanged.message;
  EXPECT_EQ(unchanged.events.back(), "nonewfiles");
  EXPECT_EQ(state.lastSequence, 1);

  test::WriteFile(dir / "src" / "sub" / "16k.bin", "changed");
  test::WriteFile(dir / "src" / "sub" / "added.txt", "added");
  std::filesystem::remove(dir / "src" / "one.bin");
  TRunResult second = RunBackup(*job, state, false);
  ASSERT_EQ(second.code, 0) << second.message;
  EXPECT_EQ(state.lastSequence, 2);
  std::set<std::string> sent;
  for (auto& f : state.received)
    if (state.data.count(f->ItemID)) sent.insert(f->FileName);
  EXPECT_EQ(sent, (std::set<std::string>{"sub/16k.bin", "sub/added.txt"}));
  EXPECT_EQ(second.filesTotal, 2);
  bool sawOne = false, sawKept = false;
  for (auto& f : state.received) {
    sawOne |= f->FileName == "one.bin";
    if (f->FileName == "sub/16k-plus.bin") {
      sawKept = true;
      EXPECT_EQ(f->SequenceNr, 1);
    }
  }
  EXPECT_FALSE(sawOne);
  EXPECT_TRUE(sawKept);

  // Past the maximum age a run with a change sends the whole tree again.
  state.ageLimitAnswer = 3;
  test::WriteFile(dir / "src" / "sub" / "added.txt", "added again");
  TRunResult aged = RunBackup(*job, state, false);
  ASSERT_EQ(aged.code, 0) << aged.message;
  size_t files = 0;
  for (auto& f : state.received) files += f->IsFile() ? 1 : 0;
  EXPECT_EQ(state.data.size() + state.skipped.size(), files);
}

TEST(BackupRun, DeduplicatedBackupSendsAlmostNoChunkBytesTheSecondTime) {
  test::TempDir dir;
  auto tree = test::MakeBackupTree(dir / "src");
  // A file of exactly two full batches, to end the read on a batch boundary.
  tree["sub/two batches.bin"] = test::PatternBytes(2 * 16 * 16384, 8);
  test::WriteFile(dir / "src" / "sub" / "two batches.bin", tree["sub/two batches.bin"]);
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    TServerState state;
    auto job = TreeJob(dir / "src", 2, btDeduplication, bmFull);
    TRunResult first = RunBackup(*job, state, encrypt);
    ASSERT_EQ(first.code, 0) << first.message;
    ExpectTreeReceived(first, state, tree);
    EXPECT_GT(first.chunkBytes, 3u * 1024 * 1024 / 2);
    EXPECT_EQ(static_cast<uint64_t>(first.bytesSent), first.chunkBytes);
    for (auto& f : state.received)
      if (f->IsFile()) {
        EXPECT_NE(f->Flags & FileFlagDeduplicated, 0);
      }

    TRunResult second = RunBackup(*job, state, encrypt);
    ASSERT_EQ(second.code, 0) << second.message;
    ExpectTreeReceived(second, state, tree);
    EXPECT_EQ(second.chunks, 0u);
    EXPECT_EQ(second.chunkBytes, 0u);
  }
}

TEST(BackupRun, AbortMidUploadTellsTheServerAndEndsWithCode99) {
  test::TempDir dir;
  test::MakeBackupTree(dir / "src", 8 * 1024 * 1024);
  for (auto type : {btNormal, btDeduplication}) {
    SCOPED_TRACE(static_cast<int>(type));
    TServerState state;
    auto job = TreeJob(dir / "src", 0, type, bmFull);
    // The abort comes once the first file is stored; the next file stops at its first block
    // (normal) or chunk pass (deduplicated).
    TRunResult r = RunBackup(*job, state, false, [](TKelvaraBackupEvents& e, TThread*& self) {
      e.FileTransmitted = [&self](const TKelvaraArchiveFileDescriptor&) {
        self->AbortRequested = true;
      };
    });
    EXPECT_EQ(r.code, 99);
    EXPECT_FALSE(r.fatal);
    EXPECT_TRUE(state.aborted);
    EXPECT_TRUE(state.began);
    EXPECT_FALSE(state.registered);
  }
}

// A server that ends the upload (its storage ran full) is told apart from the user's abort and
// from a registration that failed: only those two of its answers say so, and the session stays
// usable after them.
TEST(BackupRun, UploadTheServerEndsFailsWithItsOwnTextAndKeepsTheSession) {
  test::TempDir dir;
  test::MakeBackupTree(dir / "src", 1024 * 1024);
  struct Case {
    const char* what;
    TKelvaraBackupType type;
    bool refuseFirstBlock, refuseRegistration, endedBeforeFilesReceived;
    int32_t code;
    bool fatal;
    std::string message;
  };
  for (const Case& c : {
           Case{"blkAbort for a block", btNormal, true, false, false, 99, false,
                kServerEndedUploadText},
           Case{"registration refused after the server's end", btDeduplication, false, true, true,
                99, false, kServerEndedUploadText},
           Case{"registration refused alone", btNormal, false, true, false, 1, true,
                "An error occurred while trying to register the backup."},
       }) {
    SCOPED_TRACE(c.what);
    TServerState state;
    state.refuseFirstBlock = c.refuseFirstBlock;
    state.refuseRegistration = c.refuseRegistration;
    state.endedBeforeFilesReceived = c.endedBeforeFilesReceived;
    auto job = TreeJob(dir / "src", 0, c.type, bmFull);
    TRunResult r = RunBackup(*job, state, false);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.fatal, c.fatal);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(state.registered);
  }
}

// The bytes and MD5 each file arrived with, by name, against what the files hold now.
void ExpectFilesReceived(const TServerState& s, const std::filesystem::path& root,
                         const std::vector<std::string>& names) {
  std::map<std::string, int32_t> ids;
  for (auto& f : s.received) ids[f->FileName] = f->ItemID;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::ifstream in(root / name, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(s.data.count(ids[name]), 1u);
    EXPECT_TRUE(s.data.at(ids[name]) == data) << s.data.at(ids[name]).size() << " vs " << data.size();
    TMD5 md5;
    md5.Update(data.data(), data.size());
    EXPECT_EQ(s.md5.at(ids[name]), md5.GetDigest());
  }
}

// Sets the number of backup workers for one scope.
struct TWorkers {
  explicit TWorkers(int n) { ::setenv("KELVARA_BACKUP_WORKERS", std::to_string(n).c_str(), 1); }
  ~TWorkers() { ::unsetenv("KELVARA_BACKUP_WORKERS"); }
};

// A backup or restore started under taskset, or in a container limited to some cores, runs as
// many workers as it may use cores, not as many as the machine has.
TEST(WorkerCounts, FollowTheCoresTheProcessMayRunOn) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  const char* workers = std::getenv("KELVARA_BACKUP_WORKERS");
  const char* threads = std::getenv("KELVARA_RESTORE_THREADS");
  const std::string savedWorkers = workers ? workers : "", savedThreads = threads ? threads : "";
  ::unsetenv("KELVARA_BACKUP_WORKERS");
  ::unsetenv("KELVARA_RESTORE_THREADS");
  auto pinTo = [&](size_t n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  };
  pinTo(1);
  EXPECT_EQ(UsableCoreCount(), 1u);
  EXPECT_EQ(BackupWorkerCount(), 1);
  EXPECT_EQ(RestoreWorkerCount(), 1u);
  if (allowed.size() >= 3) {
    pinTo(3);
    EXPECT_EQ(UsableCoreCount(), 3u);
    EXPECT_EQ(BackupWorkerCount(), 3);
    EXPECT_EQ(RestoreWorkerCount(), 2u);  // beside the session thread
  }
  sched_setaffinity(0, sizeof original, &original);
  if (workers) ::setenv("KELVARA_BACKUP_WORKERS", savedWorkers.c_str(), 1);
  if (threads) ::setenv("KELVARA_RESTORE_THREADS", savedThreads.c_str(), 1);
  EXPECT_EQ(UsableCoreCount(), allowed.size());
}

std::string Bytes(size_t length, uint32_t seed) {
  std::string data(length, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    // Half text-like, half noise, so every level has something to do.
    data[i] = (i / 4096) % 2 == 0 ? static_cast<char>('a' + (i * 7 + i / 300) % 26)
                                  : static_cast<char>(x >> 24);
  }
  return data;
}

// Files read ahead by any number of workers arrive as the serial upload sent them: the same
// events in the same order (files another program holds asked about, skipped and told in their
// place), every byte and MD5, at piece and chunk batch boundaries and across several pieces, at
// every level and as deduplicated chunks.
TEST(BackupRun, ReadAheadKeepsEventOrderAndBytesWhateverTheWorkers) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  const std::vector<std::pair<std::string, size_t>> files = {
      {"a-empty", 0},          {"b-one", 1},
      {"d-piece", 524288},     {"e-piece-plus-one", 524289},
      {"g-large", 1800000},    {"h-small", 3000},
      {"i-batch", 262144},     {"j-batch-minus-one", 262143},
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size(); ++i) {
    test::WriteFile(dir / "src" / files[i].first, Bytes(files[i].second, static_cast<uint32_t>(i)));
    names.push_back(files[i].first);
  }
  test::WriteFile(dir / "src" / "c-in-use", "held");
  test::WriteFile(dir / "src" / "f-in-use", "held");
  const std::pair<TKelvaraBackupType, uint8_t> kinds[] = {
      {btNormal, 0}, {btNormal, 1}, {btNormal, 3}, {btDeduplication, 2}};
  for (auto [type, level] : kinds) {
    std::vector<std::string> first;
    for (int workers : {1, 5}) {
      SCOPED_TRACE("type " + std::to_string(type) + ", level " + std::to_string(level) + ", " +
                   std::to_string(workers) + " workers");
      TWorkers w(workers);
      test::TFileInUse c(dir / "src" / "c-in-use"), f(dir / "src" / "f-in-use");
      if (!c.Held() || !f.Held()) GTEST_SKIP() << "this file system takes no leases";
      TServerState state;
      std::vector<std::string> events;
      auto job = TreeJob(dir / "src", level, type, bmFull);
      TRunResult r = RunBackup(*job, state, level == 1, [&](TKelvaraBackupEvents& e, TThread*&) {
        e.FileTransmitStart = [&](const TKelvaraArchiveFileDescriptor& f) {
          events.push_back("start " + f.FileName);
        };
        e.FileTransmitted = [&](const TKelvaraArchiveFileDescriptor& f) {
          events.push_back("sent " + f.FileName);
        };
        e.FileOpenError = [&](const std::string& path) {
          events.push_back("openerror " + path);
          return TBackupOpenErrorAnswer::Skip;
        };
        e.EntrySkipped = [&](const std::string& path, const std::string& reason) {
          events.push_back("skipped " + path + " (" + reason + ")");
        };
      });
      EXPECT_EQ(r.code, 0) << r.message;
      EXPECT_EQ(r.skipped, 2);
      ExpectFilesReceived(state, dir / "src", names);
      // Each file in the upload order: its start (block streams and deduplicated chunks alike),
      // then its end or the question about it and why it was left out.
      std::vector<std::string> expected;
      for (auto& f : state.received) {
        if (!f->IsFile()) continue;
        expected.push_back("start " + f->FileName);
        const std::string path = (dir / "src" / f->FileName).string();
        if (f->FileName.find("in-use") == std::string::npos) {
          expected.push_back("sent " + f->FileName);
          continue;
        }
        expected.push_back("openerror " + path);
        expected.push_back("skipped " + path + " (Cannot open: " + std::strerror(EWOULDBLOCK) +
                           ")");
        EXPECT_EQ(state.skipped.count(f->ItemID), 1u) << f->FileName;
      }
      EXPECT_EQ(events, expected);
      if (first.empty()) first = events;
      EXPECT_EQ(events, first);
    }
  }
}

// Chunks the workers pack ahead (the server kept asking for chunks) and that the server then
// turns down (repeats within a batch or of earlier batches) are not sent; the chunks it asks for
// arrive whole, whatever the number of workers.
TEST(BackupRun, DeduplicatedBatchesMixingKnownAndNewChunksSendExactlyTheNewOnes) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  constexpr size_t kChunk = 16384;
  auto chunk = [](uint32_t k) { return Bytes(kChunk, 1000 + k); };
  // Batch 1 all new; batch 2 every other chunk a repeat of batch 1; batch 3 one new chunk among
  // repeats of itself and of batch 1; then a short last chunk.
  std::string data;
  for (uint32_t k = 0; k < 16; ++k) data += chunk(k);
  for (uint32_t k = 0; k < 16; ++k) data += k % 2 == 0 ? chunk(k) : chunk(100 + k);
  for (uint32_t k = 0; k < 16; ++k) data += k % 3 == 0 ? chunk(200) : chunk(k % 5);
  data += Bytes(5000, 7);
  test::WriteFile(dir / "src" / "mixed", data);
  // A second file made only of chunks the first one had.
  test::WriteFile(dir / "src" / "repeats", data.substr(kChunk * 20, kChunk * 20));
  for (int workers : {1, 5}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    TWorkers w(workers);
    TServerState state;
    auto job = TreeJob(dir / "src", 2, btDeduplication, bmFull);
    TRunResult r = RunBackup(*job, state, false);
    ASSERT_EQ(r.code, 0) << r.message;
    ExpectFilesReceived(state, dir / "src", {"mixed", "repeats"});
    // 16 + 8 + 1 new chunks and the last one.
    EXPECT_EQ(r.chunks, 26u);
  }
}

// What one file of a run came to: the size its record lists, the bytes and MD5 that arrived,
// and whether it was named to the server as skipped.
struct TFileOutcome {
  int64_t Listed = -1;
  bool Arrived = false, Skipped = false;
  std::string Data;
  TMD5Digest MD5{};
};

TFileOutcome OutcomeOf(const TServerState& s, const std::string& name) {
  TFileOutcome o;
  for (auto& f : s.received) {
    if (f->FileName != name) continue;
    o.Listed = f->FileSize;
    o.Skipped = s.skipped.count(f->ItemID) > 0;
    if (auto d = s.data.find(f->ItemID); d != s.data.end()) {
      o.Arrived = true;
      o.Data = d->second;
      o.MD5 = s.md5.at(f->ItemID);
    }
  }
  return o;
}

TMD5Digest Md5(const std::string& data) {
  TMD5 md5;
  md5.Update(data.data(), data.size());
  return md5.GetDigest();
}

// The file's data in what arrived: a backup stream's data section (security descriptors), or
// the bytes themselves.
std::string FileData(const std::string& arrived, bool stream, size_t listed) {
  if (!stream || arrived.size() < listed) return arrived;
  return arrived.substr(arrived.size() - listed);
}

// A file changed between two of its reads (through the reader's seam, at the start of its
// second read) is stored with exactly the size its record lists: one that grew with its listed
// bytes, one that shrank with zeros after what was left, one written to in place with what was
// read; the MD5 describes the bytes stored (so the chunk CRCs and MD5s of a deduplicated one
// do as well), and the run names the file with what it holds of it.
TEST(BackupRun, FileChangedBetweenTwoReadsIsStoredWithItsListedSizeAndNamed) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  const fs::path file = dir / "src" / "changing";
  constexpr size_t kListed = 1500000;
  const std::string original = Bytes(kListed, 21);
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::string reason;
    std::function<std::string()> expected;  // the bytes stored; empty: not known beforehand
  };
  const Change changes[] = {
      {"grows", [&] { std::ofstream(file, std::ios::app | std::ios::binary) << Bytes(700000, 22); },
       "Changed during the backup: it has 2200000 bytes now, its first 1500000 stored",
       [&] { return original; }},
      {"shrinks", [&] { ASSERT_EQ(::truncate(file.c_str(), 600000), 0); },
       "Changed during the backup: it ended after 600000 of its 1500000 bytes, zeros stored for "
       "the rest",
       [&] { return original.substr(0, 600000) + std::string(kListed - 600000, '\0'); }},
      {"written in place", [&] { test::WriteFile(file, Bytes(kListed, 23)); },
       "Changed during the backup: written to since the scan", nullptr},
  };
  struct Kind {
    TKelvaraBackupType type;
    uint8_t level;
    bool security;
  };
  const Kind kinds[] = {
      {btNormal, 0, false}, {btNormal, 2, false}, {btDeduplication, 2, false}, {btNormal, 0, true}};
  for (const Kind& kind : kinds) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) + ", type " + std::to_string(kind.type) + ", level " +
                   std::to_string(kind.level) + (kind.security ? ", with security" : ""));
      test::WriteFile(file, original);
      bool changed = false;
      TBackupFileReader::SetReadHook([&](const std::string& path, int64_t offset) {
        if (path == file.string() && offset > 0 && !changed) {
          changed = true;
          change.apply();
        }
      });
      TServerState state;
      std::vector<std::string> said;
      auto job = TreeJob(dir / "src", kind.level, kind.type, bmFull);
      job->IncludeSecurityDescriptors = kind.security;
      TRunResult r = RunBackup(*job, state, false, [&](TKelvaraBackupEvents& e, TThread*&) {
        e.FileChanged = [&](const TKelvaraArchiveFileDescriptor& f, const std::string& reason) {
          said.push_back(f.GetAbsolutePath() + ": changed " + reason);
        };
        e.FileTransmitted = [&](const TKelvaraArchiveFileDescriptor& f) {
          said.push_back(f.GetAbsolutePath() + ": sent");
        };
      });
      TBackupFileReader::SetReadHook(nullptr);
      ASSERT_EQ(r.code, 0) << r.message;
      ASSERT_TRUE(changed);
      TFileOutcome o = OutcomeOf(state, "changing");
      EXPECT_EQ(o.Listed, static_cast<int64_t>(kListed));
      ASSERT_TRUE(o.Arrived);
      EXPECT_EQ(o.MD5, Md5(o.Data)) << "the MD5 must describe the bytes stored";
      const std::string stored = FileData(o.Data, kind.security, kListed);
      if (kind.security) {
        const size_t at = o.Data.size() - kListed - platform::kBackupStreamHeaderSize;
        const auto header = platform::DecodeBackupStreamHeader(
            reinterpret_cast<const uint8_t*>(o.Data.data()) + at);
        EXPECT_EQ(header.streamId, platform::BACKUP_DATA);
        EXPECT_EQ(header.size, static_cast<int64_t>(kListed));
      } else {
        EXPECT_EQ(o.Data.size(), kListed);
      }
      if (change.expected) {
        EXPECT_TRUE(stored == change.expected());
      }
      EXPECT_EQ(said, std::vector<std::string>{file.string() + ": changed " + change.reason});
    }
  }
}

// A file that is shorter when it is opened than the scan listed it is left out before any of
// it is sent (named to the server as skipped, told with its reason); one that grew is stored
// with its listed bytes and named as changed. Neither is asked about.
TEST(BackupRun, FilesChangedBetweenTheScanAndTheirOpeningAreLeftOutOrStoredAsListed) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  const std::pair<TKelvaraBackupType, uint8_t> kinds[] = {
      {btNormal, 0}, {btNormal, 2}, {btDeduplication, 2}};
  for (auto [type, level] : kinds) {
    SCOPED_TRACE("type " + std::to_string(type) + ", level " + std::to_string(level));
    const std::string grows = Bytes(10000, 1);
    test::WriteFile(dir / "src" / "grows", grows);
    test::WriteFile(dir / "src" / "shrinks", Bytes(1500000, 2));
    test::WriteFile(dir / "src" / "empties", Bytes(700000, 3));
    TServerState state;
    std::vector<std::string> said;
    auto job = TreeJob(dir / "src", level, type, bmFull);
    TRunResult r = RunBackup(*job, state, false, [&](TKelvaraBackupEvents& e, TThread*&) {
      // After the scan, before the first file is read.
      e.BackupStatsAvailable = [&] {
        test::WriteFile(dir / "src" / "grows", grows + Bytes(1190000, 4));
        test::WriteFile(dir / "src" / "shrinks", Bytes(100000, 5));
        test::WriteFile(dir / "src" / "empties", "");
      };
      e.FileChanged = [&](const TKelvaraArchiveFileDescriptor& f, const std::string& reason) {
        said.push_back(f.FileName + ": changed " + reason);
      };
      e.EntrySkipped = [&](const std::string& path, const std::string& reason) {
        said.push_back(path + ": skipped " + reason);
      };
      e.FileOpenError = [&](const std::string& path) {
        said.push_back(path + ": asked");
        return TBackupOpenErrorAnswer::Skip;
      };
    });
    ASSERT_EQ(r.code, 0) << r.message;
    TFileOutcome g = OutcomeOf(state, "grows");
    EXPECT_EQ(g.Listed, 10000);
    EXPECT_TRUE(g.Data == grows);
    EXPECT_EQ(g.MD5, Md5(grows));
    for (const char* name : {"shrinks", "empties"}) {
      TFileOutcome o = OutcomeOf(state, name);
      EXPECT_TRUE(o.Skipped) << name;
      EXPECT_FALSE(o.Arrived) << name;
    }
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said,
              (std::vector<std::string>{
                  (dir / "src" / "empties").string() +
                      ": skipped Changed since the scan: 0 of its 700000 bytes left, not read",
                  (dir / "src" / "shrinks").string() +
                      ": skipped Changed since the scan: 100000 of its 1500000 bytes left, "
                      "not read",
                  "grows: changed Changed during the backup: it has 1200000 bytes now, its "
                  "first 10000 stored"}));
  }
}

// A file the upload cannot open is asked about only where a retry may help (another program
// holds it): "Retry" once it is free sends it, "Skip" leaves it out with its reason, "Abort"
// stops the backup. One the user may not read or that is gone since the scan is left out
// without a question, with its full path and the system's reason; so is the file on a retry
// of a file replaced by a pipe. Every one left out is named to the server as skipped.
TEST(BackupRun, FilesThatCannotBeOpenedAreAskedAboutOnlyWhereARetryMayHelp) {
  test::TempDir dir;
  const fs::path src = dir / "src";
  std::filesystem::create_directories(src);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;  // after the scan
    TBackupOpenErrorAnswer answer;
    std::vector<std::string> said;  // after the file's path
    bool arrived;
    int32_t code;
  };
  std::unique_ptr<test::TFileInUse> inUse;
  auto hold = [&](const fs::path& f) { inUse = std::make_unique<test::TFileInUse>(f); };
  const std::string busy = std::string("Cannot open: ") + std::strerror(EWOULDBLOCK);
  const Case cases[] = {
      {"in use, retried once free", hold, TBackupOpenErrorAnswer::Retry, {"asked"}, true, 0},
      {"in use, skipped", hold, TBackupOpenErrorAnswer::Skip, {"asked", "skipped " + busy}, false,
       0},
      {"in use, aborted", hold, TBackupOpenErrorAnswer::Abort, {"asked"}, false, 99},
      {"unreadable", [](const fs::path& f) { ::chmod(f.c_str(), 0); },
       TBackupOpenErrorAnswer::Abort, {"skipped Cannot open: Permission denied"}, false, 0},
      {"gone", [](const fs::path& f) { fs::remove(f); }, TBackupOpenErrorAnswer::Abort,
       {"skipped Cannot open: No such file or directory"}, false, 0},
      {"now a pipe", [](const fs::path& f) { fs::remove(f); ::mkfifo(f.c_str(), 0644); },
       TBackupOpenErrorAnswer::Abort, {"skipped Named pipe, not read"}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(src / "kept", "kept");
    fs::remove(src / "target");
    test::WriteFile(src / "target", "target");
    test::TFileModesObeyed modes;
    if (!modes.Active()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
    TServerState state;
    std::vector<std::string> said;
    auto job = TreeJob(src, 0, btNormal, bmFull);
    TRunResult r = RunBackup(*job, state, false, [&](TKelvaraBackupEvents& e, TThread*&) {
      e.BackupStatsAvailable = [&] { c.arrange(src / "target"); };
      e.FileOpenError = [&](const std::string& path) {
        said.push_back(path + ": asked");
        if (c.answer == TBackupOpenErrorAnswer::Retry) inUse->Release();
        return c.answer;
      };
      e.EntrySkipped = [&](const std::string& path, const std::string& reason) {
        said.push_back(path + ": skipped " + reason);
      };
    });
    inUse.reset();
    ::chmod((src / "target").c_str(), 0644);
    EXPECT_EQ(r.code, c.code) << r.message;
    std::vector<std::string> expected;
    for (const std::string& s : c.said) expected.push_back((src / "target").string() + ": " + s);
    EXPECT_EQ(said, expected);
    TFileOutcome o = OutcomeOf(state, "target");
    EXPECT_EQ(o.Arrived, c.arrived);
    if (c.code == 0) {
      EXPECT_EQ(o.Skipped, !c.arrived);
      EXPECT_TRUE(OutcomeOf(state, "kept").Arrived);
    } else {
      EXPECT_TRUE(state.aborted);
    }
  }
}

TEST(BackupRun, EverySelectedFileSkippedAbortsTheBackup) {
  test::TempDir dir;
  test::WriteFile(dir / "only", "held");
  test::TFileInUse inUse(dir / "only");
  if (!inUse.Held()) GTEST_SKIP() << "this file system takes no leases";
  TServerState state;
  auto job = TreeJob(dir.path(), 2, btNormal, bmFull);
  TRunResult r = RunBackup(*job, state, false);
  EXPECT_EQ(r.code, 99);
  EXPECT_FALSE(r.fatal);
  EXPECT_EQ(r.message, "Could not access any files for this backup job.");
  EXPECT_TRUE(state.aborted);
  EXPECT_FALSE(state.registered);
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

TEST(BackupRun, ShadowCopyJobReportsNoSnapshotAndReadsLiveFolders) {
  test::TempDir dir;
  test::WriteFile(dir / "a.txt", "live data");
  TServerState state;
  auto job = TreeJob(dir.path(), 1, btNormal, bmFull);
  job->UseShadowCopy = true;
  std::vector<std::pair<int32_t, std::string>> failures;
  TRunResult r = RunBackup(*job, state, false, [&](TKelvaraBackupEvents& e, TThread*&) {
    e.VSSSnapshotFailed = [&](int32_t code, const std::string& m) { failures.emplace_back(code, m); };
  });
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, 1000);
  EXPECT_EQ(failures[0].second, kVSSNotAvailableMessage);
  ASSERT_EQ(state.data.size(), 1u);
  EXPECT_EQ(state.data.begin()->second, "live data");
}

TEST(BackupRun, SecurityDescriptorsSendBackupStreamsForFilesAndFolders) {
  test::TempDir dir;
  test::WriteFile(dir / "a.txt", "payload");
  TServerState state;
  auto job = TreeJob(dir.path(), 0, btNormal, bmFull);
  job->IncludeSecurityDescriptors = true;
  TRunResult r = RunBackup(*job, state, false);
  ASSERT_EQ(r.code, 0) << r.message;
  int32_t fileID = 0, folderID = 0;
  for (auto& f : state.received) {
    EXPECT_NE(f->Flags & FileFlagBackupStream, 0);
    (f->IsFile() ? fileID : folderID) = f->ItemID;
  }
  ASSERT_EQ(state.data.count(fileID), 1u);
  ASSERT_EQ(state.data.count(folderID), 1u);  // the folder's security stream
  const std::string& stream = state.data[fileID];
  ASSERT_GE(stream.size(), platform::kBackupStreamHeaderSize);
  auto header = platform::DecodeBackupStreamHeader(reinterpret_cast<const uint8_t*>(stream.data()));
  EXPECT_EQ(header.streamId, platform::BACKUP_SECURITY_DATA);
  EXPECT_EQ(stream.substr(stream.size() - 7), "payload");
  EXPECT_EQ(state.md5[folderID], TMD5Digest{});
}

}  // namespace
}  // namespace kelvara
