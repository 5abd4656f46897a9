// The pictures of the resource library that dialogs show: LoadResourceBitmap reads a bitmap
// resource into an image; LoadDialogHeader puts "dialog_header_fill" and "dialog_header_right"
// into a dialog's banner. Without a loaded library (null) the banner keeps its colour. GUI
// thread only (images are made there).
#pragma once

#include <QImage>

#include <string_view>

#include "resources/ResourceLibrary.h"

namespace kelvara {

class TGfxPageHeader;

// Null image when the library is null or holds no readable bitmap of that name.
QImage LoadResourceBitmap(const TResourceLibrary* Library, std::string_view Name);

void LoadDialogHeader(TGfxPageHeader* Header, const TResourceLibrary* Library = ResourceLibrary());

}  // namespace kelvara
