// Rebuilding the storage databases from the Maintenance page, on storage the real server made
// through uploads and deletions; and the refusal while a server runs.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/tabbedheader.h"
#include "e2e/StorageChecks.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/u_dbvacuum.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

TGalleryWriter RebuildGallery() {
  return TGalleryWriter::ForProgram("kvbadmin", "maintenance", "Maintenance page and rebuild");
}

int64_t FreePages(const fs::path& file) {
  sqlite3* db = nullptr;
  int64_t pages = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "pragma freelist_count", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      pages = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return pages;
}

std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// Uploads several archives of many files for User, then deletes all but the last, so both the
// catalogue and the user's index are left with free pages.
void MakeStorage(TAdminWindowFixture& f, const std::string& user) {
  for (int run = 0; run < 4; ++run) {
    std::vector<TUploadFile> files;
    for (int i = 0; i < 60; ++i)
      files.push_back({"file" + std::to_string(run) + "_" + std::to_string(i) + ".bin",
                       Bytes(3000 + i, static_cast<uint32_t>(run * 100 + i)), i % 2 == 0});
    TScriptedClient c(f.Server().Port(), user, user + "-pw");
    TClientOutcome outcome = c.Run(
        [&](TScriptedClient& s) { EXPECT_GE(s.Backup("Job" + std::to_string(run), true, files), 1); });
    ASSERT_TRUE(outcome.done) << outcome.message;
  }
}

void DeleteAllButOne(const fs::path& storage, const std::string& user) {
  TKelvaraStorageDatabase db(storage);
  TKelvaraArchiveList archives;
  db.GetUserArchives(user, 0, 0, archives);
  ASSERT_GT(archives.Count(), 1);
  for (int i = 0; i + 1 < archives.Count(); ++i)
    EXPECT_TRUE(db.DeleteArchive(user, archives.GetItem(i)->ArchiveID, false));
}

// Runs the rebuild dialog that the click opens: pictures while it runs and after, then Close.
QStringList RunRebuild(TKvbAdminForm& w) {
  QStringList lines;
  TDBVacuumForm* watched = nullptr;
  bool shotRunning = false;
  QTimer watcher;
  watcher.setInterval(10);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* form = qobject_cast<TDBVacuumForm*>(QApplication::activeModalWidget());
    if (!form) return;
    if (form != watched) {
      watched = form;
      // The run waits for each line to be shown, so "Close" is still disabled while the
      // first one is taken in.
      QObject::connect(form->Memo(), &QPlainTextEdit::textChanged, form, [form, &shotRunning] {
        if (shotRunning || form->CloseButton()->isEnabled()) return;
        shotRunning = true;
        RebuildGallery().Shoot("Rebuild", "rebuild_running.png", "While the rebuild runs", form);
      });
      return;
    }
    if (!form->CloseButton()->isEnabled()) return;
    lines = form->Memo()->toPlainText().split('\n');
    RebuildGallery().Shoot("Rebuild", "rebuild_done.png", "After the rebuild", form);
    QTest::mouseClick(form->CloseButton(), Qt::LeftButton);
  });
  watcher.start();
  QTest::mouseClick(w.RebuildButton(), Qt::LeftButton);  // returns when the dialog closed
  watcher.stop();
  EXPECT_TRUE(shotRunning);
  return lines;
}

TEST(Rebuild, CompactsTheCatalogueAndEveryAccountIndex) {
  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  f.AddAccount("bob", "bob-pw");
  f.StartServer();
  MakeStorage(f, "alice");
  MakeStorage(f, "bob");
  f.Server().Stop();
  f.Control().State = platform::SERVICE_STOPPED;
  const fs::path storage = f.Server().Home() / "storage";
  DeleteAllButOne(storage, "alice");
  DeleteAllButOne(storage, "bob");
  fs::create_directories(storage / "carol");  // an account folder without an index
  fs::create_directories(storage / "dave");
  WriteFile(storage / "dave" / "index.db3", std::string(8192, 'x'));  // not a database

  const fs::path catalogue = storage / "kelvara.db3";
  const fs::path aliceIndex = storage / "alice" / "index.db3";
  // Closing every connection folds the logs in, so the sizes compare whole files.
  { TKelvaraStorageDatabase fold(storage); }
  ASSERT_GT(FreePages(aliceIndex), 0);
  const auto aliceBefore = fs::file_size(aliceIndex);
  const auto catalogueBefore = fs::file_size(catalogue);

  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgRepair);
  RebuildGallery().Shoot("Maintenance", "maintenance_page.png", "The Maintenance page", &w);
  TMessageBoxAnswerer boxes({"Yes"});
  const QStringList lines = RunRebuild(w);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Caption, "Warning");
  EXPECT_EQ(boxes.Last().Text,
            "Are you sure you want to rebuild the storage database?\r\nPlease note that this "
            "operation can take some time to complete.");

  ASSERT_GE(lines.size(), 13) << lines.join("\n").toStdString();
  EXPECT_EQ(lines[0], QString::fromStdString("Rebuilding master database (" +
                                             FormatByteSize(static_cast<int64_t>(catalogueBefore)) + ")."));
  EXPECT_EQ(lines[1], QString::fromStdString(catalogue.string()));
  EXPECT_TRUE(lines[2].startsWith("Complete, ")) << lines[2].toStdString();
  EXPECT_EQ(lines[3], QString::fromStdString("Rebuilding user database \"alice\" (" +
                                             FormatByteSize(static_cast<int64_t>(aliceBefore)) + ")."));
  EXPECT_EQ(lines[4], QString::fromStdString(aliceIndex.string()));
  EXPECT_TRUE(lines[5].startsWith("Complete, database size reduced by ")) << lines[5].toStdString();
  EXPECT_TRUE(lines[6].startsWith("Rebuilding user database \"bob\" ("));
  EXPECT_TRUE(lines[8].startsWith("Complete, database size reduced by ")) << lines[8].toStdString();
  // carol has no index: no lines. dave's index is no database: its line says so.
  EXPECT_TRUE(lines[9].startsWith("Rebuilding user database \"dave\" ("));
  EXPECT_TRUE(lines[11].startsWith("Failed, the database could not be rebuilt: ")) << lines[11].toStdString();
  EXPECT_TRUE(lines[11].contains("not a database")) << lines[11].toStdString();
  EXPECT_EQ(lines[12], "Database rebuild operation has been completed.");
  EXPECT_EQ(lines.size(), 13);

  EXPECT_LT(fs::file_size(aliceIndex), aliceBefore);
  EXPECT_EQ(FreePages(aliceIndex), 0);
  EXPECT_EQ(ExpectStorageConsistent(storage, "alice"), 1);
  EXPECT_EQ(ExpectStorageConsistent(storage, "bob"), 1);
  // The window's storage database is back and works.
  ASSERT_NE(w.StorageDB(), nullptr);
  auto r = w.StorageDB()->Catalogue().Query("select count(*) from archives");
  EXPECT_EQ(r.FieldAsInteger(0), 2);
}

TEST(Rebuild, RefusedWhileAServerRunsNamingTheServerToStop) {
  const QString outside = QStringLiteral(
      "A KelvaraBackup server is running from this folder outside the service; stop it where it was "
      "started.");
  TAdminWindowFixture f;
  f.StartServer();
  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgRepair);
  TMessageBoxAnswerer boxes;
  auto refusal = [&](TAlphaGfxButton* Button) {
    boxes.Answer("OK");
    const size_t before = boxes.Seen().size();
    QTest::mouseClick(Button, Qt::LeftButton);
    EXPECT_EQ(boxes.Seen().size(), before + 1);
    EXPECT_EQ(boxes.Last().Caption, "Error");
    return boxes.Last().Text;
  };
  EXPECT_EQ(refusal(w.RebuildButton()), "Please stop the KelvaraBackup Service before continuing.");
  EXPECT_EQ(refusal(w.RecoverButton()), "Please stop the KelvaraBackup Service before continuing.");

  // The same kelvarasvc, as if started by hand on this home: no unit knows it, or the unit is
  // stopped; its lock on the home shows it. The status line and both buttons say so.
  for (const bool unitInstalled : {false, true}) {
    SCOPED_TRACE(unitInstalled ? "unit stopped" : "no unit");
    f.Control().Installed = unitInstalled;
    f.Control().State = platform::SERVICE_STOPPED;
    w.PollServiceState();
    EXPECT_EQ(w.StatusLabel()->text(), outside);
    // A service start could only fail while that server holds the home.
    EXPECT_EQ(w.SvcStartStopButton()->isVisible() && w.SvcStartStopButton()->isEnabled(), false);
    EXPECT_EQ(refusal(w.RebuildButton()), outside);
    EXPECT_EQ(refusal(w.RecoverButton()), outside);
  }
  RebuildGallery().Shoot("Repair page", "repair_outside_service.png", "A server started by hand holds the home", &w);

  // Ended where it was started: the buttons go ahead (the question comes, answered No).
  f.Control().Installed = false;
  f.Server().Stop();
  w.PollServiceState();
  EXPECT_EQ(w.StatusLabel()->text(), "Service not found!");
  boxes.Answer("No");
  QTest::mouseClick(w.RebuildButton(), Qt::LeftButton);
  EXPECT_EQ(boxes.Last().Caption, "Warning");
  EXPECT_TRUE(boxes.Last().Text.startsWith("Are you sure you want to rebuild the storage database?"));
}

TEST(Rebuild, ReductionTexts) {
  struct Case {
    int64_t before, after;
    const char* line;
  } cases[] = {
      {10000000, 9990000, "Complete, database size reduced by < 1%"},
      {10000000, 5000000, "Complete, database size reduced by 50%"},
      {10000000, 10000000, "Complete, no size reduction."},
      {10000000, 10001000, "Complete, no size reduction."},
      {0, 0, "Complete, no size reduction."},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactionResultLine(c.before, c.after), c.line);
}

}  // namespace
}  // namespace kelvara::test
