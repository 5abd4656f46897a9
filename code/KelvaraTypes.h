// Root classes of the data model (TKelvaraBaseClass, the owning TKelvaraListClass), the 20-byte
// archive identifier, the transfer counters, and TKelvaraObjectSerializer: the "key=value" line
// text in which model objects cross the wire and sit in lists, with the key table of each
// serializable class. Lists own their items. Model objects and serializers belong to one thread
// at a time; TKelvaraBackupStatistics is shared and every counter access holds its lock.
// The backup job model, its scan filters, schedule and XML job file are here too (their code
// is in KelvaraJob.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "code/ByteOrder.h"
#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "code/Tools.h"

namespace kelvara {

// ---------------------------------------------------------------------------------------------
// Model base classes

class TKelvaraBaseClass {
 public:
  TKelvaraBaseClass() : guard_(kGuardWord) {}
  TKelvaraBaseClass(const TKelvaraBaseClass&) : guard_(kGuardWord) {}
  TKelvaraBaseClass& operator=(const TKelvaraBaseClass&) { return *this; }
  // Checks the guard word: a wrong one means the object was freed twice or never built, and
  // the process cannot go on safely (the assertion ends it from inside the destructor).
  virtual ~TKelvaraBaseClass();

  // The object as serializer text. The base versions raise code 1 "Class <name> has not
  // implemented the StringValue property.".
  virtual std::string GetStringValue() const;
  virtual void SetStringValue(const std::string& text);

  // The class name without namespace, for messages.
  std::string ClassName() const;
  bool GuardIntact() const { return guard_ == kGuardWord; }

 private:
  static constexpr uint32_t kGuardWord = 0x12345678;
  uint32_t guard_;
};

// Owning list of model objects. Add takes ownership; Remove and Delete take an item out and hand
// ownership back to the caller; Clear and the destructor free every item.
class TKelvaraListClass : public TKelvaraBaseClass {
 public:
  TKelvaraListClass() = default;
  TKelvaraListClass(const TKelvaraListClass&) = delete;
  TKelvaraListClass& operator=(const TKelvaraListClass&) = delete;
  ~TKelvaraListClass() override { Clear(); }

  // Virtual so that sorted lists can insert in order.
  virtual void Add(std::unique_ptr<TKelvaraBaseClass> item);
  // nullptr when the item is not in the list.
  std::unique_ptr<TKelvaraBaseClass> Remove(const TKelvaraBaseClass* item);
  // Throws std::out_of_range for a bad index.
  std::unique_ptr<TKelvaraBaseClass> Delete(int32_t index);

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  void Clear() { items_.clear(); }

 protected:
  TKelvaraBaseClass* ItemAt(int32_t index) const;  // throws std::out_of_range
  std::vector<std::unique_ptr<TKelvaraBaseClass>>& Items() { return items_; }

 private:
  std::vector<std::unique_ptr<TKelvaraBaseClass>> items_;
};

// A list whose items are all of type T.
template <class T>
class TKelvaraTypedList : public TKelvaraListClass {
 public:
  using TKelvaraListClass::Add;
  void Add(std::unique_ptr<TKelvaraBaseClass> item) override {
    KELVARA_ASSERT(item == nullptr || dynamic_cast<T*>(item.get()) != nullptr);
    TKelvaraListClass::Add(std::move(item));
  }
  // Returns the item, which the list now owns.
  T* Add(std::unique_ptr<T> item) {
    T* raw = item.get();
    Add(std::unique_ptr<TKelvaraBaseClass>(std::move(item)));
    return raw;
  }
  std::unique_ptr<T> Remove(const T* item) { return Cast(TKelvaraListClass::Remove(item)); }
  std::unique_ptr<T> Delete(int32_t index) { return Cast(TKelvaraListClass::Delete(index)); }
  T* GetItem(int32_t index) const { return static_cast<T*>(ItemAt(index)); }

 private:
  static std::unique_ptr<T> Cast(std::unique_ptr<TKelvaraBaseClass> p) {
    return std::unique_ptr<T>(static_cast<T*>(p.release()));
  }
};

// ---------------------------------------------------------------------------------------------
// Archive identifier: 16 bytes of backup series id, then the signed sequence number (1 for the
// first archive of a series). 20 bytes on the wire and in archive headers.

struct TKelvaraArchiveID {
  std::array<uint8_t, 16> BackupID{};
  int32_t Sequence = 0;
};

constexpr size_t kArchiveIDSize = 20;

void WriteArchiveID(ByteWriter& writer, const TKelvaraArchiveID& id);
TKelvaraArchiveID ReadArchiveID(ByteReader& reader);

// A new series id from the kernel's random source, sequence 1.
TKelvaraArchiveID CreateArchiveID();
// "XX:" for each byte (upper-case hex), then the sequence as "%.4d".
std::string ArchiveIDToStr(const TKelvaraArchiveID& id);
// Inverse of ArchiveIDToStr; raises EKelvaraException code 502 with an empty message.
TKelvaraArchiveID StrToArchiveID(const std::string& text);
bool SameArchiveID(const TKelvaraArchiveID& a, const TKelvaraArchiveID& b);

// ---------------------------------------------------------------------------------------------
// Transfer counters of one connection. Hold Lock() around every read or write of a counter.

class TKelvaraBackupStatistics {
 public:
  int64_t BytesTotal = 0;
  int64_t BytesSent = 0;
  int32_t FilesTotal = 0;
  int32_t FilesDone = 0;
  TDateTime StartTime = 0;
  int64_t BytesReceived = 0;
  uint64_t StartTick = 0;  // milliseconds of a monotonic clock
  int32_t FilesScanned = 0;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  // Zeroes every counter; StartTime and StartTick stay. The caller holds the lock.
  void Reset();

 private:
  std::mutex mutex_;
};

// ---------------------------------------------------------------------------------------------
// Serializer

std::string DateTimeToSerialText(TDateTime value);
// Raises EConvertError for a non-numeric column or an invalid date.
TDateTime SerialTextToDateTime(const std::string& text);
std::string EscapeSerialText(const std::string& text);
std::string UnescapeSerialText(const std::string& text);

// Lines of "<key>=<value>", keys 1 to 99, each line ended by CR LF in GetText.
class TKelvaraObjectSerializer {
 public:
  TKelvaraObjectSerializer();

  void WriteBool(int key, bool value);
  void WriteInteger(int key, int32_t value);
  void WriteInt64(int key, int64_t value);
  void WriteDateTime(int key, TDateTime value);
  // Plain and wide strings are written unchanged unless they hold CR or LF (or begin with the
  // marker byte 0x01); those are written as 0x01 + EscapeSerialText(text) so that they cannot
  // split their line. The readers undo it.
  void WriteString(int key, const std::string& value);
  void WriteEscapedString(int key, const std::string& value);
  void WriteWideString(int key, const std::string& utf8);

  // A key that no line carries reads as an empty value.
  std::string ReadRawValue(int key) const;
  bool ReadBool(int key) const;
  int32_t ReadInteger(int key) const;  // EConvertError when not numeric
  int64_t ReadInt64(int key) const;
  TDateTime ReadDateTime(int key) const;
  std::string ReadString(int key) const;
  std::string ReadEscapedString(int key) const;
  std::string ReadWideString(int key) const;

  std::string GetText() const;
  void SetText(const std::string& text);

 private:
  void Append(int key, const std::string& value);
  void BuildIndex();

  std::vector<std::string> lines_;
  std::array<int, 99> index_;  // line number per key 1..99, -1 when absent
};

// ---------------------------------------------------------------------------------------------
// Serializable classes of the catalogue, search, server filters and events

enum : int32_t { kArchiveTypeNormal = 0, kArchiveTypeDedupe = 1 };

class TKelvaraArchiveDescriptor : public TKelvaraBaseClass {
 public:
  std::string FileName;
  int64_t FileSize = 0;
  TKelvaraArchiveID ArchiveID;
  int32_t NumFiles = 0;
  int64_t ContentSize = 0;
  TDateTime CreationDate = 0;
  std::string BackupName;
  std::string UserName;
  int32_t Status = 0;
  TDateTime ExpiryDate = 0;
  bool Locked = false;
  TDateTime PurgeDate = 0;
  std::string Description;
  int32_t ArchiveType = kArchiveTypeNormal;

  std::string GetStringValue() const override;
  void SetStringValue(const std::string& text) override;
};

class TKelvaraArchiveList : public TKelvaraTypedList<TKelvaraArchiveDescriptor> {};

class TKelvaraArchiveSearchResult : public TKelvaraBaseClass {
 public:
  TKelvaraArchiveID ArchiveID;
  int64_t ItemID = 0;
  std::string FileName;  // full path, UTF-8
  int64_t FileSize = 0;
  TDateTime CreationDate = 0;
  TDateTime LastModified = 0;
  std::string BackupName;
  TDateTime ArchiveDate = 0;
  bool IsFolder = false;

  std::string GetStringValue() const override;
  void SetStringValue(const std::string& text) override;
};

class TKelvaraArchiveSearchResultList : public TKelvaraTypedList<TKelvaraArchiveSearchResult> {};

// An allowed client address range (dotted IPv4 texts).
// An allowed client address range. The texts are the dotted addresses as stored and sent; the
// numbers are the same addresses in host byte order, kept in step by SetStartRange/SetEndRange.
// A text that is not a dotted IPv4 address makes the range empty (it admits nothing), so a typo
// cannot widen a filter to every address.
class TKelvaraIPFilter : public TKelvaraBaseClass {
 public:
  std::string StartRange;
  std::string EndRange;

  void SetStartRange(const std::string& text);
  void SetEndRange(const std::string& text);
  // Host byte order; nullopt for a text that is not a dotted IPv4 address.
  std::optional<uint32_t> StartAddress() const { return ParseIPv4(StartRange); }
  std::optional<uint32_t> EndAddress() const { return ParseIPv4(EndRange); }
  // start <= address <= end, unsigned host order.
  bool Contains(uint32_t hostOrderAddress) const;
  static std::optional<uint32_t> ParseIPv4(const std::string& text);

  std::string GetStringValue() const override;
  void SetStringValue(const std::string& text) override;
};

class TKelvaraIPFilters : public TKelvaraTypedList<TKelvaraIPFilter> {
 public:
  // True when the list is empty (no filter: every address) or some filter contains the address.
  bool Admits(uint32_t hostOrderAddress) const;
};

class TKelvaraBackupEvent : public TKelvaraBaseClass {
 public:
  int64_t ID = 0;
  int32_t EventType = 0;
  std::string UserName;
  TDateTime BackupTime = 0;
  std::string BackupName;
  int32_t BackupType = 0;
  TDateTime Duration = 0;  // a time span held as a date-time value
  int64_t BackupSize = 0;
  int32_t TotalFiles = 0;
  int32_t TransmittedFiles = 0;
  int32_t SkippedFiles = 0;
  std::string ErrorMessage;
  std::string ClientIP;
  std::string ClientHost;

  std::string GetStringValue() const override;
  void SetStringValue(const std::string& text) override;
};

class TKelvaraEventList : public TKelvaraTypedList<TKelvaraBackupEvent> {};

class TKelvaraSkippedFileInfo : public TKelvaraBaseClass {
 public:
  int64_t ID = 0;
  std::string FileName;  // UTF-8
  int64_t FileSize = 0;
  TDateTime FileDate = 0;

  std::string GetStringValue() const override;
  void SetStringValue(const std::string& text) override;
};

class TKelvaraSkippedFileInfoList : public TKelvaraTypedList<TKelvaraSkippedFileInfo> {};

// The seven long day names, Monday first (schedule texts).
const std::array<std::string, 7>& LongDayNames();

// ---------------------------------------------------------------------------------------------
// Backup job, its include items and scan filters, the schedule and the job file (".kvbjob",
// root element "backup"). Jobs, lists and schedules belong to one thread at a time.

// Attribute bits of a directory entry as the scan filters see them. On Linux a name that begins
// with "." is hidden, an entry without any write permission is read-only, and faSysFile never
// applies.
constexpr uint32_t faReadOnly = 0x01;
constexpr uint32_t faHidden = 0x02;
constexpr uint32_t faSysFile = 0x04;
constexpr uint32_t faDirectory = 0x10;
constexpr uint32_t faArchive = 0x20;
// The bits of an entry with this name and st_mode.
uint32_t FileAttributesOf(const std::string& name, uint32_t mode);

enum TKelvaraBackupMode : uint8_t { bmFull = 0, bmIncremental = 1 };
enum TKelvaraBackupType : uint8_t { btNormal = 0, btDeduplication = 1 };
enum TKelvaraLogMode : uint8_t { lmNone = 0, lmAppend = 1, lmNewFile = 2 };
enum TKelvaraScanFilterKind : uint8_t { sfkFile = 0, sfkFolder = 1, sfkAttribute = 2 };
enum TKelvaraScheduleInterval : uint8_t {
  siDailyOnStartup = 0,
  siDailyOnShutdown = 1,
  siFixedTime = 2,
  siHourly = 3
};

class TXMLTag;

class TKelvaraBackupScanFilter : public TKelvaraBaseClass {
 public:
  TKelvaraBackupScanFilter() = default;
  TKelvaraBackupScanFilter(TKelvaraScanFilterKind kind, bool exclude, const std::string& pattern)
      : Kind(kind), Exclude(exclude), Pattern(pattern) {}

  TKelvaraScanFilterKind Kind = sfkFile;
  bool Exclude = false;
  // A wildcard mask (UTF-8) for files and folders, an attribute word for attributes.
  std::string Pattern;

  // Same kind, same flag, patterns equal ignoring case.
  bool IsEqual(const TKelvaraBackupScanFilter& other) const;
  // The mask matched ignoring case.
  bool Matches(const std::string& name) const;

 private:
  mutable TTextFilter matcher_;
};

// True when `a` sorts before `b`: includes before excludes, then file, folder, attribute, then
// the patterns ignoring case.
bool ScanFilterLess(const TKelvaraBackupScanFilter& a, const TKelvaraBackupScanFilter& b);

// Kept in sorted order by Add; AddFilter appends where it stands.
class TKelvaraBackupScanFilters : public TKelvaraTypedList<TKelvaraBackupScanFilter> {
 public:
  using TKelvaraTypedList<TKelvaraBackupScanFilter>::Add;
  void Add(std::unique_ptr<TKelvaraBaseClass> item) override;
  TKelvaraBackupScanFilter* AddFilter(TKelvaraScanFilterKind kind, bool exclude,
                                      const std::string& pattern);
  void Assign(const TKelvaraBackupScanFilters& other);

  // The scan decision for one directory entry (a folder when attributes carry faDirectory):
  // left out unless an include of the entry's own kind matches and no exclude hits it.
  // An empty list therefore leaves out everything.
  bool IsExcluded(const std::string& name, uint32_t attributes) const;

  // Reads the "include" and "exclude" children of a folder element; raises code 1 for a
  // missing or unknown "type" and a missing "value".
  void LoadFromXML(const TXMLTag* tag);
  // One "include" or "exclude" child of Tag per filter, in list order, with "type" and "value".
  void SaveToXML(TXMLTag* Tag) const;
};

class TKelvaraBackupIncludeFilter : public TKelvaraBaseClass {
 public:
  TKelvaraBackupIncludeFilter() = default;
  TKelvaraBackupIncludeFilter(const TKelvaraBackupIncludeFilter&) = delete;
  TKelvaraBackupIncludeFilter& operator=(const TKelvaraBackupIncludeFilter&) = delete;

  bool IsFile = false;
  TKelvaraBackupScanFilters Filters;
  std::string FileName;  // of a file item

  void Assign(const TKelvaraBackupIncludeFilter& other);
  std::unique_ptr<TKelvaraBackupIncludeFilter> Clone() const;

  // The path as written in the job (UTF-8; may begin with a folder macro such as "<APPDATA>").
  const std::string& RawPath() const { return path_; }
  void SetPath(const std::string& path);
  // The path with its macro expanded and a trailing "/" (empty for an empty path); computed
  // once and kept until SetPath. Raises code 1 "Path contains an unknown expression: " + raw
  // path for an unknown macro, and code 1 naming the raw path when the macro's folder does not
  // exist on this system.
  std::string GetPath() const;

 private:
  std::string path_;
  mutable std::string expanded_;
  mutable bool expandedValid_ = false;
};

class TKelvaraBackupIncludeFilters : public TKelvaraTypedList<TKelvaraBackupIncludeFilter> {};

// The folder a macro name (upper case, without brackets) stands for, without trailing "/";
// empty when the name is unknown or the folder has no counterpart here (FAVORITES).
std::string ExpandFolderMacro(const std::string& name, bool& known);

class TKelvaraBackupSchedule : public TKelvaraBaseClass {
 public:
  bool Enabled = false;
  TKelvaraScheduleInterval Interval = siDailyOnStartup;
  TDateTime FixedTime = 0;  // time part only
  int32_t RandomDelayMinutes = 0;  // 0 to 60
  bool SkipIfNetDown = false;

  // day 1 (Monday) to 7 (Sunday), hour 1 (00:00) to 24 (23:00); others are an assertion.
  bool GetWeekday(int day) const;
  void SetWeekday(int day, bool value);
  bool GetHour(int hour) const;
  void SetHour(int hour, bool value);

  // "Manually", "Daily, after startup", "Daily, at 08:30", "Several times per day", ... with
  // ", on <days>" or ", except for <days>" when not every day is set.
  std::string GetDescription() const;

 private:
  std::array<bool, 7> weekdays_{};
  std::array<bool, 24> hours_{};
};

class TKelvaraBackupJob : public TKelvaraBaseClass {
 public:
  TKelvaraBackupJob();
  TKelvaraBackupJob(const TKelvaraBackupJob&) = delete;
  TKelvaraBackupJob& operator=(const TKelvaraBackupJob&) = delete;

  uint8_t CompressionLevel = 2;  // 0 to 3
  std::string Password;          // plain, in memory only
  std::string Title;
  TKelvaraBackupMode Mode = bmIncremental;
  TKelvaraBackupIncludeFilters IncludeItems;
  std::string FileName;  // of the job file; not stored in it
  TDateTime LastRun = 0;
  int32_t MaxIncrementalAge = 30;  // days, 1 to 30
  std::string LogFolder;
  TKelvaraLogMode LogMode = lmNone;
  std::string PreBackupCommand;
  std::string PostBackupCommand;
  TKelvaraBackupSchedule Schedule;
  std::string StorageDevice;
  std::string StoragePath;
  int64_t JobID = 0;  // random, set by the constructor
  bool ReadOnly = false;
  TDateTime LastModified = 0;
  std::vector<std::string> Members;  // accounts of a deployed job; not stored in the file
  bool Enabled = true;
  bool DefaultJob = false;
  bool IncludeSecurityDescriptors = false;
  bool UseShadowCopy = false;
  TKelvaraBackupType BackupType = btNormal;
  // Set for one run and sent as the new archive's description; never stored in the file.
  std::string BackupDescription;

  // Writes the job as an XML file with the UTF-8 declaration (through a temporary file).
  void SaveToFile(const std::string& fileName) const;
  void SaveToXML(TXMLTag* tag) const;
  // Raises code 501 "no <backup> tag in datafile." when the file has no "backup" element, and
  // the errors of LoadFromXML; a failed load leaves the job partly filled.
  void LoadFromFile(const std::string& fileName);
  void LoadFromXML(const TXMLTag* tag);
};

// A random job id: two random numbers below 0xFFFFFFF, low word first, never both 0.
int64_t NewBackupJobID();

// A list of jobs (the deployed jobs of the server's settings, an account's jobs on a client);
// owning.
using TKelvaraBackupJobList = TKelvaraTypedList<TKelvaraBackupJob>;

// A job title as a file name (without ".kvbjob"): "/", "\", ".." and control characters are
// replaced by "_", so the name stays inside the job folder; an empty title becomes "_".
// Every program names job files and job logs through this one rule.
std::string JobTitleToFileName(const std::string& title);

// Rewrites only schedule\last_run of an existing job file (a missing file is left alone),
// through a temporary file and rename. Any failure raises code 1
// "Error updating "<file name>"" for the caller to show.
void UpdateJobFileLastRun(const std::string& fileName, TDateTime time);

// Runs a job's pre- or post-backup command as a /bin/sh script in the user's private temporary
// folder (which is also its working directory), waits for it without a time limit and returns
// its exit code; -1 when it could not be started or did not exit normally. The script is
// deleted in every case. TKelvaraCSClient.RunCustomCommand calls this.
int32_t RunCustomCommand(const std::string& command);

}  // namespace kelvara
