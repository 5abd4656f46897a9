// A test-only Qt plugin that plays the user inside a running self-extracting archive. Loaded
// through QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=kvbsfxdriver, it waits for the folder list,
// gives every folder the restore path KVB_SFX_DRIVER_ROOT + its original path, clicks
// "Restore Files", types KVB_SFX_DRIVER_PASSWORD into the password question, and when "Close"
// appears writes the progress text to the file KVB_SFX_DRIVER_RESULT, followed by a line for
// each file the window names as not in the archive, saves a picture of the window to the file
// KVB_SFX_DRIVER_PICTURE when that is set, and clicks "Close".
// Message boxes are answered by the program itself (KELVARA_MSGBOX_LOG).
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

namespace {

QWidget* TopLevel(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String(name) && w->isVisible()) return w;
  return nullptr;
}

class TSFXDriver : public QObject {
 public:
  TSFXDriver() {
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
    timer_.start();
  }

 private:
  void Step() {
    if (QWidget* ask = TopLevel("PasswordAskForm")) {
      auto* edit = ask->findChild<QLineEdit*>("PasswordEdit1");
      auto* ok = ask->findChild<QAbstractButton*>("OKButton");
      if (edit != nullptr && ok != nullptr && edit->text().isEmpty()) {
        edit->setText(qEnvironmentVariable("KVB_SFX_DRIVER_PASSWORD"));
        ok->click();
      }
      return;
    }
    QWidget* form = TopLevel("KVSFXForm");
    if (form == nullptr) return;
    auto* restore = form->findChild<QAbstractButton*>("AlphaGfxButton1");
    auto* close = form->findChild<QAbstractButton*>("AlphaGfxButton3");
    auto* list = form->findChild<QTreeWidget*>("FolderListview");
    if (!clicked_ && restore != nullptr && restore->isVisible() && list != nullptr) {
      clicked_ = true;
      const QString root = qEnvironmentVariable("KVB_SFX_DRIVER_ROOT");
      for (int i = 0; i < list->topLevelItemCount(); ++i)
        list->topLevelItem(i)->setText(1, root + list->topLevelItem(i)->text(0));
      // Clicked from the event loop, not from inside this timer's slot.
      QTimer::singleShot(0, restore, [restore] { restore->click(); });
      return;
    }
    if (clicked_ && close != nullptr && close->isVisible()) {
      timer_.stop();
      QFile result(qEnvironmentVariable("KVB_SFX_DRIVER_RESULT"));
      if (result.open(QIODevice::WriteOnly)) {
        auto* label = form->findChild<QLabel*>("Label15");
        QString text = label != nullptr ? label->text() : QString();
        auto* missing = form->findChild<QTreeWidget*>("NotInArchiveList");
        for (int i = 0; missing != nullptr && missing->isVisible() && i < missing->topLevelItemCount(); ++i)
          text += QLatin1Char('\n') + missing->topLevelItem(i)->text(0);
        result.write(text.toUtf8());
      }
      result.close();
      const QString picture = qEnvironmentVariable("KVB_SFX_DRIVER_PICTURE");
      if (!picture.isEmpty()) form->grab().save(picture, "PNG");
      QTimer::singleShot(0, close, [close] { close->click(); });
    }
  }

  QTimer timer_;
  bool clicked_ = false;
};

}  // namespace

class TSFXDriverPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "kvbsfxdriver.json")
 public:
  QObject* create(const QString& key, const QString&) override {
    return key.compare(QLatin1String("kvbsfxdriver"), Qt::CaseInsensitive) == 0 ? new TSFXDriver : nullptr;
  }
};

#include "SFXDriverPlugin.moc"
