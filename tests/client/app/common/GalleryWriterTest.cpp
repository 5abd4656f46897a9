// The gallery writer: each picture is on disk at once and the folder's pages always list the
// pictures present, whichever process wrote them.
#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

QImage Swatch(QColor c) {
  QImage img(24, 16, QImage::Format_RGB32);
  img.fill(c);
  return img;
}

TEST(GalleryWriter, PagesAreRebuiltFromThePicturesPresent) {
  test::EnsureApplication();
  test::TempDir dir;
  const auto folder = dir / "kvbclient";
  {
    test::TGalleryWriter accounts(folder, "accounts", "Account dialogs");
    accounts.Save("Registration", "register.png", "Register <Account>", Swatch(Qt::red));
    EXPECT_TRUE(std::filesystem::exists(folder / "register.png"));
    const std::string page = test::ReadFile(folder / "accounts.html");
    EXPECT_NE(page.find("<title>Account dialogs</title>"), std::string::npos);
    EXPECT_NE(page.find("<h2>Registration</h2>"), std::string::npos);
    EXPECT_NE(page.find("src=\"register.png\""), std::string::npos);
    EXPECT_NE(page.find("Register &lt;Account&gt;"), std::string::npos);
  }
  // Another test program adds pictures of another page and of the start page.
  test::TGalleryWriter jobs(folder, "jobs", "Job editor");
  jobs.Save("Editor", "job.png", "job editor", Swatch(Qt::blue));
  auto label = std::make_unique<QLabel>("Main window");
  label->resize(120, 30);
  test::TGalleryWriter start(folder, "index", "Client pictures");
  start.Shoot("Main", "main.png", "main window", label.get());

  std::string index = test::ReadFile(folder / "index.html");
  EXPECT_NE(index.find("href=\"accounts.html\">Account dialogs</a> (1 pictures)"),
            std::string::npos);
  EXPECT_NE(index.find("href=\"jobs.html\">Job editor</a>"), std::string::npos);
  EXPECT_NE(index.find("src=\"main.png\""), std::string::npos);
  EXPECT_EQ(index.find("src=\"register.png\""), std::string::npos);  // on its own page
  EXPECT_NE(test::ReadFile(folder / "jobs.html").find("src=\"job.png\""), std::string::npos);

  // A picture that is gone leaves the pages at the next rebuild; no temporary files remain.
  std::filesystem::remove(folder / "job.png");
  test::TGalleryWriter::RebuildPages(folder);
  index = test::ReadFile(folder / "index.html");
  EXPECT_EQ(index.find("jobs.html"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace kelvara
