#include "server/KelvaraMasterServerClientThread.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "server/KelvaraDatabase.h"

namespace kelvara {

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int32_t PositiveEnv(const char* name, int32_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0 || n > 1000000) return fallback;
  return static_cast<int32_t>(n);
}

// The counter block of a session's link encryption: from the kernel's random source, never
// from a seeded generator, so two sessions cannot share a key stream.
TLinkCounterBlock RandomCounterBlock() {
  TLinkCounterBlock block{};
  size_t filled = 0;
  while (filled < block.size()) {
    ssize_t n = ::getrandom(block.data() + filled, block.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<size_t>(n);
  }
  return block;
}

// Why a connection was refused, as its closing line in the log names it (never a password).
const char* const kOutsideFiltersText = "the address is outside every IP filter";
const char* const kStorageUnavailableText = "the backup storage is not available";

bool IsLoopbackAddress(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

}  // namespace

void ServerDiagnostic(const std::string& text) {
  // A database's message may span lines; each diagnostic stays one line of the journal.
  std::fprintf(stderr, "kelvarasvc: %s\n", OneLineText(text).c_str());
}

int32_t TKelvaraMasterServerClientThread::ConfiguredSessionLimit() {
  return PositiveEnv("KELVARA_SESSION_LIMIT", 1000);
}

int32_t TKelvaraMasterServerClientThread::ConfiguredQueueInterval() {
  return PositiveEnv("KELVARA_QUEUE_INTERVAL", 10);
}

TKelvaraMasterServerClientThread::TKelvaraMasterServerClientThread(
    TKelvaraMasterServer& server, std::unique_ptr<TClientThreadSocket> socket,
    std::function<void(TKelvaraMasterServerClientThread*)> onFinished)
    : TKelvaraNetworkThread(std::move(socket), false),
      server_(server),
      onFinished_(std::move(onFinished)),
      workBuffer_(kWorkBufferSize) {
  session_.RemoteIP = Socket().RemoteAddress();
}

TKelvaraMasterServerClientThread::~TKelvaraMasterServerClientThread() { WaitFor(); }

std::string TKelvaraMasterServerClientThread::UserName() const {
  std::lock_guard<std::mutex> lock(nameLock_);
  return session_.LowerUserName;
}

std::string TKelvaraMasterServerClientThread::PeerAddress() const { return session_.RemoteIP; }

void TKelvaraMasterServerClientThread::SetUserName(const std::string& name) {
  std::lock_guard<std::mutex> lock(nameLock_);
  session_.UserName = name;
  session_.LowerUserName = Lower(name);
}

void TKelvaraMasterServerClientThread::SetImpersonatedUser(const std::string& lowerName) {
  std::lock_guard<std::mutex> lock(nameLock_);
  session_.LowerUserName = lowerName;
  session_.ImpersonatedUser = lowerName;
}

void TKelvaraMasterServerClientThread::AbortSession() {
  Terminate();
  AbortRequested = true;
  AbortSocket();
}

void TKelvaraMasterServerClientThread::EndSession() {
  session_.Disconnected = true;
  Terminate();
}

void TKelvaraMasterServerClientThread::ReportDatabaseProblem(const std::string& text) {
  ServerDiagnostic(text);
  try {
    server_.FireDatabaseProblem(text);
  } catch (const std::exception& e) {
    ServerDiagnostic(std::string("the line could not be logged: ") + e.what());
  }
}

TKelvaraStorageDatabase& TKelvaraMasterServerClientThread::StorageDatabase() {
  if (!storage_) {
    storage_ = std::make_unique<TKelvaraStorageDatabase>(server_.StorageFolder());
    TKelvaraServerSettings settings = server_.Settings();
    storage_->SetStorageAuth(settings.StorageAuthUser, settings.StorageAuthPassword);
  }
  return *storage_;
}

void TKelvaraMasterServerClientThread::Execute() {
  TKelvaraNetworkThread::Execute();  // runs the session, then closes the socket
  // The session is over whatever ended it; a login of the same account may come in at once.
  session_.Disconnected = true;
  try {
    server_.FireClientDisconnect(*this);
  } catch (const std::exception& e) {
    ServerDiagnostic(std::string("disconnect event failed: ") + e.what());
  }
  storage_.reset();
  server_.RemoveClient(this);
  if (onFinished_) onFinished_(this);
}

void TKelvaraMasterServerClientThread::ServiceLoop() {
  try {
    RunSession();
  } catch (const EThreadSocketException&) {
    throw;  // the peer went away or timed out: an ordinary end
  } catch (const std::exception& e) {
    ServerDiagnostic("session from " + session_.RemoteIP + " ended: " + e.what());
    throw;
  }
}

void TKelvaraMasterServerClientThread::RunSession() {
  state_ = TKelvaraSessionState::Handshake;
  // The listener lists a session before it runs it, so a trimming under way ends at its next
  // window, and once the flag reads clear (under the client-list lock) none can begin while
  // this session stays listed.
  while (server_.Maintenance() && !Terminated()) SleepMs(100);
  if (Terminated()) return;

  uint16_t code = 0;
  int32_t version = 0;
  ReceiveIntPacket(code, version);
  if (code != cmdProtocolVersion) RaiseInvalidCommand();
  SendIntPacket(rplProtocolVersion, static_cast<int32_t>(ProtocolVersion));
  if (static_cast<uint32_t>(version) != ProtocolVersion) return;

  uint8_t raw[TKelvaraClientServerSessionBlock::kSize] = {};
  uint32_t length = 0;
  ReceivePacket(code, length, sizeof raw, raw);
  if (code != cmdSessionOpen) RaiseInvalidCommand();
  SleepMs(100);
  session_.RemoteHost = Socket().GetRemoteHostName();

  TKelvaraClientServerSessionBlock block = TKelvaraClientServerSessionBlock::Read(raw, length);
  bool loggedIn;
  if (block.IsAdmin != 0) {
    ScrambleBuffer(block.AdminPassword.data(), 64);
    loggedIn = AdministratorLogin(TextFieldToString(block.AdminPassword));
  } else {
    loggedIn = WaitInQueueAndLogin();
  }
  if (loggedIn) CommandLoop();
}

bool TKelvaraMasterServerClientThread::WaitInQueueAndLogin() {
  const int32_t interval = ConfiguredQueueInterval();
  while (!Terminated()) {
    int32_t position = 0;
    if (!server_.GetQueuePosition(this, position)) {
      state_ = TKelvaraSessionState::Login;
      SendIntPacket(rplServerReady, static_cast<int32_t>(server_.ServerVersion()));
      return ClientLogin();
    }
    state_ = TKelvaraSessionState::Queued;
    SendIntPacket(rplQueuePosition, position);
    for (int32_t i = 0; i < interval; ++i) {
      if (Terminated()) return false;
      SleepMs(1000);
      CheckConnection();
    }
  }
  return false;
}

bool TKelvaraMasterServerClientThread::AddressAdmitted() {
  in_addr a{};
  uint32_t address = 0;
  if (inet_pton(AF_INET, session_.RemoteIP.c_str(), &a) == 1) address = ntohl(a.s_addr);
  auto lock = server_.LockSettings();
  return server_.IPFilters().Admits(address);
}

void TKelvaraMasterServerClientThread::Refuse(TKelvaraLoginRefusal reason,
                                              const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(nameLock_);
    refusal_ = why;
  }
  SendIntPacket(rplLoginRefused, static_cast<int32_t>(reason));
}

void TKelvaraMasterServerClientThread::RefuseAccount(uint16_t code, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(nameLock_);
    refusal_ = why;
  }
  SendIntPacket(code, 0);
}

std::string TKelvaraMasterServerClientThread::RefusalReason() const {
  std::lock_guard<std::mutex> lock(nameLock_);
  return refusal_;
}

bool TKelvaraMasterServerClientThread::RefusedAccountCreation() const {
  return creatingAccount_.load();
}

TLinkKey TKelvaraMasterServerClientThread::ConfiguredLinkKey() {
  const std::string hex = server_.ConfigDatabase().GetGlobal("linkkey", kDefaultLinkKeyHex);
  try {
    return LinkKeyFromHex(hex);
  } catch (const std::invalid_argument&) {
    ServerDiagnostic("the setting linkkey is not 32 hexadecimal digits; the default key is used");
    return DefaultLinkKey();
  }
}

bool TKelvaraMasterServerClientThread::ClientLogin() {
  uint8_t raw[TKelvaraClientServerLoginBlock::kSize] = {};
  uint16_t code = 0;
  uint32_t length = 0;
  ReceivePacket(code, length, sizeof raw, raw);
  TKelvaraClientServerLoginBlock block = TKelvaraClientServerLoginBlock::Read(raw, length);
  ScrambleBuffer(block.Password.data(), 64);
  ScrambleBuffer(block.NewPassword.data(), 64);
  const std::string password = TextFieldToString(block.Password);

  // Before the command is looked at: a refused address learns nothing about accounts.
  if (!AddressAdmitted()) {
    Refuse(lrAddressRejected, kOutsideFiltersText);
    return false;
  }

  if (code == cmdCreateAccount) {
    CreateAccount(block, password);
    return false;
  }
  if (code != cmdLogin) {
    // The deployed-job query (cmdJobSyncBegin) too: it is served only inside a logged-in
    // session, for that session's account.
    SendIntPacket(rplInvalidCommand, 0);
    return false;
  }

  // A catalogue that cannot be opened (a damaged file among them) refuses every login; the
  // administrator learns why from the log.
  TKelvaraStorageDatabase* opened = nullptr;
  try {
    opened = &StorageDatabase();
    if (!opened->IsAvailable()) {
      std::error_code ec;
      std::filesystem::create_directories(server_.StorageFolder(), ec);
      opened->Reconnect();
    }
  } catch (const std::exception& e) {
    ReportDatabaseProblem(std::string("A login was refused: ") + e.what());
  }
  if (opened == nullptr || !opened->IsAvailable()) {
    Refuse(lrStorageUnavailable, kStorageUnavailableText);
    return false;
  }
  TKelvaraStorageDatabase& storage = *opened;

  const std::string name = Lower(TextFieldToString(block.UserName));
  int64_t userId = 0;
  int32_t accountType = 0;
  // A name that could not be a folder of the storage never gets one, whatever the database holds.
  if (!IsValidAccountName(name) ||
      !server_.ConfigDatabase().CheckUserPassword(name, password, userId, accountType)) {
    Refuse(lrInvalidCredentials, "unknown account or wrong password for \"" + name + "\"");
    return false;
  }
  // Test and claim under the client-list lock: two logins of one account cannot both pass.
  if (!server_.ClaimUserLogin(this, name, [&] { SetUserName(TextFieldToString(block.UserName)); })) {
    Refuse(lrAlreadyLoggedIn, "user \"" + name + "\" is already logged in");
    return false;
  }
  SendIntPacket(rplLoginAccepted, accountType);

  counterBlock_ = RandomCounterBlock();
  SetLinkKey(ConfiguredLinkKey());
  InitLinkEncryption(counterBlock_);

  const TKelvaraServerSettings settings = server_.Settings();
  session_.UserFolder = server_.StorageFolder() / name / "";
  session_.AccountType = accountType;
  session_.UserID = userId;
  session_.EncryptPackets = settings.Encryption;
  std::filesystem::create_directories(session_.UserFolder);
  // A damaged index still lets the account in to list its archives; reading or adding to them
  // fails (and is logged) until the index is restored.
  storage.OpenUserIndex(name);
  session_.Authenticated = true;
  server_.ConfigDatabase().UpdateLastLogin(name, session_.RemoteIP);
  server_.FireClientLoggedIn(*this);

  TKelvaraClientServerServerInfoBlock info;
  info.AllowClientAccounts = settings.AllowClientAccounts ? 1 : 0;
  info.RetentionUnit = server_.RetentionUnit();
  info.RetentionCount = static_cast<uint32_t>(server_.RetentionCount());
  info.ServerVersion = server_.ServerVersion();
  info.BandwidthLimit = settings.BandwidthLimit;
  info.EncryptPackets = session_.EncryptPackets ? 1 : 0;
  info.InitVector = counterBlock_;
  std::vector<uint8_t> payload = info.Write();
  SendPacket(rplServerInfo, payload.data(), static_cast<uint32_t>(payload.size()));
  return true;
}

void TKelvaraMasterServerClientThread::CreateAccount(const TKelvaraClientServerLoginBlock& block,
                                                     const std::string& password) {
  creatingAccount_ = true;
  const TKelvaraServerSettings settings = server_.Settings();
  const std::string name = Lower(TextFieldToString(block.UserName));
  TKelvaraConfigDatabase& config = server_.ConfigDatabase();
  int64_t id = 0;
  std::string stored;
  int32_t type = 0;
  if (!settings.AllowClientAccounts) {
    RefuseAccount(rplAccountCreationDisabled,
                  "clients may not create accounts (the setting allowclientaccounts is off)");
  } else if (!IsValidAccountName(name)) {
    // The account would name a storage folder; the protocol has no answer for a bad name, and
    // "not created" is the one a client shows as a refusal.
    RefuseAccount(rplAccountCreationDisabled, "\"" + name + "\" is not a valid account name");
  } else if (config.GetUser(name, id, stored, type)) {
    RefuseAccount(rplAccountExists, "account \"" + name + "\" exists");
  } else {
    // A name whose storage holds archives is taken: the archives of an account whose settings
    // were lost stay its own, and the administration tool's account recovery gives it back.
    bool taken = false;
    try {
      taken = StorageDatabase().HoldsArchivesOf(name);
    } catch (const std::exception& e) {
      ReportDatabaseProblem(std::string("An account was not created: ") + e.what());
      Refuse(lrStorageUnavailable, kStorageUnavailableText);
      return;
    }
    if (taken) {
      RefuseAccount(rplAccountExists, "the storage holds archives of \"" + name + "\"");
      return;
    }
    config.AddUser(name, password, settings.DefaultAccountType,
                   TextFieldToString(block.Description));
    SendIntPacket(rplAccountCreated, 0);
    EventText = name;
    server_.FireClientAccCreated(*this, name);
  }
}

bool TKelvaraMasterServerClientThread::AdministratorLogin(const std::string& password) {
  if (!AddressAdmitted()) {
    Refuse(lrAddressRejected, kOutsideFiltersText);
    return false;
  }
  int64_t userId = 0;
  int32_t accountType = 0;
  if (!server_.ConfigDatabase().CheckUserPassword("administrator", password, userId,
                                                  accountType)) {
    Refuse(lrInvalidAdminPassword, "wrong administrator password");
    return false;
  }
  // The published default opens the server to the machine itself only: anyone on the network
  // knows it. A remote host gets the refusal of a wrong password.
  if (password == kDefaultAdminPassword && !IsLoopbackAddress(session_.RemoteIP)) {
    static std::once_flag explained;
    std::call_once(explained, [&] {
      ServerDiagnostic("an administration login from " + session_.RemoteIP +
                       " was refused: the administrator still has the default password, which "
                       "is accepted from this machine (127.0.0.1) only; change it to "
                       "administer the server from other hosts");
    });
    Refuse(lrInvalidAdminPassword,
           "the administrator's default password is accepted from this machine only");
    return false;
  }
  // Several administration sessions may run at once; the name is set under the list lock only
  // so that readers of the client list see it whole.
  server_.ClaimUserLogin(this, std::string(), [&] { SetUserName("administrator"); });
  session_.IsAdmin = true;
  // No user folder until an account is impersonated: archive and upload commands are refused
  // rather than working in a folder of no account.
  session_.UserFolder.clear();
  session_.UserID = userId;
  session_.AccountType = 0;
  session_.Authenticated = true;
  server_.ConfigDatabase().UpdateLastLogin("administrator", session_.RemoteIP);
  SendIntPacket(rplLoginAccepted, 0);
  server_.FireClientLoggedIn(*this);
  SendIntPacket(rplServerReady, static_cast<int32_t>(server_.ServerVersion()));
  return true;
}

void TKelvaraMasterServerClientThread::CommandLoop() {
  state_ = TKelvaraSessionState::Authenticated;
  Socket().SetTimeout(kCommandTimeout);
  while (!Terminated()) DispatchCommand();
}

void TKelvaraMasterServerClientThread::DispatchCommand() {
  commandBuffer_.fill(0);
  TKelvaraCommandPacket cmd;
  ReceivePacket(cmd.Code, cmd.Length, kCommandBufferSize, commandBuffer_.data());
  cmd.Payload = commandBuffer_.data();

  const TKelvaraCommandRoute* route = TKelvaraCommandTable::Instance().Find(cmd.Code);
  if (route == nullptr) {
    SendIntPacket(rplInvalidCommand, 0);
    Terminate();
  } else if (route->NeedsUserFolder && session_.UserFolder.empty()) {
    SendIntPacket(rplInvalidCommand, 0);
    Terminate();
  } else if (!route->Handler) {
    char text[96];
    std::snprintf(text, sizeof text, "command 0x%x is not available on this server; session ended",
                  cmd.Code);
    ServerDiagnostic(text);
    Terminate();
  } else {
    try {
      route->Handler(*this, cmd);
    } catch (const EKelvaraClientServerException& e) {
      if (!route->AbsorbNonFatal || e.Fatal()) throw;
      // An aborted upload or restore ends the transfer; the session takes the next command.
    }
  }
  server_.AddBytesIn(BytesReceived());
  server_.AddBytesOut(BytesSent());
  ResetByteCounts();
}

void TKelvaraMasterServerClientThread::HandleLogout() {
  EndSession();
  SendIntPacket(rplLogoutDone, 0);
}

void TKelvaraMasterServerClientThread::HandleJobQuery() {
  TKelvaraConfigDatabase& config = server_.ConfigDatabase();
  for (;;) {
    uint16_t code = 0;
    std::string text;
    ReceiveStringPacket(code, text);
    if (code == cmdJobSyncEnd) return;
    if (code == cmdJobListQuery) {
      // Only the session's own account: another name is answered like an unknown one.
      std::vector<TKelvaraJobRecord> jobs;
      if (Lower(text) == UserName()) jobs = config.GetUserJobRecords(session_.UserID);
      SendIntPacket(rplJobCount, static_cast<int32_t>(jobs.size()));
      for (const TKelvaraJobRecord& job : jobs) {
        TKelvaraClientServerJobStampBlock stamp;
        stamp.JobUID = job.jobuid;
        stamp.LastModified = job.lastModified;
        std::vector<uint8_t> payload = stamp.Write();
        SendPacket(rplJobStamp, payload.data(), static_cast<uint32_t>(payload.size()));
      }
    } else if (code == cmdGetJob) {
      std::string data;
      char* end = nullptr;
      errno = 0;
      const unsigned long long uid = std::strtoull(text.c_str(), &end, 10);
      const bool number = !text.empty() && text[0] >= '0' && text[0] <= '9' && *end == '\0' &&
                          end == text.c_str() + text.size() && errno == 0;
      if (number) {
        for (const TKelvaraJobRecord& job : config.GetUserJobRecords(session_.UserID))
          if (job.jobuid == uid) data = job.data;
      }
      SendStringPacket(rplJobData, data);
    }
  }
}

void RegisterSessionCommands(TKelvaraCommandTable& table) {
  using F = TKelvaraCommandFamily;
  table.Register(F::Session, cmdKeepAlive, [](TKelvaraMasterServerClientThread&,
                                              const TKelvaraCommandPacket&) {});
  table.Register(F::Session, cmdLogout,
                 [](TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket&) {
                   t.HandleLogout();
                 });
  table.Register(F::Session, cmdJobSyncBegin,
                 [](TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket&) {
                   t.HandleJobQuery();
                 });
}

uint32_t TKelvaraMasterServerClientThread::BandwidthShare(uint32_t limit, int32_t transfers) {
  if (limit == 0 || transfers <= 0) return 0;
  const uint32_t n = static_cast<uint32_t>(transfers);
  uint32_t q = limit / n;
  const uint32_t r = limit % n;
  const uint64_t twice = 2ull * r;
  if (twice > n || (twice == n && (q & 1u) != 0)) ++q;
  return q;
}

void TKelvaraMasterServerClientThread::SendBandwidthShare() {
  const uint32_t share = BandwidthShare(server_.Settings().BandwidthLimit, server_.ActiveTransfers());
  SendIntPacket(rplBandwidthLimit, static_cast<int32_t>(share));
}

void TKelvaraMasterServerClientThread::BeforeReceiveBlock() {
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  if (code != cmdBandwidthQuery) RaiseInvalidCommand();
  SendBandwidthShare();
}

}  // namespace kelvara
