/*
 * Writes test pictures into a per-program folder as PNGs carrying their page, section, caption and
 * time in text chunks, and rebuilds that folder's HTML pages from whatever pictures it holds.
 * Several test processes may write one folder, so every save and rebuild holds an exclusive flock
 * on a lock file, and files are written under a hidden temporary name and then renamed into place.
 * Shoot and ShootScreen grab a widget or a screen area, check that it is not blank and that its
 * layout passes, keep watching the window, then Save. Save stamps the chunks and rebuilds the
 * pages, which depend on the files alone.
 */
#include "support/qt/GalleryWriter.h"

#include <QDateTime>
#include <QCoreApplication>
#include <QImageReader>
#include <QScreen>
#include <QTest>
#include <QVariant>
#include <QWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "support/qt/GuiTestSupport.h"
#include "support/qt/LayoutCheck.h"

namespace kelvara::test {

namespace {

// Keys of the PNG text chunks a picture carries.
constexpr char kPageKey[] = "KelvaraPage";
constexpr char kPageTitleKey[] = "KelvaraPageTitle";
constexpr char kSectionKey[] = "KelvaraSection";
constexpr char kCaptionKey[] = "KelvaraCaption";
constexpr char kTakenKey[] = "KelvaraTaken";

// Holds an exclusive flock on the folder's lock file for its lifetime; closing the descriptor
// releases it. When the file cannot be opened, work goes on without the lock.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir)
      : fd_(::open((dir / ".gallery.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // Blocks until any other process holding the lock lets go.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Escapes the characters that matter inside element text and double-quoted attribute values.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Picture {
  std::string file, page, pageTitle, section, caption;
  long long taken = 0;
};

void WriteAtomically(const std::filesystem::path& target, const std::string& text) {
  // The temporary name starts with '.', so the rebuild's scan ignores it; the rename replaces the
  // page in one step, so a reader sees either the old page or the new one.
  const auto temp = target.parent_path() / ("." + target.filename().string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::trunc | std::ios::binary);
    out << text;
  }
  std::filesystem::rename(temp, target);
}

const char kStyle[] =
    "<style>body{font-family:sans-serif;background:#ddd;margin:24px}"
    "figure{display:inline-block;margin:10px;padding:10px;background:#fff;vertical-align:top}"
    "figcaption{font-size:12px;color:#444;margin-top:6px;max-width:720px}"
    "img{image-rendering:pixelated}</style>";

std::string PageStart(const std::string& title) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + Escape(title) +
         "</title>\n" + kStyle + "</head><body>\n<h1>" + Escape(title) + "</h1>\n";
}

std::string Figures(const std::vector<const Picture*>& pictures) {
  std::string html, section;
  for (const Picture* p : pictures) {
    if (p->section != section) {
      section = p->section;
      html += "<h2>" + Escape(section) + "</h2>\n";
    }
    html += "<figure><img src=\"" + Escape(p->file) + "\" alt=\"" + Escape(p->caption) +
            "\"><figcaption>" + Escape(p->caption) + "</figcaption></figure>\n";
  }
  return html;
}

// The caller must hold the folder's lock. Each rebuild reads every picture again, so one picture's
// save shows the pictures of all processes.
void RebuildPagesLocked(const std::filesystem::path& dir) {
  std::vector<Picture> pictures;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Hidden temporary files of a save still in progress are skipped.
    if (name.starts_with(".") || entry.path().extension() != ".png") continue;
    QImageReader reader(QString::fromStdString(entry.path().string()), "PNG");
    Picture p;
    p.file = name;
    p.page = reader.text(kPageKey).toStdString();
    // A picture without a page chunk goes on the index.
    if (p.page.empty()) p.page = "index";
    p.pageTitle = reader.text(kPageTitleKey).toStdString();
    p.section = reader.text(kSectionKey).toStdString();
    p.caption = reader.text(kCaptionKey).toStdString();
    if (p.caption.empty()) p.caption = name;
    // A missing time reads as 0 and sorts first.
    p.taken = reader.text(kTakenKey).toLongLong();
    pictures.push_back(std::move(p));
  }
  std::sort(pictures.begin(), pictures.end(), [](const Picture& a, const Picture& b) {
    // Equal times fall back to the file name, so the order is always the same.
    return a.taken != b.taken ? a.taken < b.taken : a.file < b.file;
  });
  // Pictures of each page, sections together in the order of their first picture.
  std::map<std::string, std::vector<const Picture*>> pages;
  std::map<std::string, std::string> titles;
  for (const Picture& p : pictures) {
    auto& list = pages[p.page];
    // Each picture goes right after the last one of its section on its page, or at the end for a
    // new section: taken in the order A1, B1, A2, the page lists A1, A2, B1.
    auto sameSection = std::find_if(list.rbegin(), list.rend(), [&](const Picture* q) {
      return q->section == p.section;
    });
    if (sameSection == list.rend()) {
      list.push_back(&p);
    } else {
      list.insert(sameSection.base(), &p);
    }
    // Pictures arrive in time order, so the page title of the latest picture that has one wins.
    if (!p.pageTitle.empty()) titles[p.page] = p.pageTitle;
  }
  auto titleOf = [&](const std::string& page) {
    auto it = titles.find(page);
    return it != titles.end() ? it->second : page;
  };

  const std::string folder = dir.filename().string();
  std::string index = PageStart(titles.count("index") ? titles["index"] : folder);
  bool linked = false;
  // The map is sorted by page name, so the links are alphabetical.
  for (const auto& [page, list] : pages) {
    if (page == "index") continue;
    // The list is opened only once a page other than the index exists.
    if (!linked) index += "<ul>\n";
    linked = true;
    index += "<li><a href=\"" + Escape(page) + ".html\">" + Escape(titleOf(page)) + "</a> (" +
             std::to_string(list.size()) + " pictures)</li>\n";
  }
  if (linked) index += "</ul>\n";
  // The index's own pictures follow the links.
  if (auto it = pages.find("index"); it != pages.end()) index += Figures(it->second);
  index += "</body></html>\n";
  WriteAtomically(dir / "index.html", index);

  for (const auto& [page, list] : pages) {
    if (page == "index") continue;
    std::string html = PageStart(titleOf(page));
    html += "<p><a href=\"index.html\">All pages of " + Escape(folder) + "</a></p>\n";
    html += Figures(list);
    html += "</body></html>\n";
    WriteAtomically(dir / (page + ".html"), html);
  }
}

}  // namespace

TGalleryWriter::TGalleryWriter(const std::filesystem::path& Dir, const std::string& Page,
                               const std::string& PageTitle)
    : dir_(Dir), page_(Page), pageTitle_(PageTitle) {
  // The folder exists from construction on, so the lock file can be opened in it.
  std::filesystem::create_directories(dir_);
}

TGalleryWriter TGalleryWriter::ForProgram(const std::string& Program, const std::string& Page,
                                          const std::string& PageTitle) {
  return TGalleryWriter(TestOutputDir(Program), Page, PageTitle);
}

namespace {

// Every second pixel in each direction is sampled; fewer than three distinct colours counts as
// blank, so a plain background with one line colour still fails.
void ExpectNotBlank(const QImage& Image, const std::string& File) {
  std::set<QRgb> colours;
  for (int y = 0; y < Image.height(); y += 2) {
    for (int x = 0; x < Image.width(); x += 2) colours.insert(Image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 2u) << File << " looks blank";
}

// From its first picture in a test on, a window's texts set later are checked too; each fault
// fails the test.
void KeepWatching(QWidget* W, const std::string& File) {
  // Each watch is tagged with the address of its window, so a window shot again in the same test
  // gets no second watch.
  static const char kWatches[] = "kvbWatchesWindow";
  QObject* scope = CurrentTestScope();
  const auto window = QVariant::fromValue(reinterpret_cast<quintptr>(W));
  for (QObject* child : scope->children())
    if (child->property(kWatches) == window) return;
  // The fault message names the file of the first picture of the window, captured by value.
  QObject* watch = WatchLayout(W, scope, [File](const std::string& Fault) {
    ADD_FAILURE() << "after " << File << ": " << Fault;
  });
  watch->setProperty(kWatches, window);
}

}  // namespace

void TGalleryWriter::Shoot(const std::string& Section, const std::string& File,
                           const std::string& Caption, QWidget* W) {
  // grab renders the widget itself, without the frame the window system draws.
  const QImage img = W->grab().toImage();
  // A failed grab ends Shoot here, before anything is saved.
  ASSERT_FALSE(img.isNull()) << File;
  ExpectNotBlank(img, File);
  // The picture is written even when its layout fails the check, so people can see the fault.
  for (const std::string& fault : CheckLayout(W)) ADD_FAILURE() << File << ": " << fault;
  KeepWatching(W, File);
  Save(Section, File, Caption, img);
}

void TGalleryWriter::ShootScreen(const std::string& Section, const std::string& File,
                                 const std::string& Caption, QWidget* W,
                                 const std::vector<QWidget*>& Over) {
  // W comes first, then the windows floating over it; the grabbed area is the union of their frame
  // geometries, decorations included.
  std::vector<QWidget*> windows{W};
  windows.insert(windows.end(), Over.begin(), Over.end());
  QRect area;
  for (QWidget* w : windows) {
    ASSERT_TRUE(w->isVisible()) << File << ": " << w->metaObject()->className() << " is not shown";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w)) << File << ": " << w->metaObject()->className()
                                                 << " never reached the screen";
    area |= w->frameGeometry();
  }
  // The floating windows were raised last: let the X server paint them before reading it back.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  QTest::qWait(100);
  QScreen* screen = W->screen();
  ASSERT_NE(screen, nullptr) << File;
  // Window id 0 reads that rectangle from the whole screen, so anything on top of the windows
  // appears too.
  const QImage img = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  ASSERT_FALSE(img.isNull()) << File;
  ExpectNotBlank(img, File);
  for (QWidget* w : windows) {
    for (const std::string& fault : CheckLayout(w)) ADD_FAILURE() << File << ": " << fault;
    KeepWatching(w, File);
  }
  Save(Section, File, Caption, img);
}

void TGalleryWriter::Save(const std::string& Section, const std::string& File,
                          const std::string& Caption, const QImage& Image) {
  // A copy, because the text chunks cannot be set on the const image passed in.
  QImage img = Image;
  img.setText(kPageKey, QString::fromStdString(page_));
  img.setText(kPageTitleKey, QString::fromStdString(pageTitle_));
  img.setText(kSectionKey, QString::fromStdString(Section));
  img.setText(kCaptionKey, QString::fromStdString(Caption));
  // Pictures are shown in the order they were taken; the count orders those of one millisecond.
  static int counter = 0;
  // Milliseconds times 1000 plus this process's count: at millisecond 5 with count 1002 the stamp
  // is 5002. The order within one millisecond holds for fewer than 1000 pictures.
  img.setText(kTakenKey, QString::number(QDateTime::currentMSecsSinceEpoch() * 1000 +
                                         (counter++ % 1000)));
  // Held through the write, the rename and the rebuild, and released when Save returns.
  FolderLock lock(dir_);
  const auto temp = dir_ / ("." + File + ".tmp");
  ASSERT_TRUE(img.save(QString::fromStdString(temp.string()), "PNG")) << temp;
  // The picture appears under its name complete, and a picture of the same name is replaced.
  std::filesystem::rename(temp, dir_ / File);
  RebuildPagesLocked(dir_);
}

// Rebuilds the pages without saving a picture, under the same lock as Save.
void TGalleryWriter::RebuildPages(const std::filesystem::path& Dir) {
  FolderLock lock(Dir);
  RebuildPagesLocked(Dir);
}

}  // namespace kelvara::test
