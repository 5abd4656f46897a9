#include "platform/qt/WindowMessages.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QVariant>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <vector>

#include "code/ByteOrder.h"
#include "code/Tools.h"

namespace kelvara::platform {
namespace {

// Every frame starts with this mark and its own size; anything else ends the connection.
constexpr uint32_t kFrameMark = 0x4D57564B;  // "KVWM"
constexpr uint32_t kRequestSize = 32;        // mark, size, kind, msg, wParam, lParam
constexpr uint32_t kReplySize = 24;          // mark, size, kind, reserved, result
constexpr uint32_t kKindSend = 1;
constexpr uint32_t kKindPost = 2;
constexpr uint32_t kKindReply = 3;

struct Request {
  uint32_t kind = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

std::vector<uint8_t> EncodeRequest(const Request& r) {
  ByteWriter w(kRequestSize);
  w.U32(kFrameMark);
  w.U32(kRequestSize);
  w.U32(r.kind);
  w.U32(r.msg);
  w.I64(r.wParam);
  w.I64(r.lParam);
  return w.Take();
}

bool DecodeRequest(const uint8_t* data, Request& r) {
  ByteReader in(data, kRequestSize);
  if (in.U32() != kFrameMark || in.U32() != kRequestSize) return false;
  r.kind = in.U32();
  r.msg = in.U32();
  r.wParam = in.I64();
  r.lParam = in.I64();
  return r.kind == kKindSend || r.kind == kKindPost;
}

std::vector<uint8_t> EncodeReply(LRESULT result) {
  ByteWriter w(kReplySize);
  w.U32(kFrameMark);
  w.U32(kReplySize);
  w.U32(kKindReply);
  w.U32(0);
  w.I64(result);
  return w.Take();
}

bool DecodeReply(const uint8_t* data, LRESULT& result) {
  ByteReader in(data, kReplySize);
  if (in.U32() != kFrameMark || in.U32() != kReplySize || in.U32() != kKindReply) return false;
  in.U32();
  result = in.I64();
  return true;
}

bool IsValidClassName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string ClassLockFile(const std::string& className) {
  return PrivateTempFolder() + className + ".lock";
}

std::string SocketFile(HWND window) { return PrivateTempFolder() + std::to_string(window) + ".wnd"; }

// The class claims of this process: lock files kept open (and locked) until the process ends,
// by lock file, so a claim is made again in a private folder that TMPDIR names later.
std::map<std::string, int>& Claims() {
  static std::map<std::string, int> claims;
  return claims;
}

TMessageWindow* g_instance = nullptr;

bool Publishing() { return g_instance != nullptr && g_instance->Handle() != 0; }

// The handle goes into the lock file only while this process listens; "<pid>\n" marks a
// complete entry for readers.
void WriteHandle(int fd, HWND handle) {
  std::string text = handle == 0 ? std::string() : std::to_string(handle) + "\n";
  if (!text.empty() && ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return;  // an unreadable entry just makes FindWindow answer 0
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return;
}

uid_t PeerUid(int fd, bool& ok) {
  ucred cred{};
  socklen_t len = sizeof cred;
  ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
  return cred.uid;
}

bool PeerIsSameUser(int fd) {
  bool ok = false;
  uid_t uid = PeerUid(fd, ok);
  return ok && uid == ::geteuid();
}

// A socket file nobody listens on, whose program has ended: what a program left that was killed
// or crashed before it closed its window. It leads nowhere, so it goes. A program that lives on
// keeps its file: it may be between binding its socket and listening on it.
void RemoveIfStale(const std::string& path, HWND window) {
  if (::kill(static_cast<pid_t>(window), 0) == 0 || errno != ESRCH) return;
  ::unlink(path.c_str());
}

// The socket file this process listens on. A program that ends through exit() without its
// window's destructor (Qt ends a program whose display went away that way) removes it too;
// a forked child that exits does not touch its parent's file.
std::string& ListeningSocket() {
  static std::string path;
  return path;
}

void RemoveListeningSocket() {
  const std::string& path = ListeningSocket();
  const std::string own = "/" + std::to_string(::getpid()) + ".wnd";
  if (path.size() > own.size() && path.compare(path.size() - own.size(), own.size(), own) == 0)
    ::unlink(path.c_str());
}

// Removes the stale sockets of the private folder: those of programs that have ended.
void SweepStaleSockets() {
  std::string folder;
  try {
    folder = PrivateTempFolder();
  } catch (const std::exception&) {
    return;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".wnd") != 0) continue;
    uint64_t pid = 0;
    bool digits = name.size() - 4 <= 10;
    for (size_t i = 0; digits && i < name.size() - 4; ++i) {
      if (name[i] < '0' || name[i] > '9') digits = false;
      else pid = pid * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    if (digits && pid > 0 && pid <= INT32_MAX && pid != static_cast<uint64_t>(::getpid()))
      RemoveIfStale(folder + name, static_cast<HWND>(pid));
  }
  ::closedir(dir);
}

// A connected stream socket to `window`'s listener, or -1 when there is none or it belongs to
// another user.
int ConnectWindow(HWND window) {
  if (window == 0) return -1;
  std::string path;
  try {
    path = SocketFile(window);
  } catch (const std::exception&) {
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  const int error = rc != 0 ? errno : 0;
  if (rc != 0 || !PeerIsSameUser(fd)) {
    ::close(fd);
    if (error == ECONNREFUSED) RemoveIfStale(path, window);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads what is there without blocking; false at the end of the stream or on an error.
bool ReadAvailable(int fd, std::vector<uint8_t>& buffer, size_t want) {
  while (buffer.size() < want) {
    uint8_t chunk[64];
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, want - buffer.size()), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    buffer.insert(buffer.end(), chunk, chunk + n);
  }
  return true;
}

constexpr const char* kServedProperty = "kvbServed";

}  // namespace

bool ClaimWindowClass(const std::string& className) {
  if (!IsValidClassName(className)) return false;
  auto& claims = Claims();
  std::string path;
  try {
    path = ClassLockFile(className);
  } catch (const std::exception&) {
    return false;
  }
  if (claims.count(path) != 0) return true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // An open-file-description lock belongs to this descriptor alone: closing another
  // descriptor of the same file (FindWindow on the own class) cannot drop it, and the kernel
  // releases it when the process ends, so a claim never goes stale.
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return false;
  }
  claims.emplace(path, fd);
  // A claim in another private folder than the window's: the window listens there too.
  if (Publishing()) g_instance->Listen();
  WriteHandle(fd, Publishing() ? g_instance->Handle() : 0);
  return true;
}

HWND FindWindow(const std::string& className) {
  if (!IsValidClassName(className)) return 0;
  std::string path;
  try {
    path = ClassLockFile(className);
  } catch (const std::exception&) {
    return 0;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  HWND found = 0;
  if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
    char text[24] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n > 1 && text[n - 1] == '\n') {
      uint64_t value = 0;
      bool digits = true;
      for (ssize_t i = 0; i < n - 1; ++i) {
        if (text[i] < '0' || text[i] > '9') digits = false;
        else value = value * 10 + static_cast<uint64_t>(text[i] - '0');
      }
      if (digits && value > 0 && value <= UINT32_MAX) found = static_cast<HWND>(value);
    }
  }
  ::close(fd);
  return found;
}

bool IsWindow(HWND window) {
  if (window == 0) return false;
  if (g_instance != nullptr && window == g_instance->Handle()) return true;
  int fd = ConnectWindow(window);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

LRESULT SendMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  TMessageWindow* self = g_instance;
  if (self != nullptr && window != 0 && window == self->Handle())
    return self->Dispatch(msg, wParam, lParam);
  int fd = ConnectWindow(window);
  if (fd < 0) return 0;
  LRESULT result = 0;
  std::vector<uint8_t> reply;
  if (WriteAll(fd, EncodeRequest({kKindSend, msg, wParam, lParam}))) {
    bool open = true;
    if (self != nullptr) ++self->sendDepth_;
    while (open && reply.size() < kReplySize) {
      bool ready = false;
      if (self != nullptr) {
        self->ServeSendsOnly(-1, fd, ready);
      } else {
        pollfd p{fd, POLLIN, 0};
        ready = ::poll(&p, 1, -1) > 0 || errno != EINTR;
      }
      if (ready) open = ReadAvailable(fd, reply, kReplySize);
    }
    if (self != nullptr && --self->sendDepth_ == 0 && !self->heldPosts_.empty() &&
        !self->deliveryQueued_) {
      self->deliveryQueued_ = true;
      QMetaObject::invokeMethod(self, [self] { self->DeliverHeldPosts(); }, Qt::QueuedConnection);
    }
    if (reply.size() == kReplySize && !DecodeReply(reply.data(), result)) result = 0;
  }
  ::close(fd);
  return result;
}

bool PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  TMessageWindow* self = g_instance;
  if (self != nullptr && window != 0 && window == self->Handle()) {
    self->QueuePost(msg, wParam, lParam);
    return true;
  }
  int fd = ConnectWindow(window);
  if (fd < 0) return false;
  bool sent = WriteAll(fd, EncodeRequest({kKindPost, msg, wParam, lParam}));
  ::close(fd);
  return sent;
}

// ---- TMessageWindow ----

TMessageWindow::TMessageWindow(THandler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
  if (g_instance == nullptr) g_instance = this;
}

TMessageWindow::~TMessageWindow() {
  if (g_instance == this) {
    for (auto& [name, fd] : Claims()) WriteHandle(fd, 0);
    g_instance = nullptr;
  }
  if (server_ != nullptr) CloseServer();
}

void TMessageWindow::CloseServer() {
  if (!server_->isListening()) return;
  const std::string path = server_->fullServerName().toStdString();
  server_->close();
  // The file goes with the listener, so nothing stale is left for others to meet.
  ::unlink(path.c_str());
  if (path == ListeningSocket()) ListeningSocket().clear();
}

TMessageWindow* TMessageWindow::Instance() { return g_instance; }

HWND TMessageWindow::Handle() const {
  return server_ != nullptr && server_->isListening() ? static_cast<HWND>(::getpid()) : 0;
}

bool TMessageWindow::Listen() {
  if (g_instance != this) return false;
  std::string path;
  try {
    path = SocketFile(static_cast<HWND>(::getpid()));
  } catch (const std::exception&) {
    return Handle() != 0;
  }
  if (Handle() != 0) {
    if (server_->fullServerName() == QString::fromStdString(path)) return true;
    // TMPDIR names another private folder now: the window moves there, beside its claims.
    CloseServer();
  }
  if (server_ == nullptr) {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &TMessageWindow::OnNewConnection);
  }
  // A socket left by an earlier process of the same id is in our private folder: replace it.
  QString name = QString::fromStdString(path);
  QLocalServer::removeServer(name);
  if (!server_->listen(name)) return false;
  for (auto& [lockFile, fd] : Claims()) WriteHandle(fd, Handle());
  ListeningSocket() = path;
  static const bool removedAtExit = std::atexit(RemoveListeningSocket) == 0;
  (void)removedAtExit;
  SweepStaleSockets();
  return true;
}

LRESULT TMessageWindow::Dispatch(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!handler_) return 0;
  try {
    return handler_(msg, wParam, lParam);
  } catch (const std::exception&) {
    // A handler that fails answers 0, as an unhandled message does; nothing leaves the loop.
    return 0;
  }
}

void TMessageWindow::QueuePost(UINT msg, WPARAM wParam, LPARAM lParam) {
  heldPosts_.push_back({msg, wParam, lParam});
  if (sendDepth_ == 0 && !deliveryQueued_) {
    deliveryQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { DeliverHeldPosts(); }, Qt::QueuedConnection);
  }
}

void TMessageWindow::DeliverHeldPosts() {
  deliveryQueued_ = false;
  // One at a time: a handler may send, and a send taken up meanwhile holds new posts behind
  // the ones still waiting here.
  while (!heldPosts_.empty() && sendDepth_ == 0) {
    Held post = heldPosts_.front();
    heldPosts_.erase(heldPosts_.begin());
    Dispatch(post.msg, post.wParam, post.lParam);
  }
}

void TMessageWindow::OnNewConnection() {
  while (server_ != nullptr && server_->hasPendingConnections()) {
    QLocalSocket* socket = server_->nextPendingConnection();
    if (socket == nullptr) break;
    if (!PeerIsSameUser(static_cast<int>(socket->socketDescriptor()))) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    if (socket->bytesAvailable() > 0) OnReadyRead(socket);
  }
}

void TMessageWindow::OnReadyRead(QLocalSocket* socket) {
  if (socket->property(kServedProperty).toBool() || socket->bytesAvailable() < kRequestSize) return;
  uint8_t frame[kRequestSize];
  Request request;
  bool valid = socket->read(reinterpret_cast<char*>(frame), kRequestSize) == kRequestSize &&
               DecodeRequest(frame, request);
  // One request per connection: it is not read again, also not while its handler runs.
  socket->setProperty(kServedProperty, true);
  disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
  if (!valid) {
    socket->abort();
    return;
  }
  if (request.kind == kKindPost) {
    socket->disconnectFromServer();
    QueuePost(request.msg, request.wParam, request.lParam);
    return;
  }
  QPointer<QLocalSocket> guard(socket);
  LRESULT result = Dispatch(request.msg, request.wParam, request.lParam);
  if (guard.isNull() || guard->state() != QLocalSocket::ConnectedState) return;
  std::vector<uint8_t> reply = EncodeReply(result);
  guard->write(reinterpret_cast<const char*>(reply.data()), static_cast<qint64>(reply.size()));
  guard->flush();
  guard->disconnectFromServer();
}

void TMessageWindow::ServeSendsOnly(int pollTimeoutMs, int waitFd, bool& waitFdReady) {
  waitFdReady = false;
  std::vector<pollfd> fds;
  std::vector<QPointer<QLocalSocket>> sockets;
  fds.push_back({waitFd, POLLIN, 0});
  bool listening = server_ != nullptr && server_->isListening();
  if (listening) fds.push_back({static_cast<int>(server_->socketDescriptor()), POLLIN, 0});
  if (server_ != nullptr) {
    for (QLocalSocket* socket : server_->findChildren<QLocalSocket*>()) {
      if (socket->state() != QLocalSocket::ConnectedState || socket->property(kServedProperty).toBool())
        continue;
      fds.push_back({static_cast<int>(socket->socketDescriptor()), POLLIN, 0});
      sockets.emplace_back(socket);
    }
  }
  int n = ::poll(fds.data(), fds.size(), pollTimeoutMs);
  if (n <= 0) return;
  waitFdReady = fds[0].revents != 0;
  size_t next = 1;
  if (listening) {
    if (fds[next].revents != 0) {
      server_->waitForNewConnection(0);
      OnNewConnection();
    }
    ++next;
  }
  for (size_t i = 0; i < sockets.size(); ++i, ++next) {
    if (fds[next].revents == 0 || sockets[i].isNull()) continue;
    // Reads into the socket's buffer and raises readyRead (which serves the request) or
    // disconnected (a peer that left) right here.
    sockets[i]->waitForReadyRead(0);
  }
}

}  // namespace kelvara::platform
