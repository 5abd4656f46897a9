/*
 * Gives the job dialog tests a private home, a scripted file picker, one-time setup and shared
 * values. TPrivateHome saves HOME and the three XDG variables, points them into its temporary
 * folder and puts each back when it ends. TTestPicker installs itself as the picker function,
 * hands out queued answers in order and logs every request; on destruction it removes itself and
 * fails the test if answers are left. PrepareDialogTest may be called by every test, as its
 * library load runs once per process and it recreates the resource module only when none exists.
 */
#include "client/app/DialogTestSupport.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>

#include "client/app/u_jobdetails.h"
#include "client/app/u_resources.h"
#include "resources/ResourceLibrary.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/LongNames.h"

namespace kelvara::test {
namespace {

// The variables the private home redirects and later restores.
const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

}  // namespace

TPrivateHome::TPrivateHome() {
  for (const char* name : kVariables) {
    const char* value = getenv(name);
    // nullopt marks a variable that was unset, so the destructor removes it instead of setting it
    // empty.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  setenv("HOME", Home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", AppData().c_str(), 1);
  setenv("XDG_DATA_HOME", LocalAppData().c_str(), 1);
  setenv("XDG_CACHE_HOME", (Home() / ".cache").c_str(), 1);
  // A new user has chosen no folder yet: the pickers open in this home.
  SetLastPickedFolder(QString());
  std::filesystem::create_directories(Documents());
  std::filesystem::create_directories(AppData());
  std::filesystem::create_directories(LocalAppData());
}

TPrivateHome::~TPrivateHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

TTestPicker::TTestPicker() { Install(); }

void TTestPicker::Install() {
  SetPickerFunction([this](QWidget*, const TPickRequest& request) {
    requests_.push_back(request);
    // A pick with nothing queued fails the test and cancels with an empty answer.
    if (answers_.empty()) {
      ADD_FAILURE() << "a file or folder dialog opened with no answer queued";
      return QString();
    }
    const std::string answer = answers_.front();
    answers_.pop_front();
    return QString::fromStdString(answer);
  });
}

TTestPicker::~TTestPicker() {
  // Removes this picker before checking for answers left in the queue.
  SetPickerFunction({});
  EXPECT_TRUE(answers_.empty()) << answers_.size() << " picker answers left unused";
}

void PrepareDialogTest() {
  EnsureApplication();
  // The library is loaded once per process, however many tests call this.
  static const bool loaded = LoadResourceLibrary();
  (void)loaded;
  // As at program start; made again when a test's own module has since gone.
  static std::unique_ptr<TResourceModule> module;
  // The module is made again only when the one in use is gone.
  if (!ResourceModule()) module = std::make_unique<TResourceModule>();
}

std::string LongestJobTitle() { return LongTitle(kMaxJobTitleBytes); }

TGalleryWriter& JobsGallery() {
  // One writer, made on first call and shared by all later calls.
  static TGalleryWriter writer = TGalleryWriter::ForProgram(
      "kvbclient", "jobs", "Job editor, folder and filter editor, preview, first-job wizard");
  return writer;
}

}  // namespace kelvara::test
