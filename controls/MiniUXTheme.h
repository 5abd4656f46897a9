// Stands in for the binding of the Windows visual-styles library ("uxtheme.dll") and its 15
// entry points. Linux has no such library: nothing is loaded, the loaded flag stays false and
// every entry point stays null, so callers take their unthemed path (TPasswordEdit masks with
// a password character). The state is fixed at start-up; safe to read from any thread.
#pragma once

namespace kelvara {

// The entry points the programs would bind by name; all null here.
struct TUXThemeEntryPoints {
  void* OpenThemeData = nullptr;
  void* CloseThemeData = nullptr;
  void* DrawThemeBackground = nullptr;
  void* DrawThemeText = nullptr;
  void* GetThemeBackgroundContentRect = nullptr;
  void* GetThemeBackgroundExtent = nullptr;
  void* GetThemePartSize = nullptr;
  void* DrawThemeEdge = nullptr;
  void* DrawThemeParentBackground = nullptr;
  void* EnableThemeDialogTexture = nullptr;
  void* IsThemeBackgroundPartiallyTransparent = nullptr;
  void* GetThemeTextExtent = nullptr;
  void* GetThemeFont = nullptr;
  void* IsAppThemed = nullptr;
  void* GetThemeColor = nullptr;
};

// Whether the visual-styles library was loaded (never on this system).
bool UXThemeLoaded();
const TUXThemeEntryPoints& UXThemeEntryPoints();
// Non-zero when the application is drawn with visual styles; 0 when the library is missing.
int IsAppThemed();

}  // namespace kelvara
