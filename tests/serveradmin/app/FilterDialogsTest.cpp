// The IP filter dialogs and the Settings page's filter list driven as a user would: typing
// moves from box to box, wrong addresses and reversed ranges keep the dialog open with their
// message, and through the page's buttons duplicates are refused with the notice, a double
// click edits, "Remove" removes, and "Save Changes" stores what the list shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <functional>

#include "client/app/DialogTestSupport.h"
#include "client/app/common/ModalResult.h"
#include "controls/tabbedheader.h"
#include "resources/ResourceLibrary.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/IPFilterEditing.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/u_hostedit.h"
#include "serveradmin/app/u_iprange.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

TGalleryWriter FilterDialogsGallery() {
  return TGalleryWriter::ForProgram("kvbadmin", "dialogs", "Filter, retention and expiry dialogs");
}

class FilterDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    if (!ResourceLibrary()) LoadResourceLibrary();
  }
};

// Types Texts into the boxes one after the other as a user would: each box's third character
// moves the focus on, so only the first box is clicked.
void TypeAddress(TIPAddressFields* Fields, const QStringList& Texts) {
  Fields->Field(0)->setFocus();
  for (int i = 0; i < 4; ++i) {
    QLineEdit* box = Fields->Field(i);
    if (QApplication::focusWidget() != box) box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, Texts[i]);
  }
}

TEST_F(FilterDialogs, TypingAdvancesAfterTheThirdCharacterWhichStaysInItsBox) {
  TIPRangeForm form;
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.StartAddress->Field(0)->setFocus();
  QTest::keyClicks(form.StartAddress->Field(0), "192");
  EXPECT_EQ(form.StartAddress->Field(0)->text(), "192");
  EXPECT_EQ(QApplication::focusWidget(), form.StartAddress->Field(1));
  QTest::keyClicks(QApplication::focusWidget(), "16");  // two characters: no move
  EXPECT_EQ(QApplication::focusWidget(), form.StartAddress->Field(1));
  form.StartAddress->Field(3)->setFocus();
  QTest::keyClicks(form.StartAddress->Field(3), "255");
  EXPECT_EQ(QApplication::focusWidget(), form.EndAddress->Field(0));  // on to the end address
  form.EndAddress->Field(3)->setFocus();
  QTest::keyClicks(form.EndAddress->Field(3), "2559");  // the last box keeps the focus
  EXPECT_EQ(QApplication::focusWidget(), form.EndAddress->Field(3));
  EXPECT_EQ(form.EndAddress->Field(3)->text(), "255");
}

// An address typed key by key as a whole, dots and all, lands in its four boxes: the third
// digit of a box and a "." after a shorter number both move on, and no "." is kept. The same in
// the address dialog, in both halves of the range dialog and on the Settings page.
TEST_F(FilterDialogs, AnAddressTypedWithItsDotsLandsInItsFourBoxes) {
  const QString addresses[] = {"127.0.0.1", "10.1.2.3", "192.168.100.200"};
  // Keys go where the focus is, as a user's do.
  auto type = [](QLineEdit* First, const QString& Address) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(First->window()));
    QTest::mouseClick(First, Qt::LeftButton);
    QTest::keyClicks(nullptr, Address);
  };
  for (const QString& address : addresses) {
    SCOPED_TRACE(address.toStdString());
    TMessageBoxAnswerer boxes;
    THostEditForm host;
    WhenModal<THostEditForm>([&](THostEditForm* d) {
      type(d->Address->Field(0), address);
      QTest::mouseClick(d->OKButton, Qt::LeftButton);
      if (d->isVisible()) d->done(mrCancel);
    });
    EXPECT_EQ(host.ShowModal(), mrOK);
    EXPECT_EQ(host.GetAddress(), address);

    TIPRangeForm range;
    WhenModal<TIPRangeForm>([&](TIPRangeForm* d) {
      type(d->StartAddress->Field(0), address);
      type(d->EndAddress->Field(0), address);
      QTest::mouseClick(d->OKButton, Qt::LeftButton);
      if (d->isVisible()) d->done(mrCancel);
    });
    EXPECT_EQ(range.ShowModal(), mrOK);
    EXPECT_EQ(range.GetStartAddress(), address);
    EXPECT_EQ(range.GetEndAddress(), address);
    EXPECT_TRUE(boxes.Seen().empty()) << boxes.Last().Text.toStdString();
  }

  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgSettings);
  TAdminSettingsPages& s = *w.SettingsPages();
  for (const QString& address : addresses) {
    SCOPED_TRACE(address.toStdString());
    if (s.IPOverrideCheckbox->isChecked()) s.IPOverrideCheckbox->click();  // empties the boxes
    s.IPOverrideCheckbox->click();
    type(s.IPEdit->Field(0), address);
    EXPECT_EQ(s.IPEdit->Address(), address);
    TMessageBoxAnswerer boxes;
    EXPECT_TRUE(s.SaveSettings());
    EXPECT_TRUE(boxes.Seen().empty()) << boxes.Last().Text.toStdString();
    EXPECT_EQ(w.ConfigDB().GetLocalIP(), address.toStdString());
  }
}

TEST_F(FilterDialogs, AddressDialogRefusesWhatInetAddrRefuses) {
  struct Case {
    QStringList fields;
    bool accepted;
  };
  const Case cases[] = {{{"255", "255", "255", "255"}, false},
                        {{"10", "", "0", "1"}, false},
                        {{"1a", "0", "0", "1"}, false},
                        {{"10", "0", "0", "5"}, true},
                        {{"127", "0", "0", "1"}, true}};
  for (const Case& c : cases) {
    THostEditForm form;
    TMessageBoxAnswerer boxes;
    if (!c.accepted) boxes.Answer("OK");
    bool shot = false;
    WhenModal<THostEditForm>([&](THostEditForm* f) {
      TypeAddress(f->Address, c.fields);
      if (c.fields[0] == "10" && c.accepted) {
        FilterDialogsGallery().Shoot("IP filters", "hostedit.png", "Host by IP address", f);
        shot = true;
      }
      QTest::mouseClick(f->OKButton, Qt::LeftButton);
      if (!c.accepted) {
        EXPECT_TRUE(f->isVisible()) << c.fields.join(".").toStdString();
        f->done(mrCancel);
      }
    });
    const int result = form.ShowModal();
    EXPECT_EQ(result, c.accepted ? mrOK : mrCancel) << c.fields.join(".").toStdString();
    if (c.accepted) {
      EXPECT_TRUE(boxes.Seen().empty());
      EXPECT_EQ(form.GetAddress(), c.fields.join("."));
    } else {
      ASSERT_EQ(boxes.Seen().size(), 1u) << c.fields.join(".").toStdString();
      EXPECT_EQ(boxes.Last().Text, "Please specify a correct IP address before you continue.");
      EXPECT_EQ(boxes.Last().Caption, "Error");
    }
  }
  THostEditForm form;
  form.SetAddress("10.1.2.3");
  EXPECT_EQ(form.Address->Field(1)->text(), "1");
  EXPECT_EQ(form.GetAddress(), "10.1.2.3");
  try {
    form.SetAddress("255.255.255.255");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "\"255.255.255.255\" is not a valid IP address");
  }
}

TEST_F(FilterDialogs, RangeDialogRefusesBadAddressesAndAReversedRange) {
  struct Case {
    QString start, end;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"10.0.0.1", "200.0.0.1", nullptr},
      {"192.168.1.5", "192.168.1.5", nullptr},
      {"200.0.0.1", "10.0.0.1", "End IP address must be higher than the starting IP address."},
      {"10.0.0.1", "255.255.255.255", "Please specify correct IP addresses before you continue."},
      {"255.255.255.255", "10.0.0.1", "Please specify correct IP addresses before you continue."},
  };
  for (const Case& c : cases) {
    TIPRangeForm form;
    TMessageBoxAnswerer boxes;
    if (c.message) boxes.Answer("OK");
    WhenModal<TIPRangeForm>([&](TIPRangeForm* f) {
      TypeAddress(f->StartAddress, c.start.split('.'));
      TypeAddress(f->EndAddress, c.end.split('.'));
      if (c.start == "10.0.0.1" && !c.message)
        FilterDialogsGallery().Shoot("IP filters", "iprange.png", "IP Range", f);
      QTest::mouseClick(f->OKButton, Qt::LeftButton);
      if (c.message) {
        EXPECT_TRUE(f->isVisible());
        f->done(mrCancel);
      }
    });
    EXPECT_EQ(form.ShowModal(), c.message ? mrCancel : mrOK) << c.start.toStdString();
    if (c.message) {
      ASSERT_EQ(boxes.Seen().size(), 1u);
      EXPECT_EQ(boxes.Last().Text, c.message);
    } else {
      EXPECT_EQ(form.GetStartAddress(), c.start);
      EXPECT_EQ(form.GetEndAddress(), c.end);
    }
  }
  EXPECT_LT(CompareIPAddresses("9.255.255.255", "10.0.0.0"), 0);
  EXPECT_GT(CompareIPAddresses("200.0.0.1", "10.0.0.1"), 0);
  EXPECT_EQ(CompareIPAddresses("10.0.0.1", "10.0.0.1"), 0);
}

// The address and range dialogs as the Settings page's buttons open them, typed and confirmed.
void AddAddressThroughPage(TAdminSettingsPages& s, const QStringList& Address) {
  WhenModal<THostEditForm>([=](THostEditForm* d) {
    TypeAddress(d->Address, Address);
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseClick(s.AddAddressButton, Qt::LeftButton);
}

void AddRangeThroughPage(TAdminSettingsPages& s, const QStringList& Start, const QStringList& End) {
  WhenModal<TIPRangeForm>([=](TIPRangeForm* d) {
    TypeAddress(d->StartAddress, Start);
    TypeAddress(d->EndAddress, End);
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseClick(s.AddRangeButton, Qt::LeftButton);
}

QStringList Captions(const QTreeWidget* List) {
  QStringList c;
  for (int i = 0; i < List->topLevelItemCount(); ++i) c << List->topLevelItem(i)->text(0);
  return c;
}

// Clicks an item of the list as a user would (it becomes the current, selected one).
QPoint ClickItem(QTreeWidget* List, int Row) {
  QTreeWidgetItem* item = List->topLevelItem(Row);
  List->scrollToItem(item);
  const QPoint at = List->visualItemRect(item).center();
  QTest::mouseClick(List->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  return at;
}

QStringList StoredFilters(TKvbAdminForm& w) {
  TKelvaraIPFilters stored;
  w.ConfigDB().LoadIPFilters(stored);
  QStringList c;
  for (int i = 0; i < stored.Count(); ++i) c << IPFilterCaption(*stored.GetItem(i));
  return c;
}

TEST_F(FilterDialogs, SettingsPageButtonsAddRefuseDuplicatesEditAndRemoveFilters) {
  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgSettings);
  TAdminSettingsPages& s = *w.SettingsPages();
  QTreeWidget* list = s.IPFilterListview;
  EXPECT_FALSE(s.FilterPanel->isVisible());
  s.IPFilterCheckbox->click();
  EXPECT_TRUE(s.FilterPanel->isVisible());
  EXPECT_TRUE(list->isVisible());  // drawn, with no filter yet
  EXPECT_EQ(list->topLevelItemCount(), 0);
  EXPECT_FALSE(s.RemoveFilterButton->isEnabled());
  TMessageBoxAnswerer boxes;

  AddRangeThroughPage(s, {"10", "0", "0", "5"}, {"10", "0", "0", "9"});
  EXPECT_EQ(Captions(list), QStringList{"10.0.0.5 - 10.0.0.9"});
  EXPECT_TRUE(list->isVisible());
  EXPECT_TRUE(s.ConfigChangedPanel->isVisible());

  // 10.0.0.5 starts the range: a duplicate, whatever the end.
  boxes.Answer("OK");
  AddAddressThroughPage(s, {"10", "0", "0", "5"});
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Caption, "Notice");
  EXPECT_EQ(boxes.Last().Text, "A filter with the same value does already exist.");
  EXPECT_EQ(boxes.Last().Icon, QMessageBox::Critical);
  EXPECT_EQ(w.IPFilters().Count(), 1);

  AddAddressThroughPage(s, {"10", "0", "0", "4"});
  EXPECT_EQ(Captions(list), (QStringList{"10.0.0.5 - 10.0.0.9", "10.0.0.4"}));

  // The same range again is a duplicate; one with another end is not.
  boxes.Answer("OK");
  AddRangeThroughPage(s, {"10", "0", "0", "5"}, {"10", "0", "0", "9"});
  EXPECT_EQ(boxes.Seen().size(), 2u);
  AddRangeThroughPage(s, {"10", "0", "0", "5"}, {"10", "0", "0", "20"});
  EXPECT_EQ(Captions(list), (QStringList{"10.0.0.5 - 10.0.0.9", "10.0.0.4", "10.0.0.5 - 10.0.0.20"}));
  EXPECT_EQ(w.IPFilters().GetItem(2)->EndRange, "10.0.0.20");

  // A double click on the single address edits it in the address dialog, preset.
  const QPoint single = ClickItem(list, 1);
  WhenModal<THostEditForm>([&](THostEditForm* d) {
    EXPECT_EQ(d->GetAddress(), "10.0.0.4");
    TypeAddress(d->Address, {"10", "0", "0", "3"});
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, single);
  EXPECT_EQ(list->topLevelItem(1)->text(0), "10.0.0.3");
  EXPECT_EQ(w.IPFilters().GetItem(1)->StartRange, "10.0.0.3");
  EXPECT_EQ(w.IPFilters().GetItem(1)->EndRange, "10.0.0.3");
  // Editing the range to its own values is no duplicate of itself.
  const QPoint range = ClickItem(list, 0);
  WhenModal<TIPRangeForm>([&](TIPRangeForm* d) {
    EXPECT_EQ(d->GetStartAddress(), "10.0.0.5");
    EXPECT_EQ(d->GetEndAddress(), "10.0.0.9");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, range);
  EXPECT_EQ(boxes.Seen().size(), 2u);
  FilterDialogsGallery().Shoot("IP filters", "filterlist.png", "Settings page with a range and addresses", &w);

  // "Remove" takes the clicked filter; the saved list is what the page shows.
  ClickItem(list, 2);
  EXPECT_TRUE(s.RemoveFilterButton->isEnabled());
  QTest::mouseClick(s.RemoveFilterButton, Qt::LeftButton);
  EXPECT_EQ(Captions(list), (QStringList{"10.0.0.5 - 10.0.0.9", "10.0.0.3"}));
  EXPECT_TRUE(StoredFilters(w).isEmpty());
  QTest::mouseClick(s.SaveButton, Qt::LeftButton);
  EXPECT_FALSE(s.ConfigChangedPanel->isVisible());
  EXPECT_EQ(StoredFilters(w), (QStringList{"10.0.0.5 - 10.0.0.9", "10.0.0.3"}));

  for (int i = 0; i < 2; ++i) {
    ClickItem(list, 0);
    QTest::mouseClick(s.RemoveFilterButton, Qt::LeftButton);
  }
  EXPECT_EQ(w.IPFilters().Count(), 0);
  EXPECT_EQ(list->topLevelItemCount(), 0);
  EXPECT_TRUE(list->isVisible());
  EXPECT_FALSE(s.RemoveFilterButton->isEnabled());
  EXPECT_TRUE(s.ConfigChangedPanel->isVisible());
  boxes.Answer("OK");
  EXPECT_FALSE(s.SaveSettings());  // filtering without a filter
  EXPECT_EQ(boxes.Last().Caption, "Notice");
  EXPECT_EQ(StoredFilters(w).size(), 2);
}

}  // namespace
}  // namespace kelvara::test
