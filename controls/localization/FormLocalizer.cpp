/*
 * Reads localization XML into per-form lists of control properties and per-unit lists of strings,
 * then hands them out by name. LoadFromString parses the resource and walks its top-level
 * "localization" tag. Each "form" child becomes a TFormLocalizationInfo whose controls hold
 * "name=value" lines, and each "unit" child fills the string list of that unit. Control, property
 * and unit names match without regard to ASCII case, form class names match exactly, and the first
 * match wins in every lookup.
 */
#include "controls/localization/FormLocalizer.h"

#include <cstdint>
#include <stdexcept>
#include <strings.h>

#include "code/XMLParser.h"
#include "controls/localization/HugeResourceStream.h"

namespace kelvara {

namespace {

bool SameText(const std::string& a, const std::string& b) {
  // Lengths are compared first, so strncasecmp sees two strings of equal length; only ASCII case
  // is ignored.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Upper bound on the "count" attribute when it is used as a reserve hint.
constexpr int32_t kMaxReservedUnitTexts = 4096;

}  // namespace

std::string TFormLocalizationControlInfo::Value(const std::string& propertyName) const {
  for (const std::string& line : Properties) {
    // Splits at the first '=', so a value may itself hold '=': "Caption=a=b" gives "a=b" for
    // "caption". A missing property and an empty value both give "".
    size_t eq = line.find('=');
    if (eq != std::string::npos && SameText(line.substr(0, eq), propertyName))
      return line.substr(eq + 1);
  }
  return std::string();
}

TFormLocalizationControlInfo* TFormLocalizationControlList::Add(const std::string& controlName) {
  // Duplicate names are appended; Find returns the earlier one.
  if (controlName.empty()) throw std::runtime_error("no name specified");
  items_.push_back(std::make_unique<TFormLocalizationControlInfo>());
  items_.back()->ControlName = controlName;
  return items_.back().get();
}

TFormLocalizationControlInfo* TFormLocalizationControlList::Find(const std::string& name) const {
  for (const auto& item : items_)
    if (SameText(item->ControlName, name)) return item.get();
  return nullptr;
}

TUnitStringLocalizationInfo* TUnitStringLocalizationInfoList::Find(
    const std::string& unitName) const {
  for (const auto& item : items_)
    if (SameText(item->UnitName, unitName)) return item.get();
  return nullptr;
}

TUnitStringLocalizationInfo* TUnitStringLocalizationInfoList::FindOrAdd(
    const std::string& unitName) {
  if (TUnitStringLocalizationInfo* found = Find(unitName)) return found;
  items_.push_back(std::make_unique<TUnitStringLocalizationInfo>());
  items_.back()->UnitName = unitName;
  return items_.back().get();
}

TFormLocalizationInfo* TFormLocalizer::FindForm(const std::string& className) const {
  // An exact, case-sensitive compare, unlike the control and unit lookups.
  for (const auto& form : forms_)
    if (form->FormClassName == className) return form.get();
  return nullptr;
}

void TFormLocalizer::LoadFromString(const std::string& resourceName) {
  ClearForms();
  TXMLParser parser;
  ParseResource(parser, resourceName);
  // Without a localization tag, nothing is loaded.
  if (TXMLTag* root = FindTopLevelTag(parser, "localization")) LoadLocalization(*root);
}

void TFormLocalizer::LoadLocalization(const TXMLTag& root) {
  for (size_t i = 0; i < root.GetTagCount(); ++i) {
    const TXMLTag& child = *root.GetTag(i);
    // Children other than form and unit are skipped.
    if (child.HasName("form"))
      LoadForm(child);
    else if (child.HasName("unit"))
      LoadUnitStrings(child);
  }
}

void TFormLocalizer::LoadForm(const TXMLTag& form) {
  std::string className;
  // A form without a class attribute is skipped along with all its controls; the caption is
  // optional.
  if (!form.GetAttribute("class", className)) return;
  auto info = std::make_unique<TFormLocalizationInfo>();
  info->FormClassName = className;
  form.GetAttribute("caption", info->FormCaption);
  for (size_t i = 0; i < form.GetTagCount(); ++i) {
    const TXMLTag& control = *form.GetTag(i);
    std::string controlName;
    if (!control.HasName("control") || !control.GetAttribute("name", controlName)) continue;
    TFormLocalizationControlInfo* controlInfo = info->Controls.Add(controlName);
    for (size_t j = 0; j < control.GetTagCount(); ++j) {
      const TXMLTag& property = *control.GetTag(j);
      std::string name, value;
      // A property that lacks either a name or a value is dropped.
      if (property.HasName("property") && property.GetAttribute("name", name) &&
          property.GetAttribute("value", value))
        controlInfo->Properties.push_back(name + "=" + value);
    }
  }
  forms_.push_back(std::move(info));
}

void TFormLocalizer::LoadUnitStrings(const TXMLTag& unit) {
  std::string name;
  if (!unit.GetAttribute("name", name)) return;
  // A unit seen again reuses its entry, and its earlier texts are discarded.
  TUnitStringLocalizationInfo* info = unitStrings_.FindOrAdd(name);
  info->Texts.clear();
  int32_t count = 0;
  // count is only a reserve hint, used when it lies in 1..4095. The texts themselves come from the
  // value tags.
  if (unit.GetAttributeInt("count", count) && count > 0 && count < kMaxReservedUnitTexts)
    info->Texts.reserve(static_cast<size_t>(count));
  for (size_t i = 0; i < unit.GetTagCount(); ++i) {
    const TXMLTag& value = *unit.GetTag(i);
    // The raw content: leading blanks and tabs of a text are part of it.
    if (value.HasName("value")) info->Texts.push_back(value.RawValue());
  }
}

void TFormLocalizer::GetUnitStrings(const std::string& unitName, std::string* strings,
                                    size_t highIndex) const {
  const TUnitStringLocalizationInfo* info = unitStrings_.Find(unitName);
  if (!info) return;
  // strings must have room for highIndex + 1 entries, and only indices that have a text are
  // written. With highIndex 4 and 3 texts, strings[0..2] are set and [3] and [4] keep their
  // values. An unknown unit leaves every entry untouched.
  for (size_t i = 0; i <= highIndex && i < info->Texts.size(); ++i) strings[i] = info->Texts[i];
}

}  // namespace kelvara
