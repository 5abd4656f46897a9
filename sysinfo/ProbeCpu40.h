// Identification of each processor through the CPUID instruction: vendor, signature, features,
// name, caches, measured speed, serial number, errata and usage. Nothing is cached: every
// request creates a small value object that runs its CPUID queries on the requested processor
// (the calling thread is pinned to it for the query and restored at once; other threads are not
// affected). The CPUID and clock sources are handed in, so tests run on hand-made register sets;
// GetProbeCpu uses the machine's own. An object that asks the processor again later (the
// features, the caches, the count) shares ownership of its source, so it stays usable after the
// TProbeCpu or TProcessorInformation that made it has gone; the others ask once, when
// constructed. Objects may be used from any thread; the sources they share must then be
// thread-safe (the machine's are).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelvara {

struct TCpuRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The one seam to the processor: the registers of one CPUID leaf on one processor.
class TCpuidSource {
 public:
  virtual ~TCpuidSource() = default;
  // Number of processors the program may run on.
  virtual uint32_t ProcessorCount() = 0;
  // Number of logical processors the system runs (online), whether the program may use them
  // or not; by default the processors it may run on.
  virtual uint32_t LogicalProcessorCount() { return ProcessorCount(); }
  // CPUID of `leaf` (ECX 0) run `repeat` times on processor `processor`; the last registers.
  virtual TCpuRegisters Registers(uint32_t processor, uint32_t leaf, uint32_t repeat) = 0;
  // CPUID of `leaf` with ECX `subleaf`, once; by default only sub-leaf 0 has registers.
  virtual TCpuRegisters SubleafRegisters(uint32_t processor, uint32_t leaf, uint32_t subleaf) {
    return subleaf == 0 ? Registers(processor, leaf, 1) : TCpuRegisters{};
  }
  // False where the machine has no CPUID instruction; the name then comes from NameWithoutCpuid.
  virtual bool HasCpuid() { return true; }
  virtual std::string NameWithoutCpuid() { return {}; }
};

// The clocks of the speed measurement.
class TSpeedClocks {
 public:
  virtual ~TSpeedClocks() = default;
  virtual uint64_t TimeStampCounter() = 0;  // RDTSC
  virtual int64_t PerformanceCounter() = 0;
  virtual int64_t PerformanceFrequency() = 0;  // counts per second
  virtual int64_t TickCount() = 0;             // milliseconds
  virtual void Sleep(uint32_t milliseconds) = 0;
};

// The machine's CPUID (every leaf reads zero on other architectures; the name then comes from
// /proc/cpuinfo) and its clocks (RDTSC, CLOCK_MONOTONIC_RAW in ns, CLOCK_MONOTONIC in ms).
std::shared_ptr<TCpuidSource> MachineCpuidSource();
std::shared_ptr<TSpeedClocks> MachineSpeedClocks();

// Pins the calling thread to processor `processor` (the p-th CPU it may run on; beyond the last,
// the first) and restores its former set when destroyed. A failure leaves the thread as it was.
class TThreadPin {
 public:
  explicit TThreadPin(uint32_t processor);
  ~TThreadPin();
  TThreadPin(const TThreadPin&) = delete;
  TThreadPin& operator=(const TThreadPin&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// The processor name without CPUID: "model name" of /proc/cpuinfo, else "Hardware", else the
// machine name of uname().
std::string ProcessorNameFromCpuinfo(const std::string& cpuinfo, const std::string& machine);

// ---- value objects ----

class TCpuBoolean {
 public:
  explicit TCpuBoolean(bool value) : value_(value) {}
  bool Value() const { return value_; }
  std::string YesNoText() const { return value_ ? "Yes" : "No"; }
  std::string TrueFalseText() const { return value_ ? "True" : "False"; }
  std::string OnOffText() const { return value_ ? "On" : "Off"; }

 private:
  bool value_;
};

class TCpuWord {
 public:
  explicit TCpuWord(uint16_t value) : value_(value) {}
  uint8_t HighByte() const { return static_cast<uint8_t>(value_ >> 8); }
  uint8_t LowByte() const { return static_cast<uint8_t>(value_); }
  uint16_t Value() const { return value_; }

 private:
  uint16_t value_;
};

class TCpuNumber {
 public:
  explicit TCpuNumber(uint32_t value) : value_(value) {}
  uint32_t Value() const { return value_; }
  std::string Text() const { return std::to_string(value_); }
  TCpuWord HighWord() const { return TCpuWord(static_cast<uint16_t>(value_ >> 16)); }
  TCpuWord LowWord() const { return TCpuWord(static_cast<uint16_t>(value_)); }
  uint32_t BitCount() const;
  TCpuBoolean Bit(uint32_t index) const { return TCpuBoolean(index < 32 && ((value_ >> index) & 1)); }
  std::string SizeText() const;       // "512 bytes", "1.5 Kb", "2.0 Mb", "1.0 Gb"
  std::string HexText() const;        // "$0000ABCD"
  std::string FrequencyText() const;  // "933 Mhz", "1.5 Ghz" (value in MHz)
  std::string CharText() const;       // the four bytes, lowest first
  std::string VersionText() const;    // "1.2.34" of 1234

 private:
  uint32_t value_;
};

class TCpuid {
 public:
  TCpuid(TCpuidSource& source, uint32_t processor, uint32_t leaf, uint32_t count = 1);
  uint32_t Processor() const { return processor_; }
  uint32_t Leaf() const { return leaf_; }
  uint32_t Count() const { return count_; }
  std::string Text() const;  // the 16 register bytes, EAX, EBX, ECX, EDX
  TCpuBoolean Available() const { return TCpuBoolean(available_); }
  TCpuNumber Eax() const { return TCpuNumber(regs_.eax); }
  TCpuNumber Ebx() const { return TCpuNumber(regs_.ebx); }
  TCpuNumber Ecx() const { return TCpuNumber(regs_.ecx); }
  TCpuNumber Edx() const { return TCpuNumber(regs_.edx); }
  const TCpuRegisters& Registers() const { return regs_; }

 private:
  uint32_t processor_, leaf_, count_;
  bool available_ = false;
  TCpuRegisters regs_;
};

// ---- processor objects ----

class TCpuidInformation {
 public:
  TCpuidInformation(bool available, uint32_t maxLeaf) : available_(available), maxLeaf_(maxLeaf) {}
  bool Available() const { return available_; }
  uint32_t MaxLeaf() const { return maxLeaf_; }

 private:
  bool available_;
  uint32_t maxLeaf_;
};

class TProcessorCpuid {
 public:
  TProcessorCpuid(TCpuidSource& source, uint32_t processor);
  const TCpuidInformation& Standard() const { return standard_; }
  const TCpuidInformation& Extended() const { return extended_; }
  const TCpuidInformation& Transmeta() const { return transmeta_; }

 private:
  TCpuidInformation standard_, extended_, transmeta_;
};

enum : uint32_t {
  kVendorUnknown = 1,
  kVendorIntel = 2,
  kVendorAMD = 3,
  kVendorCyrix = 4,
  kVendorCentaur = 5,
  kVendorNexGen = 6,
  kVendorUMC = 7,
  kVendorRise = 8,
  kVendorTransmeta = 9,
};

class TProcessorVendor {
 public:
  TProcessorVendor(TCpuidSource& source, uint32_t processor);
  std::string VendorSignature() const;  // "GenuineIntel"
  std::string CompanyName() const;      // "Intel Corporation"
  std::string Prefix() const;           // "Intel "
  uint32_t FeatureStyle() const;
  uint32_t CacheStyle() const;
  uint32_t VendorIndex() const { return index_; }

 private:
  uint32_t index_ = kVendorUnknown;
};

struct TCpuSignatureInformation {
  uint32_t Value = 0;
  bool Extended = false;  // the extended field took part
};

class TProcessorSignature {
 public:
  TProcessorSignature(TCpuidSource& source, uint32_t processor);
  TCpuSignatureInformation ProcessorType() const { return type_; }
  TCpuSignatureInformation Family() const { return family_; }
  TCpuSignatureInformation Model() const { return model_; }
  TCpuSignatureInformation Stepping() const { return stepping_; }
  TCpuSignatureInformation BrandId() const { return brandId_; }
  std::string Text() const;  // "x86 Family 6 Model 8 Stepping 3"
  uint32_t RawSignature() const { return raw_; }

 private:
  TCpuSignatureInformation type_, family_, model_, stepping_, brandId_;
  uint32_t raw_ = 0;
};

class TCpuFeature {
 public:
  // The unknown feature: bit 255, "RES", "Reserved or unused", never set.
  TCpuFeature() = default;
  TCpuFeature(uint32_t bit, std::string mnemonic, std::string description, bool flag)
      : bit_(bit), mnemonic_(std::move(mnemonic)), description_(std::move(description)), flag_(flag) {}
  uint32_t BitIndex() const { return bit_; }
  const std::string& Mnemonic() const { return mnemonic_; }
  const std::string& Description() const { return description_; }
  bool Flag() const { return flag_; }
  bool Known() const { return bit_ != 255; }

 private:
  uint32_t bit_ = 255;
  std::string mnemonic_ = "RES";
  std::string description_ = "Reserved or unused";
  bool flag_ = false;
};

enum : uint32_t {
  kFeatureStandardEdx = 1,  // EDX of leaf 1
  kFeatureStandardEcx = 2,  // ECX of leaf 1
  kFeatureExtendedEdx = 3,  // EDX of leaf $80000001
  kFeaturePower = 4,        // EDX of leaf $80000007
};

class TCpuFeatureSet {
 public:
  TCpuFeatureSet(TCpuidSource& source, uint32_t processor, uint32_t kind);
  uint32_t Kind() const { return kind_; }
  bool Available() const { return available_; }
  uint32_t Count() const;  // defined bits, 0 when the set is not available
  TCpuFeature ByIndex(uint32_t bit) const;
  TCpuFeature ByName(const std::string& mnemonic) const;

 private:
  uint32_t kind_;
  bool available_ = false;
  uint32_t bits_ = 0;
  uint32_t vendor_ = kVendorUnknown, featureStyle_ = 0, family_ = 0, model_ = 0;
  int rows_[32];  // feature table row of each slot, -1 for none
};

class TProcessorFeatures {
 public:
  TProcessorFeatures(std::shared_ptr<TCpuidSource> source, uint32_t processor);
  TCpuFeatureSet StandardEdx() const { return Set(kFeatureStandardEdx); }
  TCpuFeatureSet StandardEcx() const { return Set(kFeatureStandardEcx); }
  TCpuFeatureSet ExtendedEdx() const { return Set(kFeatureExtendedEdx); }
  TCpuFeatureSet PowerManagement() const { return Set(kFeaturePower); }
  TCpuFeature FeatureByName(const std::string& mnemonic) const;

 private:
  TCpuFeatureSet Set(uint32_t kind) const { return TCpuFeatureSet(*source_, processor_, kind); }
  std::shared_ptr<TCpuidSource> source_;
  uint32_t processor_;
};

class TCpuCacheAssociativity {
 public:
  static constexpr uint32_t kFull = 0xFFFFFFFF;     // fully associative
  static constexpr uint32_t kUnknown = 0xFFFFFFFE;  // the processor does not say
  // `ways`: 0 none, 1 direct mapped, n ways, or kFull, kUnknown.
  explicit TCpuCacheAssociativity(uint32_t ways) : ways_(ways) {}
  uint32_t Ways() const { return ways_; }
  // "None", "Direct", "2-Way", "8-Way", "12-Way", "16-Way", "Full"; empty when not known.
  std::string Text() const;

 private:
  uint32_t ways_;
};

class TCpuCache {
 public:
  TCpuCacheAssociativity Associativity() const { return TCpuCacheAssociativity(ways_); }
  bool Available() const { return available_; }
  uint32_t LineSize() const { return lineSize_; }
  uint32_t Size() const { return size_; }  // bytes

 protected:
  bool available_ = false;
  uint32_t ways_ = 0, lineSize_ = 0, size_ = 0;
};

// Cache kinds of the descriptor table.
enum : uint32_t {
  kCacheLevel1Code = 0,
  kCacheLevel1Data = 1,
  kCacheLevel1Unified = 2,
  kCacheLevel2 = 3,
  kCacheLevel3 = 4,
  kCacheTrace = 5,
};

// A cache found among descriptor bytes (Intel's leaf 2, or the extended leaves of vendors
// that answer with descriptors there).
class TCacheByDescriptor : public TCpuCache {
 public:
  TCacheByDescriptor(TCpuidSource& source, uint32_t processor, uint32_t kind);
};

// A cache read from the size fields of leaves $80000005 (level 1: the number of ways as it is)
// and $80000006 (level 2 in ECX, level 3 in EDX: a 4-bit associativity code, which may refer to
// the cache's own leaf $8000001D).
class TCacheByExtendedCpuid : public TCpuCache {
 public:
  TCacheByExtendedCpuid(TCpuidSource& source, uint32_t processor, uint32_t kind);
};

struct TCpuSegmentedCache {
  TCpuCache Code, Data, Unified;
};

class TProcessorCache {
 public:
  TProcessorCache(std::shared_ptr<TCpuidSource> source, uint32_t processor);
  TCpuSegmentedCache Level1() const;
  TCpuCache Level2() const { return Kind(kCacheLevel2); }
  TCpuCache Level3() const { return Kind(kCacheLevel3); }
  TCpuCache Trace() const { return Kind(kCacheTrace); }

 private:
  TCpuCache Kind(uint32_t kind) const;
  std::shared_ptr<TCpuidSource> source_;
  uint32_t processor_;
  bool extended_;
};

class TProcessorName {
 public:
  TProcessorName(TCpuidSource& source, uint32_t processor);
  const std::string& Text() const { return text_; }
  bool FromLookup() const { return fromLookup_; }

 private:
  std::string text_;
  bool fromLookup_ = false;
};

class TProcessorSerial {
 public:
  TProcessorSerial(TCpuidSource& source, uint32_t processor);
  bool Available() const { return available_; }
  const std::string& Text() const { return dashed_; }       // "0000-0F29-...", empty when none
  const std::string& PlainText() const { return plain_; }   // the digits alone

 private:
  bool available_ = false;
  std::string dashed_, plain_;
};

class TProcessorErrata {
 public:
  TProcessorErrata(TCpuidSource& source, uint32_t processor);
  bool FdivBug() const { return fdivBug_; }
  bool ModelErratum() const { return modelErratum_; }

 private:
  bool fdivBug_ = false, modelErratum_ = false;
};

class TProcessorSpeedInformation {
 public:
  // Measures for about 200 ms in a thread of its own, pinned to the processor.
  TProcessorSpeedInformation(TCpuidSource& source, TSpeedClocks& clocks, uint32_t processor);
  uint32_t RawSpeed() const { return raw_; }
  uint32_t NormalizedSpeed() const { return normalized_; }
  const std::string& ModelRating() const { return rating_; }

 private:
  uint32_t raw_ = 0, normalized_ = 0;
  std::string rating_;
};

// The normalised clock of a raw MHz figure (1533 of 1532, 2000 of 1995).
uint32_t NormalizeSpeed(uint32_t raw);
// The model rating of an AMD processor at a normalised clock with a level-2 cache of the given
// size in bytes (256 KB or 512 KB); empty when no row has exactly that clock.
std::string AMDModelRating(uint32_t level2Size, uint32_t normalizedSpeed);

class TProcessorUsage {
 public:
  explicit TProcessorUsage(uint32_t processor) : processor_(processor) {}
  // Takes a sample and reports the whole percent busy since the previous one.
  TCpuNumber Value() const;

 private:
  uint32_t processor_;
};

class TProcessorInformation {
 public:
  TProcessorInformation(std::shared_ptr<TCpuidSource> source, std::shared_ptr<TSpeedClocks> clocks,
                        uint32_t processor)
      : source_(std::move(source)), clocks_(std::move(clocks)), processor_(processor) {}
  uint32_t Index() const { return processor_; }
  TProcessorCache Cache() const { return TProcessorCache(source_, processor_); }
  TProcessorCpuid Cpuid() const { return TProcessorCpuid(*source_, processor_); }
  TProcessorErrata Errata() const { return TProcessorErrata(*source_, processor_); }
  TProcessorFeatures Features() const { return TProcessorFeatures(source_, processor_); }
  TProcessorName Name() const { return TProcessorName(*source_, processor_); }
  TProcessorSerial Serial() const { return TProcessorSerial(*source_, processor_); }
  TProcessorSignature Signature() const { return TProcessorSignature(*source_, processor_); }
  TProcessorSpeedInformation Speed() const {
    return TProcessorSpeedInformation(*source_, *clocks_, processor_);
  }
  TProcessorUsage Usage() const { return TProcessorUsage(processor_); }
  TProcessorVendor Vendor() const { return TProcessorVendor(*source_, processor_); }

 private:
  std::shared_ptr<TCpuidSource> source_;
  std::shared_ptr<TSpeedClocks> clocks_;
  uint32_t processor_;
};

class TProcessorCount {
 public:
  explicit TProcessorCount(std::shared_ptr<TCpuidSource> source)
      : source_(std::move(source)), processors_(source_->ProcessorCount()) {}
  uint32_t Processors() const { return processors_; }
  // The logical processors the system runs, asked when called.
  uint32_t LogicalProcessors() const;

 private:
  std::shared_ptr<TCpuidSource> source_;
  uint32_t processors_;
};

class TProbeCpu {
 public:
  TProbeCpu(std::shared_ptr<TCpuidSource> source, std::shared_ptr<TSpeedClocks> clocks);
  TProcessorCount GetProcessorCount() const { return TProcessorCount(source_); }
  TProcessorInformation GetProcessor(uint32_t index) const {
    return TProcessorInformation(source_, clocks_, index);
  }
  bool MultiProcessor() const { return multi_; }

 private:
  std::shared_ptr<TCpuidSource> source_;
  std::shared_ptr<TSpeedClocks> clocks_;
  bool multi_;
};

// The program's one TProbeCpu on the machine's sources, created on first use.
std::shared_ptr<TProbeCpu> GetProbeCpu();

// The "Processor" text of the About box: the name of processor 0; empty when the system
// reports no processor.
std::string ProcessorDisplayText();

}  // namespace kelvara
