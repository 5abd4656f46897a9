// The first-job wizard driven through its pages: which presets it offers (the programs found
// where they keep their data here, none of the other system's), the extra folder slots, the
// required schedule choice, Finish without folders, the job file it writes and the overwrite
// question; the job it saves backs the private documents folder up through the engine to the
// real server.
#include <QApplication>
#include <QImage>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "client/app/BackupThroughServer.h"
#include "client/app/DialogTestSupport.h"
#include "client/app/u_firstjobwizard.h"
#include "client/app/common/ModalResult.h"
#include "controls/WizardPageControl.h"
#include "resources/ResourceLibrary.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using W = TFirstJobWizardForm;
using test::TMessageBoxAnswerer;

// The fixture gives every test a private home with an empty jobs folder in it. Each wizard is
// built with that folder's path, so the tests can read the job file it writes there, or find the
// folder still empty.
class FirstJobWizard : public ::testing::Test {
 protected:
  // The jobs folder has to exist before any wizard is opened, and before the nothing-selected test
  // checks it with fs::is_empty, which throws on a folder that is missing.
  void SetUp() override {
    test::PrepareDialogTest();
    jobs = home.Home() / "jobs";
    fs::create_directories(jobs);
  }

  // Shows the wizard and waits until it is exposed, so later clicks and grabs reach a painted
  // window. It is returned by unique_ptr so a test can hold two wizards at once, as the overwrite
  // check does, and each one goes at the end of its scope.
  std::unique_ptr<W> Open() {
    auto wizard = std::make_unique<W>(jobs.string());
    wizard->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard.get()));
    return wizard;
  }
  // The same button reads "Finish" on the last page, so the click after the summary ends the
  // wizard and sets its result.
  static void Next(W* w) { QTest::mouseClick(w->NextButton(), Qt::LeftButton); }
  // From the welcome page to the schedule page.
  static void ToSchedule(W* w) {
    // Five clicks from the welcome page (index 0) reach index 5. No page before the schedule
    // blocks Next, and the check reports any page that did not advance.
    for (int i = 0; i < 5; ++i) Next(w);
    ASSERT_EQ(w->Pages()->TabIndex(), 5);
  }
  // The programs' data as they keep it in the user's home.
  void MakeProgramData() {
    // Each program is marked present by a profile list in its folder; the first test shows that an
    // empty folder is not enough. The opera preset only needs its folder under AppData.
    fs::create_directories(home.Home() / ".mozilla" / "firefox");
    fs::create_directories(home.Home() / ".thunderbird");
    test::WriteFile(home.Home() / ".mozilla" / "firefox" / "profiles.ini", "[Profile0]\nPath=a.default\n");
    test::WriteFile(home.Home() / ".thunderbird" / "profiles.ini", "[Profile0]\nPath=b.default\n");
    fs::create_directories(home.AppData() / "opera" / "Default");
  }
  // The texts of every check box on the wizard's pages.
  static std::set<std::string> Offered(W* w) {
    // Reads every QCheckBox on all pages, hidden or not, into a set, so the order on the pages and
    // any repeats do not matter to the comparison.
    std::set<std::string> texts;
    for (QCheckBox* box : w->Pages()->findChildren<QCheckBox*>()) texts.insert(box->text().toStdString());
    return texts;
  }

  test::TPrivateHome home;
  fs::path jobs;
};

TEST_F(FirstJobWizard, FindsTheProgramsWhereTheyKeepTheirDataAndOffersNoOthers) {
  // Folders without the profile lists the programs write are no sign of them, nor are the
  // places the other system keeps them.
  fs::create_directories(home.Home() / ".mozilla" / "firefox");
  fs::create_directories(home.Home() / ".thunderbird");
  fs::create_directories(home.AppData() / "Mozilla" / "Firefox");
  fs::create_directories(home.AppData() / "Thunderbird");
  {
    auto wizard = Open();
    EXPECT_TRUE(wizard->PresetAvailable(W::psMyDocuments));
    EXPECT_TRUE(wizard->PresetBox(W::psMyDocuments)->isChecked());
    EXPECT_EQ(wizard->PresetPathLabel(W::psMyDocuments)->text().toStdString(),
              home.Documents().string());
    // Each preset without its data is reported unavailable, its box is disabled and its label
    // reads "not available". The folders made above under AppData and in the home are ignored.
    for (int p : {W::psFirefox, W::psOpera, W::psThunderbird}) {
      EXPECT_FALSE(wizard->PresetAvailable(p)) << p;
      EXPECT_FALSE(wizard->PresetBox(p)->isEnabled()) << p;
      EXPECT_EQ(wizard->PresetPathLabel(p)->text(), "not available") << p;
    }
  }
  MakeProgramData();
  auto wizard = Open();
  // Only the presets whose programs exist here; those of the other system are not offered.
  EXPECT_EQ(Offered(wizard.get()), (std::set<std::string>{"My Documents", "Mozilla Firefox", "Opera Browser",
                                                          "Mozilla Thunderbird",
                                                          "Let me review this backup job in more detail afterwards",
                                                          "Run this backup job now"}));
  // For the browser data the folder taken is the one above "firefox", .mozilla itself.
  // PresetFolder ends in a slash, while the label and its tooltip show the bare path.
  const std::pair<int, fs::path> found[] = {{W::psFirefox, home.Home() / ".mozilla"},
                                            {W::psOpera, home.AppData() / "opera"},
                                            {W::psThunderbird, home.Home() / ".thunderbird"}};
  for (const auto& [preset, folder] : found) {
    EXPECT_TRUE(wizard->PresetAvailable(preset)) << preset;
    EXPECT_TRUE(wizard->PresetBox(preset)->isEnabled()) << preset;
    // A found program's box is enabled but left unchecked. Only the documents preset starts
    // checked, as the earlier block shows.
    EXPECT_FALSE(wizard->PresetBox(preset)->isChecked()) << preset;
    EXPECT_EQ(wizard->PresetFolder(preset), folder.string() + "/");
    EXPECT_EQ(wizard->PresetPathLabel(preset)->text().toStdString(), folder.string());
    EXPECT_EQ(wizard->PresetPathLabel(preset)->toolTip().toStdString(), folder.string());
  }
  // Found presets take their program's icon from the strip of available ones, the others from
  // the strip of missing ones.
  const int icons[] = {0, 2, 3, 6};
  // The presets are walked by number from 0 to psCount - 1 against icons[p]. The count check
  // proves that each index lies inside the icon strip of the shared resource.
  for (int p = 0; p < W::psCount; ++p) {
    TAlphaIconImage* image = wizard->PresetImage(p);
    ASSERT_NE(image->IconProvider(), nullptr);
    EXPECT_EQ(image->IconProvider()->ResourceID(), "jobwizardicons");
    EXPECT_EQ(image->ImageIndex(), icons[p]);
    EXPECT_GT(image->IconProvider()->Collection().IconCount(), icons[p]);
  }
  const char* files[] = {"wizard_welcome.png",  "wizard_documents.png", "wizard_browsers.png",
                         "wizard_mail.png",     "wizard_folders.png",   "wizard_schedule.png",
                         "wizard_complete.png"};
  // The three presets are checked before the walk so the gallery pictures show them chosen.
  for (int p : {W::psFirefox, W::psOpera, W::psThunderbird}) wizard->PresetBox(p)->setChecked(true);
  test::TTestPicker picker;
  // This takes one picture for each of the seven pages. On page 4 the picker answers the home
  // folder for slot 0. On page 5 a schedule is picked, because Next stays on that page without
  // one. The seventh click is Finish.
  for (int page = 0; page < 7; ++page) {
    if (page == 4) {
      picker.Answer((home.Home()).string());
      QTest::mouseClick(wizard->SlotSelectButton(0), Qt::LeftButton);
    }
    if (page == 5) wizard->ScheduleRadio(3)->click();
    test::JobsGallery().Shoot("First-job wizard", files[page],
                              wizard->Pages()->tabText(page).toStdString(), wizard.get());
    Next(wizard.get());
  }
}

// Firefox that keeps its data in the user's config folder, as it does where it follows the
// rules of the desktop's folders, is found there.
TEST_F(FirstJobWizard, FirefoxIsAlsoFoundInTheConfigFolder) {
  // The profile list is placed under the config folder, and the folder taken is its parent
  // "mozilla" with a trailing slash, the same level as .mozilla in the home.
  fs::create_directories(home.AppData() / "mozilla" / "firefox");
  test::WriteFile(home.AppData() / "mozilla" / "firefox" / "profiles.ini", "[Profile0]\n");
  auto wizard = Open();
  EXPECT_TRUE(wizard->PresetAvailable(W::psFirefox));
  EXPECT_EQ(wizard->PresetFolder(W::psFirefox), (home.AppData() / "mozilla").string() + "/");
}

TEST_F(FirstJobWizard, ExtraSlotsRefuseTheSameFolderTwiceAndTheScheduleIsRequired) {
  for (const char* name : {"one", "two", "three"}) fs::create_directories(home.Home() / name);
  auto wizard = Open();
  // Four clicks reach the extra folders page. At first only slot 0 offers its select button, and
  // each filled slot reveals the next one.
  for (int i = 0; i < 4; ++i) Next(wizard.get());
  ASSERT_EQ(wizard->Pages()->TabIndex(), 4);
  EXPECT_FALSE(wizard->SlotSelectButton(0)->isHidden());
  EXPECT_TRUE(wizard->SlotSelectButton(1)->isHidden());
  test::TTestPicker picker;
  const std::string one = (home.Home() / "one").string();
  picker.Answer(one);
  QTest::mouseClick(wizard->SlotSelectButton(0), Qt::LeftButton);
  EXPECT_EQ(wizard->SlotLabel(0)->toolTip().toStdString(), one + "/");
  EXPECT_TRUE(wizard->SlotSelectButton(0)->isHidden());
  EXPECT_FALSE(wizard->SlotSelectButton(1)->isHidden());
  {
    // The same folder with a trailing slash is still refused. The message is answered with OK and
    // slot 1 stays empty, so the comparison does not depend on the slash.
    picker.Answer(one + "/");
    TMessageBoxAnswerer answerer({"OK"});
    QTest::mouseClick(wizard->SlotSelectButton(1), Qt::LeftButton);
    EXPECT_EQ(answerer.Last().Text, "This folder has already been selected.");
    EXPECT_TRUE(wizard->SlotLabel(1)->isHidden());
  }
  // The documents folder itself is accepted as an extra folder.
  picker.Answer(home.Documents().string());
  // The documents folder is accepted even though the documents preset is checked. The check for
  // the same folder twice applies only among the slots.
  QTest::mouseClick(wizard->SlotSelectButton(1), Qt::LeftButton);
  picker.Answer((home.Home() / "three").string());
  QTest::mouseClick(wizard->SlotSelectButton(2), Qt::LeftButton);
  // Filling the third slot shows the note that the slots are full. Removing it hides the note and
  // brings slot 2's select button back.
  EXPECT_FALSE(wizard->SlotsFullNote()->isHidden());
  QTest::mouseClick(wizard->SlotRemoveButton(2), Qt::LeftButton);
  EXPECT_TRUE(wizard->SlotsFullNote()->isHidden());
  EXPECT_FALSE(wizard->SlotSelectButton(2)->isHidden());

  Next(wizard.get());
  {
    TMessageBoxAnswerer answerer({"OK"});
    // Leaving the schedule page without a choice shows the message and keeps index 5. The time
    // picker becomes enabled only with ScheduleRadio(3), which shows hours and minutes.
    Next(wizard.get());
    EXPECT_EQ(answerer.Last().Text, "Please select a backup execution option before continuing.");
    EXPECT_EQ(wizard->Pages()->TabIndex(), 5);
  }
  EXPECT_FALSE(wizard->TimePicker()->isEnabled());
  wizard->ScheduleRadio(3)->click();
  EXPECT_TRUE(wizard->TimePicker()->isEnabled());
  EXPECT_EQ(wizard->TimePicker()->displayFormat(), "HH:mm");
  Next(wizard.get());
  EXPECT_EQ(wizard->NextButton()->text(), "Finish");
  // The checked documents preset and the two filled slots give three rows: the preset's expanded
  // path first, then the slots in order.
  ASSERT_EQ(wizard->SummaryList()->topLevelItemCount(), 3);
  EXPECT_EQ(wizard->SummaryList()->topLevelItem(0)->text(0).toStdString(), home.Documents().string() + "/");
  EXPECT_EQ(wizard->SummaryList()->topLevelItem(1)->text(0).toStdString(), one + "/");
  // Checking "run now" unchecks "review afterwards", so the two boxes exclude each other.
  wizard->EditJobCheckBox()->setChecked(true);
  wizard->RunBackupCheckBox()->setChecked(true);
  EXPECT_FALSE(wizard->EditJobCheckBox()->isChecked());
  // Going back from the summary turns the button from "Finish" into "&Next >" again.
  QTest::mouseClick(wizard->BackButton(), Qt::LeftButton);
  EXPECT_EQ(wizard->NextButton()->text(), "&Next >");
}

// Two extra folders deep in one tree differ only at their ends: the summary list cuts each in
// its middle, with an ellipsis and its whole path in its tooltip, so both read apart.
TEST_F(FirstJobWizard, TheSummaryKeepsTheEndsOfLongPathsWithTheirTooltips) {
  fs::path deep = home.Home();
  // Five long levels make the path wider than the list. The two folders differ only in their last
  // name, the part an end-cut would hide.
  for (int level = 0; level < 5; ++level) deep /= "photographs-of-the-summer-holidays-" + std::to_string(level);
  const std::vector<fs::path> folders = {deep / "august-2025", deep / "august-2026"};
  for (const fs::path& folder : folders) fs::create_directories(folder);
  auto wizard = Open();
  Next(wizard.get());
  // The documents preset is unchecked on page 1 so the summary holds exactly the two slots. Three
  // more clicks then reach page 4.
  wizard->PresetBox(W::psMyDocuments)->setChecked(false);
  for (int i = 0; i < 3; ++i) Next(wizard.get());
  test::TTestPicker picker;
  for (int slot = 0; slot < 2; ++slot) {
    picker.Answer(folders[static_cast<size_t>(slot)].string());
    QTest::mouseClick(wizard->SlotSelectButton(slot), Qt::LeftButton);
  }
  Next(wizard.get());
  wizard->ScheduleRadio(0)->click();
  Next(wizard.get());
  QTreeWidget* list = wizard->SummaryList();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  std::vector<QImage> rows;
  for (int i = 0; i < 2; ++i) {
    QTreeWidgetItem* row = list->topLevelItem(i);
    EXPECT_EQ(row->text(0).toStdString(), folders[static_cast<size_t>(i)].string() + "/");
    EXPECT_EQ(row->data(0, Qt::ToolTipRole).toString(), row->text(0));
    // The row fits inside the viewport while its text is wider than the row, so the text is
    // elided. Comparing the grabbed pixels of both rows proves the elision kept their differing
    // ends visible.
    const QRect shown = list->visualItemRect(row);
    EXPECT_LE(shown.right(), list->viewport()->width());
    EXPECT_GT(list->fontMetrics().horizontalAdvance(row->text(0)), shown.width());
    rows.push_back(list->viewport()->grab(shown).toImage());
  }
  EXPECT_NE(rows[0], rows[1]) << "the two folders look the same in the summary";
  test::JobsGallery().Shoot("First-job wizard", "wizard_long_summary.png", "Long folders in the summary",
                            wizard.get());
}

TEST_F(FirstJobWizard, FinishWithNothingCancelsAndWritesNoFile) {
  auto wizard = Open();
  Next(wizard.get());
  // With the documents preset off and no slot filled, the summary shows the nothing-selected label
  // instead of the list. Finish then gives mrCancel and writes no file.
  wizard->PresetBox(W::psMyDocuments)->setChecked(false);
  for (int i = 0; i < 4; ++i) Next(wizard.get());
  wizard->ScheduleRadio(0)->click();
  Next(wizard.get());
  EXPECT_FALSE(wizard->NothingSelectedLabel()->isHidden());
  EXPECT_TRUE(wizard->SummaryList()->isHidden());
  test::JobsGallery().Shoot("First-job wizard", "wizard_nothing.png", "Nothing selected",
                            wizard.get());
  Next(wizard.get());
  EXPECT_EQ(wizard->result(), mrCancel);
  EXPECT_TRUE(fs::is_empty(jobs));
}

TEST_F(FirstJobWizard, WritesTheJobOfThePresetsAndAsksBeforeOverwriting) {
  MakeProgramData();
  auto wizard = Open();
  // Together with the documents preset, which is checked by default, this gives four include
  // items. Schedule 3 at 21:15 should read back as a daily fixed time.
  for (int p : {W::psFirefox, W::psOpera, W::psThunderbird}) wizard->PresetBox(p)->setChecked(true);
  ToSchedule(wizard.get());
  wizard->ScheduleRadio(3)->click();
  wizard->TimePicker()->setTime(QTime(21, 15));
  Next(wizard.get());
  std::vector<std::string> summary;
  // The summary rows are collected before Finish, because the wizard's pages are compared with the
  // saved job afterwards.
  for (int i = 0; i < wizard->SummaryList()->topLevelItemCount(); ++i)
    summary.push_back(wizard->SummaryList()->topLevelItem(i)->text(0).toStdString());
  Next(wizard.get());
  ASSERT_EQ(wizard->result(), mrOK);

  TKelvaraBackupJob job;
  job.LoadFromFile(wizard->JobFileName());
  EXPECT_EQ(job.Title, "Default Backup Job");
  EXPECT_EQ(job.Mode, bmIncremental);
  EXPECT_EQ(job.BackupType, btNormal);
  EXPECT_EQ(job.MaxIncrementalAge, 30);
  std::vector<std::string> paths;
  // RawPath gives the stored text, which keeps the documents macro, while GetPath expands it.
  // Checking GetPath for each item proves every stored path expands without an error.
  for (int32_t i = 0; i < job.IncludeItems.Count(); ++i) {
    paths.push_back(job.IncludeItems.GetItem(i)->RawPath());
    // Every folder reads back without an unknown expression.
    EXPECT_NO_THROW(job.IncludeItems.GetItem(i)->GetPath());
  }
  // The documents keep their macro; the programs' whole data folders go in as plain paths.
  const std::vector<std::string> expected = {
      "<MY_DOCUMENTS>", (home.Home() / ".mozilla").string() + "/",
      (home.AppData() / "opera").string() + "/", (home.Home() / ".thunderbird").string() + "/"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(summary, (std::vector<std::string>{home.Documents().string() + "/", expected[1], expected[2],
                                               expected[3]}));
  // Only the third item, opera's folder, has a third filter, an exclusion of "cache*". The
  // documents and the .mozilla items have two filters each.
  const auto& opera = job.IncludeItems.GetItem(2)->Filters;
  ASSERT_EQ(opera.Count(), 3);
  EXPECT_TRUE(opera.GetItem(2)->Exclude);
  EXPECT_EQ(opera.GetItem(2)->Pattern, "cache*");
  EXPECT_EQ(job.IncludeItems.GetItem(0)->Filters.Count(), 2);
  EXPECT_EQ(job.IncludeItems.GetItem(1)->Filters.Count(), 2);
  EXPECT_TRUE(job.Schedule.Enabled);
  EXPECT_EQ(job.Schedule.Interval, siFixedTime);
  EXPECT_EQ(job.Schedule.GetDescription(), "Daily, at 21:15");

  // Again: No keeps the file and still ends with mrOK.
  const std::string before = test::ReadFile(wizard->JobFileName());
  auto again = Open();
  ToSchedule(again.get());
  // A different schedule is chosen, so an overwritten file would differ from the bytes saved in
  // before.
  again->ScheduleRadio(2)->click();
  Next(again.get());
  TMessageBoxAnswerer answerer({"No"});
  Next(again.get());
  EXPECT_EQ(answerer.Last().Text.toStdString(),
            "\"" + again->JobFileName() + "\" does already exist, do you want to overwrite it?");
  EXPECT_EQ(answerer.Last().Caption, "Confirmation");
  EXPECT_EQ(again->result(), mrOK);
  EXPECT_EQ(test::ReadFile(again->JobFileName()), before);
}

TEST_F(FirstJobWizard, TheSavedJobBacksUpThePrivateDocumentsAndAProgramsDataThroughTheServer) {
  test::WriteFile(home.Documents() / "letter.txt", "Dear reader");
  fs::create_directories(home.Documents() / "Taxes");
  test::WriteFile(home.Documents() / "Taxes" / "2026.ods", "numbers");
  MakeProgramData();
  auto wizard = Open();
  // The documents preset is checked by default, and only the mail program's preset is added.
  // Schedule 1 saves as siDailyOnShutdown.
  wizard->PresetBox(W::psThunderbird)->setChecked(true);
  ToSchedule(wizard.get());
  wizard->ScheduleRadio(1)->click();
  Next(wizard.get());
  Next(wizard.get());
  ASSERT_EQ(wizard->result(), mrOK);
  TKelvaraBackupJob job;
  job.LoadFromFile(wizard->JobFileName());
  EXPECT_EQ(job.Schedule.Interval, siDailyOnShutdown);
  // The archive lists names relative to each included folder: the two documents and the mail
  // folder's own profiles.ini.
  EXPECT_EQ(test::BackUpAndListArchive(job),
            (std::set<std::string>{"letter.txt", "Taxes/2026.ods", "profiles.ini"}));
}

// The profile lists may name profiles by an absolute path outside the programs' folders
// ("IsRelative=0"): the job takes each such profile beside its program's folder (once, and
// only when it exists and lies outside that folder), and the backup through the server holds
// its files. The lists here are as the programs write them, with CR LF line ends.
TEST_F(FirstJobWizard, ProfilesKeptElsewhereGoIntoTheJobAndAreBackedUp) {
  const fs::path mozilla = home.Home() / ".mozilla";
  const fs::path thunderbird = home.Home() / ".thunderbird";
  const fs::path work = home.Home() / "elsewhere" / "xyz.work";
  const fs::path mail = home.Home() / "elsewhere" / "mail.work";
  fs::create_directories(mozilla / "firefox" / "a.default");
  fs::create_directories(thunderbird);
  fs::create_directories(work);
  fs::create_directories(mail);
  test::WriteFile(mozilla / "firefox" / "a.default" / "times.json", "{}");
  test::WriteFile(work / "prefs.js", "user_pref");
  test::WriteFile(mail / "msgFilterRules.dat", "rules");
  // Builds one profile section with CR LF line ends and a blank line after it. The relative flag
  // is "1" or "0" and Path is written as given.
  auto profile = [](int n, const std::string& relative, const fs::path& path) {
    return "[Profile" + std::to_string(n) + "]\r\nName=p" + std::to_string(n) + "\r\nIsRelative=" + relative +
           "\r\nPath=" + path.string() + "\r\n\r\n";
  };
  // Profiles 2 to 4 must be left out: a folder that does not exist, one inside the program's
  // folder, and profile 1 again with a trailing slash. So work is taken only once.
  test::WriteFile(mozilla / "firefox" / "profiles.ini",
                  "[Install4F96D1932A9F858E]\r\nDefault=" + work.string() + "\r\nLocked=1\r\n\r\n" +
                      profile(0, "1", "a.default") + profile(1, "0", work) +
                      profile(2, "0", home.Home() / "gone.profile") +              // does not exist
                      profile(3, "0", mozilla / "firefox" / "a.default") +        // inside the folder
                      profile(4, "0", work.string() + "/") +                      // the same again
                      "[General]\r\nStartWithLastProfile=1\r\nVersion=2\r\n");
  test::WriteFile(thunderbird / "profiles.ini", profile(0, "0", mail));

  auto wizard = Open();
  // Each program reports only its outside profiles that exist, each with a trailing slash.
  EXPECT_EQ(wizard->PresetProfilesElsewhere(W::psFirefox), std::vector<std::string>{work.string() + "/"});
  EXPECT_EQ(wizard->PresetProfilesElsewhere(W::psThunderbird), std::vector<std::string>{mail.string() + "/"});
  wizard->PresetBox(W::psMyDocuments)->setChecked(false);
  wizard->PresetBox(W::psFirefox)->setChecked(true);
  wizard->PresetBox(W::psThunderbird)->setChecked(true);
  ToSchedule(wizard.get());
  wizard->ScheduleRadio(0)->click();
  Next(wizard.get());
  // Each program's folder is followed by its outside profile, both in the summary and in the saved
  // job's raw paths.
  const std::vector<std::string> expected = {mozilla.string() + "/", work.string() + "/",
                                             thunderbird.string() + "/", mail.string() + "/"};
  std::vector<std::string> summary;
  for (int i = 0; i < wizard->SummaryList()->topLevelItemCount(); ++i)
    summary.push_back(wizard->SummaryList()->topLevelItem(i)->text(0).toStdString());
  EXPECT_EQ(summary, expected);
  Next(wizard.get());
  ASSERT_EQ(wizard->result(), mrOK);

  TKelvaraBackupJob job;
  job.LoadFromFile(wizard->JobFileName());
  std::vector<std::string> paths;
  for (int32_t i = 0; i < job.IncludeItems.Count(); ++i) paths.push_back(job.IncludeItems.GetItem(i)->RawPath());
  EXPECT_EQ(paths, expected);
  // The names are relative to their included folder. The browser's list and profile sit under
  // firefox/, while prefs.js and msgFilterRules.dat come from the outside profiles.
  EXPECT_EQ(test::BackUpAndListArchive(job),
            (std::set<std::string>{"firefox/profiles.ini", "firefox/a.default/times.json", "prefs.js",
                                   "profiles.ini", "msgFilterRules.dat"}));
}

}  // namespace
}  // namespace kelvara
