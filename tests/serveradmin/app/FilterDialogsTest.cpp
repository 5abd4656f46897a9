// The IP filter dialogs and the filter list driven as a user would: typing moves from box to
// box, wrong addresses and reversed ranges keep the dialog open with their message, duplicates
// are refused with the notice, a double click edits, "Remove" removes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <functional>

#include "client/app/DialogTestSupport.h"
#include "client/app/common/ModalResult.h"
#include "resources/ResourceLibrary.h"
#include "serveradmin/app/IPFilterEditing.h"
#include "serveradmin/app/u_hostedit.h"
#include "serveradmin/app/u_iprange.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

TGalleryWriter Gallery() {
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
        Gallery().Shoot("IP filters", "hostedit.png", "Host by IP address", f);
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
        Gallery().Shoot("IP filters", "iprange.png", "IP Range", f);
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

// A filter list with its editor, as a window holds it.
struct TFilterListFixture {
  TFilterListFixture() {
    remove = new QPushButton("Remove", &owner);
    list = new QTreeWidget(&owner);
    list->setHeaderLabels({"Hosts"});
    auto range = std::make_unique<TKelvaraIPFilter>();
    range->StartRange = "10.0.0.5";
    range->EndRange = "10.0.0.9";
    filters.Add(std::move(range));
    editor = new TIPFilterEditor(list, filters, &owner, remove);
    QObject::connect(editor, &TIPFilterEditor::Changed, [this] { ++changes; });
    editor->Refill();
    auto* layout = new QVBoxLayout(&owner);
    layout->addWidget(list);
    layout->addWidget(remove);
    owner.resize(300, 220);
    owner.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&owner));
  }
  QStringList Captions() const {
    QStringList c;
    for (int i = 0; i < list->topLevelItemCount(); ++i) c << list->topLevelItem(i)->text(0);
    return c;
  }
  QWidget owner;
  QPushButton* remove;
  QTreeWidget* list;
  TKelvaraIPFilters filters;
  TIPFilterEditor* editor;
  int changes = 0;
};

TEST_F(FilterDialogs, FilterListRefusesDuplicatesEditsAndRemoves) {
  TFilterListFixture f;
  EXPECT_EQ(f.Captions(), QStringList{"10.0.0.5 - 10.0.0.9"});
  EXPECT_FALSE(f.remove->isEnabled());
  TMessageBoxAnswerer boxes;

  // 10.0.0.5 starts the range: a duplicate, whatever the end.
  boxes.Answer("OK");
  WhenModal<THostEditForm>([&](THostEditForm* d) {
    TypeAddress(d->Address, {"10", "0", "0", "5"});
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  f.editor->AddAddress();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Caption, "Notice");
  EXPECT_EQ(boxes.Last().Text, "A filter with the same value does already exist.");
  EXPECT_EQ(boxes.Last().Icon, QMessageBox::Critical);
  EXPECT_EQ(f.filters.Count(), 1);
  EXPECT_EQ(f.changes, 0);

  WhenModal<THostEditForm>([&](THostEditForm* d) {
    TypeAddress(d->Address, {"10", "0", "0", "4"});
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  f.editor->AddAddress();
  EXPECT_EQ(f.Captions(), (QStringList{"10.0.0.5 - 10.0.0.9", "10.0.0.4"}));
  EXPECT_EQ(f.changes, 1);

  // The same range again is a duplicate; one with another end is not.
  boxes.Answer("OK");
  WhenModal<TIPRangeForm>([&](TIPRangeForm* d) {
    TypeAddress(d->StartAddress, {"10", "0", "0", "5"});
    TypeAddress(d->EndAddress, {"10", "0", "0", "9"});
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  f.editor->AddRange();
  EXPECT_EQ(boxes.Seen().size(), 2u);
  WhenModal<TIPRangeForm>([&](TIPRangeForm* d) {
    TypeAddress(d->StartAddress, {"10", "0", "0", "5"});
    TypeAddress(d->EndAddress, {"10", "0", "0", "20"});
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  f.editor->AddRange();
  EXPECT_EQ(f.Captions(), (QStringList{"10.0.0.5 - 10.0.0.9", "10.0.0.4", "10.0.0.5 - 10.0.0.20"}));
  EXPECT_EQ(f.filters.GetItem(2)->EndRange, "10.0.0.20");
  EXPECT_EQ(f.changes, 2);

  // A double click on the single address edits it in the address dialog, preset.
  QTreeWidgetItem* single = f.list->topLevelItem(1);
  f.list->scrollToItem(single);
  const QRect r = f.list->visualItemRect(single);
  ASSERT_TRUE(r.isValid());
  QTest::mouseClick(f.list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
  WhenModal<THostEditForm>([&](THostEditForm* d) {
    EXPECT_EQ(d->GetAddress(), "10.0.0.4");
    TypeAddress(d->Address, {"10", "0", "0", "3"});
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseDClick(f.list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
  EXPECT_EQ(f.list->topLevelItem(1)->text(0), "10.0.0.3");
  EXPECT_EQ(f.filters.GetItem(1)->StartRange, "10.0.0.3");
  EXPECT_EQ(f.filters.GetItem(1)->EndRange, "10.0.0.3");
  EXPECT_EQ(f.changes, 3);
  // Editing the range to its own values is no duplicate of itself.
  WhenModal<TIPRangeForm>([&](TIPRangeForm* d) {
    EXPECT_EQ(d->GetStartAddress(), "10.0.0.5");
    EXPECT_EQ(d->GetEndAddress(), "10.0.0.9");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  f.editor->EditItem(f.list->topLevelItem(0));
  EXPECT_EQ(boxes.Seen().size(), 2u);
  EXPECT_EQ(f.changes, 4);
  Gallery().Shoot("IP filters", "filterlist.png", "Filter list with a range and addresses", &f.owner);

  f.list->setCurrentItem(f.list->topLevelItem(0));
  EXPECT_TRUE(f.remove->isEnabled());
  f.editor->RemoveSelected();
  f.list->setCurrentItem(f.list->topLevelItem(0));
  f.editor->RemoveSelected();
  f.list->setCurrentItem(f.list->topLevelItem(0));
  f.editor->RemoveSelected();
  EXPECT_EQ(f.filters.Count(), 0);
  EXPECT_FALSE(f.list->isVisible());
  EXPECT_FALSE(f.remove->isEnabled());
  EXPECT_EQ(f.changes, 7);
}

}  // namespace
}  // namespace kelvara::test
