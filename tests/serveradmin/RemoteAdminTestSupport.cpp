/*
 * Turns every event of one remote administration component into a text line in Lines, then lets
 * tests pump its main-thread queue until some line, an idle transition or termination shows up.
 * The constructor installs all handlers before any command is queued, so no event goes unlogged.
 * Run counts ThreadIdle lines to tell when one queued command has finished. Failure lines carry
 * the error code and text read inside the handler, and Has matches them by their first word. The
 * free functions reach the server's configuration database directly or drive an administration
 * login packet by packet.
 */
#include "RemoteAdminTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "code/KelvaraPacketCodes.h"
#include "server/KelvaraDatabase.h"

namespace kelvara::test {

TAdmin::TAdmin() {
  using A = TKelvaraRemoteAdmin;
  // Each entry binds one event member, by pointer-to-member, to the name it logs; failure entries
  // also log the error code and message as read while the event runs.
  struct Hook {
    TKelvaraRemoteAdminEvent A::*event;
    const char* name;
    bool failure;
  } const hooks[] = {
      {&A::OnConnectionFailed, "ConnectionFailed", true},
      {&A::OnThreadBusy, "ThreadBusy", false},
      {&A::OnThreadIdle, "ThreadIdle", false},
      {&A::OnUserlist, "Userlist", false},
      {&A::OnUserlistFailed, "UserlistFailed", true},
      {&A::OnAuthFailed, "AuthFailed", true},
      {&A::OnAuthOK, "AuthOK", false},
      {&A::OnAddUserFailed, "AddUserFailed", true},
      {&A::OnAddUserOK, "AddUserOK", false},
      {&A::OnChangePassOK, "ChangePassOK", false},
      {&A::OnChangePassFailed, "ChangePassFailed", true},
      {&A::OnIPFiltersLoaded, "IPFiltersLoaded", false},
      {&A::OnIPFiltersLoadFailed, "IPFiltersLoadFailed", true},
      {&A::OnSettingsLoaded, "SettingsLoaded", false},
      {&A::OnSettingsLoadFailed, "SettingsLoadFailed", true},
      {&A::OnEventsLoaded, "EventsLoaded", false},
      {&A::OnEventLoadFailed, "EventLoadFailed", true},
      {&A::OnSkippedFilesLoaded, "SkippedFilesLoaded", false},
      {&A::OnSkippedFilesLoadFailed, "SkippedFilesLoadFailed", true},
      {&A::OnRemoteJobsLoaded, "RemoteJobsLoaded", false},
      {&A::OnRemoteJobsLoadFailed, "RemoteJobsLoadFailed", true},
      {&A::OnIPFiltersSaveFailed, "IPFiltersSaveFailed", true},
      {&A::OnSettingsSaveFailed, "SettingsSaveFailed", true},
  };
  for (const Hook& h : hooks) {
    // Name and flag are copied into the closure because the hooks array is local and gone once the
    // constructor returns.
    const std::string name = h.name;
    const bool failure = h.failure;
    (*Admin).*(h.event) = [this, name, failure](TKelvaraRemoteAdmin& a) {
      // For example, an AuthFailed event with code 5 and text "bad" logs "AuthFailed 5 bad".
      Lines.push_back(failure ? name + " " + std::to_string(a.LastErrorCode()) + " " + a.LastError()
                              : name);
    };
  }
  // Termination is logged like the others but also latches Terminated and the last error, which
  // Run, ConnectTo and WaitTerminated use to stop pumping early.
  Admin->OnThreadTerminated = [this](TKelvaraRemoteAdmin& a) {
    Lines.push_back("ThreadTerminated");
    Terminated = true;
    TerminatedError = a.LastError();
    TerminatedCode = a.LastErrorCode();
  };
  // Queued main-thread calls are drained during the shutdown wait, since the test thread is not
  // pumping at that moment.
  Admin->OnShutdownWait = [this](TKelvaraRemoteAdmin&) { Main.ProcessPending(); };
}

bool TAdmin::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds t) {
  return Main.PumpUntil(done, t);
}

bool TAdmin::Has(const std::string& line) const {
  // Matches the exact line or a line that starts with it plus a space, so "AuthFailed" finds
  // "AuthFailed 5 bad" but "Auth" does not find "AuthOK".
  return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& l) {
    return l == line || l.rfind(line + " ", 0) == 0;
  });
}

bool TAdmin::WaitFor(const std::string& line) {
  return PumpUntil([&] { return Has(line); });
}

bool TAdmin::Run(const std::function<void()>& queue) {
  // The ThreadIdle count before queueing is the baseline; any count above it marks the command as
  // done.
  auto idles = [&] { return std::count(Lines.begin(), Lines.end(), "ThreadIdle"); };
  const auto before = idles();
  queue();
  // Returns false on timeout, but also true when the session terminated instead of going idle, so
  // callers check Lines for what happened.
  return PumpUntil([&] { return Terminated || idles() > before; });
}

bool TAdmin::ConnectTo(uint16_t port, const std::string& password) {
  Admin->Connect("127.0.0.1", port, password);
  // Pumping also stops on termination, so a refused login returns quickly; the final Has separates
  // success from that stop, and a timeout yields false.
  return PumpUntil([&] { return Has("AuthOK") || Terminated; }) && Has("AuthOK");
}

std::vector<std::string> TAdmin::Events() const {
  std::vector<std::string> out;
  for (const std::string& l : Lines)
    if (l != "ThreadBusy" && l != "ThreadIdle") out.push_back(l);
  return out;
}

void AddAccount(ServerProcess& server, const std::string& name, const std::string& password,
                int32_t type, const std::string& description) {
  server.WithConfig(
      [&](TKelvaraConfigDatabase& db) { db.AddUser(name, password, type, description); });
}

int64_t UserId(ServerProcess& server, const std::string& name) {
  int64_t id = 0;
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    std::string stored;
    int32_t type = 0;
    // Only the id output is kept and returned as GetUser leaves it; the stored password and the
    // type are discarded.
    db.GetUser(name, id, stored, type);
  });
  return id;
}

void OpenAdminSession(ServerTestClient& c, const std::string& password) {
  c.Connect();
  c.SendVersion();
  c.OpenSession(true, password);
  // ASSERT_ in a void helper only returns from this function; the calling test keeps running
  // unless it checks for a fatal failure.
  ASSERT_EQ(c.ReceiveReply(), std::make_pair(rplLoginAccepted, 0u));
  ASSERT_EQ(c.ReceiveReply().first, rplServerReady);
}

}  // namespace kelvara::test
