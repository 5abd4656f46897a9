// The pictures GUI tests leave for people to look at. A TGalleryWriter writes each picture as a
// PNG into its folder the moment it is taken, with its page, section and caption stored inside
// the PNG, and then rebuilds the folder's pages from the PNGs present: index.html (the start
// page: links to the named pages, then the pictures of page "index") and <page>.html for every
// named page. Every test runs as its own process, so nothing is collected in memory; a lock
// file keeps processes writing into one folder at the same time apart.
#pragma once

#include <QImage>

#include <filesystem>
#include <string>
#include <vector>

class QWidget;

namespace kelvara::test {

class TGalleryWriter {
 public:
  // Pictures of page Page (a file name without ".html"; "index" is the start page) in Dir.
  TGalleryWriter(const std::filesystem::path& Dir, const std::string& Page,
                 const std::string& PageTitle);
  // The same in build/test-output/<Program>/.
  static TGalleryWriter ForProgram(const std::string& Program, const std::string& Page,
                                   const std::string& PageTitle);

  // Grabs W as it is now, checks that it is not blank and that its layout passes CheckLayout
  // (each fault fails the test), and writes it.
  void Shoot(const std::string& Section, const std::string& File, const std::string& Caption,
             QWidget* W);
  // Takes W from the screen together with the windows that float over it (a balloon), as the
  // user sees them: the screen's pixels of the rectangle that holds them all. Each of them must be
  // on the screen and passes CheckLayout.
  void ShootScreen(const std::string& Section, const std::string& File, const std::string& Caption,
                   QWidget* W, const std::vector<QWidget*>& Over);
  void Save(const std::string& Section, const std::string& File, const std::string& Caption,
            const QImage& Image);

  const std::filesystem::path& Dir() const { return dir_; }
  // Rewrites the pages of Dir from the PNGs in it.
  static void RebuildPages(const std::filesystem::path& Dir);

 private:
  std::filesystem::path dir_;
  std::string page_;
  std::string pageTitle_;
};

}  // namespace kelvara::test
