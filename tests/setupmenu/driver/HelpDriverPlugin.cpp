// A test-only Qt plugin that plays the user asking an installed program for help. Loaded through
// QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=kvbhelpdriver, it runs the steps of
// KVB_HELP_DRIVER_STEPS (separated by ";") one after the other, each once its window is on the
// screen:
//   click|<window class>|<button caption>  clicks the button of that window;
//   f1|<window class>                      presses F1 in that window;
//   menu|<item caption>                    chooses the item of the program's menus (the tray's).
// A window class is the class name of a top-level window ("kelvara::TKvbAdminForm"). When a help
// window (a window of its own showing a page) is up after the last step, it writes its page's file,
// its title and the class of the window in front to the file KVB_HELP_DRIVER_RESULT, one a line.
// Message boxes are answered by the program itself (KELVARA_MSGBOX_LOG).
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QMenu>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

namespace {

QWidget* ShownWindow(const QString& ClassName) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (QLatin1String(w->metaObject()->className()) == ClassName && w->isVisible()) return w;
  return nullptr;
}

QTextBrowser* ShownHelpWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* help = qobject_cast<QTextBrowser*>(w); help != nullptr && help->isVisible()) return help;
  return nullptr;
}

class THelpDriver : public QObject {
 public:
  THelpDriver() : steps_(qEnvironmentVariable("KVB_HELP_DRIVER_STEPS").split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
    timer_.start();
  }

 private:
  void Step() {
    if (next_ < steps_.size()) {
      const QStringList step = steps_[next_].split(QLatin1Char('|'));
      if (step.value(0) == QLatin1String("menu")) {
        for (QWidget* w : QApplication::allWidgets()) {
          auto* menu = qobject_cast<QMenu*>(w);
          if (menu == nullptr) continue;
          for (QAction* a : menu->actions()) {
            if (a->text().remove(QLatin1Char('&')) != step.value(1) || !a->isEnabled()) continue;
            ++next_;
            QTimer::singleShot(0, a, [a] { a->trigger(); });
            return;
          }
        }
        return;
      }
      QWidget* window = ShownWindow(step.value(1));
      // Shown for a few ticks: the window has finished starting up.
      if (window == nullptr) {
        shownTicks_ = 0;
        return;
      }
      if (++shownTicks_ < 5) return;
      shownTicks_ = 0;
      if (step.value(0) == QLatin1String("click")) {
        for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
          if (b->text().remove(QLatin1Char('&')) != step.value(2) || !b->isVisible() || !b->isEnabled()) continue;
          ++next_;
          QTimer::singleShot(0, b, [b] { b->click(); });
          return;
        }
      } else if (step.value(0) == QLatin1String("f1")) {
        // The keys go to the active window. The tests' X server runs no window manager to
        // activate a window that opens, as a user's does: the window is activated first.
        if (!window->isActiveWindow()) {
          window->activateWindow();
          return;
        }
        ++next_;
        front_ = step.value(1);
        // From the event loop, not from inside this timer's slot: the window may open a dialog.
        QTimer::singleShot(0, window, [window] { QTest::keyClick(window, Qt::Key_F1); });
      }
      return;
    }
    QTextBrowser* help = ShownHelpWindow();
    if (help == nullptr || help->source().isEmpty()) return;
    timer_.stop();
    // Written whole under another name first: the test reads the file as soon as it is there.
    const QString name = qEnvironmentVariable("KVB_HELP_DRIVER_RESULT");
    QFile result(name + QStringLiteral(".part"));
    if (result.open(QIODevice::WriteOnly)) {
      result.write((help->source().toLocalFile() + QLatin1Char('\n') + help->windowTitle() + QLatin1Char('\n') +
                    front_ + QLatin1Char('\n'))
                       .toUtf8());
      result.close();
      result.rename(name);
    }
  }

  QStringList steps_;
  qsizetype next_ = 0;
  int shownTicks_ = 0;
  QString front_;
  QTimer timer_;
};

}  // namespace

class THelpDriverPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "kvbhelpdriver.json")
 public:
  QObject* create(const QString& key, const QString&) override {
    return key.compare(QLatin1String("kvbhelpdriver"), Qt::CaseInsensitive) == 0 ? new THelpDriver : nullptr;
  }
};

#include "HelpDriverPlugin.moc"
