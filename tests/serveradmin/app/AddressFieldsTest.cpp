// The address boxes keep what the user typed or pasted, in every address field of the tool: the
// address dialog and both halves of the range dialog (local and remote windows open them) and
// the local Settings page's override, which is then saved and read back from config.db3. Each
// box's number is selected the ways users select it (double click, Ctrl+A, Shift+Tab from the
// next box) and typed over, or an address is pasted (Ctrl+V, the box's menu, the middle
// button); no box keeps a leading zero.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

#include "client/app/DialogTestSupport.h"
#include "controls/tabbedheader.h"
#include "resources/ResourceLibrary.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/IPAddressFields.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/u_hostedit.h"
#include "serveradmin/app/u_iprange.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

// How the user puts Text into the boxes, the first one holding a number already.
struct TAddressEntry {
  const char* How;
  std::function<void(TIPAddressFields*, const QString&)> Enter;
};

// Each key goes where the focus is when it is typed, as a user's do.
void TypeWhereFocused(const QString& Text) { QTest::keyClicks(nullptr, Text); }

QPoint Middle(QWidget* W) { return W->rect().center(); }

const TAddressEntry kAddressEntries[] = {
    {"double click, then typed",
     [](TIPAddressFields* F, const QString& Text) {
       QTest::mouseDClick(F->Field(0), Qt::LeftButton, {}, Middle(F->Field(0)));
       TypeWhereFocused(Text);
     }},
    {"Ctrl+A, then typed",
     [](TIPAddressFields* F, const QString& Text) {
       QTest::mouseClick(F->Field(0), Qt::LeftButton, {}, Middle(F->Field(0)));
       QTest::keyClick(F->Field(0), Qt::Key_A, Qt::ControlModifier);
       TypeWhereFocused(Text);
     }},
    {"Shift+Tab from the second box, then typed",
     [](TIPAddressFields* F, const QString& Text) {
       QTest::mouseClick(F->Field(1), Qt::LeftButton, {}, Middle(F->Field(1)));
       QTest::keyClick(F->Field(1), Qt::Key_Backtab, Qt::ShiftModifier);
       TypeWhereFocused(Text);
     }},
    {"Ctrl+V in the third box",
     [](TIPAddressFields* F, const QString& Text) {
       QGuiApplication::clipboard()->setText(Text);
       QTest::mouseClick(F->Field(2), Qt::LeftButton, {}, Middle(F->Field(2)));
       QTest::keyClick(F->Field(2), Qt::Key_V, Qt::ControlModifier);
     }},
    {"Paste of the first box's menu",
     [](TIPAddressFields* F, const QString& Text) {
       QGuiApplication::clipboard()->setText(Text);
       QWidget* box = F->Field(0);
       QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, Middle(box), box->mapToGlobal(Middle(box)));
       QApplication::sendEvent(box, &menuEvent);
       auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
       ASSERT_NE(menu, nullptr);
       // Closed whatever happens: an open menu would take the keys of the next entries.
       const std::unique_ptr<QMenu, void (*)(QMenu*)> closer(menu, [](QMenu* m) { m->close(); });
       QAction* paste = nullptr;
       for (QAction* action : menu->actions())
         if (action->text().startsWith(QStringLiteral("&Paste"))) paste = action;
       ASSERT_NE(paste, nullptr);
       ASSERT_TRUE(paste->isEnabled());
       paste->trigger();
     }},
    {"the middle button on the last box",
     [](TIPAddressFields* F, const QString& Text) {
       ASSERT_TRUE(QGuiApplication::clipboard()->supportsSelection());
       QGuiApplication::clipboard()->setText(Text, QClipboard::Selection);
       QTest::mouseClick(F->Field(3), Qt::MiddleButton, {}, Middle(F->Field(3)));
     }},
};

// Where the boxes are, shown with an address in them; Saved is what the place then keeps.
struct TAddressPlace {
  const char* Where;
  TIPAddressFields* Fields;
  std::function<QString()> Saved;
};

void ExpectEveryEntryKept(const TAddressPlace& Place) {
  const struct {
    QString Before, Entered;
  } entries[] = {{"10.10.10.10", "192.168.1.1"}, {"10.1.2.3", "127.0.0.1"}, {"10.10.10.10", "192.168.1.20"}};
  ASSERT_TRUE(QTest::qWaitForWindowActive(Place.Fields->window()));
  for (const TAddressEntry& entry : kAddressEntries) {
    for (const auto& e : entries) {
      SCOPED_TRACE(std::string(Place.Where) + ", " + entry.How + ": " + e.Entered.toStdString() + " over " +
                   e.Before.toStdString());
      Place.Fields->SetAddress(e.Before);
      entry.Enter(Place.Fields, e.Entered);
      EXPECT_EQ(Place.Fields->Address(), e.Entered);
      if (Place.Saved) {
        EXPECT_EQ(Place.Saved(), e.Entered);
      }
    }
  }
}

class AddressFields : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    if (!ResourceLibrary()) LoadResourceLibrary();
  }
};

TEST_F(AddressFields, typing_over_a_selection_and_pasting_keep_the_address_in_every_address_box) {
  {
    THostEditForm host;
    host.show();
    ExpectEveryEntryKept({"the address dialog", host.Address, {}});
  }
  {
    TIPRangeForm range;
    range.show();
    ExpectEveryEntryKept({"the range dialog's start", range.StartAddress, {}});
    ExpectEveryEntryKept({"the range dialog's end", range.EndAddress, {}});
  }

  // The Settings page: the override as saved in config.db3.
  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgSettings);
  TAdminSettingsPages& s = *w.SettingsPages();
  if (!s.IPOverrideCheckbox->isChecked()) s.IPOverrideCheckbox->click();
  ExpectEveryEntryKept({"the Settings page", s.IPEdit, [&] {
                          TMessageBoxAnswerer boxes;
                          QTest::mouseClick(s.SaveButton, Qt::LeftButton);
                          EXPECT_TRUE(boxes.Seen().empty()) << boxes.Last().Text.toStdString();
                          std::string saved;
                          f.Server().WithConfig([&](TKelvaraConfigDatabase& db) { saved = db.GetGlobal("localip", ""); });
                          return QString::fromStdString(saved);
                        }});
}

// Typed, pasted or set, a number keeps no leading zero: inet_addr would read "010" as 8, and the
// server refuses "1.27.0.01" as its address.
TEST_F(AddressFields, no_box_keeps_a_leading_zero) {
  THostEditForm host;
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  TIPAddressFields* fields = host.Address;
  const struct {
    const char* Typed;  // into the emptied boxes, dots and all
    QString Kept;
  } typed[] = {{"127.0.0.01", "127.0.0.1"}, {"10.00.007.1", "10.0.7.1"}, {"010.0.0.9", "10.0.0.9"}};
  for (const auto& t : typed) {
    SCOPED_TRACE(t.Typed);
    fields->Clear();
    QTest::mouseClick(fields->Field(0), Qt::LeftButton);
    TypeWhereFocused(QString::fromLatin1(t.Typed));
    EXPECT_EQ(fields->Address(), t.Kept);
  }
  QGuiApplication::clipboard()->setText(QStringLiteral("010.001.000.009"));
  QTest::mouseClick(fields->Field(1), Qt::LeftButton);
  QTest::keyClick(fields->Field(1), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(fields->Address(), "10.1.0.9");
  fields->Field(2)->setText(QStringLiteral("007"));  // as the Settings page fills its boxes
  EXPECT_EQ(fields->Address(), "10.1.7.9");
  TMessageBoxAnswerer boxes;
  QTest::mouseClick(host.OKButton, Qt::LeftButton);
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_EQ(host.GetAddress(), "10.1.7.9");
}

}  // namespace
}  // namespace kelvara::test
