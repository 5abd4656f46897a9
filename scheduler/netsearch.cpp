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

}  // namespace

std::vector<TServerCandidate> EnumerateLocalServers() {
  std::vector<TServerCandidate> result;
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "kvbschedule-netsearch");
  if (!bus.isConnected()) return result;
  QElapsedTimer clock;
  clock.start();
  QStringList types;
  {
    TAvahiBrowse browse(bus, "org.freedesktop.Avahi.ServiceTypeBrowser");
    if (browse.Run("ServiceTypeBrowserNew", {kIfUnspec, kProtoUnspec, QString(), 0u}, clock))
      for (const QVariantList& item : browse.Items)  // interface, protocol, type, domain, flags
        if (item.size() >= 3 && !types.contains(item[2].toString())) types << item[2].toString();
  }
  QSet<QString> seen;
  for (const QString& type : types) {
    if (clock.elapsed() >= kBrowseMs) break;
    TAvahiBrowse browse(bus, "org.freedesktop.Avahi.ServiceBrowser");
    if (!browse.Run("ServiceBrowserNew", {kIfUnspec, kProtoUnspec, type, QString(), 0u}, clock)) continue;
    for (const QVariantList& item : browse.Items) {  // interface, protocol, name, type, domain, flags
      if (item.size() < 5) continue;
      QDBusMessage resolve =
          QDBusMessage::createMethodCall(kAvahi, "/", "org.freedesktop.Avahi.Server", "ResolveService");
      resolve.setArguments({item[0], item[1], item[2], item[3], item[4], kProtoUnspec, 0u});
      QDBusMessage answer = bus.call(resolve, QDBus::Block, 2000);
      // interface, protocol, name, type, domain, host, aprotocol, address, port, txt, flags
      const QVariantList a = answer.arguments();
      if (answer.type() != QDBusMessage::ReplyMessage || a.size() < 8) continue;
      const QString host = a[5].toString();
      const QString address = a[7].toString();
      if (address.isEmpty() || seen.contains(address)) continue;
      seen.insert(address);
      result.push_back({host.toStdString(), address.toStdString()});
    }
  }
  QDBusConnection::disconnectFromBus("kvbschedule-netsearch");
  return result;
}

}  // namespace kelvara

#include "netsearch.moc"
