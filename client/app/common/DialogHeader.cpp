#include "client/app/common/DialogHeader.h"

#include <QByteArray>

#include <cstdint>

#include "code/ByteOrder.h"
#include "controls/GfxPageHeader.h"

namespace kelvara {

QImage LoadResourceBitmap(const TResourceLibrary* Library, std::string_view Name) {
  if (!Library) return {};
  const auto dib = Library->Find(Name, RT_BITMAP);
  if (!dib || dib->Size < 40) return {};
  // A bitmap resource is a .bmp file without its 14-byte file header: the header is put back
  // with the offset of the pixels behind the info header and the colour table.
  ByteReader info(dib->Data, dib->Size);
  const uint32_t infoSize = info.U32();
  info.Skip(10);
  const uint16_t bitCount = info.U16();
  info.Skip(16);
  uint32_t colours = info.U32();
  if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;
  const uint64_t offset = 14 + uint64_t{infoSize} + uint64_t{colours} * 4;
  if (offset > 14 + dib->Size) return {};
  ByteWriter header(14);
  header.U8('B');
  header.U8('M');
  header.U32(static_cast<uint32_t>(14 + dib->Size));
  header.U32(0);
  header.U32(static_cast<uint32_t>(offset));
  QByteArray file(reinterpret_cast<const char*>(header.Data().data()),
                  static_cast<qsizetype>(header.Size()));
  file.append(reinterpret_cast<const char*>(dib->Data), static_cast<qsizetype>(dib->Size));
  return QImage::fromData(file, "BMP");
}

void LoadDialogHeader(TGfxPageHeader* Header, const TResourceLibrary* Library) {
  if (!Header) return;
  const QImage fill = LoadResourceBitmap(Library, "dialog_header_fill");
  const QImage right = LoadResourceBitmap(Library, "dialog_header_right");
  if (!fill.isNull()) Header->SetBitmapFill(fill);
  if (!right.isNull()) Header->SetBitmapRight(right);
}

}  // namespace kelvara
