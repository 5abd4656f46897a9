/*
 * Builds the shared resource module and gives the client its image lists and icon providers. The
 * constructor registers the compiled-in image-list resources, loads both picture strips, creates
 * five providers by resource ID and publishes itself through gModule, which the destructor clears
 * only if it still points there. The picture and icon functions draw one list entry into a
 * transparent image and give empty results when no module exists or the index is out of range.
 */
#include "client/app/u_resources.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include "client/app/common/KelvaraMessageBox.h"
#include "controls/AlphaGraphics.h"
#include "controls/ImListPicture.h"
#include "resources/ResourceLibrary.h"

// The image lists' pictures, compiled in by rcc; a static library must register them itself.
static void InitImageListResources() { Q_INIT_RESOURCE(kvbimagelists); }

namespace kelvara {

namespace {

// Set by the newest constructor; ResourceModule and the picture functions read it.
TResourceModule* gModule = nullptr;

TAlphaIconProvider* StripProvider(QObject* owner, const char* name) {
  auto* provider = new TAlphaIconProvider(owner);
  provider->SetResourceID(QString::fromLatin1(name));
  return provider;
}

TImageList* PictureList(QObject* owner, int size, const char* file) {
  auto* list = new TImageList(size, size, owner);
  // Reads from the :/imagelists/ prefix, which exists only after InitImageListResources has run.
  list->AddStrip(QImage(QStringLiteral(":/imagelists/") + QLatin1String(file)));
  return list;
}

}  // namespace

TResourceModule::TResourceModule(QObject* parent) : QObject(parent) {
  InitImageListResources();
  MiniIconImageList = PictureList(this, 8, "miniicons.png");
  FileIconImageList = PictureList(this, 16, "fileicons.png");
  AlphaNormalIcons = StripProvider(this, "alphabuttons");
  AlphaDisabledIcons = StripProvider(this, "alphabuttonsdisabled");
  BigAlphaIcons = StripProvider(this, "startbackupicon");
  BigDisabledAlphaIcons = StripProvider(this, "startbackupicondisabled");
  BigIconList = StripProvider(this, "largeicons");
  gModule = this;
}

TResourceModule::~TResourceModule() {
  // A newer module may have replaced the pointer, so it is cleared only while it still points
  // here.
  if (gModule == this) gModule = nullptr;
}

TResourceModule* ResourceModule() { return gModule; }

void InitResourceLibrary() {
  LoadResourceLibraryOrExit([](const char* Text) {
    KelvaraMessageBox(QString::fromUtf8(Text), QStringLiteral("Error"), TMessageBoxButtons::OK,
                      mrOK, TMessageBoxIcon::Error);
  });
}

namespace {

QImage ListPicture(const TImageList* list, int Index) {
  // With Count() 12, indexes 0 to 11 draw a picture; 12 or -1 give a null QImage, which callers
  // turn into a fallback or an empty icon.
  if (!list || Index < 0 || Index >= list->Count()) return {};
  QImage picture(list->Width(), list->Height(), QImage::Format_ARGB32_Premultiplied);
  // Filled transparent first, so pixels Draw leaves unpainted stay see-through.
  picture.fill(Qt::transparent);
  QPainter canvas(&picture);
  list->Draw(canvas, 0, 0, Index);
  return picture;
}

}  // namespace

QImage FileIconPicture(int Index) { return ListPicture(gModule ? gModule->FileIconImageList : nullptr, Index); }

QIcon FileIcon(int Index, const QIcon& Fallback) {
  const QImage picture = FileIconPicture(Index);
  return picture.isNull() ? Fallback : QIcon(QPixmap::fromImage(picture));
}

QImage MiniIconPicture(int Index) { return ListPicture(gModule ? gModule->MiniIconImageList : nullptr, Index); }

QIcon MiniIcon(int Index) {
  const QImage picture = MiniIconPicture(Index);
  return picture.isNull() ? QIcon() : QIcon(QPixmap::fromImage(picture));
}

}  // namespace kelvara
