/*
 * Tests form translation and help handling in the form base class. A test dialog holds one control
 * of each kind a translation reaches, along with an edit and a nested label, and an XML
 * translation is parsed into the program localizer before Localize runs. The tests check that form
 * class names match in letter case while control names do not, and that items and columns are only
 * replaced, never added. They also check that a failing control hook leaves the earlier work in
 * place, and that label alignment follows the widest label. The remaining tests cover the help
 * window following its topic, its placement inside the screen, and modal dialogs re-parented onto
 * their owner's top-level window.
 */
#include <QCheckBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "code/XMLParser.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ControlsTestSupport.h"
#include "controls/FormTranslation.h"
#include "controls/KelvaraForm.h"
#include "controls/KelvaraTranslation.h"
#include "controls/ListViewEx.h"
#include "controls/ToggleButton.h"
#include "controls/tabbedheader.h"
#include "support/TestSupport.h"
#include "support/qt/ScreenFit.h"

namespace kelvara {

// A dialog with one control of every kind a translation reaches, plus ones it must not touch.
class TTestJobForm : public TKelvaraForm {
  Q_OBJECT
 public:
  // Every control gets the object name that the translation's control entries refer to; the texts
  // set here are the built-in ones the tests expect to survive.
  explicit TTestJobForm(QWidget* owner = nullptr) : TKelvaraForm(owner) {
    setWindowTitle("Job");
    label = Make<QLabel>("NameLabel", "Name:");
    emptied = Make<QLabel>("HintLabel", "Hint");
    check = Make<QCheckBox>("SecurityBox", "Include security");
    radio = Make<QRadioButton>("FullRadio", "Full");
    button = Make<QPushButton>("OkButton", "OK");
    combo = Make<QComboBox>("ModeCombo");
    combo->addItems({"Normal", "Deduplication", "Archive"});
    list = Make<TListViewEx>("FileList");
    list->setHeaderLabels({"Name", "Size", "Date"});
    // A tabbed header has its own HeaderCaption apart from its headers; the translation's Caption
    // sets the former and HeaderN sets the Nth header.
    tabs = Make<TTabbedHeader>("PageTabs");
    tabs->Headers().Add("Settings");
    tabs->Headers().Add("Files");
    graphic = Make<TAlphaGfxButton>("StartButton");
    graphic->SetCaption("Start");
    graphic2 = Make<TAlphaGfxButton>("StopButton");
    graphic2->SetCaption("Stop");
    toggle = Make<TTextToggleButton>("ScopeToggle");
    toggle->SetTextLeft("Files");
    toggle->SetTextRight("Folders");
    table = Make<QTableView>("ResultView");
    // Zero rows and two columns: only the horizontal header texts matter to the translation.
    model = new QStandardItemModel(0, 2, table);
    model->setHorizontalHeaderLabels({"File", "Archive"});
    table->setModel(model);
    // An edit is given a Caption entry in the translation, yet it must keep "/home".
    unknown = Make<QLineEdit>("PathEdit");
    unknown->setText("/home");
    untouched = Make<QLabel>("OtherLabel", "Other");
    // The label sits on a panel rather than on the form, to show that the translation walks into
    // children of children.
    auto* panel = Make<QWidget>("Panel");
    nested = new QLabel("Nested", panel);
    nested->setObjectName("NestedLabel");
    // One top-level action and one action of a submenu, both named, so the test can show which of
    // them the translation reaches.
    menu = new QMenu(this);
    execute = menu->addAction("Execute Backup");
    execute->setObjectName("ExecuteItem");
    QMenu* sub = menu->addMenu("More");
    subItem = sub->addAction("Details");
    subItem->setObjectName("DetailsItem");
  }

  // Localize is protected in the base class; this wrapper lets the tests run it.
  void RunLocalize() { Localize(); }

  template <class W>
  W* Make(const char* name, const QString& text = QString()) {
    auto* w = new W(this);
    w->setObjectName(name);
    // The requires-expression compiles the call only for widget types that have setText, such as
    // labels and buttons; combos, lists and plain widgets skip it, and so does an empty text.
    if constexpr (requires { w->setText(text); }) {
      if (!text.isEmpty()) w->setText(text);
    }
    return w;
  }

  QLabel* label;
  QLabel* emptied;
  QCheckBox* check;
  QRadioButton* radio;
  QPushButton* button;
  QComboBox* combo;
  TListViewEx* list;
  TTabbedHeader* tabs;
  TAlphaGfxButton* graphic;
  TAlphaGfxButton* graphic2;
  TTextToggleButton* toggle;
  QTableView* table;
  QStandardItemModel* model;
  QLineEdit* unknown;
  QLabel* untouched;
  QLabel* nested;
  QMenu* menu;
  QAction* execute;
  QAction* subItem;
};

namespace {

// The first form differs from the dialog's class only in case and must be ignored. Control names
// such as namelabel and SECURITYBOX still match. Item4, Item5 and Column4 lie beyond the three
// items and columns that exist; Item2 is empty; Column3 is absent.
const char kTranslation[] = R"xml(<?xml version="1.0" encoding="ISO-8859-1"?>
<localization>
  <form class="ttestjobform" caption="wrong case">
    <control name="NameLabel"><property name="Caption" value="WRONG"/></control>
  </form>
  <form class="TTestJobForm" caption="Sicherungsauftrag">
    <control name="namelabel"><property name="Caption" value="Name des Auftrags:"/></control>
    <control name="HintLabel"></control>
    <control name="SECURITYBOX"><property name="Caption" value="Sicherheit einschließen"/></control>
    <control name="FullRadio"><property name="Caption" value="Vollständig"/></control>
    <control name="OkButton"><property name="Caption" value="Übernehmen"/></control>
    <control name="ModeCombo">
      <property name="Item1" value="Normal (DE)"/><property name="Item2" value=""/>
      <property name="Item3" value="Archiv"/><property name="Item4" value="Vier"/>
      <property name="Item5" value="Fünf"/>
    </control>
    <control name="FileList">
      <property name="Column1" value="Dateiname"/><property name="Column2" value="Größe"/>
      <property name="Column4" value="Zu viel"/>
    </control>
    <control name="PageTabs">
      <property name="Caption" value="Einstellungen"/><property name="Header2" value="Dateien"/>
    </control>
    <control name="StartButton"></control>
    <control name="StopButton"><property name="Caption" value="Anhalten"/></control>
    <control name="ScopeToggle"><property name="RightCaption" value="Ordner"/></control>
    <control name="ResultView"><property name="Column2" value="Sicherung"/></control>
    <control name="PathEdit"><property name="Caption" value="nicht anwendbar"/></control>
    <control name="NestedLabel"><property name="Caption" value="Verschachtelt"/></control>
    <control name="ExecuteItem"><property name="Caption" value="Sicherung starten"/></control>
    <control name="DetailsItem"><property name="Caption" value="WRONG"/></control>
  </form>
</localization>
)xml";

// Parses the XML from a temporary file and hands each top-level localization tag to the localizer;
// an ASSERT in a void helper only ends the helper, not the calling test.
void LoadTranslation(TFormLocalizer& localizer, const char* xml) {
  test::TempDir dir;
  test::WriteFile(dir / "loc.xml", xml);
  TXMLParser parser;
  parser.FileName = dir / "loc.xml";
  parser.Parse();
  for (size_t i = 0; i < parser.GetTagCount(); ++i) {
    if (parser.GetTag(i)->HasName("localization")) localizer.LoadLocalization(*parser.GetTag(i));
  }
  ASSERT_GT(localizer.FormCount(), 0u);
}

// The program localizer is shared by every test, so its forms are cleared before and after each
// one to keep a translation from leaking into the next.
class LocalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    TFormLocalizer& program = CreateProgramLocalizer();
    program.ClearForms();
  }
  void TearDown() override { CreateProgramLocalizer().ClearForms(); }
};

TEST_F(LocalizeTest, TranslationChangesCaptionsItemsAndColumnsWhileUnknownControlsKeepTheirs) {
  TFormLocalizer& localizer = CreateProgramLocalizer();
  LoadTranslation(localizer, kTranslation);
  TTestJobForm form;
  form.RunLocalize();

  EXPECT_EQ(FormClassName(&form), "TTestJobForm");
  EXPECT_EQ(form.windowTitle(), "Sicherungsauftrag");
  EXPECT_EQ(form.label->text(), "Name des Auftrags:") << "control names ignore case";
  EXPECT_EQ(form.emptied->text(), "") << "a label entry without Caption empties the label";
  EXPECT_EQ(form.check->text(), "Sicherheit einschließen");
  EXPECT_EQ(form.radio->text(), "Vollständig");
  EXPECT_EQ(form.button->text(), "Übernehmen");
  ASSERT_EQ(form.combo->count(), 3) << "items are replaced, never added";
  EXPECT_EQ(form.combo->itemText(0), "Normal (DE)");
  EXPECT_EQ(form.combo->itemText(1), "Deduplication") << "an empty value keeps the item";
  EXPECT_EQ(form.combo->itemText(2), "Archiv");
  // Column1 and Column2 are replaced, the missing Column3 leaves "Date", and Column4 finds no
  // fourth column to change.
  ASSERT_EQ(form.list->columnCount(), 3);
  EXPECT_EQ(form.list->headerItem()->text(0), "Dateiname");
  EXPECT_EQ(form.list->headerItem()->text(1), "Größe");
  EXPECT_EQ(form.list->headerItem()->text(2), "Date");
  EXPECT_EQ(form.tabs->HeaderCaption(), "Einstellungen");
  EXPECT_EQ(form.tabs->Headers()[0]->Caption(), "Settings");
  EXPECT_EQ(form.tabs->Headers()[1]->Caption(), "Dateien");
  EXPECT_EQ(form.graphic->Caption(), "Start") << "graphic button without Caption keeps its own";
  EXPECT_EQ(form.graphic2->Caption(), "Anhalten");
  EXPECT_EQ(form.toggle->TextLeft(), "Files");
  EXPECT_EQ(form.toggle->TextRight(), "Ordner");
  // Column numbers start at 1, so Column2 maps to model section 1 while section 0 keeps "File".
  EXPECT_EQ(form.model->headerData(0, Qt::Horizontal).toString(), "File");
  EXPECT_EQ(form.model->headerData(1, Qt::Horizontal).toString(), "Sicherung");
  EXPECT_EQ(form.unknown->text(), "/home") << "an edit is no control a translation reaches";
  EXPECT_EQ(form.untouched->text(), "Other");
  EXPECT_EQ(form.nested->text(), "Verschachtelt") << "children of panels are reached too";
  EXPECT_EQ(form.execute->text(), "Sicherung starten");
  EXPECT_EQ(form.subItem->text(), "Details") << "submenu items are not translated";
}

TEST_F(LocalizeTest, FormClassNameMustMatchInLetterCase) {
  TFormLocalizer& localizer = CreateProgramLocalizer();
  // Only the class name's case differs from the dialog's class, and nothing is applied.
  LoadTranslation(localizer, R"(<localization>
    <form class="TTESTJOBFORM" caption="Nein"><control name="NameLabel">
      <property name="Caption" value="Nein"/></control></form></localization>)");
  TTestJobForm form;
  form.RunLocalize();
  EXPECT_EQ(form.windowTitle(), "Job");
  EXPECT_EQ(form.label->text(), "Name:");
}

TEST_F(LocalizeTest, EmptyProgramLocalizerLeavesBuiltInTexts) {
  ASSERT_NE(ProgramLocalizer(), nullptr);
  EXPECT_EQ(ProgramLocalizer()->FormCount(), 0u);
  EXPECT_NE(ProgramControlLoader(), nullptr);
  TTestJobForm form;
  form.RunLocalize();
  EXPECT_EQ(form.windowTitle(), "Job");
  EXPECT_EQ(form.label->text(), "Name:");
  EXPECT_EQ(form.combo->itemText(2), "Archive");
}

TEST_F(LocalizeTest, AFailingTranslationIsSwallowedAndKeepsWhatWasDone) {
  TFormLocalizer& localizer = CreateProgramLocalizer();
  LoadTranslation(localizer, kTranslation);
  // The original hook is saved and put back after RunLocalize; EXPECT_NO_THROW catches any throw,
  // so the restore always runs before the checks.
  auto saved = localizer.OnSetControlProperties;
  localizer.OnSetControlProperties = [](TFormLocalizer&, void*, const TFormLocalizationControlInfo&) {
    throw std::runtime_error("broken");
  };
  TTestJobForm form;
  EXPECT_NO_THROW(form.RunLocalize());
  localizer.OnSetControlProperties = saved;
  EXPECT_EQ(form.windowTitle(), "Sicherungsauftrag");
  EXPECT_EQ(form.label->text(), "Name des Auftrags:");  // translated before the failure
}

// Label right edges are 72, 97 and 82; the widest is 12 + 85 = 97, and with the gap of 20 every
// control moves to x 117, while the third row keeps y 10 + 2 * 30 = 70.
TEST(KelvaraForm, AlignToLabelsPutsControlsBehindTheWidestLabel) {
  test::EnsureApplication();
  QWidget form;
  std::vector<QWidget*> labels, controls;
  const int widths[] = {60, 85, 70};
  for (int i = 0; i < 3; ++i) {
    auto* l = new QLabel(&form);
    l->setGeometry(12, 10 + i * 30, widths[i], 20);
    labels.push_back(l);
    auto* e = new QLineEdit(&form);
    e->setGeometry(50, 10 + i * 30, 100, 20);
    controls.push_back(e);
  }
  TKelvaraFormHelp::AlignToLabels(labels, controls, 20);
  for (QWidget* c : controls) EXPECT_EQ(c->x(), 117);
  EXPECT_EQ(controls[2]->y(), 70);
}

TEST(KelvaraForm, HelpWindowShowsTopicsFollowsWhileOpenAndIsNotReopenedAfterClosing) {
  test::EnsureApplication();
  test::TempDir dir;
  test::WriteFile(dir / "index.html", "<html><body>Start</body></html>");
  test::WriteFile(dir / "accounts.html", "<html><head><title>Accounts</title></head><body>A</body></html>");
  test::WriteFile(dir / "jobs.html", "<html><body>Jobs</body></html>");
  TTestJobForm form;

  // A help path that does not exist opens nothing.
  SetApplicationHelpFile(QString::fromStdString((dir / "missing").string()));
  form.ShowHelp(&form, "accounts.html");
  EXPECT_EQ(form.HelpWindow(), nullptr) << "missing help: nothing, no message";

  SetApplicationHelpFile(QString::fromStdString(dir.path().string()));
  // UpdateHelp only retargets a help window that is already open; it never opens one.
  form.UpdateHelp(&form, "jobs.html");
  EXPECT_EQ(form.HelpWindow(), nullptr) << "no help window opened yet";
  form.ShowHelp(&form, "accounts.html");
  ASSERT_NE(form.HelpWindow(), nullptr);
  EXPECT_TRUE(form.HelpWindow()->isVisible());
  EXPECT_TRUE(form.HelpWindow()->Page().endsWith("accounts.html"));
  EXPECT_TRUE(form.HelpWindow()->toPlainText().contains("A"));

  form.UpdateHelp(&form, "jobs.html");
  ASSERT_NE(form.HelpWindow(), nullptr);
  EXPECT_TRUE(form.HelpWindow()->Page().endsWith("jobs.html"));

  // Deletion of the closed window is only posted; flushing DeferredDelete carries it out before
  // HelpWindow is asked again.
  form.HelpWindow()->close();  // the user closes it (and it deletes itself)
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  form.UpdateHelp(&form, "accounts.html");
  EXPECT_EQ(form.HelpWindow(), nullptr);
  // An empty topic opens index.html.
  form.ShowHelp(&form, "");
  ASSERT_NE(form.HelpWindow(), nullptr);
  EXPECT_TRUE(form.HelpWindow()->Page().endsWith("index.html"));
  form.HelpWindow()->hide();
  form.UpdateHelp(&form, "jobs.html");
  EXPECT_EQ(form.HelpWindow(), nullptr) << "a hidden help window is forgotten";
  // The help file setting is global, so it is cleared to keep later tests from opening help.
  SetApplicationHelpFile(QString());
}

// The help window opens over the window it explains, but never partly off the screen: a
// caller low on the screen gets its help moved up into the available area.
TEST(KelvaraForm, HelpWindowOpensCentredOverItsCallerAndInsideTheScreen) {
  test::EnsureApplication();
  test::TempDir dir;
  test::WriteFile(dir / "index.html", "<html><body>Start</body></html>");
  SetApplicationHelpFile(QString::fromStdString(dir.path().string()));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    const char* where;
    QPoint at;  // the caller's top left
  };
  // The 300 by 120 caller goes first at the centre of the area, then 160 pixels above its bottom
  // so that centred help would run off the screen, then at its top left corner.
  const Case cases[] = {{"middle", area.center() - QPoint(150, 60)},
                        {"low", QPoint(area.center().x() - 150, area.bottom() - 160)},
                        {"top left", area.topLeft()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TTestJobForm form;
    form.setGeometry(QRect(c.at, QSize(300, 120)));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.ShowHelp(&form, "");
    THelpWindow* help = form.HelpWindow();
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(help));
    EXPECT_TRUE(area.contains(help->frameGeometry()))
        << help->frameGeometry().x() << "," << help->frameGeometry().y() << " "
        << help->frameGeometry().width() << "x" << help->frameGeometry().height();
    test::ExpectUsableOnScreen(help, c.where);
    // Over its caller: centred on it where the screen leaves room, on its column when low.
    const QPoint off = help->frameGeometry().center() - form.frameGeometry().center();
    if (std::string(c.where) != "top left") {
      EXPECT_LE(std::abs(off.x()), 1);
    }
    if (std::string(c.where) == "middle") {
      EXPECT_LE(std::abs(off.y()), 1);
    }
    help->close();
  }
  SetApplicationHelpFile(QString());
}

// The dialog is owned by a child widget, yet it runs as a modal window over that child's top-level
// window.
TEST(KelvaraForm, ModalDialogRunsOverItsOwnerWindow) {
  std::unique_ptr<QWidget> owner(test::NewHostWindow(300, 200));
  auto* inner = new QWidget(owner.get());
  TTestJobForm dialog(inner);
  EXPECT_EQ(dialog.Owner(), inner);
  QWindow* transientSeen = nullptr;
  // The zero-delay timer fires inside the modal event loop, records the transient parent and
  // accepts, so ShowModal returns.
  QTimer::singleShot(0, &dialog, [&] {
    transientSeen = dialog.windowHandle() ? dialog.windowHandle()->transientParent() : nullptr;
    dialog.accept();
  });
  EXPECT_EQ(dialog.ShowModal(), QDialog::Accepted);
  EXPECT_EQ(dialog.parentWidget(), owner.get());
  EXPECT_EQ(transientSeen, owner->windowHandle());
}

}  // namespace
}  // namespace kelvara

#include "KelvaraFormTest.moc"
