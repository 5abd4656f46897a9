// "sfxcreate" through the session thread against a scripted server: the archive's contents are
// fetched when nothing is selected, every selected entry is requested, encrypted block streams
// become the file's data, an offline file gets its empty offset record, a folder's security
// stream is dropped, and the finished file reads back. A server without the archive gives
// OnSFXCreateFailed 801, leaves no file and keeps the session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "SFXReader.h"
#include "client/engine/KelvaraCSClient.h"
#include "client/engine/SFXWriter.h"
#include "code/KelvaraPacketCodes.h"
#include "code/fastMd5.h"
#include "platform/ProgramPaths.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Wires a client to the fake server and records its SFX and restore-stats events as lines in Log.
// Update checks are off, so the server script sees only the exchange it expects. WaitFor pumps the
// main-thread queue until a line appears.
struct TSFXClient {
  TKelvaraMainThreadQueue Main;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Main);
  TEventLog Log{*Client};
  explicit TSFXClient(uint16_t port) {
    Client->Host = "127.0.0.1";
    Client->Port = port;
    Client->CheckForClientUpdates = false;
    Client->CheckForJobUpdates = false;
    // While shutdown waits, work queued for the main thread is still processed, so events posted
    // during shutdown still reach the log.
    Client->OnShutdownWait = [this](TKelvaraCSClient&) { Main.ProcessPending(); };
    Client->OnSFXCreateSuccess = [this](TKelvaraCSClient&) { Log.Lines.push_back("SFXCreateSuccess"); };
    Client->OnSFXCreateFailed = [this](TKelvaraCSClient&, int32_t code, const std::string& msg) {
      Log.Lines.push_back("SFXCreateFailed " + std::to_string(code) + ": " + msg);
    };
    Client->OnRestoreStatsAvailable = [this](TKelvaraCSClient&) {
      Log.Lines.push_back("RestoreStatsAvailable");
    };
  }
  // Returns false if the line has not appeared after 30 s; the tests assert on this rather than
  // hang.
  bool WaitFor(const std::string& line) {
    return Main.PumpUntil([&] { return Log.Has(line); }, 30s);
  }
};

// Writes the bytes of /usr/bin/env as the extractor stub file in the client program home. Both
// tests call it before CreateSFX.
void PlaceStub() {
  WriteFile(platform::ClientProgramHome() / kExtractorStubFileName, ReadFile("/usr/bin/env"));
}

std::string FolderText(int32_t id, const std::string& path) {
  TKelvaraArchiveFolderDescriptor d;
  d.ItemID = id;
  d.Path = path;
  return d.GetStringValue();
}

std::string FileText(int32_t id, int32_t folder, const std::string& name, int32_t flags,
                     int64_t size, const std::string& content = std::string()) {
  TKelvaraArchiveFileDescriptor d;
  TMD5 md5;
  md5.Update(content.data(), content.size());
  d.FileMD5 = md5.GetDigest();
  d.ItemID = id;
  d.FolderID = folder;
  d.FileName = name;
  d.Flags = flags;
  d.FileSize = size;
  d.CompressedSize = size;
  return d.GetStringValue();
}

// An empty `data` still gets a begin and a flush, so the client always sees a complete stream.
void SendSFXStream(TScriptedSide& s, const std::string& data) {
  s.StreamBeginWrite(0, true);
  if (!data.empty()) s.StreamWrite(data.data(), data.size());
  s.StreamFlush();
}

const std::string kAlpha(70000, 'x');
const std::string kBeta = "beta file\n";

}  // namespace

TEST(SFXCreate, FetchesContentsRequestsEntriesAndWritesAReadableArchive) {
  PlaceStub();
  TempDir out;
  std::vector<std::vector<uint8_t>> restoreRequests;
  TFakeServer server([&](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 1);
    s.AcceptLogin(2);
    TLinkCounterBlock counter;
    counter.fill(0x5A);
    s.InitLinkEncryption(counter);
    std::vector<uint8_t> payload;
    // Nothing is selected on the client, so it must first ask for the archive's contents. The
    // request is checked only by its code and its payload length of 20.
    if (s.Receive(&payload) != cmdGetArchiveContents || payload.size() != 20)
      throw std::runtime_error("no contents request");
    s.SendIntPacket(rplFolderCount, 1);
    s.SendStringPacket(rplFolderItem, FolderText(1, "/home/u/docs"));
    // Four entries follow: two files with data, a folder flagged as a directory with a backup
    // stream, and gone.txt, which the server later reports offline.
    s.SendIntPacket(rplFileCount, 4);
    s.SendStringPacket(rplFileItem, FileText(2, 1, "alpha.bin", 0, kAlpha.size(), kAlpha));
    s.SendStringPacket(rplFileItem, FileText(3, 1, "sub", FileFlagDirectory | FileFlagBackupStream, 0));
    s.SendStringPacket(rplFileItem, FileText(4, 1, "beta.txt", 0, kBeta.size(), kBeta));
    s.SendStringPacket(rplFileItem, FileText(5, 1, "gone.txt", 0, 9));
    if (s.Receive(&payload) != cmdBeginRestore) throw std::runtime_error("no restore");
    s.SendIntPacket(rplRestoreAccepted, 0);
    // The client sends one cmdRestoreFile per selected entry and ends the list with
    // cmdEndRestoreList. The payloads are kept for the count check in the test.
    for (;;) {
      uint16_t code = s.Receive(&payload);
      if (code == cmdEndRestoreList) break;
      if (code != cmdRestoreFile) throw std::runtime_error("unexpected request");
      restoreRequests.push_back(payload);
    }
    // Data is delivered out of id order (4, 3, 5, 2), so the client must match each stream to its
    // entry by id.
    s.SendIntPacket(rplRestoreFileData, 4);
    SendSFXStream(s, kBeta);
    s.SendIntPacket(rplRestoreFileData, 3);
    SendSFXStream(s, "security bytes that are dropped");
    // The offline notice is followed by a raw block of 1044 zero bytes. The client must consume
    // this block before the next packet can be read.
    s.SendIntPacket(rplRestoreFileOffline, 5);
    std::vector<uint8_t> info(1044, 0);
    s.SendRawData(info.data(), info.size());
    s.SendIntPacket(rplRestoreFileData, 2);
    SendSFXStream(s, kAlpha);
    s.SendIntPacket(rplRestoreDone, 0);
    // On ShutdownAndWait the client logs out, and the script answers so that shutdown completes.
    s.Receive();  // the logout
    s.SendIntPacket(rplLogoutDone, 0);
  });
  TSFXClient c(server.Port());
  c.Client->Login("u", "pw");
  ASSERT_TRUE(c.WaitFor("AuthCompleted"));
  TKelvaraArchiveID id = CreateArchiveID();
  const fs::path target = out / "docs.sfx";
  c.Client->CreateSFX(id, 0, "pass word", target.string(), "Docs of u");
  ASSERT_TRUE(c.WaitFor("SFXCreateSuccess")) << server.Side()->Failure;
  EXPECT_TRUE(c.Log.Has("RestoreStatsAvailable"));
  // Four requests: the three files plus the folder entry. Everything was selected because the
  // client held no selection.
  EXPECT_EQ(restoreRequests.size(), 4u);  // folders count among the selected entries

  TSFXContents sfx;
  ReadSFX(target.string(), "pass word", sfx);
  EXPECT_EQ(sfx.Header.BackupName, "Docs of u");
  // Only alpha and beta have data. The folder's stream was dropped and gone.txt was offline, which
  // ReadSFX counts as Skipped.
  EXPECT_EQ(sfx.Data, (std::map<std::string, std::string>{{"/home/u/docs/alpha.bin", kAlpha},
                                                          {"/home/u/docs/beta.txt", kBeta}}));
  EXPECT_EQ(sfx.Skipped, 1);  // the offline file
  c.Client->ShutdownAndWait();
}

TEST(SFXCreate, ArchiveMissingOnServerFailsWith801AndKeepsTheSession) {
  PlaceStub();
  TempDir out;
  TFakeServer server([&](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 1);
    s.AcceptLogin(2);
    if (s.Receive() != cmdBeginRestore) throw std::runtime_error("no restore");
    s.SendIntPacket(rplRestoreArchiveNotFound, 0);
    // The session goes on: its next packet is the idle keep-alive.
    if (s.Receive() != cmdKeepAlive) throw std::runtime_error("session not kept");
  });
  TSFXClient c(server.Port());
  // A short keep-alive interval, so that the idle keep-alive reaches the script within its wait.
  c.Client->KeepAliveInterval = 300;
  // A selection given by the host: no contents request.
  auto f = std::make_unique<TKelvaraArchiveFileDescriptor>();
  f->ItemID = 1;
  f->Flags = FileFlagSelected;
  c.Client->RestoreSelection.Files.Add(std::move(f));
  c.Client->Login("u", "pw");
  ASSERT_TRUE(c.WaitFor("AuthCompleted"));
  TKelvaraArchiveID id = CreateArchiveID();
  c.Client->CreateSFX(id, 0, "", (out / "x.sfx").string(), "");
  ASSERT_TRUE(c.WaitFor("SFXCreateFailed 801: Archive " + ArchiveIDToStr(id) +
                        " not found on server."));
  // A failed create leaves no file, not even a partial one.
  EXPECT_TRUE(fs::is_empty(out.path()));
  // The script finishes only after it receives the keep-alive, which proves the session survived
  // the 801 failure.
  EXPECT_TRUE(c.Main.PumpUntil([&] { return server.Side()->Finished.load(); }, 20s))
      << server.Side()->Failure;
  c.Client->Disconnect();
}
