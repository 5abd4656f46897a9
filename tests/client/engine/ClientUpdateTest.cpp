// The client update: signatures (good, tampered program, tampered signature, other version,
// other key, too short), and the download after login against the real server: a signed setup
// of a newer version is downloaded, checked and handed on without its signature, which is kept
// beside it for a check at a later start; a tampered one is rejected and removed and ends the
// session; without a key the update is only announced; an equal version, a switched-off offer
// and a setup already downloaded fetch nothing. The server's side alone: no setup folder answers 0 and "unavailable 0"; 8192 bytes arrive whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "client/engine/ClientUpdate.h"
#include "client/engine/KelvaraCSClient.h"
#include "code/KelvaraPacketCodes.h"
#include "code/Tools.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

TUpdatePrivateKey Key(uint8_t fill) {
  TUpdatePrivateKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(fill + i * 7);
  return k;
}

std::string Hex(const TUpdatePublicKey& key) { return UpdateKeyToHex(key); }

const std::string kProgram = [] {
  std::string p = "#!/bin/sh\necho kelvara setup\n";
  p.resize(20000, 'S');
  return p;
}();

constexpr uint32_t kRunning = 0x01000000;  // this build: 1.0.0.0
constexpr uint32_t kNewer = 0x01000001;

// Each test gets a private temporary folder of its own, where downloads land.
struct TPrivateTemp {
  TempDir Dir;
  std::string Saved;
  bool HadValue = false;
  TPrivateTemp() {
    if (const char* v = std::getenv("TMPDIR")) {
      Saved = v;
      HadValue = true;
    }
    setenv("TMPDIR", Dir.path().c_str(), 1);
  }
  ~TPrivateTemp() {
    if (HadValue)
      setenv("TMPDIR", Saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  std::string Folder() const { return PrivateTempFolder(); }
  size_t TempFiles() const {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(Folder()))
      if (e.path().filename().string()[0] == '~') ++n;
    return n;
  }
};

void OfferSetup(ServerProcess& server, const std::string& file, const std::string& version) {
  fs::create_directories(server.Home() / "Client Setup");
  WriteFile(server.Home() / "Client Setup" / "kvbclientsetup.exe", file);
  WriteFile(server.Home() / "Client Setup" / "kvbclientsetup.version", version + "\n");
}

struct TUpdateClient {
  TKelvaraMainThreadQueue Main;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Main);
  TEventLog Log{*Client};
  std::string Downloaded;
  int Progress = 0;
  explicit TUpdateClient(uint16_t port, const std::string& key) {
    Client->Host = "127.0.0.1";
    Client->Port = port;
    Client->CheckForJobUpdates = false;
    Client->UpdatePublicKey = key;
    Client->OnShutdownWait = [this](TKelvaraCSClient&) { Main.ProcessPending(); };
    Client->OnClientUpdateAvailable = [this](TKelvaraCSClient&) {
      Log.Lines.push_back("ClientUpdateAvailable");
    };
    Client->OnClientUpdateProgress = [this](TKelvaraCSClient&) { ++Progress; };
    Client->OnClientUpdateDownloaded = [this](TKelvaraCSClient&, const std::string& path) {
      Downloaded = path;
      Log.Lines.push_back("ClientUpdateDownloaded");
    };
    Client->OnClientUpdateDownloadFailed = [this](TKelvaraCSClient&) {
      Log.Lines.push_back("ClientUpdateDownloadFailed");
    };
  }
  // Logs in and waits until the login has run its course (completed or the session ended).
  void LoginAndSettle() {
    Client->Login("upd", "pw");
    ASSERT_TRUE(Main.PumpUntil(
        [&] { return Log.Has("AuthCompleted") || Log.ShutdownComplete; }, 60s));
    Client->ShutdownAndWait();
  }
  std::vector<std::string> UpdateEvents() const {
    std::vector<std::string> out;
    for (const auto& l : Log.Lines)
      if (l.rfind("ClientUpdate", 0) == 0 || l == "AuthCompleted") out.push_back(l);
    return out;
  }
};

void StartWithAccount(ServerProcess& server) {
  server.Start();
  server.WithConfig([](TKelvaraConfigDatabase& db) { db.AddUser("upd", "pw", kAccountNormal, ""); });
}

using TLines = std::vector<std::string>;

}  // namespace

TEST(ClientUpdateSignature, OnlyTheSignedProgramForItsVersionAndKeyIsAccepted) {
  TempDir dir;
  const TUpdatePublicKey pub = UpdatePublicKeyOf(Key(1));
  const std::string signedFile = SignClientUpdate(kProgram, kNewer, Key(1));
  ASSERT_EQ(signedFile.size(), kProgram.size() + kUpdateSignatureSize);
  struct TCase {
    const char* what;
    std::string file;
    uint32_t version;
    TUpdatePublicKey key;
    bool ok;
  };
  std::string programFlip = signedFile;
  programFlip[100] ^= 1;
  std::string signatureFlip = signedFile;
  signatureFlip[signedFile.size() - 5] ^= 1;
  const TCase cases[] = {
      {"signed", signedFile, kNewer, pub, true},
      {"program changed", programFlip, kNewer, pub, false},
      {"signature changed", signatureFlip, kNewer, pub, false},
      {"offered as another version", signedFile, kNewer + 1, pub, false},
      {"other key", signedFile, kNewer, UpdatePublicKeyOf(Key(9)), false},
      {"shorter than a signature", "tiny", kNewer, pub, false},
  };
  for (const TCase& c : cases) {
    WriteFile(dir / "setup", c.file);
    EXPECT_EQ(VerifyClientUpdate((dir / "setup").string(), c.version, c.key), c.ok) << c.what;
  }
  EXPECT_FALSE(VerifyClientUpdate((dir / "missing").string(), kNewer, pub));

  TUpdatePublicKey parsed{};
  EXPECT_TRUE(ParseUpdatePublicKey(Hex(pub), parsed));
  EXPECT_EQ(parsed, pub);
  EXPECT_FALSE(ParseUpdatePublicKey("", parsed));
  EXPECT_FALSE(ParseUpdatePublicKey(Hex(pub).substr(2) + "zz", parsed));
  EXPECT_EQ(SetupFileName(0x0102030A), "kvbsetup0102030A.exe");
  EXPECT_EQ(PackFileVersion(0x0001000200030004ull), 0x01020304u);
}

TEST(ClientUpdateWithServer, SignedNewerSetupIsDownloadedCheckedAndHandedOnOnce) {
  TPrivateTemp temp;
  ServerProcess server;
  OfferSetup(server, SignClientUpdate(kProgram, kNewer, Key(1)), "1.0.0.1");
  StartWithAccount(server);
  // An older download of the running version is cleared away.
  WriteFile(fs::path(temp.Folder()) / SetupFileName(kRunning), "old setup");

  TUpdateClient c(server.Port(), Hex(UpdatePublicKeyOf(Key(1))));
  c.LoginAndSettle();
  EXPECT_EQ(c.UpdateEvents(),
            (TLines{"ClientUpdateAvailable", "ClientUpdateDownloaded", "AuthCompleted"}));
  EXPECT_EQ(c.Downloaded, temp.Folder() + SetupFileName(kNewer));
  EXPECT_EQ(ReadFile(c.Downloaded), kProgram);  // the signature is not part of what runs
  struct stat st {};
  ASSERT_EQ(::stat(c.Downloaded.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_GE(c.Progress, 5);  // 20064 bytes in pieces of at most 4096
  EXPECT_FALSE(fs::exists(fs::path(temp.Folder()) / SetupFileName(kRunning)));
  EXPECT_FALSE(fs::exists(SetupSignatureFile(temp.Folder() + SetupFileName(kRunning))));
  EXPECT_EQ(temp.TempFiles(), 0u);

  // Already downloaded: nothing is fetched and no event is raised.
  TUpdateClient again(server.Port(), Hex(UpdatePublicKeyOf(Key(1))));
  again.LoginAndSettle();
  EXPECT_EQ(again.UpdateEvents(), TLines{"AuthCompleted"});

  // The signature is kept beside the setup (owner only), so a setup left for a later start is
  // checked again: it holds for its key, not for another, and not once the program changed.
  const std::string sig = SetupSignatureFile(c.Downloaded);
  ASSERT_EQ(::stat(sig.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(c.Downloaded) + ReadFile(sig), SignClientUpdate(kProgram, kNewer, Key(1)));
  uint32_t version = 0;
  EXPECT_TRUE(PendingSetupVersion(c.Downloaded, version));
  EXPECT_EQ(version, kNewer);
  EXPECT_TRUE(VerifyPendingSetup(c.Downloaded, UpdatePublicKeyOf(Key(1))));
  EXPECT_FALSE(VerifyPendingSetup(c.Downloaded, UpdatePublicKeyOf(Key(9))));
  // A copy elsewhere, or under another version's name, is no downloaded setup.
  TempDir elsewhere;
  fs::copy_file(c.Downloaded, elsewhere / SetupFileName(kNewer));
  fs::copy_file(sig, SetupSignatureFile((elsewhere / SetupFileName(kNewer)).string()));
  EXPECT_FALSE(VerifyPendingSetup((elsewhere / SetupFileName(kNewer)).string(), UpdatePublicKeyOf(Key(1))));
  const std::string renamed = temp.Folder() + SetupFileName(kNewer + 1);
  fs::copy_file(c.Downloaded, renamed);
  fs::copy_file(sig, SetupSignatureFile(renamed));
  EXPECT_FALSE(VerifyPendingSetup(renamed, UpdatePublicKeyOf(Key(1))));
  RemovePendingSetup((elsewhere / SetupFileName(kNewer)).string());
  EXPECT_TRUE(fs::exists(elsewhere / SetupFileName(kNewer)));
  std::string changed = ReadFile(c.Downloaded);
  changed[40] ^= 1;
  WriteFile(c.Downloaded, changed);
  EXPECT_FALSE(VerifyPendingSetup(c.Downloaded, UpdatePublicKeyOf(Key(1))));
  RemovePendingSetup(c.Downloaded);
  EXPECT_FALSE(fs::exists(c.Downloaded));
  EXPECT_FALSE(fs::exists(sig));
}

namespace {

// Runs build/bin/kvbsignupdate with `args`; its exit status, and its standard output in `out`
// (its error output in `err` when given).
int RunSignTool(const std::vector<std::string>& args, std::string& out,
                std::string* err = nullptr) {
  const char* bin = std::getenv("KELVARA_BIN");
  std::string program = (fs::path(bin ? bin : "build/bin") / "kvbsignupdate").string();
  TempDir capture;
  const std::string outFile = (capture / "stdout").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string errFile = (capture / "stderr").string();
  if (err != nullptr)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  out = ReadFile(outFile);
  if (err != nullptr) *err = ReadFile(errFile);
  return WEXITSTATUS(status);
}

}  // namespace

// The release steps of the README: kvbsignupdate makes a key pair and signs a setup into the
// server's "Client Setup" folder; a client holding the printed public key takes the update, a
// client holding another key refuses it.
TEST(ClientUpdateWithServer, SetupSignedByTheReleaseToolIsAcceptedOnlyWithItsKey) {
  TPrivateTemp temp;
  TempDir keys;
  const fs::path keyFile = keys / "update.key";
  std::string printed;
  ASSERT_EQ(RunSignTool({"keygen", keyFile.string()}, printed), 0);
  ASSERT_EQ(printed.size(), 65u);
  EXPECT_EQ(printed.back(), '\n');
  const std::string publicKey = printed.substr(0, 64);
  TUpdatePublicKey parsed{};
  EXPECT_TRUE(ParseUpdatePublicKey(publicKey, parsed));
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing key is never overwritten.
  EXPECT_EQ(RunSignTool({"keygen", keyFile.string()}, printed), 1);

  WriteFile(keys / "setup.bin", kProgram);
  ServerProcess server;
  const fs::path offered = server.Home() / "Client Setup";
  std::string said;
  EXPECT_EQ(RunSignTool({"sign", keyFile.string(), (keys / "setup.bin").string(), "1.0.0.x",
                         offered.string()}, said), 1);
  // A part above 255 would be packed as its low byte (1.0.0.256 as 1.0.0.0): refused, with
  // nothing written.
  for (const char* version : {"1.0.0.256", "300.1", "1.0.65535.1"}) {
    std::string err;
    EXPECT_EQ(RunSignTool({"sign", keyFile.string(), (keys / "setup.bin").string(), version,
                           offered.string()}, said, &err), 2) << version;
    EXPECT_NE(err.find("outside 0-255"), std::string::npos) << err;
    EXPECT_EQ(said, "");
    EXPECT_FALSE(fs::exists(offered / "kvbclientsetup.version")) << version;
  }
  ASSERT_EQ(RunSignTool({"sign", keyFile.string(), (keys / "setup.bin").string(), "1.0.0.1",
                         offered.string()}, said), 0);
  EXPECT_EQ(ReadFile(offered / "kvbclientsetup.version"), "1.0.0.1\n");
  StartWithAccount(server);

  TUpdateClient other(server.Port(), Hex(UpdatePublicKeyOf(Key(9))));
  other.LoginAndSettle();
  EXPECT_EQ(other.UpdateEvents(),
            (TLines{"ClientUpdateAvailable", "ClientUpdateDownloadFailed"}));
  EXPECT_TRUE(other.Downloaded.empty());

  TUpdateClient trusting(server.Port(), publicKey);
  trusting.LoginAndSettle();
  EXPECT_EQ(trusting.UpdateEvents(),
            (TLines{"ClientUpdateAvailable", "ClientUpdateDownloaded", "AuthCompleted"}));
  ASSERT_FALSE(trusting.Downloaded.empty());
  EXPECT_EQ(ReadFile(trusting.Downloaded), kProgram);
}

TEST(ClientUpdateWithServer, TamperedSetupIsRejectedRemovedAndEndsTheSession) {
  TPrivateTemp temp;
  ServerProcess server;
  std::string file = SignClientUpdate(kProgram, kNewer, Key(1));
  file[10] = 'X';
  OfferSetup(server, file, "1.0.0.1");
  StartWithAccount(server);

  TUpdateClient c(server.Port(), Hex(UpdatePublicKeyOf(Key(1))));
  c.LoginAndSettle();
  EXPECT_EQ(c.UpdateEvents(), (TLines{"ClientUpdateAvailable", "ClientUpdateDownloadFailed"}));
  EXPECT_TRUE(c.Log.ShutdownComplete);
  EXPECT_TRUE(c.Downloaded.empty());
  EXPECT_FALSE(fs::exists(fs::path(temp.Folder()) / SetupFileName(kNewer)));
  EXPECT_EQ(temp.TempFiles(), 0u);
}

TEST(ClientUpdateWithServer, WithoutKeyEqualVersionOrOfferOffNothingIsDownloaded) {
  TPrivateTemp temp;
  ServerProcess server;
  OfferSetup(server, SignClientUpdate(kProgram, kNewer, Key(1)), "1.0.0.1");
  StartWithAccount(server);

  TUpdateClient noKey(server.Port(), "");
  noKey.LoginAndSettle();
  EXPECT_EQ(noKey.UpdateEvents(), (TLines{"ClientUpdateAvailable", "AuthCompleted"}));
  EXPECT_FALSE(fs::exists(fs::path(temp.Folder()) / SetupFileName(kNewer)));

  OfferSetup(server, SignClientUpdate(kProgram, kRunning, Key(1)), "1.0.0.0");
  TUpdateClient equal(server.Port(), Hex(UpdatePublicKeyOf(Key(1))));
  equal.LoginAndSettle();
  EXPECT_EQ(equal.UpdateEvents(), TLines{"AuthCompleted"});

  OfferSetup(server, SignClientUpdate(kProgram, kNewer, Key(1)), "1.0.0.1");
  server.SetSetting("autoupdateclients", "0");
  TUpdateClient off(server.Port(), Hex(UpdatePublicKeyOf(Key(1))));
  off.LoginAndSettle();
  EXPECT_EQ(off.UpdateEvents(), TLines{"AuthCompleted"});
  EXPECT_EQ(temp.TempFiles(), 0u);
}

TEST(ClientSetupCommands, NoSetupFolderOffersNothingAndA8192ByteSetupArrivesWhole) {
  ServerProcess server;
  StartWithAccount(server);
  {
    ServerTestClient t(server.Port());
    ASSERT_EQ(t.LoginClient("upd", "pw"), -1);
    t.SendIntPacket(cmdGetClientVersion, 0);
    EXPECT_EQ(t.ReceiveReply(), std::make_pair(rplClientVersion, 0u));
    t.SendIntPacket(cmdDownloadClient, 0);
    EXPECT_EQ(t.ReceiveReply(), std::make_pair(rplClientUnavailable, 0u));
    EXPECT_TRUE(t.Logout());
  }
  std::string setup(8192, '\0');
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<char>(i * 31);
  OfferSetup(server, setup, " 2.255.3.300 ");  // each part's low byte
  ServerTestClient t(server.Port());
  ASSERT_EQ(t.LoginClient("upd", "pw"), -1);
  t.SendIntPacket(cmdGetClientVersion, 0);
  EXPECT_EQ(t.ReceiveReply(), std::make_pair(rplClientVersion, 0x02FF032Cu));
  t.SendIntPacket(cmdDownloadClient, 0);
  EXPECT_EQ(t.ReceiveReply(), std::make_pair(rplClientDownload, 8192u));
  std::string got(8192, '\0');
  for (size_t at = 0; at < got.size();) {
    int n = 0;
    t.ReceiveRawData(got.data() + at, got.size() - at, n);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, setup);
  EXPECT_TRUE(t.Logout());  // nothing more than the announced bytes came
}
