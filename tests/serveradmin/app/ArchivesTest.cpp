// The Archives page on the catalogue of real uploads: the filters, the expiry change (a date
// stores its midnight; one in the past is taken up by the running server's purge), and the
// deletion of archives, which leaves every other archive restorable and the storage consistent,
// and fails within its bound, nothing deleted, while an upload of the owner is under way.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include <future>
#include <map>
#include <thread>

#include "RestoreTestSupport.h"

#include "client/app/DialogTestSupport.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "e2e/StorageChecks.h"
#include "server/KelvaraChunkStorage.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/HistoryPages.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/u_expdate.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

TGalleryWriter ArchivesGallery() { return TGalleryWriter::ForProgram("kvbadmin", "history", "History and archives"); }

// The bytes of an upload, told apart by their fill.
std::vector<uint8_t> UploadData(char fill) { return std::vector<uint8_t>(4000 + fill, static_cast<uint8_t>(fill)); }

void Upload(TAdminWindowFixture& f, const std::string& user, const std::string& job, char fill) {
  TScriptedClient c(f.Server().Port(), user, user + "-pw");
  const std::vector<TUploadFile> files = {{job + ".bin", UploadData(fill)}};
  const TClientOutcome o = c.Run([&](TScriptedClient& u) { EXPECT_EQ(u.Backup(job, false, files), 1); });
  ASSERT_TRUE(o.done) << o.message;
}

QStringList ArchiveColumn(QTreeWidget* list, int column) {
  QStringList c;
  for (int i = 0; i < list->topLevelItemCount(); ++i) c << list->topLevelItem(i)->text(column);
  return c;
}

QTreeWidgetItem* ItemOfFile(QTreeWidget* list, const QString& user) {
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(acUser) == user) return list->topLevelItem(i);
  return nullptr;
}

struct TArchivesFixture {
  TArchivesFixture() {
    f.Server().SetEnv("KELVARA_PURGE_INTERVAL_MS", "100");
    f.Server().SetEnv("KELVARA_PURGE_ROUND_MS", "100");
    f.Server().SetEnv("KELVARA_PURGE_PAUSE_MS", "1");
    f.AddAccount("alice", "alice-pw");
    f.AddAccount("bob", "bob-pw");
    f.StartServer();
    Upload(f, "alice", "Docs", 'a');
    Upload(f, "alice", "Photos", 'p');
    Upload(f, "bob", "Mail", 'm');
  }
  TAdminWindowFixture f;
};

TEST(Archives, FiltersAndExpiryChanges) {
  TArchivesFixture a;
  TKvbAdminForm& w = a.f.OpenWindow();
  TAdminHistoryPages& h = *w.HistoryPages();
  w.TabbedHeader1()->SetActivePage(pgStorage);
  QTest::mouseClick(w.SettingsPages()->ShowArchivesButton, Qt::LeftButton);
  ASSERT_EQ(w.PageControl()->TabIndex(), pgArchives);
  QTreeWidget* list = h.ArchiveListview;
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(ArchiveColumn(list, acUser), (QStringList{"bob", "alice", "alice"}));  // newest first
  EXPECT_EQ(list->topLevelItem(0)->text(acType), "Normal");
  EXPECT_EQ(list->topLevelItem(0)->text(acRemoval), "not yet expired");
  for (int i = 0; i < list->topLevelItemCount(); ++i)  // the archive's picture, a parcel
    EXPECT_GE(ColourfulPixels(list->topLevelItem(i)->icon(acID)), 10) << i;

  // Only bob's.
  h.CheckBox9->click();
  ASSERT_EQ(h.UserCombobox->count(), 2);
  h.UserCombobox->setCurrentIndex(h.UserCombobox->findText("bob"));
  QTest::mouseClick(h.ArchivesRefreshButton, Qt::LeftButton);
  EXPECT_EQ(ArchiveColumn(list, acUser), QStringList{"bob"});
  h.CheckBox9->click();
  h.LoadArchiveList();
  ASSERT_EQ(list->topLevelItemCount(), 3);

  // The date filter takes the whole last day: 23:59 of it is in, 00:00 of the next is out.
  TKelvaraStorageDatabase& storage = *w.StorageDB();
  auto rowOf = [&](const char* user) { return ItemOfFile(list, user)->text(acID).toLongLong(); };
  const int64_t bob = rowOf("bob");
  const int64_t alice = list->topLevelItem(1)->text(acID).toLongLong();
  storage.Catalogue().ExecSQL("update archives set creation_date=? where id=?", {EncodeDateTime(2026, 3, 9, 23, 59), bob});
  storage.Catalogue().ExecSQL("update archives set creation_date=? where id=?", {EncodeDateTime(2026, 3, 10), alice});
  h.CheckBox10->click();
  h.FromDateEdit->setDate(QDate(2026, 3, 1));
  h.ToDateEdit->setDate(QDate(2026, 3, 9));
  h.LoadArchiveList();
  EXPECT_EQ(ArchiveColumn(list, acUser), QStringList{"bob"});
  h.ToDateEdit->setDate(QDate(2026, 3, 10));
  h.LoadArchiveList();
  EXPECT_EQ(ArchiveColumn(list, acUser), (QStringList{"alice", "bob"}));
  h.CheckBox10->click();
  h.LoadArchiveList();
  ArchivesGallery().Shoot("Archives", "archives.png", "Archive list with its filters", &w);

  // 31 December stores its midnight, whatever time the box held.
  list->clearSelection();
  ItemOfFile(list, "bob")->setSelected(true);
  h.PopupMenu1Popup();
  EXPECT_TRUE(h.Delete1->isEnabled());
  WhenModal<TExpiryDateForm>([](TExpiryDateForm* d) {
    d->DatePicker->setDateTime(QDateTime(QDate(2026, 12, 31), QTime(15, 45)));
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  h.AdjustExpiryDate1Click();
  TKelvaraArchiveList rows;
  std::vector<int64_t> ids;
  storage.QueryArchives("bob", false, rows, 0, EncodeDateTime(2050, 1, 1), &ids);
  ASSERT_EQ(rows.Count(), 1);
  EXPECT_EQ(rows.GetItem(0)->ExpiryDate, EncodeDateTime(2026, 12, 31));

  // An expiry in the past: the running server's purge finds it and sets its removal time (the
  // purge passes over locked archives, so the newest of the series is unlocked first).
  storage.Catalogue().ExecSQL("update archives set locked=0 where id=?", {bob});
  list->clearSelection();
  ItemOfFile(list, "bob")->setSelected(true);
  WhenModal<TExpiryDateForm>([](TExpiryDateForm* d) {
    d->DatePicker->setDate(QDate::currentDate().addDays(-2));
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  h.AdjustExpiryDate1Click();
  ASSERT_TRUE(ServerProcess::WaitUntil([&] {
    TKelvaraArchiveList l;
    storage.QueryArchives("", true, l, 0, EncodeDateTime(2050, 1, 1));
    return l.Count() == 1;
  }));
  h.ExpiredCheckbox->click();
  h.LoadArchiveList();
  ASSERT_EQ(ArchiveColumn(list, acUser), QStringList{"bob"});
  EXPECT_TRUE(list->topLevelItem(0)->text(acRemoval).endsWith("minutes")) << list->topLevelItem(0)->text(acRemoval).toStdString();
  ArchivesGallery().Shoot("Archives", "archives_expired.png", "Expired archives with their removal time", &w);
}

TEST(Archives, DeletingKeepsTheOthersAndWaitsForAnUploadOnlySoLong) {
  TArchivesFixture a;
  TKvbAdminForm& w = a.f.OpenWindow();
  TAdminHistoryPages& h = *w.HistoryPages();
  h.AlphaGfxButton13Click();
  QTreeWidget* list = h.ArchiveListview;
  ASSERT_EQ(list->topLevelItemCount(), 3);
  const fs::path storage = w.StorageDB()->StorageFolder();
  auto selectUser = [&](const QString& user) {
    list->clearSelection();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(acUser) == user) list->topLevelItem(i)->setSelected(true);
  };

  // An upload of alice stands still after its last file, before its end, holding her
  // storage: the deletion of her archives gives up within its bound and deletes nothing.
  {
    std::promise<void> paused, resume;
    std::shared_future<void> resumed = resume.get_future().share();
    int32_t registered = -1;
    TClientOutcome outcome;
    std::thread upload([&] {
      TScriptedClient c(a.f.Server().Port(), "alice", "alice-pw");
      outcome = c.Run([&](TScriptedClient& u) {
        registered = u.Backup("Music", false, {{"Music.bin", UploadData('u')}}, {}, [&] {
          // The file's stream asked the server's upload for its bandwidth share before
          // each block, so the server is inside the upload and holds alice's storage.
          paused.set_value();
          resumed.wait();
        });
      });
    });
    const bool stopped = paused.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (stopped) {
      h.ArchiveLockWaitMs = 300;
      selectUser("alice");
      TMessageBoxAnswerer boxes({"Yes", "OK"});
      QElapsedTimer t;
      t.start();
      h.Delete1Click();
      EXPECT_LT(t.elapsed(), 10000);
      EXPECT_EQ(boxes.Seen().size(), 2u);
      const QString failure = boxes.Seen().size() == 2u ? boxes.Seen()[1].Text : QString();
      EXPECT_TRUE(failure.contains("could not be deleted")) << failure.toStdString();
      EXPECT_EQ(list->topLevelItemCount(), 3);
    }
    resume.set_value();
    upload.join();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(outcome.done) << outcome.message;
    EXPECT_EQ(registered, 1);
  }
  EXPECT_EQ(ExpectStorageConsistent(storage, "alice"), 3);
  h.LoadArchiveList();
  ASSERT_EQ(list->topLevelItemCount(), 4);

  // Without an upload: the question (the warning when a locked one is among them), and the
  // archive goes, file and rows.
  QTreeWidgetItem* gone = nullptr;
  for (int i = 0; i < list->topLevelItemCount() && !gone; ++i)
    if (list->topLevelItem(i)->text(acUser) == "alice") gone = list->topLevelItem(i);
  ASSERT_TRUE(gone);
  const QString file = gone->text(acFilename);
  const bool locked = gone->text(acLocked) == "Yes";
  list->clearSelection();
  gone->setSelected(true);
  TMessageBoxAnswerer boxes({"Yes"});
  h.Delete1Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Caption, "Warning");
  EXPECT_EQ(boxes.Last().Text.startsWith("WARNING!"), locked);
  EXPECT_EQ(list->topLevelItemCount(), 3);
  EXPECT_FALSE(fs::exists(storage / "alice" / file.toStdString()));
  EXPECT_EQ(ExpectStorageConsistent(storage, "alice"), 2);
  EXPECT_EQ(ExpectStorageConsistent(storage, "bob"), 1);

  // Every archive left restores through the client component and holds what was uploaded.
  const std::map<std::string, char> fills = {{"Docs", 'a'}, {"Photos", 'p'}, {"Mail", 'm'}, {"Music", 'u'}};
  int restored = 0;
  for (const std::string user : {"alice", "bob"}) {
    TKelvaraArchiveList archives;
    w.StorageDB()->GetUserArchives(user, 0, 0, archives);
    for (int i = 0; i < archives.Count(); ++i) {
      const TKelvaraArchiveDescriptor& d = *archives.GetItem(i);
      EXPECT_NE(d.FileName, file.toStdString());
      ASSERT_TRUE(fills.count(d.BackupName)) << d.BackupName;
      TempDir target;
      TRestoreClient c(a.f.Server().Port());
      ASSERT_TRUE(c.Login(user, user + "-pw"));
      ASSERT_TRUE(c.View(d.ArchiveID));
      ASSERT_TRUE(c.RestoreAllTo(d.ArchiveID, target.path())) << d.BackupName;
      const std::vector<uint8_t> data = UploadData(fills.at(d.BackupName));
      EXPECT_EQ(ReadFile(target.path() / (d.BackupName + ".bin")), std::string(data.begin(), data.end()))
          << d.BackupName;
      ++restored;
    }
  }
  EXPECT_EQ(restored, 3);
}

TEST(Archives, LockedArchivesAskTheWarning) {
  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  f.StartServer();
  Upload(f, "alice", "Docs", 'a');
  TKvbAdminForm& w = f.OpenWindow();
  w.StorageDB()->Catalogue().ExecSQL("update archives set locked=1");
  TAdminHistoryPages& h = *w.HistoryPages();
  h.AlphaGfxButton13Click();
  ASSERT_EQ(h.ArchiveListview->topLevelItemCount(), 1);
  EXPECT_EQ(h.ArchiveListview->topLevelItem(0)->text(acLocked), "Yes");
  h.ArchiveListview->topLevelItem(0)->setSelected(true);
  TMessageBoxAnswerer boxes({"No"});
  h.Delete1Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Text,
            "WARNING!\r\n\r\nYou have selected locked archives for deletion. Locked Archives are needed "
            "to do a complete restore of the most recent version of a backup series. Are you sure you "
            "want to delete those archives?");
  EXPECT_EQ(h.ArchiveListview->topLevelItemCount(), 1);
}

}  // namespace
}  // namespace kelvara::test
