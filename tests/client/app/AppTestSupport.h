// Shared pieces of the client dialog tests: typing and clicking as a user would, a client
// component on the Qt poster that the test waits on, and a loopback socket that accepts
// connections but never answers.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

#include "client/app/QtMainThreadPoster.h"
#include "client/app/common/ModalResult.h"
#include "controls/AlphaGraphicsButton.h"
#include "client/engine/KelvaraCSClient.h"

namespace kelvara::test {

// Replaces the text of an edit by typing.
void TypeInto(QWidget* Edit, const QString& Text);
void Click(QWidget* Button);

// Logs in through the engine; true when the server accepted the account and password.
// LoggedIn keeps the session open (the caller's component) until it is destroyed.
struct TEngineSession {
  TQtMainThreadPoster Poster;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Poster);
  bool AuthCompleted = false;
  bool Failed = false;
  std::string FailureText;

  TEngineSession(uint16_t Port);
  ~TEngineSession();
  bool Login(const std::string& User, const std::string& Password);
};

// A socket on 127.0.0.1 that listens and never accepts: a connect succeeds, nothing answers.
class TSilentListener {
 public:
  TSilentListener();
  ~TSilentListener();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kelvara::test
