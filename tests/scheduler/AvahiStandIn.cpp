/*
 * Starts a private dbus-daemon, points DBUS_SYSTEM_BUS_ADDRESS at it and, when asked to serve,
 * puts a virtual object under the Avahi service name that answers from a fixed service list. The
 * constructor reads the daemon's printed address, opens a uniquely named connection and registers
 * TObject at "/" with SubPath, so calls to any path beneath reach handleMessage. For each browser
 * it creates, handleMessage replies with a new object path, then emits ItemNew signals and
 * AllForNow on that path. Browse and resolve calls are recorded for Calls(). The destructor
 * unregisters, restores or clears the variable and stops the daemon.
 */
#include "AvahiStandIn.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>

namespace kelvara::test {

namespace {
int standIns = 0;
constexpr int kInterface = 2;
constexpr int kProtoInet = 0;
}  // namespace

class TAvahiStandIn::TObject : public QDBusVirtualObject {
 public:
  explicit TObject(std::vector<TAnnouncedService> Services) : services_(std::move(Services)) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& Message, const QDBusConnection& Connection) override {
    const QString member = Message.member();
    const QVariantList args = Message.arguments();
    QDBusConnection bus(Connection);
    // The reply with the browser's path goes out before any signal on that path; a type shared by
    // several services is listed once.
    if (member == "ServiceTypeBrowserNew") {
      calls_ << member;
      const QString path = NewPath("ServiceTypeBrowser");
      bus.send(Message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
      QStringList types;
      for (const TAnnouncedService& s : services_)
        if (!types.contains(QString::fromStdString(s.Type))) types << QString::fromStdString(s.Type);
      for (const QString& type : types)
        Emit(bus, path, "org.freedesktop.Avahi.ServiceTypeBrowser", "ItemNew",
             {kInterface, kProtoInet, type, QString("local"), 0u});
      Emit(bus, path, "org.freedesktop.Avahi.ServiceTypeBrowser", "AllForNow", {});
      return true;
    }
    // Calls with fewer arguments than expected fall through to return false and are left
    // unhandled.
    if (member == "ServiceBrowserNew" && args.size() >= 3) {
      const QString type = args[2].toString();
      calls_ << member + " " + type;
      const QString path = NewPath("ServiceBrowser");
      bus.send(Message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
      for (const TAnnouncedService& s : services_)
        if (QString::fromStdString(s.Type) == type)
          Emit(bus, path, "org.freedesktop.Avahi.ServiceBrowser", "ItemNew",
               {kInterface, kProtoInet, QString::fromStdString(s.Name), type, QString("local"), 0u});
      Emit(bus, path, "org.freedesktop.Avahi.ServiceBrowser", "AllForNow", {});
      return true;
    }
    // The first service whose name and type match args[2] and args[3] is resolved; with no match
    // the caller gets Avahi's TimeoutError.
    if (member == "ResolveService" && args.size() >= 4) {
      calls_ << member + " " + args[2].toString();
      for (const TAnnouncedService& s : services_) {
        if (QString::fromStdString(s.Name) != args[2].toString() ||
            QString::fromStdString(s.Type) != args[3].toString())
          continue;
        bus.send(Message.createReply(
            {kInterface, kProtoInet, args[2], args[3], QString("local"), QString::fromStdString(s.Host), kProtoInet,
             QString::fromStdString(s.Address), QVariant::fromValue<quint16>(s.Port),
             QVariant::fromValue(QList<QByteArray>()), 0u}));
        return true;
      }
      bus.send(Message.createErrorReply("org.freedesktop.Avahi.TimeoutError", "Timeout reached"));
      return true;
    }
    if (member == "Free") {
      bus.send(Message.createReply());
      return true;
    }
    return false;
  }

  QStringList Calls() const { return calls_; }

 private:
  // One counter serves both kinds, e.g. a type browser and then a service browser get
  // "/Client1/ServiceTypeBrowser1" and "/Client1/ServiceBrowser2".
  QString NewPath(const QString& Kind) { return QStringLiteral("/Client1/%1%2").arg(Kind).arg(++browsers_); }
  static void Emit(QDBusConnection& Bus, const QString& Path, const QString& Interface, const QString& Name,
                   const QVariantList& Args) {
    QDBusMessage signal = QDBusMessage::createSignal(Path, Interface, Name);
    signal.setArguments(Args);
    Bus.send(signal);
  }

  std::vector<TAnnouncedService> services_;
  QStringList calls_;
  int browsers_ = 0;
};

TAvahiStandIn::TAvahiStandIn(std::vector<TAnnouncedService> Services, bool Serve) {
  qDBusRegisterMetaType<QList<QByteArray>>();
  // Whether the variable was set is kept apart from its value, so the destructor can tell unset
  // from set-but-empty.
  hadPrevious_ = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
  previous_ = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
  daemon_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
  if (!daemon_.waitForStarted(10000)) return;
  QByteArray line;
  while (!line.contains('\n') && daemon_.waitForReadyRead(10000)) line += daemon_.readAllStandardOutput();
  const QString address = QString::fromUtf8(line).trimmed();
  if (address.isEmpty()) return;
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
  // Without Serve the bus runs but nothing owns the Avahi name.
  if (!Serve) {
    running_ = true;
    return;
  }
  connection_ = QStringLiteral("kvb-avahi-standin-%1").arg(++standIns);
  QDBusConnection bus = QDBusConnection::connectToBus(address, connection_);
  if (!bus.isConnected()) return;
  object_ = std::make_unique<TObject>(std::move(Services));
  // Running only if both the object and the service name registered.
  running_ = bus.registerVirtualObject("/", object_.get(), QDBusConnection::SubPath) &&
             bus.registerService("org.freedesktop.Avahi");
}

TAvahiStandIn::~TAvahiStandIn() {
  if (object_) {
    QDBusConnection bus(connection_);
    bus.unregisterObject("/", QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(connection_);
  }
  if (hadPrevious_)
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.toUtf8());
  else
    qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.terminate();
    // Polite terminate first; kill only if the daemon has not exited within five seconds.
    if (!daemon_.waitForFinished(5000)) {
      daemon_.kill();
      daemon_.waitForFinished(5000);
    }
  }
}

QStringList TAvahiStandIn::Calls() const { return object_ ? object_->Calls() : QStringList(); }

}  // namespace kelvara::test
