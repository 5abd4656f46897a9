// The History page on the events of real uploads (one whole, one with a skipped file, one
// broken off): the list's texts and pictures, its column sorting, both detail panels and the
// skipped-files panel; the event texts of the other cases from a table.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLocale>
#include <QTest>

#include "code/KelvaraPacketCodes.h"
#include "code/Tools.h"
#include "controls/ListViewEx.h"
#include "controls/tabbedheader.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AdminDialogSupport.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/HistoryPages.h"
#include "serveradmin/app/HistoryView.h"
#include "support/qt/GalleryWriter.h"

namespace kelvara::test {
namespace {

// Each call makes a new writer for the kvbadmin "history" gallery; every Shoot below stores one
// screenshot under a group, a file name and a caption.
TGalleryWriter HistoryGallery() { return TGalleryWriter::ForProgram("kvbadmin", "history", "History and archives"); }

void ClickHeader(QTreeWidget* List, int Column) {
  QHeaderView* h = List->header();
  // The point is the middle of the column's section in viewport coordinates, so the click goes
  // through the header's own sort handling; a section at 100 that is 80 wide is clicked at x=140,
  // half the header's height down.
  const QPoint at(h->sectionViewportPosition(Column) + h->sectionSize(Column) / 2, h->height() / 2);
  QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

// Reads one column's texts in the list's current row order, which is how the sort checks below see
// the result of a header click.
QStringList Column(QTreeWidget* List, int Column) {
  QStringList c;
  for (int i = 0; i < List->topLevelItemCount(); ++i) c << List->topLevelItem(i)->text(Column);
  return c;
}

// Matches the job text exactly and returns nullptr when no top-level row carries it.
QTreeWidgetItem* ItemOfJob(QTreeWidget* List, const QString& Job) {
  for (int i = 0; i < List->topLevelItemCount(); ++i)
    if (List->topLevelItem(i)->text(hcJob) == Job) return List->topLevelItem(i);
  return nullptr;
}

// Three events of real uploads: "Docs" of alice whole, "Mail" of bob with x.bin skipped, and a
// "Photos" run of alice that breaks off after its contents.
void UploadThreeRuns(TAdminWindowFixture& f) {
  // The accounts exist before StartServer, so the scripted logins below have accounts to match.
  f.AddAccount("alice", "alice-pw");
  f.AddAccount("bob", "bob-pw");
  f.StartServer();
  {
    TScriptedClient c(f.Server().Port(), "alice", "alice-pw");
    // One 30000-byte file; Backup is expected to report 1 for the finished run.
    const std::vector<TUploadFile> files = {{"a.bin", std::vector<uint8_t>(30000, 'a')}};
    ASSERT_TRUE(c.Run([&](TScriptedClient& s) { EXPECT_EQ(s.Backup("Docs", false, files), 1); }).done);
  }
  {
    TScriptedClient c(f.Server().Port(), "bob", "bob-pw");
    // x.bin carries two extra flags that make it this run's skipped file, while y.bin keeps the
    // defaults and is transmitted.
    const std::vector<TUploadFile> files = {{"x.bin", std::vector<uint8_t>(5000, 'x'), false, true},
                                            {"y.bin", std::vector<uint8_t>(7000, 'y')}};
    ASSERT_TRUE(c.Run([&](TScriptedClient& s) { EXPECT_EQ(s.Backup("Mail", false, files), 1); }).done);
  }
  UploadBrokenOffRun(f.Server().Port(), "alice", "alice-pw", "Photos");
  // Waits until three events are stored in the server's home, so the list sees all three runs when
  // it loads.
  ASSERT_TRUE(WaitForBackupEvents(f.Server().Home(), 3));
}

TEST(History, EventsOfRealUploadsWithPanelsSkippedFilesAndSorting) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  TAdminWindowFixture f;
  UploadThreeRuns(f);
  TKvbAdminForm& w = f.OpenWindow();
  TAdminHistoryPages& h = *w.HistoryPages();
  // Nothing is read until the History page is first made active.
  EXPECT_FALSE(h.HistoryLoaded());
  w.TabbedHeader1()->SetActivePage(pgHistory);  // the first entry loads
  ASSERT_TRUE(h.HistoryLoaded());
  QTreeWidget* list = h.BackupEventListview;
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(Column(list, hcJob), (QStringList{"Photos", "Mail", "Docs"}));  // newest first

  QTreeWidgetItem* docs = ItemOfJob(list, "Docs");
  // The expected texts are built from the stored event behind the row, so size, duration, host and
  // time need no fixed values here.
  const TKelvaraBackupEvent& d = *EventOfItem(docs);
  EXPECT_EQ(d.EventType, 1);
  EXPECT_EQ(docs->text(hcUser), "alice");
  // The Machine column shows the host name and falls back to the IP address when the host is
  // empty.
  EXPECT_EQ(docs->text(hcMachine).toStdString(), d.ClientHost.empty() ? d.ClientIP : d.ClientHost);
  EXPECT_EQ(docs->text(hcStatus), "Success");
  EXPECT_EQ(docs->text(hcDetails).toStdString(),
            "Backed up " + FormatByteSize(d.BackupSize) + " in " + DurationToText(d.Duration));
  // The timestamp reads as the long date, a comma and a short time with hours and minutes only.
  const DateTimeParts t = DecodeDateTime(d.BackupTime);
  EXPECT_EQ(docs->text(hcTimestamp),
            QLocale().toString(QDate(t.year, t.month, t.day), QLocale::LongFormat) + ", " +
                ShortTimeText(QTime(t.hour, t.minute)));
  QTreeWidgetItem* mail = ItemOfJob(list, "Mail");
  EXPECT_EQ(mail->text(hcStatus), "Success");
  // One skipped file turns the details into a failure count while the status still reads
  // "Success".
  EXPECT_EQ(mail->text(hcDetails), "Failed to backup 1 file.");
  QTreeWidgetItem* photos = ItemOfJob(list, "Photos");
  EXPECT_EQ(photos->text(hcStatus), "Failed");
  EXPECT_EQ(photos->text(hcDetails), "Backup was cancelled before it finished.");
  // Each row shows its picture: information, warning, error; three different ones.
  for (QTreeWidgetItem* row : {docs, mail, photos})
    EXPECT_GE(ColourfulPixels(row->icon(hcTimestamp)), 10) << row->text(hcJob).toStdString();
  // Compared at 16 pixels, Docs differs from Mail and Mail differs from Photos.
  EXPECT_NE(docs->icon(hcTimestamp).pixmap(16).toImage(), mail->icon(hcTimestamp).pixmap(16).toImage());
  EXPECT_NE(mail->icon(hcTimestamp).pixmap(16).toImage(), photos->icon(hcTimestamp).pixmap(16).toImage());

  // Panels: none without a selection; the failed one; the successful one with its links.
  THistoryDetailsPanel* p = h.DetailsPanel;
  // With no row selected, neither panel is shown.
  EXPECT_FALSE(p->FailedPanel->isVisible());
  EXPECT_FALSE(p->SuccessPanel->isVisible());
  // Making a row current is enough to change the panels; no click is needed.
  list->setCurrentItem(photos);
  EXPECT_TRUE(p->FailedPanel->isVisible());
  EXPECT_FALSE(p->SuccessPanel->isVisible());
  EXPECT_EQ(p->FailedErrorLabel->text(), "Backup was cancelled before it finished.");
  const TKelvaraBackupEvent& ph = *EventOfItem(photos);
  // The user line names the host and then the IP address in brackets.
  EXPECT_EQ(p->FailedUserLabel->text().toStdString(),
            "User \"alice\", connected from " + ph.ClientHost + " (" + ph.ClientIP + ")");
  HistoryGallery().Shoot("History", "history_failed.png", "A broken-off run with its failure panel", &w);

  list->setCurrentItem(docs);
  EXPECT_TRUE(p->SuccessPanel->isVisible());
  // One transmitted file still reads "1 files"; the singular form appears only in the skipped-file
  // suffix.
  EXPECT_EQ(p->TransmittedLabel->text(), "1 files");
  EXPECT_FALSE(p->ClickHereLabel->isVisible());
  EXPECT_EQ(p->SizeLabel->text().toStdString(), FormatByteSizeLong(d.BackupSize));
  EXPECT_TRUE(p->UserLabel->text().startsWith("User \"alice\", connected from "));

  list->setCurrentItem(mail);
  // The Mail run transmitted y.bin, and SkippedFilesText(1) adds the suffix.
  EXPECT_EQ(p->TransmittedLabel->text(), "1 files, 1 file was skipped.");
  ASSERT_TRUE(p->ClickHereLabel->isVisible());
  EXPECT_TRUE(p->ForDetailsLabel->isVisible());
  // The links stand 4 pixels after the text, and after each other.
  const QFontMetrics fm(p->TransmittedLabel->font());
  // With the label at x=10 and its text 150 pixels wide, the link must start at 164.
  EXPECT_EQ(p->ClickHereLabel->x(), p->TransmittedLabel->x() + fm.horizontalAdvance(p->TransmittedLabel->text()) + 4);
  EXPECT_GT(p->ForDetailsLabel->x(), p->ClickHereLabel->x());
  HistoryGallery().Shoot("History", "history_success.png", "A run with a skipped file: its success panel and links", &w);

  // Calls the link's handler directly, which opens the skipped-files panel.
  p->ClickHereClick();
  ASSERT_TRUE(p->SkippedFilesOpen());
  ASSERT_EQ(p->SkippedFilesListview->topLevelItemCount(), 1);
  {
    // The file's picture: a sheet with dark lines and edges on the white of the list.
    const QImage file = p->SkippedFilesListview->topLevelItem(0)->icon(0).pixmap(16).toImage();
    // Counts pixels whose HSV value is below 160; at least 10 of them show the icon is drawn
    // against the white list.
    int dark = 0;
    for (int y = 0; y < file.height(); ++y)
      for (int x = 0; x < file.width(); ++x) dark += file.pixelColor(x, y).value() < 160;
    EXPECT_GE(dark, 10);
  }
  // Only the ending is checked, because the entry holds a path before the file name.
  EXPECT_TRUE(p->SkippedFilesListview->topLevelItem(0)->text(0).endsWith("x.bin"))
      << p->SkippedFilesListview->topLevelItem(0)->text(0).toStdString();
  HistoryGallery().Shoot("History", "history_skipped.png", "The skipped files of a run", &w);
  // Another event without skipped files closes the panel.
  list->setCurrentItem(docs);
  // Selecting an event without skipped files closes the open panel.
  EXPECT_FALSE(p->SkippedFilesOpen());
  list->setCurrentItem(mail);
  // The panel is opened again so that the close button can be tried.
  p->ClickHereClick();
  QTest::mouseClick(p->CloseButton, Qt::LeftButton);
  EXPECT_FALSE(p->SkippedFilesOpen());
  // Clearing the selection hides the success panel as well.
  list->clearSelection();
  EXPECT_FALSE(p->SuccessPanel->isVisible());

  // Sorting: "User" ascending first, again reverses; "Machine" does not sort; "Timestamp"
  // starts descending; "Status" by the event type.
  ClickHeader(list, hcUser);
  // The first click on "User" sorts ascending; the order of the two alice rows is not checked.
  EXPECT_EQ(Column(list, hcUser), (QStringList{"alice", "alice", "bob"}));
  ClickHeader(list, hcUser);
  EXPECT_EQ(Column(list, hcUser), (QStringList{"bob", "alice", "alice"}));
  const QStringList before = Column(list, hcJob);
  // A click on "Machine" leaves the job order exactly as it was.
  ClickHeader(list, hcMachine);
  EXPECT_EQ(Column(list, hcJob), before);
  // The first click on "Timestamp" sorts descending, which matches the newest-first order of
  // loading; the second click reverses it.
  ClickHeader(list, hcTimestamp);
  EXPECT_EQ(Column(list, hcJob), (QStringList{"Photos", "Mail", "Docs"}));
  ClickHeader(list, hcTimestamp);
  EXPECT_EQ(Column(list, hcJob), (QStringList{"Docs", "Mail", "Photos"}));
  // Sorting ascending by event type keeps the order here, with the failed Photos run last.
  ClickHeader(list, hcStatus);
  EXPECT_EQ(Column(list, hcJob), (QStringList{"Docs", "Mail", "Photos"}));
  // "Job" sorts alphabetically in ascending order.
  ClickHeader(list, hcJob);
  EXPECT_EQ(Column(list, hcJob), (QStringList{"Docs", "Mail", "Photos"}));
  QLocale::setDefault(QLocale::system());
}

// A run whose client could read none of its files (each named skipped, then the abort) says so
// in its row and its failure panel, which leads to the files; a user's abort stays an abort
// and names no file.
TEST(History, ARunThatReadNothingSaysSoAndNamesItsFiles) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  f.StartServer();
  const std::vector<TUploadFile> files = {{"locked.pst", std::vector<uint8_t>(5000, 'l')},
                                          {"secret.txt", std::vector<uint8_t>(700, 's')}};
  // Two runs on the same account: one names both files skipped before its abort, the other aborts
  // straight away.
  for (const bool readNothing : {true, false}) {
    TScriptedClient c(f.Server().Port(), "alice", "alice-pw");
    ASSERT_TRUE(c.Run([&](TScriptedClient& s) {
                   bool found = false;
                   const std::string job = readNothing ? "Unreadable" : "Stopped";
                   // The found flag is not read; only the returned ID is used, and its Sequence
                   // goes with the contents.
                   const TKelvaraArchiveID id = s.FindBackupID(job, found);
                   s.BeginBackup(id, false, job);
                   s.SendContents(files, id.Sequence);
                   if (readNothing)
                     for (int32_t item : {1, 2}) s.SendIntPacket(cmdSkipFile, item);
                   s.SendIntPacket(cmdAbortBackup, 0);
                 }).done);
  }
  // Waits until both events are stored before the window opens.
  ASSERT_TRUE(WaitForBackupEvents(f.Server().Home(), 2));
  TKvbAdminForm& w = f.OpenWindow();
  TAdminHistoryPages& h = *w.HistoryPages();
  w.TabbedHeader1()->SetActivePage(pgHistory);
  ASSERT_TRUE(h.HistoryLoaded());
  QTreeWidget* list = h.BackupEventListview;
  QTreeWidgetItem* unreadable = ItemOfJob(list, "Unreadable");
  QTreeWidgetItem* stopped = ItemOfJob(list, "Stopped");
  ASSERT_TRUE(unreadable && stopped);
  // The run that read nothing is Failed with a no-access text, while the plain abort keeps the
  // abort text.
  EXPECT_EQ(unreadable->text(hcStatus), "Failed");
  EXPECT_EQ(unreadable->text(hcDetails), "Could not access any files for this backup job.");
  EXPECT_EQ(stopped->text(hcDetails), "Backup has been aborted by the remote client.");

  THistoryDetailsPanel* p = h.DetailsPanel;
  list->setCurrentItem(stopped);
  // A plain abort shows neither the skipped-files line nor its caption.
  EXPECT_FALSE(p->FailedSkippedLabel->isVisible());
  EXPECT_FALSE(p->FailedSkippedCaption->isVisible());
  list->setCurrentItem(unreadable);
  EXPECT_EQ(p->FailedErrorLabel->text(), "Could not access any files for this backup job.");
  ASSERT_TRUE(p->FailedSkippedLabel->isVisible());
  EXPECT_TRUE(p->FailedSkippedCaption->isVisible());
  // The count uses the plural form and carries an HTML link to "#".
  EXPECT_EQ(p->FailedSkippedLabel->text(), "2 files were skipped. <a href=\"#\">Click here</a> for details.");
  HistoryGallery().Shoot("History", "history_read_nothing.png", "A run that could read none of its files", &w);
  // The link, as a click on it would.
  emit p->FailedSkippedLabel->linkActivated(QStringLiteral("#"));
  ASSERT_TRUE(p->SkippedFilesOpen());
  QStringList named;
  for (int i = 0; i < p->SkippedFilesListview->topLevelItemCount(); ++i)
    named << p->SkippedFilesListview->topLevelItem(i)->text(0);
  // The panel lists both files by full path, in the order they were sent.
  EXPECT_EQ(named, (QStringList{"/home/alice/docs/locked.pst", "/home/alice/docs/secret.txt"}));
  QLocale::setDefault(QLocale::system());
}

// Checks the text helpers without a server or a window.
TEST(History, EventTextsAndDurations) {
  TKelvaraBackupEvent e;
  e.EventType = 2;
  e.SkippedFiles = 4;
  // Event type 2 with 4 skipped files gives a failure count in its details.
  EXPECT_EQ(EventDetailsText(e), "Failed to backup 4 files.");
  // The suffix begins with a comma so that it can follow the transmitted text, and it uses the
  // singular form for one file.
  EXPECT_EQ(SkippedFilesText(4), ", 4 files were skipped.");
  EXPECT_EQ(SkippedFilesText(1), ", 1 file was skipped.");
  // Type 2 uses picture 5; an unknown type gets -1, meaning no picture.
  EXPECT_EQ(EventImage(e), 5);
  e.EventType = 10;
  // An unknown type is shown as eight hex digits, so 10 becomes 0x0000000A.
  EXPECT_EQ(EventStatusText(e), "Unknown Event (0x0000000A)");
  EXPECT_EQ(EventDetailsText(e), "");
  EXPECT_EQ(EventImage(e), -1);
  // With an empty host, the Machine text is the IP address.
  e.ClientHost = "";
  e.ClientIP = "10.1.1.1";
  EXPECT_EQ(EventMachineText(e), "10.1.1.1");

  // Durations are fractions of a day, so s is one second; each row multiplies its seconds by s.
  const double s = 1.0 / 86400;
  const struct {
    double seconds;
    const char* text;
  } durations[] = {{0, "< 1 second"},          {0.5, "< 1 second"},          {1.9, "< 1 second"},
                   {2, "2 seconds"},            {60, "1 minute 0 seconds"},   {185, "3 minutes 5 seconds"},
                   {3600, "1 hour 0 minutes"},  {7260, "2 hours 1 minutes"},  {25 * 3600, "1 hour 0 minutes"}};
  // Anything under 2 seconds reads "< 1 second"; from one hour on, only hours and minutes are
  // shown, so 25 hours reads "1 hour 0 minutes"; 7260 seconds gives "2 hours 1 minutes", keeping
  // the plural.
  for (const auto& c : durations) EXPECT_EQ(DurationToText(c.seconds * s), c.text) << c.seconds;

  const struct {
    const char* text;
    bool allowZero, valid;
  } addresses[] = {{"127.0.0.1", false, true},   {"10.0.0.0", true, true}, {"10.0.0.1", false, false},  {"192.168.1.0", false, true},
                   {"0.0.0.1", false, false},    {"0.1.2.3", true, true},    {"192.168.1", false, false},
                   {"a.b.c.d", false, false},    {"1.2.3.256", false, false}, {"1..2.3", false, false},
                   {"256.1.1.1", false, false}};
  // Each row gives an address, the allowZero flag passed and the expected result; three parts,
  // letters, an empty part or a part over 255 are always refused.
  for (const auto& c : addresses) EXPECT_EQ(IsValidIPAddress(c.text, c.allowZero), c.valid) << c.text;

  // Times are in days, the same unit as the durations above.
  const double day = 1, hour = 1.0 / 24, minute = hour / 60;
  // An expiry of 0 means the archive has not yet expired, whatever the current time.
  EXPECT_EQ(PurgeTimeText(0, 100), "not yet expired");
  EXPECT_EQ(PurgeTimeText(100 + hour + 30 * minute, 100), "1 hour 30 minutes");
  // Under an hour still shows "0 hours"; an expiry already in the past reads "Immediately".
  EXPECT_EQ(PurgeTimeText(100 + 20 * minute, 100), "0 hours 20 minutes");
  EXPECT_EQ(PurgeTimeText(100 + 5 * hour, 100), "5 hours 0 minutes");
  EXPECT_EQ(PurgeTimeText(99.5, 100), "Immediately");
  // Three days ahead reads "> 1 day" rather than hours.
  EXPECT_EQ(PurgeTimeText(100 + 3 * day, 100), "> 1 day");
}

}  // namespace
}  // namespace kelvara::test
