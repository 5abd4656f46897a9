// The first-job wizard driven through its pages: which presets it offers, the extra folder
// slots, the required schedule choice, Finish without folders, the job file it writes and the
// overwrite question; the job it saves backs the private documents folder up through the
// engine to the real server.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "client/app/BackupThroughServer.h"
#include "client/app/DialogTestSupport.h"
#include "client/app/u_firstjobwizard.h"
#include "client/app/common/ModalResult.h"
#include "controls/WizardPageControl.h"
#include "platform/Registry.h"
#include "resources/ResourceLibrary.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using W = TFirstJobWizardForm;
using test::TMessageBoxAnswerer;

constexpr char kFirefoxKey[] = "SOFTWARE\\Mozilla\\Mozilla Firefox";

class FirstJobWizard : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PrepareDialogTest();
    jobs = home.Home() / "jobs";
    fs::create_directories(jobs);
    platform::TRegistry(platform::HKEY_LOCAL_MACHINE).DeleteKey(kFirefoxKey);
  }
  void TearDown() override {
    platform::TRegistry(platform::HKEY_LOCAL_MACHINE).DeleteKey(kFirefoxKey);
  }

  std::unique_ptr<W> Open() {
    auto wizard = std::make_unique<W>(jobs.string());
    wizard->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard.get()));
    return wizard;
  }
  static void Next(W* w) { QTest::mouseClick(w->NextButton(), Qt::LeftButton); }
  // From the welcome page to the schedule page.
  static void ToSchedule(W* w) {
    for (int i = 0; i < 5; ++i) Next(w);
    ASSERT_EQ(w->Pages()->TabIndex(), 5);
  }

  test::TPrivateHome home;
  fs::path jobs;
};

TEST_F(FirstJobWizard, OffersExactlyThePresetsFoundAndFirefoxOnlyWithItsKey) {
  fs::create_directories(home.AppData() / "Mozilla" / "Firefox");
  fs::create_directories(home.AppData() / "Opera" / "Opera");
  fs::create_directories(home.AppData() / "Thunderbird");
  fs::create_directories(home.LocalAppData() / "Microsoft" / "Windows Mail");
  {
    auto wizard = Open();
    EXPECT_TRUE(wizard->PresetAvailable(W::psMyDocuments));
    EXPECT_TRUE(wizard->PresetBox(W::psMyDocuments)->isChecked());
    EXPECT_EQ(wizard->PresetPathLabel(W::psMyDocuments)->text().toStdString(),
              home.Documents().string());
    EXPECT_FALSE(wizard->PresetAvailable(W::psFirefox));
    EXPECT_FALSE(wizard->PresetBox(W::psFirefox)->isEnabled());
    EXPECT_FALSE(wizard->PresetAvailable(W::psFavorites));
    EXPECT_EQ(wizard->PresetPathLabel(W::psFavorites)->text(), "not available");
    EXPECT_TRUE(wizard->PresetAvailable(W::psOpera));
    EXPECT_TRUE(wizard->PresetBox(W::psOpera)->isEnabled());
    EXPECT_FALSE(wizard->PresetAvailable(W::psOutlookExpress));
    EXPECT_FALSE(wizard->PresetAvailable(W::psOutlook));
    EXPECT_TRUE(wizard->PresetAvailable(W::psThunderbird));
    EXPECT_TRUE(wizard->PresetAvailable(W::psWindowsMail));
    // Found presets take their icon from the strip of available ones, the others from the
    // strip of missing ones; each preset its own icon.
    for (int p = 0; p < W::psCount; ++p) {
      TAlphaIconImage* image = wizard->PresetImage(p);
      ASSERT_NE(image->IconProvider(), nullptr);
      EXPECT_EQ(image->IconProvider()->ResourceID(),
                wizard->PresetAvailable(p) ? "jobwizardicons" : "jobwizardiconsdisabled");
      EXPECT_EQ(image->ImageIndex(), p);
      EXPECT_GT(image->IconProvider()->Collection().IconCount(), p);
    }
  }
  platform::TRegistry registry(platform::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenKey(kFirefoxKey, true));
  registry.WriteString("CurrentVersion", "100");
  auto wizard = Open();
  EXPECT_TRUE(wizard->PresetAvailable(W::psFirefox));
  EXPECT_TRUE(wizard->PresetBox(W::psFirefox)->isEnabled());
  const char* files[] = {"wizard_welcome.png",  "wizard_documents.png", "wizard_browsers.png",
                         "wizard_mail.png",     "wizard_folders.png",   "wizard_schedule.png",
                         "wizard_complete.png"};
  test::TTestPicker picker;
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

TEST_F(FirstJobWizard, ExtraSlotsRefuseTheSameFolderTwiceAndTheScheduleIsRequired) {
  for (const char* name : {"one", "two", "three"}) fs::create_directories(home.Home() / name);
  auto wizard = Open();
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
    picker.Answer(one + "/");
    TMessageBoxAnswerer answerer({"OK"});
    QTest::mouseClick(wizard->SlotSelectButton(1), Qt::LeftButton);
    EXPECT_EQ(answerer.Last().Text, "This folder has already been selected.");
    EXPECT_TRUE(wizard->SlotLabel(1)->isHidden());
  }
  // The documents folder itself is accepted as an extra folder.
  picker.Answer(home.Documents().string());
  QTest::mouseClick(wizard->SlotSelectButton(1), Qt::LeftButton);
  picker.Answer((home.Home() / "three").string());
  QTest::mouseClick(wizard->SlotSelectButton(2), Qt::LeftButton);
  EXPECT_FALSE(wizard->SlotsFullNote()->isHidden());
  QTest::mouseClick(wizard->SlotRemoveButton(2), Qt::LeftButton);
  EXPECT_TRUE(wizard->SlotsFullNote()->isHidden());
  EXPECT_FALSE(wizard->SlotSelectButton(2)->isHidden());

  Next(wizard.get());
  {
    TMessageBoxAnswerer answerer({"OK"});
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
  ASSERT_EQ(wizard->SummaryList()->count(), 3);
  EXPECT_EQ(wizard->SummaryList()->item(0)->text().toStdString(), home.Documents().string() + "/");
  EXPECT_EQ(wizard->SummaryList()->item(1)->text().toStdString(), one + "/");
  wizard->EditJobCheckBox()->setChecked(true);
  wizard->RunBackupCheckBox()->setChecked(true);
  EXPECT_FALSE(wizard->EditJobCheckBox()->isChecked());
  QTest::mouseClick(wizard->BackButton(), Qt::LeftButton);
  EXPECT_EQ(wizard->NextButton()->text(), "&Next >");
}

TEST_F(FirstJobWizard, FinishWithNothingCancelsAndWritesNoFile) {
  auto wizard = Open();
  Next(wizard.get());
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
  fs::create_directories(home.AppData() / "Opera" / "Opera");
  fs::create_directories(home.AppData() / "Microsoft" / "Outlook Express" / "Mail");
  fs::create_directories(home.AppData() / "Microsoft" / "Outlook");
  auto wizard = Open();
  wizard->PresetBox(W::psOpera)->setChecked(true);
  wizard->PresetBox(W::psOutlookExpress)->setChecked(true);
  wizard->PresetBox(W::psOutlook)->setChecked(true);
  ToSchedule(wizard.get());
  wizard->ScheduleRadio(3)->click();
  wizard->TimePicker()->setTime(QTime(21, 15));
  Next(wizard.get());
  Next(wizard.get());
  ASSERT_EQ(wizard->result(), mrOK);

  TKelvaraBackupJob job;
  job.LoadFromFile(wizard->JobFileName());
  EXPECT_EQ(job.Title, "Default Backup Job");
  EXPECT_EQ(job.Mode, bmIncremental);
  EXPECT_EQ(job.BackupType, btNormal);
  EXPECT_EQ(job.MaxIncrementalAge, 30);
  std::vector<std::string> paths;
  for (int32_t i = 0; i < job.IncludeItems.Count(); ++i) {
    paths.push_back(job.IncludeItems.GetItem(i)->RawPath());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "<MY_DOCUMENTS>", "<APPDATA>Opera",
                       "<APPDATA>Microsoft/Outlook Express/Mail", "<APPDATA>Microsoft/Address Book",
                       "<APPDATA>Microsoft/Outlook", "<APPDATA>Microsoft/Address Book"}));
  const auto& opera = job.IncludeItems.GetItem(1)->Filters;
  ASSERT_EQ(opera.Count(), 3);
  EXPECT_TRUE(opera.GetItem(2)->Exclude);
  EXPECT_EQ(opera.GetItem(2)->Pattern, "cache*");
  EXPECT_EQ(job.IncludeItems.GetItem(0)->Filters.Count(), 2);
  EXPECT_TRUE(job.Schedule.Enabled);
  EXPECT_EQ(job.Schedule.Interval, siFixedTime);
  EXPECT_EQ(job.Schedule.GetDescription(), "Daily, at 21:15");

  // Again: No keeps the file and still ends with mrOK.
  const std::string before = test::ReadFile(wizard->JobFileName());
  auto again = Open();
  ToSchedule(again.get());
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

TEST_F(FirstJobWizard, TheSavedJobBacksUpThePrivateDocumentsThroughTheServer) {
  test::WriteFile(home.Documents() / "letter.txt", "Dear reader");
  fs::create_directories(home.Documents() / "Taxes");
  test::WriteFile(home.Documents() / "Taxes" / "2026.ods", "numbers");
  auto wizard = Open();
  ToSchedule(wizard.get());
  wizard->ScheduleRadio(1)->click();
  Next(wizard.get());
  Next(wizard.get());
  ASSERT_EQ(wizard->result(), mrOK);
  TKelvaraBackupJob job;
  job.LoadFromFile(wizard->JobFileName());
  EXPECT_EQ(job.Schedule.Interval, siDailyOnShutdown);
  EXPECT_EQ(test::BackUpAndListArchive(job),
            (std::set<std::string>{"letter.txt", "Taxes/2026.ods"}));
}

}  // namespace
}  // namespace kelvara
