/*
 * The backup client's session thread: it connects, checks the protocol version, opens a session,
 * waits out the server's queue, then takes commands from the client's queue and runs each through
 * a table of named handlers, sending keep-alives while idle. Events reach the host through
 * RunInMainThread; a host answer such as a retry or continue-wait choice comes back through
 * answer_ or a field of the client. Each failure is first recorded by NoteFailure in error_code_
 * and error_message_, then reported through the command's own failure event or, when it leaves the
 * command loop, through OnServerError. Login stores the server's settings and sets up link
 * encryption, which the backup run uses later.
 */
#include "client/engine/KelvaraCSClientThread.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "client/engine/BackupRun.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"

namespace kelvara {

namespace {

// Steady clock, so keep-alive and sleep deadlines do not move when the wall clock is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The text is cut to kLoginFieldChars before conversion, so an overlong name or password is
// truncated, not rejected.
void PutLoginField(TKelvaraTextField& field, const std::string& text) {
  StringToTextField(std::string_view(text).substr(0, kLoginFieldChars), field);
}

// The password fields travel scrambled over all 64 bytes.
void ScrambleField(TKelvaraTextField& field) {
  ScrambleBuffer(field.data(), static_cast<int32_t>(field.size()));
}

void SendLoginBlock(TKelvaraNetworkThread& thread, uint16_t code,
                    const TKelvaraClientServerLoginBlock& block) {
  std::vector<uint8_t> bytes = block.Write();
  thread.SendPacket(code, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The administrator's session has no deployed jobs of its own; the name is compared without
// regard to case.
bool IsAdministratorName(const std::string& user) {
  // Only ASCII letters are folded, so "Administrator" matches while a name with non-ASCII
  // look-alike letters does not.
  static const std::string kAdmin = "administrator";
  if (user.size() != kAdmin.size()) return false;
  for (size_t i = 0; i < user.size(); ++i) {
    char c = user[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAdmin[i]) return false;
  }
  return true;
}

std::string NotAvailableText(const std::string& name) {
  return "The command \"" + name + "\" is not available in this version.";
}

}  // namespace

// A socket failure counts as a disconnect; any exception that is neither a client-server nor a
// socket exception gets ecGeneral.
int32_t ErrorCodeOf(const std::exception& e) {
  if (auto cs = dynamic_cast<const EKelvaraClientServerException*>(&e)) return cs->Code();
  if (dynamic_cast<const EThreadSocketException*>(&e)) return ecDisconnected;
  return ecGeneral;
}

int32_t ConnectionStatusOf(const std::exception& e) {
  auto socket = dynamic_cast<const EThreadSocketException*>(&e);
  // Anything but a socket failure, such as a protocol or local error during connect, reports
  // csConnectException.
  if (!socket) return csConnectException;
  switch (socket->Code()) {
    case kSockNoDNSEntry: return csNoDNSEntry;
    case kSockConnectionReset: return csConnectionReset;
    // The socket layer here tells an abort (8) from a time-out (5); both end a connect early.
    case kSockTimedOut:
    case kSockAborted: return csTimedOut;
    default: return csSocketError;
  }
}

// Splits on '\r'. When count is nonzero, the last part takes the rest unsplit and missing parts
// are filled with empty strings: "a\rb\rc" with count 2 gives "a" and "b\rc"; "a" with count 3
// gives "a", "", "". A count of 0 splits at every '\r'.
std::vector<std::string> SplitCommandArguments(const std::string& args, size_t count) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    if (count > 0 && parts.size() + 1 == count) {
      parts.push_back(args.substr(std::min(start, args.size())));
      break;
    }
    size_t cr = args.find('\r', start);
    if (cr == std::string::npos) {
      parts.push_back(args.substr(start));
      break;
    }
    parts.push_back(args.substr(start, cr - start));
    start = cr + 1;
  }
  while (count > 0 && parts.size() < count) parts.emplace_back();
  return parts;
}

// ---- dispatch table -------------------------------------------------------------------------

const std::vector<TKelvaraCSClientThread::TCommand>& TKelvaraCSClientThread::Commands() {
  using T = TKelvaraCSClientThread;
  using C = TKelvaraCSClient;
  // A command without a handler (none today) would report through its failure event, or end
  // the session with OnServerError when it has none.
  static const std::vector<TCommand> table = {
      {"quit", &T::DoQuit, nullptr, nullptr, false},
      {"login", &T::DoLoginCommand, nullptr, nullptr, false},
      {"register", &T::DoRegisterCommand, nullptr, nullptr, true},
      {"listbackups", &T::DoListBackupsCommand, nullptr, &C::OnArchiveListFailed, false},
      {"startbackup", &T::DoBackup, nullptr, &C::OnBackupFailed, false},
      {"viewarchive", &T::DoViewArchiveCommand, nullptr, &C::OnArchiveContentsFailed, false},
      {"pwchange", &T::DoChangePasswordCommand, &C::OnPasswordChangeFailed, nullptr, false},
      {"restorearchive", &T::DoRestoreArchiveCommand, nullptr, &C::OnRestoreFailed, false},
      {"sfxcreate", &T::DoCreateSFXCommand, nullptr, &C::OnSFXCreateFailed, false},
      {"archivedelete", &T::DoDeleteArchiveCommand, &C::OnArchiveDeleteFailed, nullptr, false},
      {"comment", &T::DoSetCommentCommand, nullptr, nullptr, false},
      {"fetchjobs", &T::DoFetchJobsCommand, nullptr, nullptr, true},
      {"searchfile", &T::DoSearchFileCommand, &C::OnFileSearchFailed, nullptr, false},
      {"listaccounts", &T::DoListAccountsCommand, &C::OnAdminAccountListFailed, nullptr, false},
      {"impersonate", &T::DoImpersonateCommand, nullptr, nullptr, false},
  };
  // A function-local static, built once on first use. Its columns are name, handler, plain failure
  // event, error failure event, and whether the session ends after the command.
  return table;
}

// ---- life -----------------------------------------------------------------------------------

TKelvaraCSClientThread::TKelvaraCSClientThread(TKelvaraCSClient& client,
                                               std::unique_ptr<TClientThreadSocket> socket)
    : TKelvaraNetworkThread(std::move(socket), true, client.LinkKey),
      client_(client),
      keep_alive_interval_(client.KeepAliveInterval),
      long_reply_timeout_(client.LongReplyTimeout) {}

// The order matters: Terminate asks the loop to stop, AbortSocket breaks a blocking socket wait,
// and WaitFor joins before any member is destroyed.
TKelvaraCSClientThread::~TKelvaraCSClientThread() {
  // The base class would join too, but only after this object's members are gone.
  Terminate();
  AbortSocket();
  WaitFor();
}

void TKelvaraCSClientThread::Execute() {
  try {
    // The base class runs the connection and calls ServiceLoop or ConnectFailed.
    TKelvaraNetworkThread::Execute();
  } catch (...) {
    // A handler's exception that escaped the failure reporting: the session is over either way.
  }
  // Cleared before the termination is posted, so the client never sees a finished thread still
  // marked busy.
  busy_ = false;
  client_.PostThreadTerminated(this);
}

void TKelvaraCSClientThread::ConnectFailed(const std::exception& error) {
  NoteFailure(error);
  try {
    // Reports the socket failure mapped to a connection status; the event is the only report of a
    // failed connect.
    FireConnectionResult(ConnectionStatusOf(error));
  } catch (...) {
    // The handler failed; the session ends anyway.
  }
}

namespace {

// Sleeps in short steps so a termination request is seen at once.
template <class TThread>
void SleepUnlessTerminated(TThread& thread, int64_t ms) {
  const int64_t until = NowMs() + ms;
  while (!thread.Terminated()) {
    int64_t left = until - NowMs();
    if (left <= 0) return;
    // Steps of at most 10 ms bound how late a termination is noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 10)));
  }
}

}  // namespace

void TKelvaraCSClientThread::ServiceLoop() {
  bool inCommandLoop = false;
  // An end asked for before the connection was made: the socket's abort was cleared when it
  // connected, so the handshake would wait out the socket's time-out.
  if (Terminated()) return;
  try {
    state_ = ssConnected;
    {
      // The peer address is written under its lock.
      std::lock_guard<std::mutex> lock(peer_address_lock_);
      peer_address_ = Socket().RemoteAddress();
    }
    FireConnectionResult(csConnected);

    // The server answers with its own version; any difference ends the session quietly with
    // OnProtocolMismatch instead of an error event.
    SendIntPacket(cmdProtocolVersion, static_cast<int32_t>(ProtocolVersion));
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveIntPacket(code, value);
    if (static_cast<uint32_t>(value) != ProtocolVersion) {
      Fire(&TKelvaraCSClient::OnProtocolMismatch);
      Terminate();
      return;
    }
    std::vector<uint8_t> session = TKelvaraClientServerSessionBlock{}.Write();  // backup client
    SendPacket(cmdSessionOpen, session.data(), static_cast<uint32_t>(session.size()));
    // A termination during this pause ends it early, and the loop below then returns before
    // reading.
    SleepUnlessTerminated(*this, 250);

    // While the server is full it sends queue positions; the host decides after each whether to
    // keep waiting, one second apart, until rplServerReady arrives.
    for (;;) {
      if (Terminated()) return;
      ReceiveIntPacket(code, value);
      if (code == rplServerReady) {
        Fire(&TKelvaraCSClient::OnServerReady);
        break;
      }
      if (code != rplQueuePosition) RaiseInvalidResponse();
      bool continueWait = FireServerBusy(value);
      if (Terminated() || !continueWait) {
        Terminate();
        return;
      }
      SleepUnlessTerminated(*this, 1000);
    }

    inCommandLoop = true;
    // Keep-alives start one interval after the session becomes ready.
    next_keep_alive_ = NowMs() + keep_alive_interval_;
    while (!Terminated()) {
      std::string name, args;
      if (!client_.PopCommand(name, args, &AbortRequested)) {
        CheckConnection();
        SleepUnlessTerminated(*this, 100);
        if (Terminated()) break;
        // A keep-alive goes out only when no command ran for a whole interval. A failed send
        // becomes a fatal disconnect that leaves the loop and is reported through OnServerError.
        if (NowMs() >= next_keep_alive_) {
          try {
            SendIntPacket(cmdKeepAlive, 0);
          } catch (const std::exception&) {
            throw EKelvaraClientServerException(ecDisconnected, true, "Disconnected from server.");
          }
          next_keep_alive_ = NowMs() + keep_alive_interval_;
        }
        continue;
      }
      // Cleared per command, so a failure event shows only this command's error.
      error_code_ = 0;
      error_message_.clear();
      // Running a command is traffic too, so the keep-alive timer starts over.
      next_keep_alive_ = NowMs() + keep_alive_interval_;
      busy_ = true;
      // OnThreadBusy and OnThreadIdle always come in pairs: a handler's exception still fires idle
      // before it ends the loop.
      try {
        Fire(&TKelvaraCSClient::OnThreadBusy);
        Dispatch(name, args);
      } catch (...) {
        busy_ = false;
        Fire(&TKelvaraCSClient::OnThreadIdle);
        throw;
      }
      busy_ = false;
      Fire(&TKelvaraCSClient::OnThreadIdle);
    }
  } catch (const std::exception& e) {
    NoteFailure(e);
    // Before the command loop, a failure caused by our own disconnect request (an aborted
    // socket wait) is no error worth reporting.
    if (inCommandLoop || !Terminated())
      FireError(&TKelvaraCSClient::OnServerError, error_code_, error_message_);
  }
}

// ---- failures -------------------------------------------------------------------------------

void TKelvaraCSClientThread::NoteFailure(const std::exception& e) {
  // A socket wait broken by our own termination is reported as an abort, not as a socket error.
  auto socket = dynamic_cast<const EThreadSocketException*>(&e);
  if (socket != nullptr && socket->Code() == kSockAborted && Terminated()) {
    error_code_ = ecAborted;
    error_message_ = "Operation was aborted.";
    return;
  }
  error_code_ = ErrorCodeOf(e);
  error_message_ = e.what();
}

void TKelvaraCSClientThread::CheckTerminated() {
  // Fatal, because a stream left in mid-exchange by the abort cannot carry another command.
  if (Terminated()) throw EKelvaraClientServerException(ecAborted, true, "Operation was aborted.");
}

void TKelvaraCSClientThread::CheckUserAbort() {
  // Not fatal: a user's abort ends the operation but leaves the session usable.
  if (AbortRequested)
    throw EKelvaraClientServerException(ecAborted, false, kUserAbortedText);
}

// The last command code is printed as four hex digits, e.g. 0x0012; the text always fits in 80
// bytes. The exception is fatal because the stream is out of step.
void TKelvaraCSClientThread::RaiseInvalidResponse() {
  char text[80];
  std::snprintf(text, sizeof text, "Invalid server response packet received: 0x%04X",
                static_cast<unsigned>(LastCommand()));
  throw EKelvaraClientServerException(ecInvalidResponse, true, text);
}

// Each data block is preceded by a bandwidth query, so a limit set by the server takes effect on
// the next block.
void TKelvaraCSClientThread::BeforeSendBlock() { RequestBandwidthLimit(); }

void TKelvaraCSClientThread::QueryBandwidthShare() {
  // A server that announced no limit at login is never asked here.
  if (client_.BandwidthLimit != 0) RequestBandwidthLimit();
}

bool TKelvaraCSClientThread::QueryAheadOfBlock(uint16_t& code) {
  code = cmdBandwidthQuery;
  // A server that announced a limit at login has the exchange in turn, so that even the
  // session's first block goes at its share.
  return client_.BandwidthLimit == 0;
}

// The answer must be rplBandwidthLimit; its value becomes the send limit.
void TKelvaraCSClientThread::ReceiveQueryAnswer() {
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  if (code != rplBandwidthLimit) RaiseInvalidResponse();
  SetBandwidthLimit(value);
}

void TKelvaraCSClientThread::RequestBandwidthLimit() {
  SendIntPacket(cmdBandwidthQuery, 0);
  ReceiveQueryAnswer();
}

// A reply that the server may take long to prepare, such as a listing, is awaited with
// long_reply_timeout_. The normal time-out is restored on both the success and the failure path,
// so later reads are not left with the long value.
void TKelvaraCSClientThread::ReceiveLongReply(uint16_t& code, int32_t& value) {
  const uint32_t normal = Socket().Timeout();
  Socket().SetTimeout(long_reply_timeout_);
  try {
    ReceiveIntPacket(code, value);
  } catch (...) {
    Socket().SetTimeout(normal);
    throw;
  }
  Socket().SetTimeout(normal);
}

// ---- events ---------------------------------------------------------------------------------

void TKelvaraCSClientThread::Fire(TKelvaraCSClientEvent TKelvaraCSClient::*event) {
  client_.RunInMainThread([this, event] {
    // The handler is looked up on the main thread when the lambda runs, and a handler that is not
    // set is skipped.
    auto& handler = client_.*event;
    if (handler) handler(client_);
  });
}

void TKelvaraCSClientThread::FireError(TKelvaraCSClientErrorEvent TKelvaraCSClient::*event,
                                       int32_t code, const std::string& message) {
  // message is captured by reference; this relies on RunInMainThread having run the lambda before
  // it returns, which the reads of answer_ in the methods below also need.
  client_.RunInMainThread([this, event, code, &message] {
    auto& handler = client_.*event;
    if (handler) handler(client_, code, message);
  });
}

void TKelvaraCSClientThread::FireFile(TKelvaraCSClientFileEvent TKelvaraCSClient::*event,
                                      const TKelvaraArchiveFileDescriptor& item) {
  client_.RunInMainThread([this, event, &item] {
    auto& handler = client_.*event;
    if (handler) handler(client_, item);
  });
}

void TKelvaraCSClientThread::FireFolder(TKelvaraCSClientFolderScanEvent TKelvaraCSClient::*event,
                                        const std::string& path) {
  client_.RunInMainThread([this, event, &path] {
    auto& handler = client_.*event;
    if (handler) handler(client_, path);
  });
}

TKelvaraCSClientFileOpenErrorAction TKelvaraCSClientThread::FireFileOpenError(
    TKelvaraCSClientFileOpenErrorEvent TKelvaraCSClient::*event, const std::string& filename,
    TKelvaraCSClientFileOpenErrorAction preset) {
  // answer_ carries the preset in and the host's choice back out. A host without a handler gets
  // the preset: Abort for an open error, Skip for a network connect.
  answer_ = static_cast<int32_t>(preset);
  client_.RunInMainThread([this, event, &filename] {
    auto action = static_cast<TKelvaraCSClientFileOpenErrorAction>(answer_);
    auto& handler = client_.*event;
    if (handler) handler(client_, filename, action);
    answer_ = static_cast<int32_t>(action);
  });
  return static_cast<TKelvaraCSClientFileOpenErrorAction>(answer_);
}

bool TKelvaraCSClientThread::FireServerBusy(int32_t position) {
  answer_ = 0;  // continuewait starts False on every call
  client_.RunInMainThread([this, position] {
    bool continueWait = answer_ != 0;
    if (client_.OnServerBusy) client_.OnServerBusy(client_, position, continueWait);
    answer_ = continueWait ? 1 : 0;
  });
  return answer_ != 0;
}

void TKelvaraCSClientThread::FireConnectionResult(int32_t status) {
  client_.RunInMainThread([this, status] {
    if (client_.OnConnectionResult) client_.OnConnectionResult(client_, status);
  });
}

void TKelvaraCSClientThread::FireClientUpgrade(const std::string& exepath) {
  client_.RunInMainThread([this, &exepath] {
    if (client_.OnClientUpdateDownloaded) client_.OnClientUpdateDownloaded(client_, exepath);
  });
}

void TKelvaraCSClientThread::FireFileUnavailable(const TKelvaraClientServerNoDataInfoBlock2& data) {
  client_.RunInMainThread([this, &data] {
    if (client_.OnRestoreFileIsOffline) client_.OnRestoreFileIsOffline(client_, data);
  });
}

uint8_t TKelvaraCSClientThread::FireRestoreOverwriteWarn(const TKelvaraArchiveFileDescriptor& item) {
  // OverwriteAnswer is reset each time, so a host that does not answer gives 0. The restore treats
  // 0 as skipping this one file, and asks again for the next.
  answer_ = 0;
  client_.RunInMainThread([this, &item] {
    client_.OverwriteAnswer = 0;
    if (client_.OnRestoreOverwriteWarn) client_.OnRestoreOverwriteWarn(client_, item);
    answer_ = client_.OverwriteAnswer;
  });
  return static_cast<uint8_t>(answer_);
}

// ---- commands -------------------------------------------------------------------------------

void TKelvaraCSClientThread::Dispatch(const std::string& name, const std::string& args) {
  const auto& table = Commands();
  // Names are matched exactly, with case, by a linear search of the table.
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const TCommand& c) { return name == c.Name; });
  // An unknown name throws before anything is logged or sent.
  if (it == table.end()) throw EKelvaraException(kErrGeneral, "unknown client command: " + name);
  DebugLog("client command " + LoggableCommand(name + ";" + args));
  // The session ends after the handler returns or throws, for every entry marked to end it
  // (register, fetchjobs).
  struct TEndSession {
    TKelvaraCSClientThread& thread;
    bool ends;
    ~TEndSession() {
      if (ends) thread.Terminate();
    }
  } endSession{*this, it->EndsSession};
  if (it->Handler)
    (this->*(it->Handler))(args);
  else
    CommandNotAvailable(*it);
}

void TKelvaraCSClientThread::CommandNotAvailable(const TCommand& command) {
  const std::string text = NotAvailableText(command.Name);
  // The plain failure event is preferred, then the error event; with neither, the fatal exception
  // ends the session through OnServerError.
  if (command.PlainFailure)
    Fire(command.PlainFailure);
  else if (command.ErrorFailure)
    FireError(command.ErrorFailure, ecGeneral, text);
  else
    throw EKelvaraClientServerException(ecGeneral, true, text);
}

void TKelvaraCSClientThread::DoQuit(const std::string&) {
  SendIntPacket(cmdLogout, 0);
  uint16_t code = 0;
  int32_t value = 0;
  // The reply is read only so the logout completes; its code is not checked.
  ReceiveIntPacket(code, value);  // whatever it is, the session is over
  Terminate();
}

void TKelvaraCSClientThread::DoLoginCommand(const std::string& args) {
  auto a = SplitCommandArguments(args, 2);
  // Arguments arrive as user, then password; the password is the rest and may itself hold '\r'.
  DoLogin(a[0], a[1]);
}

void TKelvaraCSClientThread::DoRegisterCommand(const std::string& args) {
  auto a = SplitCommandArguments(args, 3);
  DoRegister(a[0], a[1], a[2]);
}

void TKelvaraCSClientThread::DoLogin(const std::string& user, const std::string& password) {
  try {
    LoginExchange(user, password);
    Fire(&TKelvaraCSClient::OnAuthSuccess);
    // The update check can leave the thread terminated; then neither the job fetch nor
    // OnAuthCompleted follows.
    if (client_.CheckForClientUpdates) CheckForClientUpdate();
    if (!Terminated()) {
      // The administrator's session fetches no jobs, even when CheckForJobUpdates is set.
      if (client_.CheckForJobUpdates && !IsAdministratorName(user))
        DoFetchJobs();
      Fire(&TKelvaraCSClient::OnAuthCompleted);
    }
  } catch (const std::exception& e) {
    NoteFailure(e);
    // Any failure of login ends the session before OnAuthFailure, so the host never sees a
    // half-logged-in session.
    Terminate();
    FireError(&TKelvaraCSClient::OnAuthFailure, error_code_, error_message_);
  }
}

void TKelvaraCSClientThread::LoginExchange(const std::string& user, const std::string& password) {
  state_ = ssLoggingIn;
  // A new login drops any impersonation left from before.
  client_.ImpersonatedUser.clear();
  user_name_ = user;

  TKelvaraClientServerLoginBlock block;
  PutLoginField(block.UserName, user);
  PutLoginField(block.Password, password);
  ScrambleField(block.Password);
  SendLoginBlock(*this, cmdLogin, block);

  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  // Every refusal is fatal, and the server's reason picks the message; an unknown reason reads as
  // a bad name or password.
  if (code == rplLoginRefused) {
    logged_in_ = false;
    switch (static_cast<uint32_t>(value)) {
      case lrAlreadyLoggedIn:
        throw EKelvaraClientServerException(ecAlreadyLoggedIn, true,
                                            "User \"" + user + "\" is already logged in.");
      case lrAddressRejected:
        throw EKelvaraClientServerException(
            ecAuthFailed, true, "Server does not accept connections from your IP address.");
      case lrStorageUnavailable:
        throw EKelvaraClientServerException(
            ecAuthFailed, true,
            "Backup Storage is currently not available, please try again later.");
      default:
        throw EKelvaraClientServerException(ecAuthFailed, true, "Invalid username or password.");
    }
  }
  if (code != rplLoginAccepted) RaiseInvalidResponse();

  logged_in_ = true;
  state_ = ssLoggedIn;
  client_.UserName = user;
  // The password is kept for later use; DoChangePassword replaces it once the server accepts a new
  // one.
  client_.Password = password;
  client_.AccountType = value;
  // The server info packet must follow the acceptance directly, or the session fails as an invalid
  // response.
  ReceiveServerInfo();
}

void TKelvaraCSClientThread::ReceiveServerInfo() {
  std::array<uint8_t, TKelvaraClientServerServerInfoBlock::kSize> raw{};
  uint16_t code = 0;
  uint32_t length = 0;
  // At most raw.size() bytes are taken.
  ReceivePacket(code, length, static_cast<uint32_t>(raw.size()), raw.data());
  if (code != rplServerInfo) RaiseInvalidResponse();
  // A shorter record reads as zero-filled.
  auto info = TKelvaraClientServerServerInfoBlock::Read(raw.data(), raw.size());
  client_.AllowClientAccounts = (info.AllowClientAccounts & 0xFF) != 0;  // its low byte decides
  client_.RetentionUnit = info.RetentionUnit;
  client_.RetentionCount = info.RetentionCount;
  client_.ServerVersion = info.ServerVersion;
  client_.BandwidthLimit = info.BandwidthLimit;
  // The flag is kept here for the backup run and the restore's block streams, and copied to the
  // client for the host.
  encrypt_packets_ = info.EncryptPackets != 0;
  client_.EncryptPackets = encrypt_packets_;
  // The link key is combined with the server's init vector, so encryption starts only after login.
  InitLinkEncryption(info.InitVector);
}

void TKelvaraCSClientThread::DoRegister(const std::string& user, const std::string& password,
                                        const std::string& description) {
  try {
    state_ = ssLoggingIn;
    user_name_ = user;
    TKelvaraClientServerLoginBlock block;
    PutLoginField(block.UserName, user);
    PutLoginField(block.Password, password);
    ScrambleField(block.Password);
    // The description goes in a login field, so it is also cut to kLoginFieldChars.
    PutLoginField(block.Description, description);
    SendLoginBlock(*this, cmdCreateAccount, block);

    uint16_t code = 0;
    int32_t value = 0;
    ReceiveIntPacket(code, value);
    switch (code) {
      case rplAccountCreated:
        // A new account gets OnAuthSuccess, yet the session ends; logging in to it takes a new
        // session.
        Fire(&TKelvaraCSClient::OnAuthSuccess);
        Terminate();
        return;
      case rplLoginRefused:
        throw EKelvaraClientServerException(ecAccountNotCreated, true,
                                            "Failed to create new account \"" + user + "\"");
      case rplAccountExists:
        throw EKelvaraClientServerException(ecAccountNotCreated, true,
                                            "This account name is already in use.");
      case rplAccountCreationDisabled:
        throw EKelvaraClientServerException(
            ecAccountNotCreated, true,
            "Remote account creation has been disabled by the server administrator.");
      // Throws, so an unexpected code is reported through OnAuthFailure like a refusal.
      default: RaiseInvalidResponse();
    }
  } catch (const std::exception& e) {
    NoteFailure(e);
    Terminate();
    FireError(&TKelvaraCSClient::OnAuthFailure, error_code_, error_message_);
  }
}

// ---- backup ---------------------------------------------------------------------------------

void TKelvaraCSClientThread::DoBackup(const std::string&) {
  using C = TKelvaraCSClient;
  using A = TKelvaraCSClientFileOpenErrorAction;
  // Each callback of the backup run is mapped to a client event, so the run itself never touches
  // the host.
  TKelvaraBackupEvents events;
  events.BackupStart = [this] { Fire(&C::OnBackupStart); };
  events.NoNewFiles = [this] { Fire(&C::OnNoNewFiles); };
  events.BackupTypeMismatch = [this] { Fire(&C::OnBackupTypeMismatch); };
  events.BackupStatsAvailable = [this] { Fire(&C::OnBackupStatsAvailable); };
  events.RegisteringBackup = [this] { Fire(&C::OnRegisteringBackup); };
  // Success goes through FireBackupEnded too, so the post-backup command runs after either
  // outcome.
  events.BackupDone = [this] { FireBackupEnded(&C::OnBackupDone, 0, std::string()); };
  events.ScanLocalFolder = [this](const std::string& path) {
    FireFolder(&C::OnBackupScanLocalFolder, path);
  };
  events.VSSTakingSnapshot = [this](const std::string& volume) {
    FireFolder(&C::OnVSSTakingSnapshot, volume);
  };
  events.VSSSnapshotFailed = [this](int32_t code, const std::string& message) {
    FireError(&C::OnVSSSnapshotFailed, code, message);
  };
  events.FileTransmitStart = [this](const TKelvaraArchiveFileDescriptor& file) {
    FireFile(&C::OnFileTransmitStart, file);
  };
  events.FileTransmitted = [this](const TKelvaraArchiveFileDescriptor& file) {
    FireFile(&C::OnFileTransmitted, file);
  };
  events.FileReTransmit = [this](const TKelvaraArchiveFileDescriptor& file) {
    FireFile(&C::OnBackupFileReTransmit, file);
  };
  events.FileChanged = [this](const TKelvaraArchiveFileDescriptor& file,
                              const std::string& reason) {
    // A host without OnFileChanged still hears of the file through OnFileTransmitted.
    client_.RunInMainThread([this, &file, &reason] {
      if (client_.OnFileChanged)
        client_.OnFileChanged(client_, file, reason);
      else if (client_.OnFileTransmitted)
        client_.OnFileTransmitted(client_, file);
    });
  };
  events.FileOpenError = [this](const std::string& path) {
    // An answer outside retry and skip, including a host's unknown value, aborts the backup.
    switch (FireFileOpenError(&C::OnFileOpenError, path, A::oeaAbort)) {
      case A::oeaRetry: return TBackupOpenErrorAnswer::Retry;
      case A::oeaSkip: return TBackupOpenErrorAnswer::Skip;
      default: return TBackupOpenErrorAnswer::Abort;
    }
  };
  events.NetConnectNeeded = [this](const std::string& path) {
    // Here the default runs the other way: anything but retry or abort skips the entry.
    switch (FireFileOpenError(&C::OnNetConnectNeeded, path, A::oeaSkip)) {
      case A::oeaRetry: return TBackupOpenErrorAnswer::Retry;
      case A::oeaAbort: return TBackupOpenErrorAnswer::Abort;
      default: return TBackupOpenErrorAnswer::Skip;
    }
  };
  events.NetConnectSkipped = [this](const std::string& path) {
    // The host's answer is ignored; the event only tells the host about the skipped entry.
    FireFileOpenError(&C::OnNetConnectSkipped, path, A::oeaSkip);
  };
  // Links and the other entries left out for good are only told: a retry could not change
  // them, so no answer is asked for.
  events.EntrySkipped = [this](const std::string& path, const std::string& reason) {
    client_.RunInMainThread([this, &path, &reason] {
      if (client_.OnEntrySkipped) client_.OnEntrySkipped(client_, path, reason);
    });
  };

  try {
    TKelvaraBackupRun run(*this, client_.CurrentJob, encrypt_packets_, std::move(events));
    // A pointer, so a change of BackgroundMode during the run is seen by it.
    run.BackgroundFlag = &BackgroundMode;
    run.Execute();
  } catch (const std::exception& e) {
    NoteFailure(e);
    auto cs = dynamic_cast<const EKelvaraClientServerException*>(&e);
    // Only a protocol failure that says so leaves the connection in step; anything else (a
    // socket failure, a local error in the middle of an exchange) ends the session.
    if (cs == nullptr || cs->Fatal()) Terminate();
    FireBackupEnded(nullptr, error_code_, error_message_);
  }
}

void TKelvaraCSClientThread::FireBackupEnded(TKelvaraCSClientEvent TKelvaraCSClient::*done,
                                             int32_t code, const std::string& message) {
  client_.RunInMainThread([this, done, code, &message] {
    // A null done means failure: OnBackupFailed gets the recorded code and message instead.
    if (done != nullptr) {
      if (client_.*done) (client_.*done)(client_);
    } else if (client_.OnBackupFailed) {
      client_.OnBackupFailed(client_, code, message);
    }
    // Runs on the main thread after the outcome event, and only when custom commands are allowed
    // and the job names one.
    if (client_.AllowCustomCommands && !client_.CurrentJob.PostBackupCommand.empty())
      client_.RunPostBackupCommand();
  });
}

}  // namespace kelvara
