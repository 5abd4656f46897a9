#include "serveradmin/app/AdminDialogSupport.h"

#include <QImage>
#include <QPixmap>

#include <map>
#include <memory>

#include "client/app/common/ModalResult.h"
#include "controls/AlphaGraphics.h"
#include "resources/ResourceLibrary.h"

namespace kelvara {

QHBoxLayout* AddDialogButtons(QDialog* Dialog, QVBoxLayout* Layout, QPushButton*& OK,
                              QPushButton*& Cancel, const QString& OKText,
                              const QString& CancelText) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  OK = new QPushButton(OKText, Dialog);
  OK->setDefault(true);
  Cancel = new QPushButton(CancelText, Dialog);
  Cancel->setAutoDefault(false);
  OK->setMinimumWidth(80);
  Cancel->setMinimumWidth(80);
  row->addWidget(OK);
  row->addWidget(Cancel);
  Layout->addLayout(row);
  QObject::connect(Cancel, &QPushButton::clicked, Dialog, [Dialog] { Dialog->done(mrCancel); });
  return row;
}

QIcon AdminListIcon(int Index) {
  static std::unique_ptr<TAlphaIconCollection> strip;
  static std::map<int, QIcon> cache;
  if (Index < 0 || !ResourceLibrary()) return QIcon();
  if (auto it = cache.find(Index); it != cache.end()) return it->second;
  try {
    if (!strip) {
      auto s = std::make_unique<TAlphaIconCollection>();
      s->LoadFromResourceName(QStringLiteral("smallicons"), 0);
      strip = std::move(s);
    }
  } catch (const std::exception&) {
    return QIcon();  // no strip: the lists go without pictures
  }
  QImage image(strip->IconWidth(), strip->IconHeight(), QImage::Format_RGB32);
  image.fill(Qt::white);
  strip->DrawIcon(Index, image, image.rect());
  return cache[Index] = QIcon(QPixmap::fromImage(image));
}

}  // namespace kelvara
