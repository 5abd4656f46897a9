// A message bus of the test's own (a dbus-daemon it starts), made the system bus of the process
// through DBUS_SYSTEM_BUS_ADDRESS, with an Avahi daemon stand-in on it that answers the browse
// and resolve calls of Avahi's D-Bus interface for a fixed list of announced services. Without
// Serve the bus has no Avahi at all. The stand-in answers in the thread that created it, so that
// thread must run an event loop (a modal dialog's) while the search runs.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvara::test {

struct TAnnouncedService {
  std::string Type;  // "_kelvarabackup._tcp"
  std::string Name;
  std::string Host;  // as Avahi resolves it, e.g. "backup.local"
  std::string Address;
  uint16_t Port;
};

class TAvahiStandIn {
 public:
  explicit TAvahiStandIn(std::vector<TAnnouncedService> Services, bool Serve = true);
  ~TAvahiStandIn();
  bool Running() const { return running_; }
  // The methods called, in order ("ServiceBrowserNew _kelvarabackup._tcp", "ResolveService web").
  QStringList Calls() const;

 private:
  class TObject;
  QProcess daemon_;
  std::unique_ptr<TObject> object_;
  QString connection_;
  QString previous_;
  bool hadPrevious_ = false;
  bool running_ = false;
};

}  // namespace kelvara::test
