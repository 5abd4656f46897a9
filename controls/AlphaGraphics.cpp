/*
 * Decodes uncompressed 32-bit TGA icon strips into a raw BGRA buffer and blends single icons over
 * existing pixels with straight alpha. Every loader ends in LoadFromBytes, which checks the
 * header, works out the icon size and copies the pixel rows. DrawIcon copies the target area into
 * the 24-bit work image, BlendIcon mixes the icon into it, and the result is written back with
 * source composition. The provider loads its collection whenever its file or resource changes. The
 * widget caches its painted face in buffer_ and repaints it only while stale_ is set.
 */
#include "controls/AlphaGraphics.h"

#include <QBuffer>
#include <QEvent>
#include <QFile>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include "code/ByteOrder.h"
#include "resources/ResourceLibrary.h"

namespace kelvara {

namespace {

constexpr uint32_t kTgaSignature = 0x00020000;  // no ID, no colour map, uncompressed true colour
constexpr size_t kTgaHeaderSize = 18;

std::string InvalidStripText(const char* file, int line) {
  std::string name = file ? file : "";
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return "not a valid .tga file! (" + name + ", line " + std::to_string(line) + ")";
}

// The do/while wrapper lets the check be used as a single statement, and the thrown error records
// where the failing check stands.
#define KELVARA_STRIP_CHECK(cond) \
  do {                            \
    if (!(cond)) throw EInvalidIconStrip(__FILE__, __LINE__); \
  } while (0)

}  // namespace

EInvalidIconStrip::EInvalidIconStrip(const char* file, int line)
    : EAssertionFailed(file, line), text_(InvalidStripText(file, line)) {}

TAlphaIconCollection::TAlphaIconCollection() : work_(1, 1, QImage::Format_RGB888) {
  work_.fill(Qt::black);
}

void TAlphaIconCollection::FreePixels() {
  pixels_.clear();
  pixels_.shrink_to_fit();
}

void TAlphaIconCollection::LoadFromStream(QIODevice& Stream, int Count) {
  FreePixels();
  // A seekable device is read from its start whatever its position; a sequential one gives only
  // the bytes still to come.
  if (!Stream.isSequential()) Stream.seek(0);
  LoadFromBytes(Stream.readAll(), Count);
}

void TAlphaIconCollection::LoadFromBytes(const QByteArray& Data, int Count) {
  FreePixels();
  ByteReader reader(Data.constData(), static_cast<size_t>(Data.size()));
  // The header takes 18 bytes: 4 for the signature, 8 skipped, 2 for width, 2 for height and 2
  // more skipped.
  KELVARA_STRIP_CHECK(reader.Remaining() >= kTgaHeaderSize);
  KELVARA_STRIP_CHECK(reader.U32() == kTgaSignature);
  reader.Skip(8);
  const uint32_t width = reader.U16();
  const uint32_t height = reader.U16();
  reader.Skip(2);  // depth and descriptor: always taken as 32 bits, rows bottom-up
  // A height of 0 (or a strip narrower than one square icon) would divide by zero below; a
  // stream shorter than its header promises would leave pixels undefined. Both are refused.
  KELVARA_STRIP_CHECK(height > 0);
  // With Count < 1 the icons are taken as square: a 96 x 16 strip gives 6 icons, each 16 wide.
  const uint32_t count = Count >= 1 ? static_cast<uint32_t>(Count) : width / height;
  KELVARA_STRIP_CHECK(count > 0);
  const size_t bytes = static_cast<size_t>(width) * height * 4;
  // Any bytes after width * height * 4 are ignored; a 96 x 16 strip needs 6144.
  KELVARA_STRIP_CHECK(reader.Remaining() >= bytes);

  iconHeight_ = static_cast<int>(height);
  iconCount_ = static_cast<int>(count);
  iconWidth_ = static_cast<int>(width / count);
  // qMax keeps the work image valid when an explicit Count exceeds the width and iconWidth_ comes
  // out 0.
  work_ = QImage(qMax(iconWidth_, 1), iconHeight_, QImage::Format_RGB888);
  work_.fill(Qt::black);
  // One stored row covers the whole strip, so 96 pixels wide gives a stride of 384 bytes.
  rowStride_ = static_cast<int>(width * 4);
  pixels_.resize(bytes);
  reader.Bytes(pixels_.data(), bytes);
}

void TAlphaIconCollection::LoadFromFile(const QString& FileName, int Count) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly)) {
    throw EKelvaraException(kErrGeneral,
                            "Cannot open file \"" + FileName.toStdString() + "\". " +
                                file.errorString().toStdString());
  }
  LoadFromStream(file, Count);
}

void TAlphaIconCollection::LoadFromResourceName(const QString& ResName, int Count) {
  QFile res(":/" + ResName);
  if (res.open(QIODevice::ReadOnly)) {
    LoadFromStream(res, Count);
    return;
  }
  // The shared strips live in the resource library once the program has loaded it.
  if (const TResourceLibrary* lib = ResourceLibrary()) {
    if (auto data = lib->Find(ResName.toStdString(), RT_RCDATA)) {
      // fromRawData does not copy; LoadFromBytes copies the pixels into pixels_ before it returns,
      // so the resource data is needed only during the call.
      LoadFromBytes(QByteArray::fromRawData(reinterpret_cast<const char*>(data->Data),
                                            static_cast<qsizetype>(data->Size)),
                    Count);
      return;
    }
  }
  throw EKelvaraException(kErrGeneral, "Resource " + ResName.toStdString() + " not found");
}

void TAlphaIconCollection::LoadFromResourceID(int ResID, int Count) {
  LoadFromResourceName(QString::number(ResID), Count);
}

void TAlphaIconCollection::BlendIcon(int Index) {
  if (pixels_.empty() || Index < 0 || Index >= iconCount_) return;
  // The icon's column offset inside the first stored row; icon 2 of 16-pixel icons starts at byte
  // 128.
  const uint8_t* src = pixels_.data() + static_cast<size_t>(Index) * iconWidth_ * 4;
  // The strip's first stored row is the icon's bottom row.
  for (int r = iconHeight_ - 1; r >= 0; --r) {
    uchar* dst = work_.scanLine(r);  // R, G, B per pixel
    for (int i = 0; i < iconWidth_; ++i) {
      const uint8_t* s = src + i * 4;  // B, G, R, A, straight alpha
      const int a = s[3];
      uchar* d = dst + i * 3;
      // The two terms are truncated separately, so full alpha gives 254 for 255.
      d[0] = static_cast<uchar>((d[0] * (256 - a)) / 256 + (s[2] * a) / 256);
      d[1] = static_cast<uchar>((d[1] * (256 - a)) / 256 + (s[1] * a) / 256);
      d[2] = static_cast<uchar>((d[2] * (256 - a)) / 256 + (s[0] * a) / 256);
    }
    src += rowStride_;
  }
}

void TAlphaIconCollection::DrawIcon(int Index, QImage& Target, const QRect& Rect) {
  if (Index < 0 || Target.isNull()) return;
  QPainter canvas(&Target);
  DrawIcon(Index, canvas, Rect);
}

void TAlphaIconCollection::DrawIcon(int Index, QPainter& Canvas, const QRect& Rect) {
  if (Index < 0 || iconWidth_ <= 0 || iconHeight_ <= 0) return;
  // Only a painter on a QImage can be drawn on; any other device draws nothing.
  auto* target = dynamic_cast<QImage*>(Canvas.device());
  if (!target) return;
  const QPoint at = Rect.topLeft();
  // Pixels of the area that lie outside the target read as black, as a block copy would give.
  work_ = target->copy(QRect(at, QSize(iconWidth_, iconHeight_)))
              .convertToFormat(QImage::Format_RGB888);
  BlendIcon(Index);
  Canvas.save();
  // Source mode writes the blended pixels over the target as they are, since the blending against
  // the background is already done.
  Canvas.setCompositionMode(QPainter::CompositionMode_Source);
  Canvas.drawImage(at, work_);
  Canvas.restore();
}

TAlphaIconProvider::TAlphaIconProvider(QObject* parent) : QObject(parent) {}

void TAlphaIconProvider::SetFilename(const QString& Value) {
  if (Value == filename_) return;
  filename_ = Value;
  resourceID_.clear();
  if (!filename_.isEmpty()) collection_.LoadFromFile(filename_, -1);
}

void TAlphaIconProvider::SetResourceID(const QString& Value) {
  if (Value == resourceID_) return;
  resourceID_ = Value;
  filename_.clear();
  bool ok = false;
  const int id = resourceID_.toInt(&ok);
  // Text that is not a number (or is 0) names the resource.
  if (ok && id != 0) {
    collection_.LoadFromResourceID(id, -1);
  } else {
    collection_.LoadFromResourceName(resourceID_, -1);
  }
}

TAlphaIconImage::TAlphaIconImage(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  // A widget made without a parent starts fresh and is marked stale by SetIconProvider,
  // SetImageIndex or a ParentChange.
  stale_ = parent != nullptr;
}

void TAlphaIconImage::MarkStale() {
  stale_ = true;
  update();
}

void TAlphaIconImage::SetIconProvider(TAlphaIconProvider* Value) {
  if (Value != iconProvider_) iconProvider_ = Value;
  if (iconProvider_) {
    const TAlphaIconCollection& icons = iconProvider_->Collection();
    // The widget keeps its position but takes the size of one icon; a collection that was never
    // loaded has -1 there, which becomes 0.
    SetBounds(x(), y(), qMax(0, icons.IconWidth()), qMax(0, icons.IconHeight()));
    MarkStale();
  }
}

void TAlphaIconImage::SetImageIndex(int Value) {
  imageIndex_ = Value;
  // Without a parent the index is stored but no repaint is asked for.
  if (parentWidget()) MarkStale();
}

void TAlphaIconImage::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  setGeometry(ALeft, ATop, AWidth, AHeight);
  // resizeEvent only arrives for a shown widget; keep the buffer in step at once.
  if (buffer_.size() != size()) buffer_ = QImage(size(), QImage::Format_RGB32);
}

void TAlphaIconImage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (buffer_.size() != size()) buffer_ = QImage(size(), QImage::Format_RGB32);
  stale_ = true;
}

void TAlphaIconImage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::PaletteChange) {
    MarkStale();
  }
}

void TAlphaIconImage::paintEvent(QPaintEvent*) {
  if (buffer_.size() != size()) {
    buffer_ = QImage(size(), QImage::Format_RGB32);
    stale_ = true;
  }
  // A zero-sized widget has a null buffer, so there is nothing to paint.
  if (buffer_.isNull()) return;
  if (stale_) {
    // The background is filled first because the icon's alpha blends over whatever the buffer
    // already holds.
    buffer_.fill(palette().color(backgroundRole()));
    if (iconProvider_) {
      iconProvider_->Collection().DrawIcon(imageIndex_, buffer_, QRect(0, 0, width(), height()));
    }
    stale_ = false;
  }
  QPainter painter(this);
  painter.drawImage(0, 0, buffer_);
}

}  // namespace kelvara
