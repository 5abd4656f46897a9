// Root classes of the data model (TKelvaraBaseClass, the owning TKelvaraListClass), the 20-byte
// archive identifier, the transfer counters, and TKelvaraObjectSerializer: the "key=value" line
// text in which model objects cross the wire and sit in lists, with the key table of each
// serializable class. Lists own their items. Model objects and serializers belong to one thread
// at a time; TKelvaraBackupStatistics is shared and every counter access holds its lock.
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

}  // namespace kelvara
