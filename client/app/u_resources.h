// TResourceModule: what every form of the client binds to by name, made once at program start:
// the icon strips of the resource library (libkvb_res.so) and the two image lists whose pictures
// are compiled into the client (8 x 8 mini icons, of which 0 and 1 are the sort arrows of a
// column header, descending and ascending; 16 x 16 file icons, of which the client uses 0 for a
// file, 2 for a folder, 3 and 4 as the sort arrows of a list's columns, descending and
// ascending, 5 and 6 for an expanded and a collapsed group, 10 for an exclusion and 11 for an
// inclusion). The module owns
// them; the resource library must be loaded first (InitResourceLibrary). The handle of that
// library is the engine's ResourceLibraryHandle() (client/engine/SFXWriter.h). GUI thread only.
#pragma once

#include <QIcon>
#include <QImage>
#include <QObject>

namespace kelvara {

class TAlphaIconProvider;
class TImageList;

inline constexpr int kFileIconFile = 0;
inline constexpr int kFileIconFolder = 2;
inline constexpr int kFileIconSortDescending = 3;
inline constexpr int kFileIconSortAscending = 4;
inline constexpr int kFileIconExpanded = 5;
inline constexpr int kFileIconCollapsed = 6;
inline constexpr int kFileIconExclusion = 10;
inline constexpr int kFileIconInclusion = 11;
inline constexpr int kMiniIconSortDescending = 0;
inline constexpr int kMiniIconSortAscending = 1;

class TResourceModule : public QObject {
  Q_OBJECT
 public:
  explicit TResourceModule(QObject* parent = nullptr);
  ~TResourceModule() override;

  TImageList* MiniIconImageList;
  TImageList* FileIconImageList;
  TAlphaIconProvider* AlphaNormalIcons;
  TAlphaIconProvider* AlphaDisabledIcons;
  TAlphaIconProvider* BigAlphaIcons;
  TAlphaIconProvider* BigDisabledAlphaIcons;
  TAlphaIconProvider* BigIconList;
};

// The program's module while it lives (the last one created), else null.
TResourceModule* ResourceModule();

// Program start, once a QApplication exists: loads the resource library; when it cannot be
// loaded, shows "Could not load resource library, aborting." (caption "Error", no owner) and
// ends the program.
void InitResourceLibrary();

// Picture Index of the module's file icons (transparent around it); a null image when no
// module exists or the index is outside the list.
QImage FileIconPicture(int Index);
// The same picture as an icon, else Fallback.
QIcon FileIcon(int Index, const QIcon& Fallback = QIcon());
// The same for the module's mini icons; a null icon where FileIcon gives its fallback.
QImage MiniIconPicture(int Index);
QIcon MiniIcon(int Index);

}  // namespace kelvara
