/*
 * Implements the test helpers declared in the header. Typing and clicking go through QTest as
 * synthetic user input. TEngineSession turns the engine client's callbacks into flags that Login
 * polls while Qt events run. TSilentListener binds a loopback socket to a port the kernel chooses
 * and never calls accept. The session's destructor needs a turning event loop, because the
 * client's shutdown waits on processed events.
 */
#include "AppTestSupport.h"

#include <QLineEdit>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvara::test {

void TypeInto(QWidget* Edit, const QString& Text) {
  // Only line edits are cleared first; any other widget receives the keys on top of what it
  // already holds.
  if (auto* line = qobject_cast<QLineEdit*>(Edit)) line->clear();
  QTest::keyClicks(Edit, Text);
}

void Click(QWidget* Button) { QTest::mouseClick(Button, Qt::LeftButton); }

TEngineSession::TEngineSession(uint16_t Port) {
  Client->Host = "127.0.0.1";
  Client->Port = Port;
  Client->OnAuthCompleted = [this](TKelvaraCSClient&) { AuthCompleted = true; };
  Client->OnAuthFailure = [this](TKelvaraCSClient&, int32_t, const std::string& Message) {
    Failed = true;
    FailureText = Message;
  };
  Client->OnConnectionResult = [this](TKelvaraCSClient&, int32_t Status) {
    // Any result other than csConnected sets Failed, so Login stops waiting at once instead of
    // running to its 60 s limit.
    if (Status != csConnected) Failed = true;
  };
  // ShutdownAndWait blocks the calling thread. This keeps the poster's queued Qt events running
  // meanwhile.
  Client->OnShutdownWait = [](TKelvaraCSClient&) { QCoreApplication::processEvents(); };
}

TEngineSession::~TEngineSession() {
  // The client's thread is ended before the object is destroyed, so no callback can reach the
  // dying session.
  Client->ShutdownAndWait();
  Client.reset();
}

bool TEngineSession::Login(const std::string& User, const std::string& Password) {
  Client->Login(User, Password);
  // A timeout returns false, and so does a failure. True comes only from AuthCompleted.
  if (!QTest::qWaitFor([&] { return AuthCompleted || Failed; }, 60000)) return false;
  return AuthCompleted;
}

TSilentListener::TSilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so bind takes any free port; getsockname then reports which one was given.
  // The backlog of 4 lets connects complete without accept.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

TSilentListener::~TSilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvara::test
