// The in-memory translation of forms and unit string tables, and its loader from an XML
// localization resource. TFormLocalizer owns its form infos and unit string infos; each info
// owns its lists. Applying a translation to widgets lives with the GUI code, which plugs into
// OnSetControlProperties; this unit stays free of any GUI toolkit. One thread at a time.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvara {

class TXMLTag;
class TFormLocalizer;

class TFormLocalizationControlInfo {
 public:
  std::string ControlName;
  // Lines of property name, "=" and value.
  std::vector<std::string> Properties;
  // The value of a property line (name compared ignoring case); empty when missing.
  std::string Value(const std::string& propertyName) const;
};

class TFormLocalizationControlList {
 public:
  // Appends a new control info; an empty name throws std::runtime_error("no name specified").
  TFormLocalizationControlInfo* Add(const std::string& controlName);
  // The first control info of that name, ignoring case, or nullptr.
  TFormLocalizationControlInfo* Find(const std::string& name) const;
  size_t Count() const { return items_.size(); }
  TFormLocalizationControlInfo* Item(size_t index) const { return items_.at(index).get(); }

 private:
  std::vector<std::unique_ptr<TFormLocalizationControlInfo>> items_;
};

class TFormLocalizationInfo {
 public:
  std::string FormClassName;
  std::string FormCaption;
  TFormLocalizationControlList Controls;
  // Owned and left empty by the loader.
  std::vector<std::string> Strings;
};

class TUnitStringLocalizationInfo {
 public:
  std::string UnitName;
  std::vector<std::string> Texts;
};

class TUnitStringLocalizationInfoList {
 public:
  TUnitStringLocalizationInfo* Find(const std::string& unitName) const;
  TUnitStringLocalizationInfo* FindOrAdd(const std::string& unitName);
  void Clear() { items_.clear(); }
  size_t Count() const { return items_.size(); }
  TUnitStringLocalizationInfo* Item(size_t index) const { return items_.at(index).get(); }

 private:
  std::vector<std::unique_ptr<TUnitStringLocalizationInfo>> items_;
};

// `control` is the GUI side's own widget pointer, passed through untouched.
using TLocalizeControlPropertiesEvent =
    std::function<void(TFormLocalizer& sender, void* control,
                       const TFormLocalizationControlInfo& info)>;

class TFormLocalizer {
 public:
  TFormLocalizer() = default;
  ~TFormLocalizer() { ClearForms(); }
  TFormLocalizer(const TFormLocalizer&) = delete;
  TFormLocalizer& operator=(const TFormLocalizer&) = delete;

  TLocalizeControlPropertiesEvent OnGetControlProperties;
  TLocalizeControlPropertiesEvent OnSetControlProperties;

  void ClearForms() { forms_.clear(); }
  size_t FormCount() const { return forms_.size(); }
  TFormLocalizationInfo* Form(size_t index) const { return forms_.at(index).get(); }
  // The first form info whose class name equals `className` exactly, or nullptr.
  TFormLocalizationInfo* FindForm(const std::string& className) const;
  TUnitStringLocalizationInfoList& UnitStrings() { return unitStrings_; }

  // Loads a localization file from the module resource of that name: the forms loaded before
  // are dropped, unit tables are replaced unit by unit. Parser and resource errors propagate.
  void LoadFromString(const std::string& resourceName);
  // Loads a localization document already parsed into `root` (the localization element).
  void LoadLocalization(const TXMLTag& root);
  void LoadForm(const TXMLTag& form);
  void LoadUnitStrings(const TXMLTag& unit);
  // Copies text i of the unit to strings[i] for i up to highIndex while the unit has a text i;
  // the other entries (and all of them for an unknown unit) keep their values.
  void GetUnitStrings(const std::string& unitName, std::string* strings, size_t highIndex) const;

 private:
  std::vector<std::unique_ptr<TFormLocalizationInfo>> forms_;
  TUnitStringLocalizationInfoList unitStrings_;
};

}  // namespace kelvara
