/*
 * Loads a shared report library, builds a text status report through its print entry points, and
 * sends mail over SMTP. The loaded library lives in gLibrary under gLibraryMutex. It is loaded
 * lazily from the program's folder the first time it is needed, and BuildReport holds the mutex
 * for the whole report so the library cannot be unloaded between calls. Send ties the parts
 * together: BuildReport writes into a temporary file through a TReportFile sink, the file is split
 * into body lines, and SendMail delivers them through TSmtpConnection, with STARTTLS and AUTH
 * PLAIN when the server offers and is given them.
 */
#include "server/KelvaraMailReport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "code/Base64.h"
#include "code/DateTexts.h"
#include "code/DateUtils.h"
#include "code/FileUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraTypes.h"
#include "code/Tools.h"
#include "code/threadsockets.h"
#include "mailreport/MailReportApi.h"
#include "platform/ProgramPaths.h"
#include "server/KelvaraDatabase.h"

namespace kelvara {

// ---------------------------------------------------------------------------------------------
// The mail report library binding.

namespace {

// The dlopen handle and the entry points found by dlsym; any pointer stays null when the library
// lacks that symbol, so each is checked before use.
struct TMailReportLibrary {
  void* handle = nullptr;
  TPrintSuccessfulBackupJob PrintSuccessfulBackupJob = nullptr;
  TPrintPartialSuccessBackupJob PrintPartialSuccessBackupJob = nullptr;
  TPrintFailedBackupJob PrintFailedBackupJob = nullptr;
  TPrintBackupSummary PrintBackupSummary = nullptr;
  TPrintStorageStatus PrintStorageStatus = nullptr;
  TPrintReportHeader PrintReportHeader = nullptr;
  TPrintReportFooter PrintReportFooter = nullptr;
  // Set by every load or unload, so the automatic load from the program folder is tried at most
  // once and never undoes an explicit unload.
  bool triedProgramFolder = false;
};

std::mutex gLibraryMutex;
TMailReportLibrary gLibrary;

// Static object whose destructor closes the handle at process exit; it takes no lock.
struct TLibraryUnloader {
  ~TLibraryUnloader() {
    if (gLibrary.handle) dlclose(gLibrary.handle);
  }
} gLibraryUnloader;

// Clears every pointer along with the handle, so no stale entry point survives a dlclose.
void UnloadLocked() {
  if (gLibrary.handle) dlclose(gLibrary.handle);
  gLibrary = TMailReportLibrary();
  gLibrary.triedProgramFolder = true;
}

// Unloads first, so a failed dlopen leaves no library at all. RTLD_NOW resolves every symbol at
// load time and RTLD_LOCAL keeps them out of the global namespace. It returns true even when some
// entry points are missing; callers treat a resolved PrintReportHeader as "loaded".
bool LoadLocked(const std::filesystem::path& folder) {
  UnloadLocked();
  void* handle = dlopen((folder / KVB_MAILREPORT_LIBRARY).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  gLibrary.handle = handle;
  auto bind = [&](auto& entry, const char* name) {
    // Casts the void* from dlsym to the field's own function-pointer type, deduced from the
    // reference it is given.
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(handle, name));
  };
  bind(gLibrary.PrintSuccessfulBackupJob, "PrintSuccessfulBackupJob");
  bind(gLibrary.PrintPartialSuccessBackupJob, "PrintPartialSuccessBackupJob");
  bind(gLibrary.PrintFailedBackupJob, "PrintFailedBackupJob");
  bind(gLibrary.PrintBackupSummary, "PrintBackupSummary");
  bind(gLibrary.PrintStorageStatus, "PrintStorageStatus");
  bind(gLibrary.PrintReportHeader, "PrintReportHeader");
  bind(gLibrary.PrintReportFooter, "PrintReportFooter");
  return true;
}

void EnsureTriedLocked() {
  if (gLibrary.triedProgramFolder) return;
  // The result is ignored: LoadLocked already marked the attempt, so a missing library is not
  // looked for again on each call.
  LoadLocked(platform::ProgramFile().parent_path());
}

}  // namespace

bool LoadMailReportLibrary(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(gLibraryMutex);
  return LoadLocked(folder);
}

void UnloadMailReportLibrary() {
  std::lock_guard<std::mutex> lock(gLibraryMutex);
  UnloadLocked();
}

bool MailReportLibraryLoaded() {
  std::lock_guard<std::mutex> lock(gLibraryMutex);
  EnsureTriedLocked();
  // May trigger the first automatic load; a library without PrintReportHeader counts as not
  // loaded.
  return gLibrary.PrintReportHeader != nullptr;
}

std::string GetLocalComputerName() {
  char name[256] = {};
  // The buffer is zeroed and gethostname may fill one byte less than its size, so the text stays
  // terminated even when the name is truncated.
  if (::gethostname(name, sizeof name - 1) != 0)
    throw std::system_error(errno, std::generic_category(), "gethostname");
  std::string result(name);
  // Keeps the part before the first dot, then at most 16 characters: "host1.corp.local" gives
  // "host1", and a 20-character name without dots is cut to its first 16.
  result = result.substr(0, result.find('.'));
  if (result.size() > 16) result.resize(16);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The report.

namespace {

// The report's text file: the library writes each line through it.
class TReportFile {
 public:
  // Opens for binary writing and truncates any existing file. sink_ carries this pointer, so the
  // object must stay where it was built while the library writes through the sink.
  explicit TReportFile(const std::filesystem::path& name) : name_(name) {
    file_ = std::fopen(name.c_str(), "wb");
    if (!file_) throw std::system_error(errno, std::generic_category(), name.string());
    sink_.context = this;
    sink_.write = &TReportFile::Write;
  }
  ~TReportFile() {
    if (file_) std::fclose(file_);
  }
  KvbReportTextFile* Sink() { return &sink_; }
  // Raises the first write error that happened during the last library call.
  void Check() const {
    if (error_) throw std::system_error(error_, std::generic_category(), name_.string());
  }
  void Close() {
    // A write error from the last call is raised before fclose, so it is reported even when fclose
    // itself succeeds.
    Check();
    FILE* f = file_;
    // file_ is cleared before fclose, so the destructor does not close the stream again when
    // fclose fails.
    file_ = nullptr;
    if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category(), name_.string());
  }

 private:
  // The C callback behind sink_. After the first failed write it refuses everything else, so no
  // later line lands after a gap. A short write with errno 0 is recorded as EIO, because error_
  // must be nonzero to mark a failure.
  static int Write(void* context, const char* data, size_t length) {
    auto* self = static_cast<TReportFile*>(context);
    if (self->error_) return -1;
    if (std::fwrite(data, 1, length, self->file_) != length) {
      self->error_ = errno ? errno : EIO;
      return -1;
    }
    return 0;
  }

  std::filesystem::path name_;
  FILE* file_ = nullptr;
  int error_ = 0;
  KvbReportTextFile sink_{};
};

}  // namespace

// Sums the sizes of the regular files with a .kvb extension, in any letter case, one level down in
// each non-symlink subfolder of the storage folder. Errors are not raised: an iteration error ends
// that loop, and a file whose size cannot be read is skipped, so the totals may be partial.
// Example: two subfolders holding 3 and 2 such files of 10 MB each give totalSize 50 MB and
// fileCount 5. Each entry also costs a 5 ms pause.
void TKelvaraMailReport::GetArchiveUsage(const std::filesystem::path& storageFolder,
                                         int64_t& totalSize, int64_t& fileCount) {
  namespace fs = std::filesystem;
  totalSize = 0;
  fileCount = 0;
  std::error_code ec;
  // The pauses keep a large storage folder from crowding out the sessions' disk work.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  for (fs::directory_iterator user(storageFolder, ec), end; !ec && user != end;
       user.increment(ec)) {
    if (user->is_directory(ec) && !user->is_symlink(ec)) {
      std::error_code inner;
      for (fs::directory_iterator file(user->path(), inner); !inner && file != end;
           file.increment(inner)) {
        std::string ext = file->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::error_code sizeError;
        if (ext == ".kvb" && file->is_regular_file(sizeError)) {
          uintmax_t size = file->file_size(sizeError);
          if (!sizeError) {
            totalSize += static_cast<int64_t>(size);
            ++fileCount;
          }
        }
        pause();
      }
    }
    pause();
  }
}

// Holds gLibraryMutex for the whole report and calls the entry points in this order: header,
// storage status, summary, one call per event, footer. Every std::exception inside the try,
// including a missing entry point or a write error, is rethrown as EKelvaraException with the
// original text in parentheses. The "not loaded" error is thrown before the try and is not
// wrapped.
void TKelvaraMailReport::BuildReport(const std::filesystem::path& configFolder,
                                     const std::filesystem::path& textFileName) {
  std::lock_guard<std::mutex> lock(gLibraryMutex);
  EnsureTriedLocked();
  const TMailReportLibrary& lib = gLibrary;
  if (!lib.PrintReportHeader)
    throw EKelvaraException(kErrGeneral, "mail reporting DLL was not loaded.");
  try {
    TReportFile file(textFileName);
    TKelvaraConfigDatabase config;
    config.Open(configFolder);
    TKelvaraEventDatabase events;
    events.Open(configFolder);

    const TDateTime now = NowDateTime();
    TKelvaraEventList list;
    // The events between now - 1 and now; the same bounds are passed on to PrintBackupSummary.
    events.GetEvents(now - 1, now, list);

    const std::string storage = ExcludeTrailingBackslashA(config.GetStorageFolder());
    // Both stay -1 when statvfs fails, and are passed to the library as they are.
    int64_t capacity = -1, freeSpace = -1;
    struct statvfs vfs {};
    if (::statvfs(storage.c_str(), &vfs) == 0) {
      // Bytes are block counts times f_frsize: for example, 1000000 blocks of 4096 bytes give a
      // capacity of 4096000000. f_bavail counts only the blocks free to unprivileged processes.
      capacity = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
      freeSpace = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    }
    int64_t archiveBytes = 0, archiveCount = 0;
    GetArchiveUsage(storage, archiveBytes, archiveCount);

    // Event type 1 is counted and printed as a success, 2 as a partial success and 3 as a failure;
    // any other type appears in neither the summary nor the listing.
    int32_t successCount = 0, partialCount = 0, failedCount = 0;
    for (int32_t i = 0; i < list.Count(); ++i) {
      switch (list.GetItem(i)->EventType) {
        case 1: ++successCount; break;
        case 2: ++partialCount; break;
        case 3: ++failedCount; break;
        default: break;
      }
    }

    // Raises when the entry point was not resolved. After each call, Check raises the first write
    // error, so the report stops at the first failed write.
    auto call = [&](auto&& procedure, auto&&... args) {
      if (!procedure) throw std::runtime_error("mail reporting DLL entry point missing");
      procedure(file.Sink(), args...);
      file.Check();
    };
    call(lib.PrintReportHeader, now);
    call(lib.PrintStorageStatus, GetLocalComputerName().c_str(), storage.c_str(), capacity,
         freeSpace, archiveCount, archiveBytes);
    call(lib.PrintBackupSummary, now - 1, now, successCount, partialCount, failedCount);
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TKelvaraBackupEvent& e = *list.GetItem(i);
      const auto type = static_cast<uint8_t>(e.BackupType);
      // Successful jobs are listed only when ListSuccessfulBackups is set, but they are always
      // counted in the summary.
      if (e.EventType == 1 && ListSuccessfulBackups) {
        call(lib.PrintSuccessfulBackupJob, e.BackupName.c_str(), type, e.BackupTime, e.Duration,
             e.UserName.c_str(), e.ClientHost.c_str(), e.ClientIP.c_str(), e.BackupSize,
             e.TotalFiles, e.TransmittedFiles);
      } else if (e.EventType == 2) {
        TKelvaraSkippedFileInfoList skipped;
        events.GetSkippedFiles(e.ID, skipped);
        // The entries point into the strings of skipped, which lives until after the library call
        // that reads them.
        std::vector<KvbSkippedFile> files;
        files.reserve(static_cast<size_t>(skipped.Count()));
        for (int32_t j = 0; j < skipped.Count(); ++j) {
          const TKelvaraSkippedFileInfo& f = *skipped.GetItem(j);
          files.push_back(KvbSkippedFile{f.FileName.c_str(), f.FileDate, f.FileSize});
        }
        call(lib.PrintPartialSuccessBackupJob, e.BackupName.c_str(), type, e.BackupTime,
             e.Duration, e.UserName.c_str(), e.ClientHost.c_str(), e.ClientIP.c_str(),
             e.BackupSize, e.TotalFiles, e.TransmittedFiles, files.data(),
             static_cast<int32_t>(files.size()));
      } else if (e.EventType == 3) {
        call(lib.PrintFailedBackupJob, e.BackupName.c_str(), type, e.BackupTime,
             e.UserName.c_str(), e.ClientHost.c_str(), e.ClientIP.c_str(),
             e.ErrorMessage.c_str());
      }
    }
    call(lib.PrintReportFooter);
    // Only after Close has flushed and checked the file does the report count as complete; an
    // error here is wrapped like the others.
    file.Close();
  } catch (const std::exception& e) {
    throw EKelvaraException(kErrGeneral,
                            std::string("Failed to create a backup report (") + e.what() + ")");
  }
}

// ---------------------------------------------------------------------------------------------
// SMTP.

namespace {

[[noreturn]] void ServerRefused(const std::string& line) {
  // The server's reply line becomes the error message.
  throw EKelvaraException(kErrMailServer, line);
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// The envelope path of a configured address: "Name <a@b>" gives "<a@b>" (a display name is
// not allowed in MAIL FROM or RCPT TO), a bare address is wrapped in angle brackets.
std::string EnvelopeAddress(const std::string& address) {
  // Uses the last '<', and an address that never closes gets a '>' added: "Ops <ops@host" gives
  // "<ops@host>".
  size_t open = address.rfind('<');
  if (open == std::string::npos) return "<" + address + ">";
  size_t close = address.find('>', open);
  return close == std::string::npos ? address.substr(open) + ">"
                                    : address.substr(open, close - open + 1);
}

// RFC 5322 date with the local offset, in English whatever the process locale.
std::string MailDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff is in seconds east of UTC. For UTC-3:30 it is -12600, giving an offset of -210
  // minutes, the sign '-', and the text "-0330".
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec, sign, offset / 60, offset % 60);
  return buf;
}

// Builds "<", then 24 hex digits from 12 random bytes, then "." with the seconds since the epoch,
// then "@" with the domain and ">".
std::string MessageId(const std::string& domain) {
  unsigned char bytes[12];
  GetRandomBytes(bytes, sizeof bytes);
  std::string id = "<";
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id + "." + std::to_string(std::time(nullptr)) + "@" + domain + ">";
}

// One SMTP connection: lines over the socket, or over TLS after STARTTLS.
class TSmtpConnection {
 public:
  explicit TSmtpConnection(uint32_t timeoutSeconds) : timeout_(timeoutSeconds) {
    // The socket uses the timeout for plain sends and receives, and the same value is kept for
    // poll while TLS waits.
    socket_.SetTimeout(timeoutSeconds);
  }
  ~TSmtpConnection() {
    // The SSL object is freed before its context, and the socket is closed last.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    socket_.Close();
  }

  TClientThreadSocket& Socket() { return socket_; }
  bool Secure() const { return ssl_ != nullptr; }

  void SendLine(const std::string& line) { SendRaw(line + "\r\n"); }

  // Plain connections go straight through the socket. Over TLS, partial writes are resumed and
  // want-read or want-write results are waited out. A SIGPIPE raised meanwhile is drained with a
  // zero-timeout sigtimedwait before the old mask is restored, so it is not delivered afterwards.
  // The connection-lost error is thrown only once the mask is back.
  void SendRaw(const std::string& data) {
    if (!ssl_) {
      socket_.SendBuffer(data.data(), data.size());
      return;
    }
    // A peer that hung up must fail this send, not end the process with SIGPIPE.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    size_t done = 0;
    std::string error;
    while (done < data.size() && error.empty()) {
      int n = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (!WaitTLS(SSL_get_error(ssl_, n))) error = "connection lost";
    }
    timespec zero{0, 0};
    while (sigtimedwait(&block, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!error.empty()) throw EThreadSocketException(kSockConnectionReset);
  }

  // Returns the next line without its LF and trailing CR, reading in chunks of up to 4096 bytes.
  // Bytes after that line stay in input_ for the next call. More than 64 KB without a newline, a
  // closed plain socket, or a TLS error that is not a wait each end the read with an exception.
  std::string ReadLine() {
    for (;;) {
      size_t lf = input_.find('\n');
      if (lf != std::string::npos) {
        std::string line = input_.substr(0, lf);
        input_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (input_.size() > 64 * 1024) throw EKelvaraException(kErrMailServer, "Reply line too long");
      char buf[4096];
      int n = 0;
      if (ssl_) {
        for (;;) {
          n = SSL_read(ssl_, buf, sizeof buf);
          if (n > 0) break;
          if (!WaitTLS(SSL_get_error(ssl_, n))) throw EThreadSocketException(kSockConnectionReset);
        }
      } else {
        n = socket_.ReceiveData(buf, sizeof buf);
        if (n <= 0) throw EThreadSocketException(kSockConnectionReset);
      }
      input_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads one reply; returns its code and keeps its last line (and all lines).
  int ReadReply(std::string& lastLine, std::vector<std::string>* lines = nullptr) {
    // Continuation lines such as "250-host" and "250-STARTTLS" are collected and not checked. The
    // reply ends at a line of three characters or fewer, or one with a space in fourth place. For
    // "250 OK" that gives 250; a last line not starting with three digits is rejected.
    for (;;) {
      std::string line = ReadLine();
      if (lines) lines->push_back(line);
      if (line.size() <= 3 || line[3] == ' ') {
        if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            !std::isdigit(static_cast<unsigned char>(line[1])) ||
            !std::isdigit(static_cast<unsigned char>(line[2])))
          throw EKelvaraException(kErrMailServer, "Unknown server response: " + line);
        lastLine = line;
        return std::stoi(line.substr(0, 3));
      }
    }
  }

  void Checked(const std::string& command) {
    // An empty command only reads a reply, which is how the greeting is taken. Any code above 399,
    // that is a 4xx or 5xx reply, throws with the reply line.
    if (!command.empty()) SendLine(command);
    std::string line;
    if (ReadReply(line) > 399) ServerRefused(line);
  }

  void StartTLS(const std::string& host) {
    // Anything the server sent before the handshake was not protected; taking it as a reply
    // inside the TLS session would let an attacker inject commands' answers.
    if (!input_.empty()) throw EKelvaraException(kErrMailServer, "Unexpected data before TLS");
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw EKelvaraException(kErrMailServer, "TLS negotiation failed");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, socket_.Handle()) != 1)
      throw EKelvaraException(kErrMailServer, "TLS negotiation failed");
    in6_addr probe{};
    in_addr probe4{};
    // SNI is sent only for host names; an IPv4 or IPv6 literal is left out.
    if (inet_pton(AF_INET, host.c_str(), &probe4) != 1 &&
        inet_pton(AF_INET6, host.c_str(), &probe) != 1)
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    // The handshake is repeated while it only needs to wait. Any other error throws with the first
    // queued OpenSSL error text, and the queue is cleared.
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) break;
      if (!WaitTLS(SSL_get_error(ssl_, r))) {
        unsigned long err = ERR_get_error();
        char text[256] = "handshake failed";
        if (err) ERR_error_string_n(err, text, sizeof text);
        ERR_clear_error();
        throw EKelvaraException(kErrMailServer, std::string("TLS negotiation failed (") + text +
                                                    ")");
      }
    }
  }

 private:
  // Waits for the socket as TLS asks; false when the error is not a wait.
  bool WaitTLS(int sslError) {
    // Only want-read and want-write are waits. A timeout of 0 means poll waits forever, and EINTR
    // is retried. A poll timeout throws kSockTimedOut, and a poll error returns false, which
    // callers treat as a lost connection.
    short events = 0;
    if (sslError == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (sslError == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return false;
    pollfd p{socket_.Handle(), events, 0};
    int ms = timeout_ == 0 ? -1 : static_cast<int>(timeout_ * 1000);
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) throw EThreadSocketException(kSockTimedOut);
    return r > 0;
  }

  TClientThreadSocket socket_;
  uint32_t timeout_;
  std::string input_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

std::string LocalNameOf(const TClientThreadSocket& socket) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = socket.LocalAddressValue();
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), sizeof addr, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) == 0)
    return host;
  // RFC 5321 address literal when the address has no name.
  return "[" + socket.LocalAddress() + "]";
}

}  // namespace

// An address with '<' is kept whole, display name included, and a bare one is wrapped. An empty
// address clears sender_, so SendMail falls back to "noreply@" plus the computer name.
void TKelvaraMailReport::SetSender(const std::string& address) {
  if (address.find('<') != std::string::npos)
    sender_ = address;
  else if (!address.empty())
    sender_ = "<" + address + ">";
  else
    sender_.clear();
}

void TKelvaraMailReport::SendMail() {
  if (Recipients.empty()) throw EKelvaraException(kErrGeneral, "No email recipients specified.");
  // A line break inside a configured text would start a new command or header.
  bool lineBreak = HasLineBreak(sender_) || HasLineBreak(Subject);
  for (const std::string& r : Recipients) lineBreak = lineBreak || HasLineBreak(r);
  if (lineBreak)
    throw EKelvaraException(kErrGeneral,
                            "An e-mail address or the subject contains a line break.");

  // A port of 0 means 25. A failed connect is reported with the host and port only, not the
  // socket's own error.
  const int32_t port = SMTPPort == 0 ? 25 : SMTPPort;
  TSmtpConnection smtp(SocketTimeout);
  try {
    smtp.Socket().Host = SMTPServer;
    smtp.Socket().Port = static_cast<uint16_t>(port);
    smtp.Socket().Open();
  } catch (const std::exception&) {
    char text[512];
    std::snprintf(text, sizeof text, "Could not connect to %s:%d", SMTPServer.c_str(), port);
    throw EKelvaraException(kErrMailServer, text);
  }
  const std::string localName = LocalNameOf(smtp.Socket());

  smtp.Checked("");
  std::string line;
  std::vector<std::string> ehlo;
  smtp.SendLine("EHLO " + localName);
  // A reply other than 250 to EHLO falls back to HELO, and then neither STARTTLS nor AUTH is
  // tried.
  bool extended = smtp.ReadReply(line, &ehlo) == 250;
  if (!extended) {
    smtp.Checked("HELO " + localName);
  } else {
    bool startTLS = false;
    // The first line of the EHLO reply is the server's greeting, so keywords start at the second.
    // The four characters "250-" or "250 " are cut off before the exact, case-insensitive
    // comparison.
    for (size_t i = 1; i < ehlo.size(); ++i) {
      std::string keyword = ehlo[i].size() > 4 ? ehlo[i].substr(4) : std::string();
      std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (keyword == "STARTTLS") startTLS = true;
    }
    // Credentials and the report never travel in clear when the server can protect them.
    if (startTLS) {
      smtp.SendLine("STARTTLS");
      if (smtp.ReadReply(line) > 399) ServerRefused(line);
      smtp.StartTLS(SMTPServer);
      // EHLO is sent again because the server starts the session anew after the TLS handshake, and
      // it must answer 250.
      smtp.SendLine("EHLO " + localName);
      if (smtp.ReadReply(line) != 250) ServerRefused(line);
    }
    if (!SMTPUser.empty()) {
      KELVARA_ASSERT(!SMTPPassword.empty());
      // Any reply below 400 to AUTH PLAIN is taken as the prompt for credentials. The credentials
      // follow as Base64 of user, NUL, user, NUL, password, so the authorization and
      // authentication identities are the same.
      smtp.SendLine("AUTH PLAIN");
      if (smtp.ReadReply(line) > 399)
        throw EKelvaraException(kErrMailServer, "Authentication failed (" + line + ")");
      std::string credentials = SMTPUser;
      credentials.push_back('\0');
      credentials += SMTPUser;
      credentials.push_back('\0');
      credentials += SMTPPassword;
      smtp.SendLine(Base64EncodeStr(credentials));
      // Clears the plain credentials from memory as soon as they are sent.
      explicit_bzero(credentials.data(), credentials.size());
      if (smtp.ReadReply(line) > 399)
        throw EKelvaraException(kErrMailServer, "Authentication failed (" + line + ")");
    }
  }

  std::string computer;
  try {
    computer = GetLocalComputerName();
  } catch (const std::exception&) {
    // The fallback name is used for both the default sender and the Message-ID domain.
    computer = "localhost";
  }
  const std::string sender = sender_.empty() ? "<noreply@" + computer + ">" : sender_;
  smtp.Checked("MAIL FROM: " + EnvelopeAddress(sender));
  // Every recipient must be accepted: one refusal aborts the whole send.
  for (const std::string& r : Recipients) smtp.Checked("RCPT TO: " + EnvelopeAddress(r));
  smtp.Checked("DATA");

  std::string message;
  auto add = [&](const std::string& text) { message += text + "\r\n"; };
  add("From: " + sender);
  // The first recipient is the To header, and each further one gets its own Cc line.
  add("To: " + Recipients[0]);
  for (size_t i = 1; i < Recipients.size(); ++i) add("Cc: " + Recipients[i]);
  add("Subject: " + Subject);
  add("Date: " + MailDate());
  add("Message-ID: " + MessageId(computer));
  add("MIME-Version: 1.0");
  add("User-Agent: KelvaraBackup");
  add("Content-Type: text/html; charset=utf-8");
  add("Content-Transfer-Encoding: 8bit");
  add("");
  // A body line starting with '.' gets another dot, so ".x" is sent as "..x" and no line can end
  // the data early.
  for (const std::string& body : Body) add(!body.empty() && body[0] == '.' ? "." + body : body);
  smtp.SendRaw(message);
  // Sends the end-of-data marker and checks the reply, which is the server's acceptance of the
  // message.
  smtp.Checked("\r\n.");

  smtp.SendLine("QUIT");
  try {
    smtp.ReadReply(line);
  } catch (const std::exception&) {
    // The message was accepted with the end of data; a server that drops the line on QUIT
    // does not undo that.
  }
}

// Never lets a std::exception out: the outcome is left in Success and LastError. A port of 0 is
// stored back as 25. A test message gets a fixed body and subject, and otherwise the report is
// built into a temporary file that is removed whether building succeeds or fails.
void TKelvaraMailReport::Send() {
  try {
    if (SMTPPort == 0) SMTPPort = 25;
    if (TestMessage) {
      Body = {"<html>This is an e-mail message that was sent to verify your KelvaraBackup SMTP "
              "configuration.</html>"};
      Subject = "KelvaraBackup - Test Message";
    } else {
      const std::string fileName = GetTempFileNameA();
      try {
        BuildReport(ConfigFolder, fileName);
        const std::string text = ReadFileToString(fileName);
        Body.clear();
        size_t start = 0;
        // Splits at each LF and drops a trailing CR: "a\r\nb\n" gives "a" and "b", with no empty
        // last line, and "a\n\nb" gives "a", "" and "b".
        while (start < text.size()) {
          size_t lf = text.find('\n', start);
          size_t end = lf == std::string::npos ? text.size() : lf;
          std::string bodyLine = text.substr(start, end - start);
          if (!bodyLine.empty() && bodyLine.back() == '\r') bodyLine.pop_back();
          Body.push_back(bodyLine);
          start = end + 1;
        }
      } catch (...) {
        std::error_code ec;
        std::filesystem::remove(fileName, ec);
        throw;
      }
      std::error_code ec;
      std::filesystem::remove(fileName, ec);
      Subject = "KelvaraBackup Status Report - " + FormatShortDate(NowDateTime());
    }
    SendMail();
    Success = true;
  } catch (const std::exception& e) {
    Success = false;
    LastError = e.what();
  }
}

}  // namespace kelvara
