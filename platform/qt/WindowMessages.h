// Stands in for window classes and window messages between one user's programs (FindWindow,
// IsWindow, SendMessage, PostMessage). A process claims a class name with a lock file in the
// user's private folder (PrivateTempFolder(), mode 0700), held until the process ends, so a
// claim never outlives its owner. The process's one window handle is its process id; once its
// TMessageWindow listens on the local socket "<handle>.wnd" in the same folder, FindWindow
// answers that handle for every class the process claimed.
// Frames are fixed little-endian records whose sizes are checked; a connection from a process
// of another user (SO_PEERCRED) is dropped unanswered, and a receiver of another user is not
// talked to.
// Threads: everything runs on the thread that owns the QCoreApplication. SendMessage blocks
// until the receiver's handler has returned; meanwhile it handles only messages sent to this
// process (so a receiver may send back to the sender from inside its handler), while posts,
// timers and input wait until it returns.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace kelvara::platform {

using HWND = uint32_t;  // the process id of the window's program; 0 is no window
using UINT = uint32_t;
using WPARAM = int64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;

// Claims `className` (letters, digits, "_", "-" and ".") for this process until it ends.
// True when it is this process's claim (also when claimed before); false when a running
// process holds it or the lock file cannot be made.
bool ClaimWindowClass(const std::string& className);

// The handle of the process that claimed `className` and listens for messages; 0 when none.
HWND FindWindow(const std::string& className);
// True while a program listens for messages under `window`.
bool IsWindow(HWND window);
// Delivers the message to `window`'s handler and answers its result; 0 when there is no such
// window or the receiver goes away before answering.
LRESULT SendMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues the message for `window`'s event loop; true when it was handed over.
bool PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

// The message endpoint of this process; at most one exists at a time. The handler runs on the
// owning thread for every message sent or posted to this process; a posted message's result
// is dropped.
class TMessageWindow : public QObject {
  Q_OBJECT

 public:
  using THandler = std::function<LRESULT(UINT msg, WPARAM wParam, LPARAM lParam)>;

  explicit TMessageWindow(THandler handler, QObject* parent = nullptr);
  ~TMessageWindow() override;

  // Starts listening and publishes the handle in every class this process claims (now or
  // later). False when the socket cannot be opened.
  bool Listen();
  HWND Handle() const;

  // For SendMessage and PostMessage to the own process and for nested sends.
  static TMessageWindow* Instance();
  LRESULT Dispatch(UINT msg, WPARAM wParam, LPARAM lParam);
  void QueuePost(UINT msg, WPARAM wParam, LPARAM lParam);
  // Accepts and serves what is waiting on the listening socket and on open connections,
  // holding posts; used by SendMessage while it waits.
  void ServeSendsOnly(int pollTimeoutMs, int waitFd, bool& waitFdReady);

 private:
  void CloseServer();
  void OnNewConnection();
  void OnReadyRead(QLocalSocket* socket);
  void DeliverHeldPosts();

  THandler handler_;
  QLocalServer* server_ = nullptr;
  int sendDepth_ = 0;
  struct Held {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
  };
  std::vector<Held> heldPosts_;
  bool deliveryQueued_ = false;

  friend LRESULT SendMessage(HWND, UINT, WPARAM, LPARAM);
};

}  // namespace kelvara::platform
