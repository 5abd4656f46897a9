/*
 * Keeps one form localizer and one control loader for the program, both created on the first
 * request. The localizer's per-control callback is routed to the loader, which writes translated
 * captions, header texts and column titles into the program's own control types. Translating a
 * form does nothing without a localizer and swallows any exception.
 */
#include "controls/KelvaraTranslation.h"

#include <QAbstractItemView>
#include <QTreeWidget>

#include <memory>

#include "controls/AlphaGraphicsButton.h"
#include "controls/FormTranslation.h"
#include "controls/ToggleButton.h"
#include "controls/tabbedheader.h"

namespace kelvara {

namespace {

std::unique_ptr<TControlLoader> gLoader;
std::unique_ptr<TFormLocalizer> gLocalizer;

QString Text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

void TControlLoader::SetControlProperties(TFormLocalizer&, void* Control,
                                          const TFormLocalizationControlInfo& Info) {
  // Only the first matching control type below is handled. Empty values leave the existing text in
  // place.
  auto* widget = static_cast<QWidget*>(Control);
  if (!widget) return;
  if (auto* header = qobject_cast<TTabbedHeader*>(widget)) {
    if (const std::string v = Info.Value("Caption"); !v.empty()) header->SetHeaderCaption(Text(v));
    // Only headers that already exist are looked up, by their index.
    for (int i = 0; i < header->Headers().Count(); ++i) {
      const std::string v = Info.Value(NumberedProperty("Header", i));
      if (!v.empty()) header->Headers()[i]->SetCaption(Text(v));
    }
  } else if (auto* button = qobject_cast<TAlphaGfxButton*>(widget)) {
    if (const std::string v = Info.Value("Caption"); !v.empty()) button->SetCaption(Text(v));
  } else if (auto* view = qobject_cast<QAbstractItemView*>(widget);
             view && !qobject_cast<QTreeWidget*>(widget) && view->model()) {
    // A list view over a model: its columns are the model's horizontal header.
    for (int i = 0; i < view->model()->columnCount(); ++i) {
      // Titles are set only for the columns the model has now; entries for further columns are
      // ignored.
      const std::string v = Info.Value(NumberedProperty("Column", i));
      if (!v.empty()) view->model()->setHeaderData(i, Qt::Horizontal, Text(v));
    }
  } else if (auto* toggle = qobject_cast<TTextToggleButton*>(widget)) {
    if (const std::string v = Info.Value("LeftCaption"); !v.empty()) toggle->SetTextLeft(Text(v));
    if (const std::string v = Info.Value("RightCaption"); !v.empty()) toggle->SetTextRight(Text(v));
  }
}

TFormLocalizer& CreateProgramLocalizer() {
  if (!gLocalizer) {
    gLoader = std::make_unique<TControlLoader>();
    gLocalizer = std::make_unique<TFormLocalizer>();
    TControlLoader* loader = gLoader.get();
    // The handler holds a plain pointer to the loader. Both are created here together and kept in
    // the file's globals.
    gLocalizer->OnSetControlProperties = [loader](TFormLocalizer& sender, void* control,
                                                  const TFormLocalizationControlInfo& info) {
      loader->SetControlProperties(sender, control, info);
    };
  }
  return *gLocalizer;
}

TFormLocalizer* ProgramLocalizer() { return gLocalizer.get(); }

TControlLoader* ProgramControlLoader() { return gLoader.get(); }

void LocalizeWithProgramLocalizer(QWidget* Form) {
  TFormLocalizer* localizer = ProgramLocalizer();
  // Without a created localizer, forms keep their built-in texts.
  if (!localizer) return;
  try {
    LocalizeForm(*localizer, Form);
  } catch (...) {
    // A broken translation must never stop a window from opening; the form keeps its texts.
  }
}

}  // namespace kelvara
