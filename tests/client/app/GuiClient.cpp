#include "GuiClient.h"

#include <QCoreApplication>
#include <QTest>

namespace kelvara::test {

TGuiClient::TGuiClient(uint16_t Port) {
  TKelvaraCSClient& c = *Client;
  c.Host = "127.0.0.1";
  c.Port = Port;
  c.CheckForClientUpdates = false;
  c.CheckForJobUpdates = false;
  // Processing Qt events while shutdown waits lets events posted through the Qt poster still be
  // delivered.
  c.OnShutdownWait = [](TKelvaraCSClient&) { QCoreApplication::processEvents(); };
  c.OnShutdownComplete = [this](TKelvaraCSClient&) { Shutdown = true; };
  auto plain = [this](const char* name) {
    // The captured name is a string literal, so the pointer stays valid for the whole life of the
    // callback.
    return [this, name](TKelvaraCSClient&) { Log.push_back(name); };
  };
  auto error = [this](const char* name) {
    return [this, name](TKelvaraCSClient&, int32_t code, const std::string& msg) {
      // An error line reads like "AuthFailure 3: text", so a prefix that is just the event name
      // still matches it.
      Log.push_back(std::string(name) + " " + std::to_string(code) + ": " + msg);
    };
  };
  c.OnAuthCompleted = plain("AuthCompleted");
  c.OnAuthFailure = error("AuthFailure");
  c.OnServerError = error("ServerError");
  c.OnArchiveList = plain("ArchiveList");
  c.OnArchiveListFailed = error("ArchiveListFailed");
  c.OnArchiveContentsAvailable = plain("ArchiveContentsAvailable");
  c.OnArchiveContentsFailed = error("ArchiveContentsFailed");
  c.OnRestoreDone = plain("RestoreDone");
  c.OnRestoreFailed = error("RestoreFailed");
}

TGuiClient::~TGuiClient() { Client->ShutdownAndWait(); }

bool TGuiClient::Has(const std::string& Prefix) const {
  for (const std::string& line : Log)
    if (line.rfind(Prefix, 0) == 0) return true;
  return false;
}

bool TGuiClient::WaitFor(const std::string& Prefix) {
  // The second Has tells a real match apart from a wait that ended because of shutdown or the
  // two-minute timeout.
  return QTest::qWaitFor([&] { return Has(Prefix) || Shutdown; }, 120000) && Has(Prefix);
}

bool TGuiClient::Login(const std::string& User, const std::string& Password) {
  Log.clear();
  Client->Login(User, Password);
  return WaitFor("AuthCompleted");
}

bool TGuiClient::List() {
  Log.clear();
  Client->ListBackups(0, 0);
  return WaitFor("ArchiveList");
}

bool TGuiClient::View(const TKelvaraArchiveID& ID) {
  Log.clear();
  Client->ViewArchive(ID);
  (void)QTest::qWaitFor(
      [&] { return Has("ArchiveContentsAvailable") || Has("ArchiveContentsFailed") || Shutdown; },
      120000);
  return Has("ArchiveContentsAvailable");
}

const TKelvaraArchiveDescriptor* TGuiClient::Find(const TKelvaraArchiveID& ID) {
  for (int32_t i = 0; i < Client->GetArchiveCount(); ++i)
    if (SameArchiveID(Client->GetArchive(i)->ArchiveID, ID)) return Client->GetArchive(i);
  return nullptr;
}

}  // namespace kelvara::test
