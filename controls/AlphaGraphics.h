// Icon strips with a per-pixel alpha channel. TAlphaIconCollection decodes an IconStripTGA strip
// (uncompressed 32-bit TGA, icons side by side) into a pixel buffer it owns and blends one icon at
// a time over what is already painted in an off-screen image. TAlphaIconProvider owns a collection
// loaded from a file or a resource; TAlphaIconImage is a widget showing one icon of a provider.
// GUI thread only; a collection may be loaded on another thread while nobody draws from it.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "code/KelvaraErrors.h"

class QIODevice;
class QPainter;

namespace kelvara {

// Raised for a stream that is not a usable icon strip. It is an assertion failure of this unit
// (catchable as EAssertionFailed) whose text starts with "not a valid .tga file!".
class EInvalidIconStrip : public EAssertionFailed {
 public:
  EInvalidIconStrip(const char* file, int line);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class TAlphaIconCollection {
 public:
  TAlphaIconCollection();

  // Decodes a strip. Count < 1 means square icons (IconCount := width div height).
  void LoadFromStream(QIODevice& Stream, int Count);
  void LoadFromBytes(const QByteArray& Data, int Count);
  void LoadFromFile(const QString& FileName, int Count);
  // Resources are the program's Qt resources (":/<name>"), else the RT_RCDATA resources of the
  // loaded resource library (any letter case); a number names ":/<number>".
  void LoadFromResourceName(const QString& ResName, int Count);
  void LoadFromResourceID(int ResID, int Count);

  // Blends icon `Index` over the image at the top-left corner of `Rect` (the icon keeps its own
  // size). A negative index draws nothing; an index past the last icon copies the background
  // back unchanged.
  void DrawIcon(int Index, QImage& Target, const QRect& Rect);
  // The same on the image a painter is currently painting on (faces render with one painter).
  void DrawIcon(int Index, QPainter& Canvas, const QRect& Rect);

  // Blends icon `Index` into the work bitmap (the step between the two copies of DrawIcon).
  void BlendIcon(int Index);
  void FreePixels();

  int IconCount() const { return iconCount_; }
  int IconWidth() const { return iconWidth_; }
  int IconHeight() const { return iconHeight_; }
  bool HasPixels() const { return !pixels_.empty(); }
  // The 24-bit scratch surface one icon is blended on.
  const QImage& WorkBitmap() const { return work_; }
  QImage& WorkBitmap() { return work_; }

 private:
  QImage work_;
  int rowStride_ = 0;
  std::vector<uint8_t> pixels_;
  int iconCount_ = -1;
  int iconHeight_ = -1;
  int iconWidth_ = -1;
};

// Owns one collection and loads it as soon as Filename or ResourceID is set; setting one clears
// the other.
class TAlphaIconProvider : public QObject {
  Q_OBJECT
 public:
  explicit TAlphaIconProvider(QObject* parent = nullptr);

  const QString& Filename() const { return filename_; }
  const QString& ResourceID() const { return resourceID_; }
  void SetFilename(const QString& Value);
  void SetResourceID(const QString& Value);

  TAlphaIconCollection& Collection() { return collection_; }
  const TAlphaIconCollection& Collection() const { return collection_; }

 private:
  QString filename_;
  QString resourceID_;
  TAlphaIconCollection collection_;
};

// Shows icon ImageIndex of a provider over the control's colour (the parent's by default).
class TAlphaIconImage : public QWidget {
  Q_OBJECT
 public:
  explicit TAlphaIconImage(QWidget* parent = nullptr);

  TAlphaIconProvider* IconProvider() const { return iconProvider_; }
  void SetIconProvider(TAlphaIconProvider* Value);
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int Value);
  // Kept for form compatibility; nothing reads it.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool Value) { autoSize_ = Value; }

  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void MarkStale();

  QPointer<TAlphaIconProvider> iconProvider_;
  int imageIndex_ = 0;
  bool autoSize_ = true;
  QImage buffer_;
  bool stale_ = false;
};

}  // namespace kelvara
