// The backup job half of the KelvaraTypes unit: job model, scan filters, schedule, job file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <vector>

#include "code/FileUtils.h"
#include "code/KelvaraTypes.h"
#include "code/KelvaraUtil.h"
#include "code/XMLParser.h"

namespace kelvara {

namespace {

// Only ASCII letters change; bytes above 0x7F pass through untouched, so UTF-8 text outside ASCII
// keeps its case.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Every byte up to and including space counts as blank, so tabs, newlines and other control bytes
// go too; an all-blank input gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Compares ASCII-lowercased copies byte by byte and returns -1, 0 or 1; it serves both for
// equality of patterns and for their sort order.
int CompareTextIgnoringCase(const std::string& a, const std::string& b) {
  std::string la = LowerAscii(a), lb = LowerAscii(b);
  return la < lb ? -1 : la == lb ? 0 : 1;
}

const char* BoolText(bool value) { return value ? "yes" : "no"; }

// "yes", "true" or "1" in any ASCII case and with surrounding blanks is true; anything else, the
// empty text included, is false.
bool IsTrueText(const std::string& value) {
  std::string v = LowerAscii(Trim(value));
  return v == "yes" || v == "true" || v == "1";
}

// "The <%s> tag must contain a valid "%s" attribute."
EKelvaraException MissingAttribute(const std::string& tag, const std::string& attribute) {
  return EKelvaraException(kErrGeneral, "The <" + tag + "> tag must contain a valid \"" +
                                            attribute + "\" attribute.");
}

TXMLTag* AddValueTag(TXMLTag* parent, const std::string& name, const std::string& value) {
  TXMLTag* tag = parent->AddTag(name);
  tag->SetAttribute("value", value);
  return tag;
}

// The "value" of the element at `path` below `tag`: empty when the element is missing, an
// error when it is there without the attribute.
std::string ReadSetting(const TXMLTag* tag, const std::string& path) {
  // The path uses backslash steps, as in "log\\mode" and "schedule\\last_run".
  const TXMLTag* setting = tag->TagByPath(path);
  if (!setting) return {};
  std::string value;
  if (!setting->GetAttribute("value", value)) {
    throw EKelvaraException(kErrBadJobFile, "'value' attribute not found in tag");
  }
  return value;
}

// The text is trimmed first, so " 12 " parses as 12; only EConvertError is turned into false, and
// other exceptions pass on.
bool TryParseInt(const std::string& text, int32_t& value) {
  try {
    value = StrToInt(Trim(text));
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

// "hh:mm" of the time part of a date-time, rounded to the minute.
void TimeOfDay(TDateTime value, int& hour, int& minute) {
  // The absolute fraction gives the clock time, e.g. 0.75 gives 1080 minutes and 18:00; the % 1440
  // turns a fraction that rounds up to a whole day, such as 0.9999, into 00:00.
  double frac = std::fabs(value - std::trunc(value));
  int minutes = static_cast<int>(std::lround(frac * 1440.0)) % 1440;
  hour = minutes / 60;
  minute = minutes % 60;
}

std::string TwoDigits(int n) {
  char buf[16];
  // "%.2d" pads to at least two digits: 7 gives "07", while 123 stays "123".
  std::snprintf(buf, sizeof buf, "%.2d", n);
  return buf;
}

[[noreturn]] void InvalidTimestamp() {
  throw EKelvaraException(kErrBadJobFile, "invalid timestamp format");
}

// The empty text is not all digits, so an empty hour or minute part is rejected.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string HomeFolder() {
  // Only an absolute HOME counts; an unset or relative one gives empty, so callers never build a
  // path relative to the working folder.
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? std::string(home) : std::string();
}

// XDG base folder from the variable, else HOME plus the fallback; empty without either.
std::string XdgFolder(const char* variable, const char* fallback) {
  // The variable must be absolute too; otherwise HOME plus the fallback is used, e.g. HOME=/home/a
  // gives /home/a/.config.
  const char* v = std::getenv(variable);
  if (v && v[0] == '/') return v;
  std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/" + fallback;
}

// A user folder from "user-dirs.dirs" (XDG_<NAME>_DIR="$HOME/..." or an absolute path), else
// the usual default below HOME.
std::string XdgUserFolder(const std::string& name, const char* fallback) {
  std::string home = HomeFolder();
  std::string config = XdgFolder("XDG_CONFIG_HOME", ".config");
  if (!config.empty()) {
    std::string text;
    // A file that cannot be read leaves `text` empty, so the loop below does not run and the
    // fallback applies.
    try {
      text = ReadFileToString(config + "/user-dirs.dirs");
    } catch (const std::exception&) {
      // No user-dirs file: the defaults below apply.
    }
    // For "DOCUMENTS" the key is XDG_DOCUMENTS_DIR=" with its opening quote.
    std::string key = "XDG_" + name + "_DIR=\"";
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = Trim(text.substr(pos, end - pos));
      pos = end + 1;
      // A line must start with the exact key and end with a quote; back() is reached only after
      // the key matched, so the line is not empty then.
      if (line.compare(0, key.size(), key) != 0 || line.back() != '"') continue;
      // The text between the quotes: XDG_DOCUMENTS_DIR="$HOME/Docs" gives $HOME/Docs, and with
      // HOME=/home/a the next step makes it /home/a/Docs.
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      if (value.compare(0, 5, "$HOME") == 0) {
        // A $HOME value without a usable HOME gives empty, not the fallback.
        if (home.empty()) return {};
        value = home + value.substr(5);
      }
      // A relative value is skipped and later lines are still searched, so the first absolute
      // match wins.
      if (!value.empty() && value[0] == '/') return value;
    }
  }
  return home.empty() ? std::string() : home + "/" + fallback;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attributes and scan filters

uint32_t FileAttributesOf(const std::string& name, uint32_t mode) {
  // Hidden comes from a leading dot in the name, and read-only from no write bit for owner, group
  // or others: mode 0444 is read-only, 0644 is not. faSysFile is never set here.
  uint32_t attributes = 0;
  if (S_ISDIR(mode)) attributes |= faDirectory;
  if (!name.empty() && name[0] == '.') attributes |= faHidden;
  if ((mode & 0222) == 0) attributes |= faReadOnly;
  return attributes;
}

// Kind and Exclude must match exactly, and the pattern only ignoring ASCII case.
bool TKelvaraBackupScanFilter::IsEqual(const TKelvaraBackupScanFilter& other) const {
  return Kind == other.Kind && Exclude == other.Exclude &&
         CompareTextIgnoringCase(Pattern, other.Pattern) == 0;
}

bool TKelvaraBackupScanFilter::Matches(const std::string& name) const {
  // The matcher is rebuilt only when Pattern no longer equals its mask, so a Pattern assigned
  // directly takes effect on the next call.
  if (matcher_.Mask() != Pattern) matcher_.SetMask(Pattern);
  return matcher_.Matches(name);
}

bool ScanFilterLess(const TKelvaraBackupScanFilter& a, const TKelvaraBackupScanFilter& b) {
  // Includes sort before excludes, then by Kind, then by pattern ignoring ASCII case.
  if (a.Exclude != b.Exclude) return !a.Exclude;
  if (a.Kind != b.Kind) return a.Kind < b.Kind;
  return CompareTextIgnoringCase(a.Pattern, b.Pattern) < 0;
}

void TKelvaraBackupScanFilters::SaveToXML(TXMLTag* folder) const {
  // Indexed by Kind, so these names must follow the enum's order.
  static const char* kKinds[] = {"file", "folder", "attribute"};
  for (int32_t i = 0; i < Count(); ++i) {
    const TKelvaraBackupScanFilter* f = GetItem(i);
    TXMLTag* tag = folder->AddTag(f->Exclude ? "exclude" : "include");
    tag->SetAttribute("type", kKinds[f->Kind]);
    tag->SetAttribute("value", f->Pattern);
  }
}

// Keeps the list sorted by ScanFilterLess as items come in; an item that is not a scan filter
// fails the assertion, which throws EAssertionFailed.
void TKelvaraBackupScanFilters::Add(std::unique_ptr<TKelvaraBaseClass> item) {
  auto* filter = dynamic_cast<TKelvaraBackupScanFilter*>(item.get());
  KELVARA_ASSERT(filter != nullptr);
  auto& items = Items();
  auto pos = items.begin();
  // After every item that does not sort behind the new one, so equal items keep their order.
  while (pos != items.end() &&
         !ScanFilterLess(*filter, *static_cast<TKelvaraBackupScanFilter*>(pos->get())))
    ++pos;
  items.insert(pos, std::move(item));
}

// Appends without sorting, unlike Add; Assign uses it to copy a list that is already in order.
TKelvaraBackupScanFilter* TKelvaraBackupScanFilters::AddFilter(TKelvaraScanFilterKind kind,
                                                               bool exclude,
                                                               const std::string& pattern) {
  auto filter = std::make_unique<TKelvaraBackupScanFilter>(kind, exclude, pattern);
  TKelvaraBackupScanFilter* raw = filter.get();
  Items().push_back(std::move(filter));
  return raw;
}

// Without the self check, Clear would empty the source before it is copied.
void TKelvaraBackupScanFilters::Assign(const TKelvaraBackupScanFilters& other) {
  if (&other == this) return;
  Clear();
  for (int32_t i = 0; i < other.Count(); ++i) {
    const TKelvaraBackupScanFilter* f = other.GetItem(i);
    AddFilter(f->Kind, f->Exclude, f->Pattern);
  }
}

// Any matching exclude ends the search at once with true. Otherwise an entry is kept only when an
// include of its own kind matches: file filters for files, folder filters for folders. Attribute
// includes are never consulted, and with no include at all every entry is excluded.
bool TKelvaraBackupScanFilters::IsExcluded(const std::string& name, uint32_t attributes) const {
  bool isFolder = (attributes & faDirectory) != 0;
  bool included = false;
  for (int32_t i = 0; i < Count(); ++i) {
    const TKelvaraBackupScanFilter* f = GetItem(i);
    if (f->Exclude) {
      switch (f->Kind) {
        case sfkFile:
          if (!isFolder && f->Matches(name)) return true;
          break;
        case sfkFolder:
          if (isFolder && f->Matches(name)) return true;
          break;
        case sfkAttribute: {
          // Only the words "directory", "hidden" and "system" exclude anything; other attribute
          // words never match.
          std::string word = LowerAscii(f->Pattern);
          if ((word == "directory" && isFolder) ||
              (word == "hidden" && (attributes & faHidden) != 0) ||
              (word == "system" && (attributes & faSysFile) != 0))
            return true;
          break;
        }
      }
    } else if (!included && ((f->Kind == sfkFile && !isFolder) ||
                             (f->Kind == sfkFolder && isFolder))) {
      included = f->Matches(name);
    }
  }
  // With only [include file "*.txt"], "a.doc" is excluded, and so is every folder, because no
  // folder include exists.
  return !included;
}

// Children other than include and exclude are skipped, whatever their case; a type other than
// file, folder or attribute raises the same missing-type error as an absent one.
void TKelvaraBackupScanFilters::LoadFromXML(const TXMLTag* tag) {
  Clear();
  for (size_t i = 0; i < tag->GetTagCount(); ++i) {
    const TXMLTag* child = tag->GetTag(i);
    std::string element = LowerAscii(child->Name);
    if (element != "include" && element != "exclude") continue;
    std::string type, value;
    if (!child->GetAttribute("type", type)) throw MissingAttribute(element, "type");
    type = LowerAscii(type);
    TKelvaraScanFilterKind kind;
    if (type == "file")
      kind = sfkFile;
    else if (type == "folder")
      kind = sfkFolder;
    else if (type == "attribute")
      kind = sfkAttribute;
    else
      throw MissingAttribute(element, "type");
    if (!child->GetAttribute("value", value)) throw MissingAttribute(element, "value");
    bool exclude = element == "exclude";
    // Include attribute values are stored lowercase; exclude values keep their case and are
    // lowered when matched.
    if (!exclude && kind == sfkAttribute) value = LowerAscii(value);
    // Add sorts, so the loaded list is in ScanFilterLess order whatever the file's order.
    Add(std::make_unique<TKelvaraBackupScanFilter>(kind, exclude, value));
  }
}

// ---------------------------------------------------------------------------------------------
// Include items and folder macros

void TKelvaraBackupIncludeFilter::Assign(const TKelvaraBackupIncludeFilter& other) {
  // SetPath resets the cached expansion instead of copying it, so the copy expands its path
  // itself.
  if (&other == this) return;
  SetPath(other.path_);
  IsFile = other.IsFile;
  Filters.Assign(other.Filters);
  FileName = other.FileName;
}

std::unique_ptr<TKelvaraBackupIncludeFilter> TKelvaraBackupIncludeFilter::Clone() const {
  auto copy = std::make_unique<TKelvaraBackupIncludeFilter>();
  copy->Assign(*this);
  return copy;
}

// Any new path invalidates the cached expansion that GetPath keeps.
void TKelvaraBackupIncludeFilter::SetPath(const std::string& path) {
  path_ = path;
  expanded_.clear();
  expandedValid_ = false;
}

// Maps a macro name to a folder of this system. `known` stays true with an empty result for
// FAVORITES, and when HOME or the XDG folder cannot be found; it is false for any other name.
std::string ExpandFolderMacro(const std::string& name, bool& known) {
  known = true;
  if (name == "MY_DOCUMENTS") return XdgUserFolder("DOCUMENTS", "Documents");
  if (name == "DESKTOP") return XdgUserFolder("DESKTOP", "Desktop");
  if (name == "APPDATA") return XdgFolder("XDG_CONFIG_HOME", ".config");
  if (name == "LOCAL_APPDATA") return XdgFolder("XDG_DATA_HOME", ".local/share");
  if (name == "PROGRAM_FILES") return "/opt";
  if (name == "PROGRAM_FILES_COMMON") return "/usr/local";
  if (name == "WINDOWS") return "/etc";
  if (name == "FAVORITES") return {};
  known = false;
  return {};
}

// Expands one leading "<NAME>" macro and caches the result. E.g. "<DESKTOP>/work" with
// HOME=/home/a and no user-dirs entry gives "/home/a/Desktop" passed through
// IncludeTrailingBackslashA, followed by "work".
std::string TKelvaraBackupIncludeFilter::GetPath() const {
  if (expandedValid_) return expanded_;
  std::string result = path_;
  if (!path_.empty() && path_[0] == '<') {
    size_t close = path_.find('>');
    bool known = false;
    std::string folder;
    // Without a closing '>', `known` stays false and the path is refused as unknown.
    if (close != std::string::npos) {
      // The macro name is upper-cased, so "<desktop>" is accepted too.
      folder = ExpandFolderMacro(UpperAscii(path_.substr(1, close - 1)), known);
    }
    if (!known) {
      throw EKelvaraException(kErrGeneral, "Path contains an unknown expression: " + path_);
    }
    // An empty expansion would silently turn the rest into a path relative to the working
    // folder, and the job would back up (or restore into) the wrong place.
    if (folder.empty()) {
      throw EKelvaraException(kErrGeneral,
                              "Path contains a folder that does not exist on this system: " +
                                  path_);
    }
    // One slash or backslash right after the macro is dropped, since the folder's end comes from
    // IncludeTrailingBackslashA.
    std::string rest = path_.substr(close + 1);
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.erase(0, 1);
    result = IncludeTrailingBackslashA(folder) + rest;
  }
  // Any '<' or '>' left, such as a macro that is not at the start or a second one, is refused.
  if (result.find_first_of("<>") != std::string::npos) {
    throw EKelvaraException(kErrGeneral, "Path contains an unknown expression: " + path_);
  }
  if (!result.empty()) result = IncludeTrailingBackslashA(result);
  // The result is cached only on success; after a throw expandedValid_ stays false and the next
  // call tries again.
  expanded_ = result;
  expandedValid_ = true;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Schedule

bool TKelvaraBackupSchedule::GetWeekday(int day) const {
  // Days 1 to 7 map to weekdays_[0] to [6]; any other day throws EAssertionFailed.
  KELVARA_ASSERT(day >= 1 && day <= 7);
  return weekdays_[static_cast<size_t>(day - 1)];
}

void TKelvaraBackupSchedule::SetWeekday(int day, bool value) {
  KELVARA_ASSERT(day >= 1 && day <= 7);
  weekdays_[static_cast<size_t>(day - 1)] = value;
}

bool TKelvaraBackupSchedule::GetHour(int hour) const {
  // Slots 1 to 24 stand for clock hours 0 to 23, as SaveToXML writes slot h as hour h-1.
  KELVARA_ASSERT(hour >= 1 && hour <= 24);
  return hours_[static_cast<size_t>(hour - 1)];
}

void TKelvaraBackupSchedule::SetHour(int hour, bool value) {
  KELVARA_ASSERT(hour >= 1 && hour <= 24);
  hours_[static_cast<size_t>(hour - 1)] = value;
}

// Builds the interval text, then adds the weekdays: with fewer than four set it lists them after
// ", on ", otherwise it lists the unset ones after ", except for "; all seven add nothing.
std::string TKelvaraBackupSchedule::GetDescription() const {
  if (!Enabled) return "Manually";
  std::string text;
  switch (Interval) {
    case siDailyOnStartup:
      text = "Daily, after startup";
      break;
    case siDailyOnShutdown:
      text = "Daily, before shutdown";
      break;
    case siFixedTime: {
      int hour, minute;
      TimeOfDay(FixedTime, hour, minute);
      text = "Daily, at " + TwoDigits(hour) + ":" + TwoDigits(minute);
      break;
    }
    case siHourly: {
      // Counts the set slots and remembers the last one, which is the only one when the count is
      // 1; slot 9 alone reads "Daily, at 08:00".
      int count = 0, only = 0;
      for (int h = 1; h <= 24; ++h) {
        if (GetHour(h)) {
          ++count;
          only = h - 1;
        }
      }
      text = count == 1 ? "Daily, at " + TwoDigits(only) + ":00" : "Several times per day";
      break;
    }
  }
  int set = 0;
  for (bool d : weekdays_) set += d ? 1 : 0;
  if (set == 7) return text;
  bool listSet = set < 4;
  std::string days;
  for (int d = 1; d <= 7; ++d) {
    if (GetWeekday(d) != listSet) continue;
    if (!days.empty()) days += ", ";
    // Day d takes LongDayNames()[d - 1].
    days += LongDayNames()[static_cast<size_t>(d - 1)];
  }
  return text + (listSet ? ", on " : ", except for ") + days;
}

// ---------------------------------------------------------------------------------------------
// Job

int64_t NewBackupJobID() {
  // Each half is reduced modulo 0xFFFFFFF, so it stays below 2^28 and the high half's top bits are
  // clear, which keeps the id positive; the loop draws again on the all-zero id, so 0 is never
  // returned.
  uint32_t low = 0, high = 0;
  while (low == 0 && high == 0) {
    uint32_t r[2];
    GetRandomBytes(r, sizeof r);
    low = r[0] % 0xFFFFFFFu;
    high = r[1] % 0xFFFFFFFu;
  }
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

TKelvaraBackupJob::TKelvaraBackupJob() : JobID(NewBackupJobID()) {}

void TKelvaraBackupJob::SaveToFile(const std::string& fileName) const {
  // The root element is named "backup", the name LoadFromFile looks for.
  TXMLTag root;
  root.Name = "backup";
  SaveToXML(&root);
  TXMLFileWriter writer;
  writer.UTF8 = true;
  // The job carries its scrambled password: its file is the owner's alone.
  writer.PrivateFile = true;
  writer.WriteToFile(&root, fileName);
}

// Flags are written only when true, and LoadFromXML reads a missing one as false. "enabled" is
// always written because a missing one reads as true.
void TKelvaraBackupJob::SaveToXML(TXMLTag* tag) const {
  AddValueTag(tag, "title", Title);
  AddValueTag(tag, "id", std::to_string(JobID));
  if (ReadOnly) AddValueTag(tag, "readonly", BoolText(true));
  AddValueTag(tag, "enabled", BoolText(Enabled));
  if (DefaultJob) AddValueTag(tag, "defaultjob", BoolText(true));
  if (IncludeSecurityDescriptors) AddValueTag(tag, "include_security_descriptors", BoolText(true));
  if (UseShadowCopy) AddValueTag(tag, "use_vss", BoolText(true));
  if (LastModified != 0) AddValueTag(tag, "lastmodified", DateTimeToSerialText(LastModified));
  AddValueTag(tag, "type", BackupType == btDeduplication ? "deduplication" : "normal");
  AddValueTag(tag, "mode", Mode == bmFull ? "full" : "incremental");
  // max_incremental_age is only written, and only read back, for incremental jobs.
  if (Mode == bmIncremental) AddValueTag(tag, "max_incremental_age", std::to_string(MaxIncrementalAge));

  TXMLTag* log = tag->AddTag("log");
  AddValueTag(log, "mode", LogMode == lmAppend ? "append" : LogMode == lmNewFile ? "newfile" : "none");
  // The log folder is written only when logging is on, and LoadFromXML reads it back only then.
  if (LogMode != lmNone) AddValueTag(log, "folder", LogFolder);

  AddValueTag(tag, "customcmd_pre_backup", PreBackupCommand);
  AddValueTag(tag, "customcmd_post_backup", PostBackupCommand);
  AddValueTag(tag, "compression", std::to_string(CompressionLevel));

  TXMLTag* schedule = nullptr;
  // The schedule element is created for last_run even when the schedule is off; without an
  // "interval" it loads back as disabled.
  if (LastRun != 0) {
    schedule = tag->AddTag("schedule");
    DateTimeParts p = DecodeDateTime(LastRun);
    char buf[64];
    // "yyyy-mm-dd hh:mm", without seconds.
    std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d", p.year, p.month, p.day, p.hour,
                  p.minute);
    AddValueTag(schedule, "last_run", buf);
  }

  if (!StorageDevice.empty()) AddValueTag(tag, "storagedevice", StorageDevice);
  if (!StoragePath.empty()) AddValueTag(tag, "storagepath", StoragePath);
  // Only the encoded password is stored, in a file written private by SaveToFile.
  if (!Password.empty()) AddValueTag(tag, "password", EncodeJobPassword(Password));

  TXMLTag* content = nullptr;
  for (int32_t i = 0; i < IncludeItems.Count(); ++i) {
    const TKelvaraBackupIncludeFilter* item = IncludeItems.GetItem(i);
    // The content element appears only when there is at least one item.
    if (!content) content = tag->AddTag("content");
    if (item->IsFile) {
      // A file item is stored as path and name in one value, which LoadFromXML splits again at the
      // last '/'.
      AddValueTag(content, "file", item->RawPath() + item->FileName);
    } else {
      TXMLTag* folder = content->AddTag("folder");
      // RawPath keeps macros such as <DESKTOP> unexpanded, so they are resolved again on the
      // system that loads the job.
      AddValueTag(folder, "basefolder", item->RawPath());
      item->Filters.SaveToXML(folder);
    }
  }

  if (Schedule.Enabled) {
    if (!schedule) schedule = tag->AddTag("schedule");
    // Indexed by Interval, so these names must follow the enum's order.
    static const char* kIntervals[] = {"daily_on_startup", "daily_on_shutdown", "fixed", "hourly"};
    AddValueTag(schedule, "interval", kIntervals[Schedule.Interval]);
    for (int d = 1; d <= 7; ++d)
      if (Schedule.GetWeekday(d)) AddValueTag(schedule, "weekday", std::to_string(d));
    if (Schedule.Interval == siFixedTime) {
      int hour, minute;
      TimeOfDay(Schedule.FixedTime, hour, minute);
      AddValueTag(schedule, "time", TwoDigits(hour) + ":" + TwoDigits(minute));
    } else if (Schedule.Interval == siHourly) {
      for (int h = 1; h <= 24; ++h)
        if (Schedule.GetHour(h)) AddValueTag(schedule, "time", TwoDigits(h - 1) + ":00");
    }
    if (Schedule.RandomDelayMinutes > 0)
      AddValueTag(schedule, "random_delay_minutes", std::to_string(Schedule.RandomDelayMinutes));
    if (Schedule.SkipIfNetDown) AddValueTag(schedule, "skip_if_net_down", "true");
  }
}

// Takes the first top-level tag named backup; FileName is set only after a load that did not
// throw.
void TKelvaraBackupJob::LoadFromFile(const std::string& fileName) {
  TXMLParser parser;
  parser.FileName = fileName;
  parser.Parse();
  const TXMLTag* backup = nullptr;
  for (size_t i = 0; i < parser.GetTagCount() && !backup; ++i)
    if (parser.GetTag(i)->HasName("backup")) backup = parser.GetTag(i);
  if (!backup) throw EKelvaraException(kErrBadJobFile, "no <backup> tag in datafile.");
  LoadFromXML(backup);
  FileName = fileName;
}

// Fields are set one after another, so a throw partway leaves the earlier ones already changed; a
// damaged lastmodified keeps the previous LastModified.
void TKelvaraBackupJob::LoadFromXML(const TXMLTag* tag) {
  LastRun = 0;
  if (const TXMLTag* lastRun = tag->TagByPath("schedule\\last_run")) {
    TDateTime t = 0;
    if (lastRun->GetAttributeDateTime("value", t)) LastRun = t;
  }

  Title = Trim(ReadSetting(tag, "title"));
  std::string id = Trim(ReadSetting(tag, "id"));
  if (!id.empty()) {
    try {
      JobID = StrToInt64(id);
    } catch (const EConvertError&) {
      // A damaged id keeps the random one: the job stays usable as a new job.
    }
  }

  std::string enabled = LowerAscii(Trim(ReadSetting(tag, "enabled")));
  // Anything but "false", "no" or "0", a missing value included, leaves the job enabled.
  Enabled = !(enabled == "false" || enabled == "no" || enabled == "0");
  DefaultJob = IsTrueText(ReadSetting(tag, "defaultjob"));
  IncludeSecurityDescriptors = IsTrueText(ReadSetting(tag, "include_security_descriptors"));
  UseShadowCopy = IsTrueText(ReadSetting(tag, "use_vss"));
  ReadOnly = IsTrueText(ReadSetting(tag, "readonly"));

  std::string lastModified = ReadSetting(tag, "lastmodified");
  try {
    LastModified = SerialTextToDateTime(lastModified);
  } catch (const std::exception&) {
    // A missing or damaged modification time is only shown, never acted on.
  }

  // Mode is required: a missing one reads as "" and throws. It is lower-cased, while "type" below
  // is compared as written.
  std::string mode = LowerAscii(ReadSetting(tag, "mode"));
  if (mode == "incremental")
    Mode = bmIncremental;
  else if (mode == "full")
    Mode = bmFull;
  else
    throw EKelvaraException(kErrBadJobFile, "unknown backup mode: " + mode);

  std::string type = ReadSetting(tag, "type");
  if (type == "deduplication")
    BackupType = btDeduplication;
  else if (type == "normal")
    BackupType = btNormal;
  else
    throw EKelvaraException(kErrBadJobFile, "unknown backup type: " + type);

  if (Mode == bmIncremental) {
    std::string age = ReadSetting(tag, "max_incremental_age");
    if (age.empty()) {
      MaxIncrementalAge = 30;
    } else {
      int32_t days = 0;
      if (!TryParseInt(age, days)) {
        throw EKelvaraException(kErrBadJobFile, "max_incremental_age has an invalid value.");
      }
      // Clamped to 1 to 30 days: 45 gives 30 and 0 gives 1, while a missing value gives 30.
      MaxIncrementalAge = days < 1 ? 1 : days > 30 ? 30 : days;
    }
  }

  std::string logMode = ReadSetting(tag, "log\\mode");
  // Compared as written; any other or missing value turns logging off.
  LogMode = logMode == "append" ? lmAppend : logMode == "newfile" ? lmNewFile : lmNone;
  if (LogMode != lmNone) LogFolder = ReadSetting(tag, "log\\folder");

  std::string compression = ReadSetting(tag, "compression");
  if (compression.empty()) {
    CompressionLevel = 2;
  } else {
    int32_t level = 0;
    // An unparsable value becomes 0, which passes the range check, so "abc" loads as level 0 while
    // "5" throws; a missing value gives 2.
    if (!TryParseInt(compression, level)) level = 0;
    if (level < 0 || level > 3) throw EKelvaraException(kErrBadJobFile, "unknown compression level");
    CompressionLevel = static_cast<uint8_t>(level);
  }

  PreBackupCommand = ReadSetting(tag, "customcmd_pre_backup");
  PostBackupCommand = ReadSetting(tag, "customcmd_post_backup");
  StorageDevice = ReadSetting(tag, "storagedevice");
  StoragePath = ReadSetting(tag, "storagepath");
  std::string password = ReadSetting(tag, "password");
  // The stored text is decoded only when there is one; an empty value gives an empty password.
  Password = password.empty() ? std::string() : DecodeJobPassword(password);

  IncludeItems.Clear();
  if (const TXMLTag* content = tag->GetTagByName("content")) {
    for (size_t i = 0; i < content->GetTagCount(); ++i) {
      const TXMLTag* child = content->GetTag(i);
      auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
      if (child->HasName("file")) {
        std::string value;
        if (!child->GetAttribute("value", value)) throw MissingAttribute("file", "value");
        // The split is at the last '/'; a value without one keeps an empty path and is all file
        // name.
        size_t slash = value.rfind('/');
        item->IsFile = true;
        if (slash == std::string::npos) {
          item->FileName = value;
        } else {
          item->SetPath(value.substr(0, slash + 1));
          item->FileName = value.substr(slash + 1);
        }
      } else if (child->HasName("folder")) {
        item->SetPath(ReadSetting(child, "basefolder"));
        item->Filters.LoadFromXML(child);
      } else {
        throw EKelvaraException(kErrGeneral, "unknown include tag: " + child->Name);
      }
      IncludeItems.Add(std::move(item));
    }
  }

  // Reset to a default-constructed schedule, so a job without a schedule element keeps none of the
  // previous one.
  Schedule = TKelvaraBackupSchedule();
  const TXMLTag* schedule = tag->GetTagByName("schedule");
  if (!schedule) return;
  Schedule.Enabled = true;
  std::string interval = ReadSetting(schedule, "interval");
  if (interval == "daily_on_startup") {
    Schedule.Interval = siDailyOnStartup;
  } else if (interval == "daily_on_shutdown") {
    Schedule.Interval = siDailyOnShutdown;
  } else if (interval == "fixed") {
    Schedule.Interval = siFixedTime;
  } else if (interval == "hourly") {
    Schedule.Interval = siHourly;
  } else {
    // An unknown or missing interval disables the schedule and skips the rest of it.
    Schedule.Enabled = false;
    return;
  }

  int32_t delay = 0;
  // A missing or unparsable delay is 0; any value is clamped to 0 to 60 minutes.
  if (!TryParseInt(ReadSetting(schedule, "random_delay_minutes"), delay)) delay = 0;
  Schedule.RandomDelayMinutes = delay < 0 ? 0 : delay > 60 ? 60 : delay;
  Schedule.SkipIfNetDown = IsTrueText(ReadSetting(schedule, "skip_if_net_down"));

  bool anyDay = false;
  for (size_t i = 0; i < schedule->GetTagCount(); ++i) {
    const TXMLTag* child = schedule->GetTag(i);
    int32_t day = 0;
    // A weekday outside 1 to 7 reaches SetWeekday and throws EAssertionFailed.
    if (!child->HasName("weekday") || !child->GetAttributeInt("value", day)) continue;
    Schedule.SetWeekday(day, true);
    anyDay = true;
  }
  // With no weekday given, every day is set.
  if (!anyDay)
    for (int d = 1; d <= 7; ++d) Schedule.SetWeekday(d, true);

  // Only the first time tag counts; a malformed one throws instead of being skipped.
  if (Schedule.Interval == siFixedTime) {
    for (size_t i = 0; i < schedule->GetTagCount(); ++i) {
      const TXMLTag* child = schedule->GetTag(i);
      std::string value;
      if (!child->HasName("time") || !child->GetAttribute("value", value)) continue;
      size_t colon = value.find(':');
      if (colon == std::string::npos) InvalidTimestamp();
      // At most two characters follow the colon, so "07:05:30" reads as 07:05, while "7:5" fails
      // the two-digit check.
      std::string hours = value.substr(0, colon), minutes = value.substr(colon + 1, 2);
      if (!AllDigits(hours) || hours.size() > 2 || minutes.size() != 2 || !AllDigits(minutes))
        InvalidTimestamp();
      int hour = std::atoi(hours.c_str()), minute = std::atoi(minutes.c_str());
      if (hour > 23 || minute > 59) InvalidTimestamp();
      // E.g. "07:30" gives 450 / 1440 = 0.3125 of a day.
      Schedule.FixedTime = (hour * 60 + minute) / 1440.0;
      break;
    }
  } else if (Schedule.Interval == siHourly) {
    for (size_t i = 0; i < schedule->GetTagCount(); ++i) {
      const TXMLTag* child = schedule->GetTag(i);
      std::string value;
      if (!child->HasName("time") || !child->GetAttribute("value", value)) continue;
      // Only the first two characters count, so "9:00" throws because "9:" is not all digits; each
      // valid tag sets slot hour + 1.
      std::string hours = value.substr(0, 2);
      if (hours.size() != 2 || !AllDigits(hours)) InvalidTimestamp();
      int hour = std::atoi(hours.c_str());
      if (hour > 23) InvalidTimestamp();
      Schedule.SetHour(hour + 1, true);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Last-run update and custom commands

std::string JobTitleToFileName(const std::string& title) {
  // Replaces '/', '\\', control bytes and DEL with '_', and each ".." pair with one '_'; "a/../b"
  // becomes "a___b", and an empty title becomes "_".
  std::string name;
  name.reserve(title.size());
  for (size_t i = 0; i < title.size(); ++i) {
    const char c = title[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '.' && i + 1 < title.size() && title[i + 1] == '.') {
      name += '_';  // ".." as one character, so a longer run of dots cannot form it again
      ++i;
    } else {
      name += (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) ? '_' : c;
    }
  }
  return name.empty() ? "_" : name;
}

// A missing file is left alone. Any failure, from parsing to writing, is rethrown as one
// kErrGeneral error naming the file. The time goes into the first top-level tag, whatever its
// name, and schedule\last_run is created when absent.
void UpdateJobFileLastRun(const std::string& fileName, TDateTime time) {
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) return;
  try {
    TXMLParser parser;
    parser.FileName = fileName;
    parser.Parse();
    if (parser.GetTagCount() == 0) throw std::runtime_error("empty job file");
    TXMLTag* first = parser.GetTag(0);
    first->ForceTagByPath("schedule\\last_run")->SetAttributeDateTime("value", time);
    // The writer replaces the file through a temporary one and keeps its owner's permissions,
    // so a read-only job file stays read-only and a crash never leaves half a job behind.
    TXMLFileWriter writer;
    writer.UTF8 = true;
    writer.PrivateFile = true;
    writer.WriteToFile(first, fileName);
  } catch (const std::exception&) {
    throw EKelvaraException(kErrGeneral, "Error updating \"" + fileName + "\"");
  }
}

namespace {

// The text as one single-quoted shell word, so echoing it never runs any part of it.
std::string ShellQuote(const std::string& text) {
  // Each quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

// Writes the command into a temporary shell script after a banner, runs it with /bin/sh and waits.
// It returns the exit status, or -1 when any step of the setup fails or the shell does not exit
// normally.
int32_t RunCustomCommand(const std::string& command) {
  std::string script;
  try {
    script = GetTempFileNameA(".sh");
  } catch (const std::exception&) {
    return -1;
  }
  struct RemoveScript {
    std::string path;
    ~RemoveScript() { ::unlink(path.c_str()); }
  } remove{script};

  // The command goes in unquoted, on its own line, so it runs as shell code, while the "Starting"
  // line only prints it.
  std::string text = "echo '*** KelvaraBackup Custom Command ***'\n"
                     "echo\n"
                     "printf '%s\\n' " + ShellQuote("Starting \"" + command + "\"") + "\n"
                     "echo\n" + command + "\n";
  try {
    // The script is readable by its owner alone.
    WriteFileAtomically(script, text, 0600);
  } catch (const std::exception&) {
    return -1;
  }

  // The child runs in the folder of the temporary script.
  std::string folder = std::filesystem::path(script).parent_path().string();
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  // From here the file actions are destroyed on every return path.
  struct DestroyActions {
    posix_spawn_file_actions_t* a;
    ~DestroyActions() { posix_spawn_file_actions_destroy(a); }
  } destroy{&actions};
  // Nobody answers a prompt of an unattended command: it reads end-of-file instead of hanging.
  if (posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) != 0)
    return -1;
  char arg0[] = "sh";
  // argv needs writable char pointers, so the path is copied with its terminating NUL.
  std::vector<char> scriptArg(script.begin(), script.end());
  scriptArg.push_back('\0');
  char* argv[] = {arg0, scriptArg.data(), nullptr};
  pid_t pid = 0;
  // The child inherits this process's environment through environ.
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other error gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Exit code 3 returns 3; a child killed by a signal gives -1, the same as a setup failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvara
