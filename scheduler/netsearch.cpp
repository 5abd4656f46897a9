#include "scheduler/netsearch.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariantList>

namespace kelvara {

namespace {

constexpr char kAvahi[] = "org.freedesktop.Avahi";
constexpr int kBrowseMs = 5000;
constexpr int kIfUnspec = -1;
constexpr int kProtoUnspec = -1;
constexpr int kProtoInet = 0;
constexpr int kResolveMs = 2000;

// Collects the ItemNew and AllForNow signals of one Avahi browser object.
class TAvahiBrowse : public QObject {
  Q_OBJECT
 public:
  TAvahiBrowse(QDBusConnection Bus, const QString& Interface) : bus_(std::move(Bus)), interface_(Interface) {
    // Connected for every path before the browser exists: its first signals are not lost.
    bus_.connect(kAvahi, QString(), interface_, "ItemNew", this, SLOT(ItemNew(QDBusMessage)));
    bus_.connect(kAvahi, QString(), interface_, "AllForNow", this, SLOT(AllForNow(QDBusMessage)));
  }
  ~TAvahiBrowse() override {
    bus_.disconnect(kAvahi, QString(), interface_, "ItemNew", this, SLOT(ItemNew(QDBusMessage)));
    bus_.disconnect(kAvahi, QString(), interface_, "AllForNow", this, SLOT(AllForNow(QDBusMessage)));
    if (!path_.isEmpty())
      bus_.call(QDBusMessage::createMethodCall(kAvahi, path_, interface_, "Free"), QDBus::NoBlock);
  }

  // Creates the browser with Method and Args on the server object, then waits until it said
  // "all for now" or the time left is over. False when the browser could not be made.
  bool Run(const QString& Method, const QVariantList& Args, QElapsedTimer& Clock) {
    QDBusMessage call = QDBusMessage::createMethodCall(kAvahi, "/", "org.freedesktop.Avahi.Server", Method);
    call.setArguments(Args);
    QDBusReply<QDBusObjectPath> reply = bus_.call(call, QDBus::Block, kBrowseMs);
    if (!reply.isValid()) return false;
    path_ = reply.value().path();
    const qint64 left = kBrowseMs - Clock.elapsed();
    if (!done_ && left > 0) {
      QTimer::singleShot(static_cast<int>(left), &loop_, &QEventLoop::quit);
      loop_.exec();
    }
    return true;
  }

  std::vector<QVariantList> Items;

 private slots:
  void ItemNew(const QDBusMessage& Message) {
    if (Message.path() == path_ || path_.isEmpty()) Items.push_back(Message.arguments());
  }
  void AllForNow(const QDBusMessage& Message) {
    if (Message.path() != path_ && !path_.isEmpty()) return;
    done_ = true;
    loop_.quit();
  }

 private:
  QDBusConnection bus_;
  QString interface_;
  QString path_;
  bool done_ = false;
  QEventLoop loop_;
};

// Resolves each service the browser found to its host and IPv4 address (the client's sockets
// speak IPv4 only) and appends those not yet listed: with AnnouncedPort at the port the service
// announces, else at port 0, the search's own.
void ResolveServices(QDBusConnection& Bus, const std::vector<QVariantList>& Items, bool AnnouncedPort,
                     QSet<QString>& Seen, std::vector<TServerCandidate>& Result) {
  for (const QVariantList& item : Items) {  // interface, protocol, name, type, domain, flags
    if (item.size() < 5) continue;
    QDBusMessage resolve =
        QDBusMessage::createMethodCall(kAvahi, "/", "org.freedesktop.Avahi.Server", "ResolveService");
    resolve.setArguments({item[0], item[1], item[2], item[3], item[4], kProtoInet, 0u});
    QDBusMessage answer = Bus.call(resolve, QDBus::Block, kResolveMs);
    // interface, protocol, name, type, domain, host, aprotocol, address, port, txt, flags
    const QVariantList a = answer.arguments();
    if (answer.type() != QDBusMessage::ReplyMessage || a.size() < 9) continue;
    const QString host = a[5].toString();
    const QString address = a[7].toString();
    const uint port = AnnouncedPort ? a[8].toUInt() : 0;
    if (address.isEmpty() || (AnnouncedPort && (port == 0 || port > 65535))) continue;
    const QString key = address + "|" + QString::number(port);
    if (Seen.contains(key)) continue;
    Seen.insert(key);
    Result.push_back({host.toStdString(), address.toStdString(), static_cast<uint16_t>(port)});
  }
}

}  // namespace

std::vector<TServerCandidate> EnumerateLocalServers() {
  std::vector<TServerCandidate> result;
  // The system bus's address is read at every search (libdbus reads it once per process).
  const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
  QDBusConnection bus = address.isEmpty()
                            ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, "kvbschedule-netsearch")
                            : QDBusConnection::connectToBus(address, "kvbschedule-netsearch");
  if (!bus.isConnected()) {
    QDBusConnection::disconnectFromBus("kvbschedule-netsearch");
    return result;
  }
  QElapsedTimer clock;
  clock.start();
  QSet<QString> seen;
  const QString kelvara = QString::fromLatin1(kKelvaraServiceType);
  {
    // The Kelvara service's own announcements come first, with the port they name.
    TAvahiBrowse browse(bus, "org.freedesktop.Avahi.ServiceBrowser");
    if (browse.Run("ServiceBrowserNew", {kIfUnspec, kProtoUnspec, kelvara, QString(), 0u}, clock))
      ResolveServices(bus, browse.Items, true, seen, result);
  }
  QStringList types;
  if (clock.elapsed() < kBrowseMs) {
    TAvahiBrowse browse(bus, "org.freedesktop.Avahi.ServiceTypeBrowser");
    if (browse.Run("ServiceTypeBrowserNew", {kIfUnspec, kProtoUnspec, QString(), 0u}, clock))
      for (const QVariantList& item : browse.Items)  // interface, protocol, type, domain, flags
        if (item.size() >= 3 && item[2].toString() != kelvara && !types.contains(item[2].toString()))
          types << item[2].toString();
  }
  for (const QString& type : types) {
    if (clock.elapsed() >= kBrowseMs) break;
    TAvahiBrowse browse(bus, "org.freedesktop.Avahi.ServiceBrowser");
    if (browse.Run("ServiceBrowserNew", {kIfUnspec, kProtoUnspec, type, QString(), 0u}, clock))
      ResolveServices(bus, browse.Items, false, seen, result);
  }
  QDBusConnection::disconnectFromBus("kvbschedule-netsearch");
  return result;
}

}  // namespace kelvara

#include "netsearch.moc"
