// The folder and filter editor driven through its controls: normalisation of the filter list,
// the overlap test against the job's other folders, special folders, the include and exclude
// rows, presets, filter files, the Reset and Cancel questions; and the preview of what the
// filters take, scanned on its own thread.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/app/DialogTestSupport.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_filterpreview.h"
#include "client/app/u_jobdetails.h"
#include "client/app/common/ModalResult.h"
#include "code/Tools.h"
#include "controls/KelvaraForm.h"
#include "controls/ToggleButton.h"
#include "platform/ProgramPaths.h"
#include "resources/ResourceLibrary.h"
#include "support/ShareStandIn.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/HelpPages.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TMessageBoxAnswerer;

std::vector<std::string> Descriptions(const TKelvaraBackupScanFilters& filters) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < filters.Count(); ++i) out.push_back(DescribeScanFilter(*filters.GetItem(i)));
  return out;
}

// Joins column 0 and column 1 of each top-level row with one space, so a row reads as a single
// sentence and can be compared with the same wording that Descriptions yields for a filter list.
std::vector<QString> Rows(const TAddFolderFormv2& form) {
  std::vector<QString> out;
  QTreeWidget* list = form.FilterListView();
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    out.push_back(list->topLevelItem(i)->text(0) + " " + list->topLevelItem(i)->text(1));
  }
  return out;
}

// The dialog with a popup menu drawn where it opened, for the gallery.
QImage WithMenu(QWidget* dialog, QMenu* menu) {
  // A widget grab holds only the widget itself; a popup menu is its own top-level window, so it
  // has to be grabbed separately and painted onto the dialog's image.
  const QImage back = dialog->grab().toImage();
  const QImage front = menu->grab().toImage();
  // The menu's position is global, so the dialog's global origin is subtracted to get the offset
  // inside the dialog image.
  const QPoint at = menu->pos() - dialog->mapToGlobal(QPoint(0, 0));
  // The canvas grows when the menu hangs past the dialog's edge; for example, a 400x300 dialog
  // with a 120x80 menu at (350, 280) gives a 470x360 image.
  QImage out(std::max(back.width(), at.x() + front.width()),
             std::max(back.height(), at.y() + front.height()), QImage::Format_ARGB32);
  // A newly made ARGB32 image has undefined pixels, so the parts outside both grabs are filled
  // with white first.
  out.fill(Qt::white);
  QPainter p(&out);
  // The dialog goes down first and the menu is painted over it, as it appears on screen.
  p.drawImage(0, 0, back);
  p.drawImage(at, front);
  return out;
}

// Each test gets a private home with a data folder and its sub folder, and a job editor whose job
// includes data/ with a file include of "*". That included folder is what the overlap checks
// compare new folders against.
class FolderEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PrepareDialogTest();
    data = home.Home() / "data";
    fs::create_directories(data / "sub");
    editorJob.Title = "Job";
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    // The path keeps a trailing slash, the same form the dialog writes after a folder is picked.
    item->SetPath(data.string() + "/");
    item->Filters.AddFilter(sfkFile, false, "*");
    editorJob.IncludeItems.Add(std::move(item));
    editor = std::make_unique<TJobDetailForm>();
    editor->SetJobFolder(home.Home().string());
    // The editor keeps a pointer to editorJob, so editorJob must live as long as editor does.
    editor->SetJob(&editorJob);
  }

  // A folder dialog owned by the job editor (so its overlap test runs), shown.
  std::unique_ptr<TAddFolderFormv2> Open(bool withEditor = true) {
    // With nullptr the dialog has no job editor as owner, and tests that want no overlap check
    // pass false.
    auto form = std::make_unique<TAddFolderFormv2>(withEditor ? editor.get() : nullptr);
    form->ClearFilters();
    form->show();
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // returns a value; a window that is never exposed is reported and the form is still returned.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    return form;
  }

  // Opens the folder menu with its drop button, then finds the entry whose objectName equals the
  // caption. The ASSERT only leaves this helper, so the calling test goes on after a missing
  // entry.
  static void ClickMenuEntry(TAddFolderFormv2* form, const QString& caption) {
    QTest::mouseClick(form->FolderDropButton(), Qt::LeftButton);
    auto* entry = form->FolderPopupMenu()->findChild<QWidget*>(caption);
    ASSERT_NE(entry, nullptr) << caption.toStdString();
    // The click lands at a point inside the entry rather than on its corner.
    QTest::mouseClick(entry, Qt::LeftButton, {}, QPoint(20, 10));
  }

  // Clears the edit so the new text replaces the old, types it key by key so the edit sees real
  // keystrokes, then presses the add button.
  static void Add(QLineEdit* edit, QPushButton* button, const QString& text) {
    edit->clear();
    QTest::keyClicks(edit, text);
    QTest::mouseClick(button, Qt::LeftButton);
  }

  test::TPrivateHome home;
  fs::path data;
  // Declared before editor, so editor is destroyed first and never outlives the job it points to.
  TKelvaraBackupJob editorJob;
  std::unique_ptr<TJobDetailForm> editor;
};

TEST_F(FolderEditor, NormalisationDropsRepeatsAndStarsBesideSpecificPatternsAndAddsDefaults) {
  struct Case {
    const char* name;
    std::vector<TKelvaraBackupScanFilter> in;
    std::vector<std::string> out;
  };
  // Each case names the filters put in and the descriptions expected after NormalizeFilters. For
  // example, "*" together with "*.txt" keeps only "*.txt" and adds the subfolder default.
  const Case cases[] = {
      {"empty gets both defaults", {}, {"Include all files", "Include all subfolders"}},
      {"specific file pattern drops *",
       {{sfkFile, false, "*"}, {sfkFile, false, "*.txt"}},
       {"Include all files matching this expression: *.txt", "Include all subfolders"}},
      {"repeats ignoring case",
       {{sfkFile, false, "A.TXT"}, {sfkFile, false, "a.txt"}, {sfkFolder, true, "tmp"}},
       {"Include all files named A.TXT", "Include all subfolders",
        "Exclude any subfolders named tmp"}},
      {"exclude any subfolders keeps folders out",
       {{sfkFolder, true, "*"}},
       {"Include all files", "Exclude any subfolders"}},
      {"exclude * beside a specific exclude goes",
       {{sfkFile, true, "*"}, {sfkFile, true, "*.bak"}},
       {"Include all files", "Include all subfolders",
        "Exclude any files matching this expression: *.bak"}},
      {"attributes stay",
       {{sfkAttribute, true, "hidden"}, {sfkFolder, false, "docs"}},
       {"Include all files", "Include all folders named docs", "Exclude any hidden files"}},
  };
  for (const Case& c : cases) {
    // A fresh list for every case, so no case sees filters left over from the one before.
    TKelvaraBackupScanFilters filters;
    for (const auto& f : c.in) filters.AddFilter(f.Kind, f.Exclude, f.Pattern);
    NormalizeFilters(filters);
    EXPECT_EQ(Descriptions(filters), c.out) << c.name;
  }

  // Through the dialog: a specific include replaces "*"; removing it brings "*" back.
  auto form = Open(false);
  Add(form->IncludeEdit(), form->IncludeAddButton(), "*.txt");
  EXPECT_EQ(Rows(*form), (std::vector<QString>{"Include all files matching this expression: *.txt",
                                               "Include all subfolders"}));
  // Removing the only include-file row leaves just the subfolder row; "*" comes back only once
  // RefreshFilterList runs.
  form->FilterListView()->topLevelItem(0)->setSelected(true);
  QTest::mouseClick(form->RemoveButton(), Qt::LeftButton);
  EXPECT_EQ(form->FilterListView()->topLevelItemCount(), 1);
  form->RefreshFilterList();
  EXPECT_EQ(Rows(*form), (std::vector<QString>{"Include all files", "Include all subfolders"}));
  EXPECT_TRUE(form->Modified());
}

TEST_F(FolderEditor, AFolderOverlappingTheJobsFoldersIsRefusedASiblingOrOtherCaseIsTaken) {
  struct Case {
    fs::path folder;
    bool refused;
  };
  // A folder inside data, a folder holding data, and data itself are all refused. data2 shares
  // data's text as a prefix without lying under it, and Data differs only in case, and both are
  // taken: paths are compared component by component and with case.
  const Case cases[] = {{data / "sub", true},
                        {home.Home(), true},
                        {data, true},
                        {home.Home() / "data2", false},
                        {home.Home() / "Data", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    // The folder must exist so that the picker's answer names a real directory.
    fs::create_directories(c.folder);
    auto form = Open();
    // The picker answers the folder dialog, and the answerer is set up before the click because
    // the message box is modal and would otherwise block.
    test::TTestPicker picker;
    picker.Answer(c.folder.string());
    TMessageBoxAnswerer answerer;
    // Only refused folders queue an answer; for taken ones no box may appear at all, which the
    // empty Seen list then checks.
    if (c.refused) answerer.Answer("OK");
    ClickMenuEntry(form.get(), "Select Folder...");
    if (c.refused) {
      ASSERT_EQ(answerer.Seen().size(), 1u);
      EXPECT_EQ(answerer.Last().Text.toStdString(),
                "This backup job does already contain the directory \"" + c.folder.string() +
                    "/\" (or parts of it), you cannot include this directory tree twice.");
      EXPECT_TRUE(form->FolderEdit()->text().isEmpty());
      EXPECT_FALSE(form->OKButton()->isEnabled());
    } else {
      EXPECT_TRUE(answerer.Seen().empty());
      EXPECT_EQ(form->FolderEdit()->text().toStdString(), c.folder.string() + "/");
      // LastFolder keeps the chosen folder; it is later used as the picker's start folder when the
      // edit names no real folder.
      EXPECT_EQ(LastFolder, c.folder.string() + "/");
      QTest::mouseClick(form->OKButton(), Qt::LeftButton);
      EXPECT_EQ(form->result(), mrOK);
      // The item keeps the trailing slash the dialog added.
      EXPECT_EQ(form->WorkingItem().RawPath(), c.folder.string() + "/");
    }
  }
  // Changing the job's own folder skips it in the test.
  auto form = Open();
  // Editing the job's own item leaves that item out of the overlap check, so picking data itself
  // is accepted.
  form->SetEditedItem(editor->WorkingItems().GetItem(0));
  test::TTestPicker picker;
  picker.Answer(data.string());
  ClickMenuEntry(form.get(), "Select Folder...");
  EXPECT_EQ(form->FolderEdit()->text().toStdString(), data.string() + "/");
  EXPECT_EQ(picker.Requests().back().Kind, TPickKind::Folder);
}

TEST_F(FolderEditor, SpecialFoldersBecomeMacrosAndATypedFavoritesLeavesOKDisabled) {
  auto form = Open(false);
  test::TTestPicker picker;
  // A pick inside the documents folder is written with the <MY_DOCUMENTS> macro followed by the
  // rest of the path.
  picker.Answer(home.Documents().string());
  ClickMenuEntry(form.get(), "Select Folder...");
  EXPECT_EQ(form->FolderEdit()->text(), "<MY_DOCUMENTS>/");
  fs::create_directories(home.Documents() / "Letters");
  picker.Answer((home.Documents() / "Letters").string());
  ClickMenuEntry(form.get(), "Select Folder...");
  EXPECT_EQ(form->FolderEdit()->text(), "<MY_DOCUMENTS>/Letters/");
  // The edit names no folder (a macro): the dialog starts at the folder chosen last.
  EXPECT_EQ(picker.Requests().back().Start.toStdString(), home.Documents().string() + "/");

  // Each special entry writes its macro with no trailing slash.
  ClickMenuEntry(form.get(), "Desktop");
  EXPECT_EQ(form->FolderEdit()->text(), "<DESKTOP>");
  ClickMenuEntry(form.get(), "System Configuration");
  EXPECT_EQ(form->FolderEdit()->text(), "<WINDOWS>");
  ClickMenuEntry(form.get(), "Add-on Software");
  EXPECT_EQ(form->FolderEdit()->text(), "<PROGRAM_FILES>");
  EXPECT_TRUE(form->OKButton()->isEnabled());
  // The menu offers no folder without a place here; typed (or from a job file), it names none.
  form->FolderEdit()->setText("<FAVORITES>");
  // Preview is switched off together with OK, because the typed macro names no folder to scan.
  EXPECT_FALSE(form->OKButton()->isEnabled());
  EXPECT_FALSE(form->PreviewButton()->isEnabled());
  // Choosing a menu entry again replaces the macro and turns OK back on.
  ClickMenuEntry(form.get(), "My Documents");
  EXPECT_TRUE(form->OKButton()->isEnabled());

  // The menu is reopened only for the screenshot and hidden afterwards, so no popup is left open
  // behind the test.
  QTest::mouseClick(form->FolderDropButton(), Qt::LeftButton);
  test::JobsGallery().Save("Folder editor", "folder_menu.png", "The folder menu",
                           WithMenu(form.get(), form->FolderPopupMenu()));
  form->FolderPopupMenu()->hide();
}

TEST_F(FolderEditor, IncludeAndExcludeRowsRefuseDuplicatesAndMapStarDotStar) {
  auto form = Open(false);
  form->FolderEdit()->setText(QString::fromStdString(data.string()));
  {
    TMessageBoxAnswerer answerer({"OK"});
    // "*.*" counts as "*", which the default list already holds, so it is refused and the message
    // names "*".
    Add(form->IncludeEdit(), form->IncludeAddButton(), "*.*");
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Text,
              "A filter \"*\" does already exist. You cannot add this value twice.");
    EXPECT_EQ(answerer.Last().Icon, QMessageBox::NoIcon);
  }
  // The exclude row toggled to subfolders, Alt+B in its edit.
  form->ExcludeEdit()->setFocus();
  QTest::keyClick(form->ExcludeEdit(), Qt::Key_B, Qt::AltModifier);
  EXPECT_EQ(form->ExcludeToggle()->SelectedIndex(), 1);
  Add(form->ExcludeEdit(), form->ExcludeAddButton(), "tmp");
  {
    TMessageBoxAnswerer answerer({"OK"});
    // "TMP" is refused as an include because the exclude "tmp" already exists: the duplicate check
    // spans both rows and ignores case.
    Add(form->IncludeEdit(), form->IncludeAddButton(), "TMP");
    EXPECT_EQ(answerer.Last().Text,
              "A filter \"TMP\" does already exist. You cannot add this value twice.");
  }
  Add(form->IncludeEdit(), form->IncludeAddButton(), "*.txt");
  EXPECT_EQ(Rows(*form),
            (std::vector<QString>{"Include all files matching this expression: *.txt",
                                  "Include all subfolders", "Exclude any subfolders named tmp"}));
  // Screenshots for the gallery; each template menu is opened with its button, saved and then
  // hidden again.
  test::JobsGallery().Shoot("Folder editor", "folder_dialog.png", "The folder dialog", form.get());
  QTest::mouseClick(form->IncludeTemplatesButton(), Qt::LeftButton);
  test::JobsGallery().Save("Folder editor", "folder_include_templates.png",
                           "The include templates", WithMenu(form.get(), form->IncludePopupMenu()));
  form->IncludePopupMenu()->hide();
  QTest::mouseClick(form->ExcludeTemplatesButton(), Qt::LeftButton);
  test::JobsGallery().Save("Folder editor", "folder_exclude_templates.png",
                           "The exclude templates", WithMenu(form.get(), form->ExcludePopupMenu()));
  form->ExcludePopupMenu()->hide();

  // Templates: hidden files are left out; "Exclude any subfolders" beside a named subfolder
  // exclude is dropped again by the normalisation, which brings back the folder include.
  form->ExcludePopupMenu()->actions().at(1)->trigger();
  form->ExcludePopupMenu()->actions().at(0)->trigger();
  EXPECT_EQ(Rows(*form),
            (std::vector<QString>{"Include all files matching this expression: *.txt",
                                  "Include all subfolders", "Exclude any subfolders named tmp",
                                  "Exclude any hidden files"}));
}

TEST_F(FolderEditor, PresetsAfterABadOneAreIgnoredAndApplyTheirFilters) {
  const fs::path file = platform::ClientProgramHome() / "filterpresets.xml";
  // Five entries: a preset, an element that is not a preset, a preset written with upper-case tags
  // and values, a preset with an unknown filter type, and one after it. Only the first and third
  // are kept: upper case is accepted, the stray element is skipped, and the bad preset drops
  // itself and everything after it.
  test::WriteFile(file,
                  "<?xml version=\"1.0\"?>\n<presets>\n"
                  " <preset name=\"Documents\" type=\"include\">\n"
                  "  <include type=\"file\" value=\"*.odt\"/>\n </preset>\n"
                  " <other name=\"x\" type=\"include\"/>\n"
                  " <PRESET NAME=\"Temporary Files\" TYPE=\"Exclude\">\n"
                  "  <exclude type=\"file\" value=\"*.tmp\"/>\n"
                  "  <exclude type=\"folder\" value=\"cache\"/>\n </PRESET>\n"
                  " <preset name=\"Broken\" type=\"exclude\">\n"
                  "  <exclude type=\"colour\" value=\"red\"/>\n </preset>\n"
                  " <preset name=\"Never\" type=\"include\">\n"
                  "  <include type=\"file\" value=\"*.never\"/>\n </preset>\n"
                  "</presets>\n");
  auto form = Open(false);
  // The file is removed once the dialog exists, so the presets checked below must have been read
  // while the dialog was being built.
  fs::remove(file);
  ASSERT_EQ(form->Presets().Count(), 2);
  EXPECT_FALSE(form->Presets().GetItem(0)->IsExclude);
  EXPECT_TRUE(form->Presets().GetItem(1)->IsExclude);
  const auto include = form->IncludePopupMenu()->actions();
  const auto exclude = form->ExcludePopupMenu()->actions();
  // Each preset is appended last to its own menu, with "Include " or "Exclude " before its name.
  EXPECT_EQ(include.back()->text(), "Include Documents");
  EXPECT_EQ(exclude.back()->text(), "Exclude Temporary Files");
  // The exclude-file row is placed after the include-file row and the subfolder rows after both,
  // rather than at the end of the list.
  exclude.back()->trigger();
  EXPECT_EQ(Rows(*form), (std::vector<QString>{"Include all files",
                                               "Exclude any files matching this expression: *.tmp",
                                               "Include all subfolders",
                                               "Exclude any subfolders named cache"}));
  EXPECT_TRUE(form->Modified());
}

TEST_F(FolderEditor, FilterFilesRoundTripAndAnInvalidOneIsRefused) {
  auto form = Open(false);
  Add(form->IncludeEdit(), form->IncludeAddButton(), "*.txt");
  // setText is used for the non-ASCII name; it is then added with the button, just as Add would
  // do.
  form->ExcludeEdit()->setText("Grüße.tmp");
  QTest::mouseClick(form->ExcludeAddButton(), Qt::LeftButton);
  const fs::path file = home.Home() / "mine.kvbfilter";
  test::TTestPicker picker;
  picker.Answer(file.string());
  QTest::mouseClick(form->SaveFiltersButton(), Qt::LeftButton);
  EXPECT_EQ(picker.Requests().back().Filter, "KelvaraBackup Filter File|*.kvbfilter|All Files|*.*");
  EXPECT_EQ(picker.Requests().back().DefaultExtension, "kvbfilter");
  const std::string text = test::ReadFile(file);
  // rfind with start 0 succeeds only at position 0, so this checks that the file begins with the
  // Latin-1 XML declaration.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << text;
  EXPECT_NE(text.find("<filters>"), std::string::npos);

  // A second dialog loads the saved file and must show the same rows; a load leaves the dialog
  // unmodified.
  auto other = Open(false);
  picker.Answer(file.string());
  QTest::mouseClick(other->LoadFiltersButton(), Qt::LeftButton);
  EXPECT_EQ(Rows(*other), Rows(*form));
  EXPECT_FALSE(other->Modified());

  // Three invalid files: a wrong root element, an unknown filter type, and a filter with no value.
  for (const char* bad : {"<other><include type=\"file\" value=\"*\"/></other>",
                          "<filters><include type=\"colour\" value=\"*\"/></filters>",
                          "<filters><exclude type=\"file\"/></filters>"}) {
    test::WriteFile(file, bad);
    picker.Answer(file.string());
    TMessageBoxAnswerer answerer({"OK"});
    QTest::mouseClick(other->LoadFiltersButton(), Qt::LeftButton);
    ASSERT_EQ(answerer.Seen().size(), 1u) << bad;
    EXPECT_EQ(answerer.Last().Text,
              "The selected file is not a valid KelvaraBackup filter file. Please select a "
              "different file and try again.");
    // A refused load leaves the rows exactly as they were before.
    EXPECT_EQ(Rows(*other), Rows(*form)) << bad;
  }
}

TEST_F(FolderEditor, F1OpensTheShippedPageWhichNamesTheDialogsButtons) {
  const QString help = test::ShippedHelpFolder("kvbclient");
  // The help file is a process-wide setting, so it is cleared again at the end to keep it out of
  // the other tests.
  SetApplicationHelpFile(help);
  auto form = Open();
  form->activateWindow();
  QTest::keyClick(form.get(), Qt::Key_F1);
  ASSERT_NE(form->HelpWindow(), nullptr);
  EXPECT_EQ(form->HelpWindow()->Page(), help + "/jobaddfolder.html");
  EXPECT_TRUE(form->HelpWindow()->isVisible());
  EXPECT_EQ(form->HelpWindow()->windowTitle(), "The folder dialog");
  // Every button of the dialog must be named somewhere in the help page; the list of unnamed
  // buttons has to be empty.
  EXPECT_EQ(test::ButtonsNotNamedByHelp(form.get(), form->HelpWindow()->Page()),
            std::vector<std::string>());
  form->HelpWindow()->close();
  SetApplicationHelpFile(QString());
}

TEST_F(FolderEditor, ResetAndCancelAsk) {
  auto form = Open(false);
  form->FolderEdit()->setText(QString::fromStdString(data.string()));
  Add(form->IncludeEdit(), form->IncludeAddButton(), "*.txt");
  {
    // Answering Cancel to the reset question leaves the list untouched: still two rows, the first
    // one still "*.txt".
    TMessageBoxAnswerer answerer({"Cancel"});
    QTest::mouseClick(form->ResetButton(), Qt::LeftButton);
    EXPECT_EQ(answerer.Last().Text,
              "Are you sure you want to reset the current filter to the default setting?");
    EXPECT_EQ(answerer.Last().Caption, "Confirmation");
    EXPECT_EQ(form->FilterListView()->topLevelItemCount(), 2);
    EXPECT_TRUE(Rows(*form).front().contains("*.txt"));
  }
  {
    // Answering OK resets to the two defaults.
    TMessageBoxAnswerer answerer({"OK"});
    QTest::mouseClick(form->ResetButton(), Qt::LeftButton);
    EXPECT_EQ(Rows(*form), (std::vector<QString>{"Include all files", "Include all subfolders"}));
  }
  {
    // Cancel asks because the list was changed. No keeps the dialog open; Escape asks the same
    // question, and Yes then closes the dialog with mrCancel.
    TMessageBoxAnswerer answerer({"No"});
    QTest::mouseClick(form->CancelButton(), Qt::LeftButton);
    EXPECT_EQ(answerer.Last().Text, "Settings have been modified, discard all changes?");
    EXPECT_TRUE(form->isVisible());
    answerer.Answer("Yes");
    QTest::keyClick(form.get(), Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), mrCancel);
  }
  // With every include-file filter removed OK refuses.
  auto second = Open(false);
  second->FolderEdit()->setText(QString::fromStdString(data.string()));
  // Row 0 is "Include all files"; the Delete key removes it and leaves no file include at all.
  second->FilterListView()->topLevelItem(0)->setSelected(true);
  QTest::keyClick(second->FilterListView(), Qt::Key_Delete);
  TMessageBoxAnswerer answerer({"OK"});
  QTest::mouseClick(second->OKButton(), Qt::LeftButton);
  EXPECT_EQ(answerer.Last().Text,
            "You must specify at least some files that should be included into this backup job.");
  // The dialog stays open after the refusal, so the user can add a file include.
  EXPECT_TRUE(second->isVisible());
}

// ---------------------------------------------------------------------------------------------
// Preview
// A folder on a share, in the form of this system or of job files written elsewhere, is a
// folder: OK takes it, its overlap with the job's folders holds whichever form either is
// written in, and the preview shows it where the share is mounted, and says that it is not
// mounted where it is not.
TEST_F(FolderEditor, ASharePathInEitherFormIsTakenAndPreviewedWhereTheShareIsMounted) {
  test::TShareStandIn shares;
  const fs::path docs = shares.MountCifs("//fileserver/docs");
  test::WriteFile(docs / "a.txt", "alpha");
  // The job gains a folder on that share, written in the forward-slash form.
  auto letters = std::make_unique<TKelvaraBackupIncludeFilter>();
  letters->SetPath("//fileserver/docs/letters/");
  editor->WorkingItems().Add(std::move(letters));
  struct Case {
    const char* folder;
    bool valid;
  };
  // Server and share, in backslash or slash form, name a folder; a server alone or "//" does not,
  // so OK and Preview stay off.
  const Case cases[] = {{"\\\\fileserver\\docs", true}, {"//nas/photos", true},
                        {"\\\\fileserver", false},        {"//fileserver", false}, {"//", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto form = Open();
    form->FolderEdit()->setText(c.folder);
    EXPECT_EQ(form->OKButton()->isEnabled(), c.valid);
    EXPECT_EQ(form->PreviewButton()->isEnabled(), c.valid);
  }

  for (const char* folder : {"\\\\fileserver\\docs", "//nas/photos"}) {
    SCOPED_TRACE(folder);
    auto form = Open(false);
    form->FolderEdit()->setText(folder);
    // //nas/photos is never mounted, so its preview must find no files.
    const bool mounted = std::string(folder) != "//nas/photos";
    std::vector<std::string> listed;
    QString includedNote, excludedNote;
    // The handler is registered before the click because the preview runs modally and the click
    // returns only once it closes.
    test::WhenModal<TFilterPreviewForm>([&](TFilterPreviewForm* preview) {
      // The scan runs on its own thread; the handler waits up to 20 seconds for it to end before
      // reading the lists.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !preview->Scanning(); }, 20000));
      for (int i = 0; i < preview->FilterPosListView()->topLevelItemCount(); ++i)
        listed.push_back(preview->FilterPosListView()->topLevelItem(i)->text(0).toStdString());
      includedNote = preview->FilterPosListView()->EmptyText();
      excludedNote = preview->FilterNegListView()->EmptyText();
      if (!mounted)
        test::JobsGallery().Shoot("Preview", "preview_share_not_mounted.png", "A share that is not mounted", preview);
      QTest::mouseClick(preview->CloseButton(), Qt::LeftButton);
    });
    QTest::mouseClick(form->PreviewButton(), Qt::LeftButton);
    // The mounted share lists its file under the local mount point, not under the share name.
    EXPECT_EQ(listed, mounted ? std::vector<std::string>{(docs / "a.txt").string()} : std::vector<std::string>{});
    // Empty lists say why: the share is not mounted, not that the filters take nothing.
    EXPECT_EQ(includedNote, mounted ? "No files included." : "Share not mounted: //nas/photos");
    EXPECT_EQ(excludedNote, mounted ? "No files excluded." : "Share not mounted: //nas/photos");
  }

  // The backslash form of //fileserver/docs holds the job's //fileserver/docs/letters/, so the
  // overlap holds across both forms and OK is refused.
  auto form = Open();
  form->FolderEdit()->setText("\\\\fileserver\\docs");
  {
    TMessageBoxAnswerer answerer({"OK"});
    QTest::mouseClick(form->OKButton(), Qt::LeftButton);
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_NE(answerer.Last().Text.indexOf("you cannot include this directory tree twice"), -1);
    EXPECT_TRUE(form->isVisible());
  }
  // A different share on the same server is taken, and RawPath keeps the backslash form as it was
  // typed.
  form->FolderEdit()->setText("\\\\fileserver\\photos");
  QTest::mouseClick(form->OKButton(), Qt::LeftButton);
  EXPECT_EQ(form->result(), mrOK);
  EXPECT_EQ(form->WorkingItem().RawPath(), "\\\\fileserver\\photos");
}

class FilterPreview : public FolderEditor {
 protected:
  // Sorted, so comparisons do not depend on the order in which the scan fills the list.
  std::vector<std::string> Paths(QTreeWidget* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      out.push_back(list->topLevelItem(i)->text(0).toStdString());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FilterPreview, ListsIncludedAndExcludedFilesAndCountsASparseFileInFull) {
  test::WriteFile(data / "a.txt", "alpha");
  test::WriteFile(data / "b.doc", "beta");
  test::WriteFile(data / "sub" / "c.txt", "gamma");
  fs::create_directories(data / "tmp");
  test::WriteFile(data / "tmp" / "d.txt", "delta");
  // 5 shifted left by 30 is 5368709120 bytes, five GiB.
  const int64_t big = int64_t{5} << 30;
  {
    test::WriteFile(data / "big.txt", "");
    // The file is grown to that size without writing any data; the summary must still count its
    // full length.
    fs::resize_file(data / "big.txt", static_cast<uintmax_t>(big));
  }
  auto form = Open(false);
  form->FolderEdit()->setText(QString::fromStdString(data.string()));
  Add(form->IncludeEdit(), form->IncludeAddButton(), "*.txt");
  // The key goes straight to the exclude edit, switching its toggle to subfolders before "tmp" is
  // added.
  QTest::keyClick(form->ExcludeEdit(), Qt::Key_B, Qt::AltModifier);
  Add(form->ExcludeEdit(), form->ExcludeAddButton(), "tmp");
  TFilterPreviewForm* seen = nullptr;
  test::WhenModal<TFilterPreviewForm>([&](TFilterPreviewForm* preview) {
    seen = preview;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !preview->Scanning(); }, 20000));
    const std::string root = data.string() + "/";
    EXPECT_EQ(Paths(preview->FilterPosListView()),
              (std::vector<std::string>{root + "a.txt", root + "big.txt", root + "sub/c.txt"}));
    EXPECT_EQ(Paths(preview->FilterNegListView()),
              (std::vector<std::string>{root + "b.doc", root + "tmp/"}));
    EXPECT_EQ(preview->SummaryLabel()->text().toStdString(),
              FormatByteSize(big + 10) + " in 3 files");
    test::JobsGallery().Shoot("Preview", "preview_included.png", "Included files", preview);
    QTest::mouseClick(preview->ShowExcludedRadio(), Qt::LeftButton);
    test::JobsGallery().Shoot("Preview", "preview_excluded.png", "Excluded files", preview);
    QTest::mouseClick(preview->CloseButton(), Qt::LeftButton);
  });
  QTest::mouseClick(form->PreviewButton(), Qt::LeftButton);
  EXPECT_NE(seen, nullptr);
  // The form no longer keeps a preview window once the preview has closed.
  EXPECT_EQ(form->PreviewWindow(), nullptr);
}

// The files of a deep folder differ only at the end of their paths: cut to the list's width,
// each row keeps its start and its end, so no two rows read the same, and holds its whole path
// in its tooltip.
TEST_F(FilterPreview, RowsOfADeepFolderKeepTheEndsOfTheirPaths) {
  fs::path deep = data;
  // Six levels of 47-character names make the path far wider than the list, and the two file names
  // differ only in their year.
  for (int level = 0; level < 6; ++level) deep /= "quarterly-reports-of-the-accounts-department-" + std::to_string(level);
  const std::vector<std::string> names = {"summary-2025.txt", "summary-2026.txt"};
  fs::create_directories(deep);
  for (const std::string& name : names) test::WriteFile(deep / name, "x");
  auto form = Open(false);
  form->FolderEdit()->setText(QString::fromStdString(data.string()));
  bool looked = false;
  test::WhenModal<TFilterPreviewForm>([&](TFilterPreviewForm* preview) {
    looked = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !preview->Scanning(); }, 20000));
    QTreeWidget* list = preview->FilterPosListView();
    EXPECT_EQ(Paths(list), (std::vector<std::string>{(deep / names[0]).string(), (deep / names[1]).string()}));
    std::vector<QImage> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = list->topLevelItem(i);
      const QRect shown = list->visualItemRect(row);
      // The path is wider than its row: the row shows it cut.
      EXPECT_GT(list->fontMetrics().horizontalAdvance(row->text(0)), shown.width());
      EXPECT_EQ(row->data(0, Qt::ToolTipRole).toString(), row->text(0));
      // Each row is grabbed as it is drawn, so the comparison below judges what is shown, not the
      // item text.
      rows.push_back(list->viewport()->grab(shown).toImage());
    }
    ASSERT_EQ(rows.size(), 2u);
    // QImage comparison is pixel by pixel, so this fails if both rows are drawn cut to the same
    // text.
    EXPECT_NE(rows[0], rows[1]) << "two rows of different files look the same";
    test::JobsGallery().Shoot("Preview", "preview_deep_folder.png", "The files of a deep folder", preview);
    QTest::mouseClick(preview->CloseButton(), Qt::LeftButton);
  });
  QTest::mouseClick(form->PreviewButton(), Qt::LeftButton);
  EXPECT_TRUE(looked);
}

TEST_F(FilterPreview, ClosingDuringALongScanEndsTheThreadAndALinkLoopFinishes) {
  // 40 folders of 100 files of one byte each gives 4000 files and 4000 bytes.
  for (int d = 0; d < 40; ++d) {
    const fs::path folder = data / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) test::WriteFile(folder / ("f" + std::to_string(f) + ".txt"), "x");
  }
  // The link inside sub points back at data, a loop the scan must not follow forever.
  fs::create_directory_symlink(data, data / "sub" / "loop");
  TKelvaraBackupIncludeFilter item;
  item.SetPath(data.string());
  item.Filters.AddFilter(sfkFile, false, "*");
  // The folder include "*" makes the scan descend into every subfolder, including the link.
  item.Filters.AddFilter(sfkFolder, false, "*");
  {
    // Closed right after starting, while the scan is still running. Close must end the scan and
    // join its thread before it returns, since all three checks run at once.
    TFilterPreviewForm preview;
    preview.show();
    StartFilterPreview(&preview, &item);
    QTest::mouseClick(preview.CloseButton(), Qt::LeftButton);
    EXPECT_FALSE(preview.Scanning());
    EXPECT_FALSE(preview.ThreadJoinable());
    EXPECT_FALSE(preview.isVisible());
  }
  TFilterPreviewForm preview;
  preview.show();
  StartFilterPreview(&preview, &item);
  // The second scan is left to run to its end, with up to 60 seconds, to show that the loop does
  // not keep it going.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !preview.Scanning(); }, 60000));
  // Exactly 4000 rows: no file is listed twice through the link.
  EXPECT_EQ(preview.FilterPosListView()->topLevelItemCount(), 4000);
  EXPECT_EQ(Paths(preview.FilterNegListView()),
            std::vector<std::string>{(data / "sub" / "loop").string()});
  EXPECT_EQ(preview.SummaryLabel()->text().toStdString(), FormatByteSize(4000) + " in 4000 files");
}

}  // namespace
}  // namespace kelvara
