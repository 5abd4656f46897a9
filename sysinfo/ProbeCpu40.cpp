/*
 * Gathers processor facts on Linux. Register reads go through TCpuidSource: on x86 it runs CPUID
 * with the thread pinned to the chosen CPU; elsewhere names come from /proc/cpuinfo. Value objects
 * read registers in their constructors, then decode vendor, signature, features, caches, name,
 * serial number, errata and speed; several construct TProcessorVendor or TProcessorSignature
 * themselves, repeating the reads. Speed is timed on a pinned worker thread through TSpeedClocks,
 * and usage comes from the module-wide gauge in GaugeCpuUsage. MachineCpuidSource,
 * MachineSpeedClocks and GetProbeCpu each hand out one shared instance.
 */
#include "sysinfo/ProbeCpu40.h"

#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
// Set to 1 only on x86 targets, where cpuid.h and the time-stamp counter intrinsic exist;
// otherwise the register reads fill nothing and the counter reads 0.
#define KELVARA_HAVE_CPUID 1
#else
#define KELVARA_HAVE_CPUID 0
#endif

#include "code/Tools.h"
#include "sysinfo/GaugeCpuUsage.h"

namespace kelvara {

namespace {

// Base leaves of the extended and Transmeta ranges. Reading a base leaf returns the range's
// highest leaf in EAX.
constexpr uint32_t kExtendedBase = 0x80000000;
constexpr uint32_t kTransmetaBase = 0x80860000;

// Eight upper-case hex digits padded with zeros, e.g. 0x6A9 becomes "000006A9"; the ninth byte
// holds the terminator.
std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Unpacks the register low byte first, the order CPUID uses for text such as the vendor signature
// and the brand string.
std::string RegisterChars(uint32_t value) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return text;
}

// ---- processor affinity ----

// The CPUs the calling thread may run on, in a set large enough for the machine.
struct CpuSet {
  // Allocated by CPU_ALLOC and released by the destructor. size is the set's byte size, which
  // every _S macro must be given; count is the number of allowed CPUs.
  cpu_set_t* set = nullptr;
  size_t size = 0;
  int count = 0;
  ~CpuSet() {
    if (set) CPU_FREE(set);
  }
  bool Read() {
    // Starts at 1024 CPUs and doubles up to 2^20. sched_getaffinity answers EINVAL while the set
    // is smaller than the kernel's mask; any other error ends the search.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
      if (set) CPU_FREE(set);
      set = CPU_ALLOC(cpus);
      if (!set) return false;
      size = CPU_ALLOC_SIZE(cpus);
      CPU_ZERO_S(size, set);
      if (sched_getaffinity(0, size, set) == 0) {
        count = CPU_COUNT_S(size, set);
        return true;
      }
      if (errno != EINVAL) return false;
    }
    return false;
  }
  // The CPU number of the p-th allowed CPU; the first one when p is beyond the last.
  int Nth(uint32_t p) const {
    // Scans every bit the allocation holds. For example, with allowed CPUs {2,5,7}: Nth(0)=2,
    // Nth(1)=5, and Nth(3) falls back to 2. It returns -1 only when no bit is set.
    const int bits = static_cast<int>(size * 8);
    int first = -1;
    uint32_t seen = 0;
    for (int cpu = 0; cpu < bits; ++cpu) {
      if (!CPU_ISSET_S(cpu, size, set)) continue;
      if (first < 0) first = cpu;
      if (seen++ == p) return cpu;
    }
    return first;
  }
};

}  // namespace

struct TThreadPin::Saved {
  CpuSet allowed;
};

TThreadPin::TThreadPin(uint32_t processor) {
  auto saved = std::make_unique<Saved>();
  // With the mask unreadable or only one CPU allowed, the thread is left where it is and the
  // destructor restores nothing.
  if (!saved->allowed.Read() || saved->allowed.count <= 1) return;
  const int cpu = saved->allowed.Nth(processor);
  if (cpu < 0) return;
  // Sized for cpu+1 CPUs so that bit cpu fits.
  cpu_set_t* one = CPU_ALLOC(cpu + 1);
  if (!one) return;
  const size_t size = CPU_ALLOC_SIZE(cpu + 1);
  CPU_ZERO_S(size, one);
  CPU_SET_S(cpu, size, one);
  // Setting the calling thread's own affinity moves it before the call returns.
  const bool pinned = sched_setaffinity(0, size, one) == 0;
  CPU_FREE(one);
  // The earlier mask is kept only after a successful pin, so the destructor restores it only then.
  if (pinned) saved_ = std::move(saved);
}

TThreadPin::~TThreadPin() {
  // Restores the full mask read before pinning; a failed restore is not reported.
  if (saved_) sched_setaffinity(0, saved_->allowed.size, saved_->allowed.set);
}

// Returns the first non-empty "model name" value. Failing that, it returns the first "Hardware"
// value, and failing both, the machine name. Keys lose trailing blanks before comparison, and
// values lose trailing blanks and carriage returns.
std::string ProcessorNameFromCpuinfo(const std::string& cpuinfo, const std::string& machine) {
  auto field = [&](const std::string& key) -> std::string {
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(name.find_last_not_of(" \t") + 1);
      if (name != key) continue;
      size_t start = line.find_first_not_of(" \t", colon + 1);
      if (start == std::string::npos) continue;
      std::string value = line.substr(start);
      value.erase(value.find_last_not_of(" \t\r") + 1);
      if (!value.empty()) return value;
    }
    return {};
  };
  std::string name = field("model name");
  if (name.empty()) name = field("Hardware");
  if (name.empty()) name = machine;
  return name;
}

namespace {

class MachineSource : public TCpuidSource {
 public:
  // Counts the CPUs this thread may run on, not those installed; it is 1 when the mask cannot be
  // read.
  uint32_t ProcessorCount() override {
    CpuSet allowed;
    return allowed.Read() ? static_cast<uint32_t>(allowed.count) : 1;
  }

  // Online CPUs reported by the system; ProcessorCount is the fallback when sysconf fails.
  uint32_t LogicalProcessorCount() override {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : ProcessorCount();
  }

  TCpuRegisters SubleafRegisters(uint32_t processor, uint32_t leaf, uint32_t subleaf) override {
    TCpuRegisters r;
#if KELVARA_HAVE_CPUID
    // Pins the thread for the duration of the read so that CPUID reports the requested CPU; the
    // pin is undone when this scope ends.
    TThreadPin pin(processor);
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)processor;
    (void)leaf;
    (void)subleaf;
#endif
    return r;
  }

  TCpuRegisters Registers(uint32_t processor, uint32_t leaf, uint32_t repeat) override {
    TCpuRegisters r;
#if KELVARA_HAVE_CPUID
    TThreadPin pin(processor);
    // Executes the leaf max(repeat,1) times and keeps the last registers; leaf 2 uses this through
    // the call count it reports.
    for (uint32_t i = 0; i < std::max<uint32_t>(repeat, 1); ++i)
      __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)processor;
    (void)leaf;
    (void)repeat;
#endif
    return r;
  }

  bool HasCpuid() override { return KELVARA_HAVE_CPUID != 0; }

  std::string NameWithoutCpuid() override {
    std::ifstream in("/proc/cpuinfo", std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    struct utsname names {};
    // An empty machine name when uname fails, so the cpuinfo fields are the only source then.
    std::string machine = uname(&names) == 0 ? names.machine : "";
    return ProcessorNameFromCpuinfo(text.str(), machine);
  }
};

int64_t ClockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // Nanoseconds since the clock's origin, e.g. 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class MachineClocks : public TSpeedClocks {
 public:
  uint64_t TimeStampCounter() override {
#if KELVARA_HAVE_CPUID
    return __rdtsc();
#else
    return 0;
#endif
  }
  // Raw monotonic nanoseconds, which is why PerformanceFrequency is 10^9.
  int64_t PerformanceCounter() override { return ClockNs(CLOCK_MONOTONIC_RAW); }
  int64_t PerformanceFrequency() override { return 1000000000; }
  // Milliseconds from the monotonic clock.
  int64_t TickCount() override { return ClockNs(CLOCK_MONOTONIC) / 1000000; }
  void Sleep(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace

std::shared_ptr<TCpuidSource> MachineCpuidSource() {
  // A function-local static: one shared source for all callers, created once even under concurrent
  // first calls.
  static const auto source = std::make_shared<MachineSource>();
  return source;
}

std::shared_ptr<TSpeedClocks> MachineSpeedClocks() {
  static const auto clocks = std::make_shared<MachineClocks>();
  return clocks;
}

// ---- value objects ----

uint32_t TCpuNumber::BitCount() const { return static_cast<uint32_t>(std::popcount(value_)); }

// Thresholds are 1024, 2^20 and 2^30 bytes, so for example 1536 becomes FormatNumber(1.5, 1) + "
// Kb", while 1000 stays "1000 bytes".
std::string TCpuNumber::SizeText() const {
  const double v = value_;
  if (value_ < 1024) return std::to_string(value_) + " bytes";
  if (value_ < 1048576) return FormatNumber(v / 1024, 1) + " Kb";
  if (value_ < 1073741824) return FormatNumber(v / 1048576, 1) + " Mb";
  return FormatNumber(v / 1073741824, 1) + " Gb";
}

// For example, 255 gives "$000000FF".
std::string TCpuNumber::HexText() const { return "$" + Hex8(value_); }

std::string TCpuNumber::FrequencyText() const {
  // Values are read as MHz, so 2400 becomes FormatNumber(2.4, 1) + " Ghz", while 800 gives "800
  // Mhz".
  if (value_ >= 1000) return FormatNumber(value_ / 1000.0, 1) + " Ghz";
  return std::to_string(value_) + " Mhz";
}

std::string TCpuNumber::CharText() const { return RegisterChars(value_); }

std::string TCpuNumber::VersionText() const {
  char text[40];
  // Splits the value into thousands, hundreds and a two-digit rest: 1234 gives "1.2.34", and 2005
  // gives "2.0.05".
  std::snprintf(text, sizeof text, "%u.%u.%02u", value_ / 1000, (value_ % 1000) / 100,
                value_ % 100);
  return text;
}

TCpuid::TCpuid(TCpuidSource& source, uint32_t processor, uint32_t leaf, uint32_t count)
    : processor_(processor), leaf_(leaf), count_(count) {
  uint32_t base = 0;
  // The base is chosen only for leaves near a range start: extended leaves up to base+8 and
  // Transmeta leaves up to base+7. Any other leaf is checked against the standard maximum in leaf
  // 0.
  if (leaf >= kExtendedBase && leaf <= kExtendedBase + 8) base = kExtendedBase;
  if (leaf >= kTransmetaBase && leaf <= kTransmetaBase + 7) base = kTransmetaBase;
  // The leaf is read only when its range's maximum reaches it; otherwise regs_ keeps its initial
  // value and available_ is false.
  available_ = source.Registers(processor, base, 1).eax >= leaf;
  if (available_) regs_ = source.Registers(processor, leaf, count);
}

// Sixteen characters, register by register in EAX, EBX, ECX, EDX order.
std::string TCpuid::Text() const {
  return RegisterChars(regs_.eax) + RegisterChars(regs_.ebx) + RegisterChars(regs_.ecx) +
         RegisterChars(regs_.edx);
}

// ---- ranges and vendor ----

namespace {

TCpuidInformation RangeInformation(TCpuidSource& source, uint32_t processor, uint32_t base) {
  const uint32_t max = source.Registers(processor, base, 1).eax;
  // Available when the maximum is at least the base. For base 0 this is always the case; for the
  // other ranges, a processor without them answers below the base.
  return TCpuidInformation(max >= base, max);
}

// The highest leaf of a range, 0 when the range is not there.
uint32_t MaxLeaf(TCpuidSource& source, uint32_t processor, uint32_t base) {
  TCpuidInformation info = RangeInformation(source, processor, base);
  return info.Available() ? info.MaxLeaf() : 0;
}

struct TCpuVendorInfo {
  const char* signature;
  const char* prefix;
  const char* company;
  uint32_t featureStyle;
  uint32_t cacheStyle;
};

// Columns: vendor signature, name prefix, company, feature style and cache style. The feature
// style picks the vendor's rows in kFeatures, and cache style 1 selects reading caches from the
// extended leaves.
const TCpuVendorInfo kVendors[9] = {
    {"BadCpuVendor", "Unknown ", "Unknown Vendor", 0, 0},
    {"GenuineIntel", "Intel ", "Intel Corporation", 1, 0},
    {"AuthenticAMD", "AMD ", "Advanced Micro Devices", 2, 1},
    {"CyrixInstead", "Cyrix ", "Via Technologies Inc", 3, 2},
    {"CentaurHauls", "Via ", "Via Technologies Inc", 0, 1},
    {"NexGenDriven", "NexGen ", "NexGen Inc", 0, 0},
    {"UMC UMC UMC ", "UMC ", "United Microelectronics Corp", 0, 0},
    {"RiseRiseRise", "Rise ", "Rise Technology", 0, 0},
    {"GenuineTMx86", "Transmeta ", "Transmeta", 2, 1},
};

// Indexes are one-based, so index 1 is the first row.
const TCpuVendorInfo& VendorRow(uint32_t index) { return kVendors[index - 1]; }

}  // namespace

TProcessorCpuid::TProcessorCpuid(TCpuidSource& source, uint32_t processor)
    : standard_(RangeInformation(source, processor, 0)),
      extended_(RangeInformation(source, processor, kExtendedBase)),
      transmeta_(RangeInformation(source, processor, kTransmetaBase)) {}

TProcessorVendor::TProcessorVendor(TCpuidSource& source, uint32_t processor) {
  TCpuid leaf0(source, processor, 0);
  const TCpuRegisters& r = leaf0.Registers();
  const std::string signature = RegisterChars(r.ebx) + RegisterChars(r.edx) + RegisterChars(r.ecx);
  // Compares the 12-character signature with each row; when several rows match, the last one wins.
  for (uint32_t i = 1; i <= 9; ++i)
    if (signature == VendorRow(i).signature) index_ = i;
}

std::string TProcessorVendor::VendorSignature() const { return VendorRow(index_).signature; }
std::string TProcessorVendor::CompanyName() const { return VendorRow(index_).company; }
std::string TProcessorVendor::Prefix() const { return VendorRow(index_).prefix; }
uint32_t TProcessorVendor::FeatureStyle() const { return VendorRow(index_).featureStyle; }
uint32_t TProcessorVendor::CacheStyle() const { return VendorRow(index_).cacheStyle; }

// ---- signature ----

TProcessorSignature::TProcessorSignature(TCpuidSource& source, uint32_t processor) {
  TCpuid leaf1(source, processor, 1);
  const uint32_t eax = leaf1.Registers().eax;
  raw_ = eax;
  // The type is bits 13..12 and the stepping bits 3..0; the family field is bits 11..8, plus the
  // extended family in bits 27..20 only when the field is 15.
  type_.Value = (eax >> 12) & 3;
  stepping_.Value = eax & 0xF;
  const uint32_t familyField = (eax >> 8) & 0xF;
  family_.Value = familyField;
  if (familyField == 15) {
    family_.Value += (eax >> 20) & 0xFF;
    family_.Extended = true;
  }
  // The extended model counts for family fields 6 and 15, in units of 16, as the processors
  // document it; older processors of these families carry 0 there.
  model_.Value = (eax >> 4) & 0xF;
  if (familyField == 6 || familyField == 15) {
    // For example, EAX 0x000306A9 gives family 6, model 0x3A (58) and stepping 9. EAX 0x00A20F12
    // gives family 15+10=25, model 1+0x20=33 and stepping 2.
    model_.Value += ((eax >> 16) & 0xF) << 4;
    model_.Extended = true;
  }
  const uint32_t ebx = leaf1.Registers().ebx;
  brandId_.Value = ebx & 0xFF;
  // For AMD family 15 models above 4 with a zero EBX, the brand id comes whole from EBX of leaf
  // 0x80000001 instead.
  if (family_.Value == 15 && model_.Value > 4 &&
      TProcessorVendor(source, processor).VendorIndex() == kVendorAMD && ebx == 0) {
    brandId_.Value = TCpuid(source, processor, kExtendedBase + 1).Registers().ebx;
    brandId_.Extended = true;
  }
}

// For example "x86 Family 6 Model 58 Stepping 9"; family and model include their extended parts.
std::string TProcessorSignature::Text() const {
  return "x86 Family " + std::to_string(family_.Value) + " Model " + std::to_string(model_.Value) +
         " Stepping " + std::to_string(stepping_.Value);
}

// ---- features ----

namespace {

// bit is the register bit, and style is 0 for rows shared by every vendor or a vendor's feature
// style for that vendor's rows.
struct TFeatureDetail {
  uint32_t bit;
  const char* mnemonic;
  const char* description;
  uint32_t style;
  uint32_t sets;  // bit k set: belongs to feature set k
};

// S(1,3) marks sets 1 and 3. A second argument of 0 adds nothing, so set 0 can only be given
// first.
constexpr uint32_t S(uint32_t a, uint32_t b = 0) { return (1u << a) | (b ? 1u << b : 0); }

const TFeatureDetail kFeatures[] = {
    {0, "FPU", "Floating point unit", 0, S(1, 3)},
    {0, "TS", "Temperature Sensor", 2, S(4)},
    {1, "VME", "Virtual mode extension", 0, S(1, 3)},
    {1, "FID", "Frequency Id Control", 2, S(4)},
    {2, "DE", "Debugging extensions", 0, S(1, 3)},
    {2, "VID", "Voltage Id Control", 2, S(4)},
    {3, "PSE", "Page size extension", 0, S(1, 3)},
    {3, "TPP", "Thermal Trip", 2, S(4)},
    {4, "TSC", "Time stamp counter", 0, S(1, 3)},
    {4, "TM", "Thermal monitor support", 2, S(4)},
    {5, "MSR", "Machine specific registers", 0, S(1, 3)},
    {5, "STC", "Software Thermal Control", 2, S(4)},
    {6, "PAE", "Physical address exception", 0, S(1, 3)},
    {7, "MCE", "Machine check exception", 0, S(1, 3)},
    {7, "TM2", "Thermal Monitor 2", 0, S(2)},
    {8, "CX8", "CMPXCHG8 instrucion support", 0, S(1, 3)},
    {8, "EST", "Enhanced SpeedStep Technology", 0, S(2)},
    {9, "APIC", "APIC hardware support", 0, S(1, 3)},
    {10, "CID", "Context Id", 0, S(2)},
    {11, "SEP", "Fast system call", 0, S(1, 3)},
    {12, "MTRR", "Memory type range registers", 0, S(1, 3)},
    {13, "PGE", "Page global enable", 0, S(1, 3)},
    {14, "MCA", "Machine check architecture", 0, S(1, 3)},
    {15, "CMOV", "Conditional move support", 0, S(1, 3)},
    {16, "PAT", "Page attribute table", 0, S(1, 3)},
    {17, "PSE36", "36-bit page size extension", 0, S(1)},
    {18, "PSN", "Processor serial number", 0, S(1)},
    {19, "CLFSH", "CLFLUSH instruction support", 0, S(1, 3)},
    {19, "MP", "Multi processor enabled", 2, S(3)},
    {20, "NX", "No Execute Page Protections", 2, S(3)},
    {20, "NX", "No Execute Page Protections", 3, S(3)},
    {21, "DTES", "Debug trace and EMON store MSR", 0, S(1)},
    {22, "ACPI", "Thermal monitor and software controlled clock", 0, S(1)},
    {22, "MMX+", "Extended MMX architecture", 2, S(3)},
    {23, "MMX", "MMX architecture support", 0, S(1, 3)},
    {24, "FXSR", "Fast floating point save", 0, S(1, 3)},
    {24, "MMX+", "Extended MMX architecture", 3, S(3)},
    {25, "SSE", "Streaming SIMD instruction support", 0, S(1)},
    {26, "SSE2", "Streaming SIMD extensions 2", 0, S(1)},
    {27, "SS", "Self snoop", 0, S(1)},
    {28, "HTT", "Hyper-Threading technology", 0, S(1)},
    {29, "TM", "Thermal monitor support", 0, S(1)},
    {29, "LM", "AA-64 Long mode", 2, S(3)},
    {29, "LM", "AA-64 Long mode", 3, S(3)},
    {30, "IA-64", "IA-64", 0, S(1)},
    {30, "3DNOW+", "Extended 3DNow! extensions", 2, S(3)},
    {31, "SBF", "Signal break on FERR", 0, S(1)},
    {31, "3DNOW", "3DNow! extensions", 2, S(3)},
};
static_assert(std::size(kFeatures) == 48);

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

uint32_t FeatureLeaf(uint32_t kind) {
  switch (kind) {
    case kFeatureStandardEdx:
    case kFeatureStandardEcx:
      return 1;
    case kFeatureExtendedEdx:
      return kExtendedBase + 1;
    default:
      return kExtendedBase + 7;
  }
}

}  // namespace

TCpuFeatureSet::TCpuFeatureSet(TCpuidSource& source, uint32_t processor, uint32_t kind)
    : kind_(kind) {
  // A bit with no table row stays -1, and ByIndex then returns an empty feature for it.
  std::fill(std::begin(rows_), std::end(rows_), -1);
  TProcessorVendor vendor(source, processor);
  vendor_ = vendor.VendorIndex();
  featureStyle_ = vendor.FeatureStyle();
  // Pass 0 enters the shared style-0 rows; pass 1 enters the vendor's style rows, which overwrite
  // a shared row at the same bit of the same set. A vendor whose style is 0 stops after the first
  // pass.
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t style = pass == 0 ? 0 : featureStyle_;
    if (pass == 1 && style == 0) break;
    for (size_t i = 0; i < std::size(kFeatures); ++i)
      if (kFeatures[i].style == style && (kFeatures[i].sets & (1u << kind)))
        rows_[kFeatures[i].bit] = static_cast<int>(i);
  }
  // The standard sets need a nonzero standard maximum; the extended-EDX set needs leaf 0x80000001,
  // and the remaining kind needs leaf 0x80000007.
  if (kind == kFeatureStandardEdx || kind == kFeatureStandardEcx)
    available_ = MaxLeaf(source, processor, 0) != 0;
  else if (kind == kFeatureExtendedEdx)
    available_ = MaxLeaf(source, processor, kExtendedBase) > kExtendedBase;
  else
    available_ = MaxLeaf(source, processor, kExtendedBase) > kExtendedBase + 6;
  TCpuid leaf(source, processor, FeatureLeaf(kind));
  // ECX only for the standard-ECX set and EDX for the others; all bits read 0 when the leaf is
  // missing.
  bits_ = leaf.Available().Value() ? (kind == kFeatureStandardEcx ? leaf.Registers().ecx
                                                                  : leaf.Registers().edx)
                                   : 0;
  // Family and model are read only for AMD, where ByName relocates PGE and SEP based on them.
  if (vendor_ == kVendorAMD) {
    TProcessorSignature signature(source, processor);
    family_ = signature.Family().Value;
    model_ = signature.Model().Value;
  }
}

// Counts the features the table defines for this set, not the flags that are set, and 0 when the
// set is unavailable.
uint32_t TCpuFeatureSet::Count() const {
  if (!available_) return 0;
  return static_cast<uint32_t>(std::count_if(std::begin(rows_), std::end(rows_),
                                             [](int row) { return row >= 0; }));
}

TCpuFeature TCpuFeatureSet::ByIndex(uint32_t bit) const {
  if (bit >= 32 || rows_[bit] < 0) return TCpuFeature();
  const TFeatureDetail& row = kFeatures[rows_[bit]];
  return TCpuFeature(bit, row.mnemonic, row.description, ((bits_ >> bit) & 1) != 0);
}

TCpuFeature TCpuFeatureSet::ByName(const std::string& mnemonic) const {
  // Upper-casing makes the lookup case-insensitive, since every table mnemonic is upper case.
  const std::string name = UpperCase(mnemonic);
  // Some processors report these features at other bits than the table's.
  int fixedBit = -1;
  if (featureStyle_ == 2 || featureStyle_ == 3) {
    // MMX+ sits at bit 22 for feature style 2 and at bit 24 for style 3. For AMD, PGE is read at
    // bit 9 on family 5 model 0, and SEP at bit 10 on family 6.
    if (name == "MMX+") fixedBit = featureStyle_ == 2 ? 22 : 24;
    if (vendor_ == kVendorAMD && name == "PGE" && family_ == 5 && model_ == 0) fixedBit = 9;
    if (vendor_ == kVendorAMD && name == "SEP" && family_ == 6) fixedBit = 10;
  }
  if (fixedBit >= 0) {
    // Takes the mnemonic and description from the first row with this name; a row always exists
    // because fixedBit is set only for names in the table.
    const TFeatureDetail* row = std::find_if(std::begin(kFeatures), std::end(kFeatures),
                                             [&](const TFeatureDetail& r) { return r.mnemonic == name; });
    return TCpuFeature(static_cast<uint32_t>(fixedBit), row->mnemonic, row->description,
                       ((bits_ >> fixedBit) & 1) != 0);
  }
  for (uint32_t bit = 0; bit < 32; ++bit)
    if (rows_[bit] >= 0 && name == kFeatures[rows_[bit]].mnemonic) return ByIndex(bit);
  return TCpuFeature();
}

TProcessorFeatures::TProcessorFeatures(std::shared_ptr<TCpuidSource> source, uint32_t processor)
    : source_(std::move(source)), processor_(processor) {}

TCpuFeature TProcessorFeatures::FeatureByName(const std::string& mnemonic) const {
  const std::string name = UpperCase(mnemonic);
  for (const TFeatureDetail& row : kFeatures) {
    if (name != row.mnemonic) continue;
    // Delegates to the lowest set the row belongs to, e.g. "FPU" with S(1,3) is looked up in set
    // 1; only the first row with the name is considered.
    const uint32_t kind = static_cast<uint32_t>(std::countr_zero(row.sets));
    return Set(kind).ByName(name);
  }
  return TCpuFeature();
}

// ---- caches ----

namespace {

// The ways of the descriptor table's associativity index: None, Direct, 2-Way, 4-Way, 8-Way,
// 16-Way, Full.
const uint32_t kIndexWays[7] = {0, 1, 2, 4, 8, 16, TCpuCacheAssociativity::kFull};

// The ways of the 4-bit associativity code of the level-2 and level-3 fields of leaf $80000006.
// Code 9 says that the cache's own sub-leaf of $8000001D tells; 7 is reserved.
constexpr uint32_t kWaysInCacheLeaf = 9;
// Indexed by the 4-bit code, e.g. code 6 means 8 ways, 8 means 16 ways and 0xF means fully
// associative. Code 9 never reaches this table because CodeWays sends it to the cache leaf first.
const uint32_t kCodeWays[16] = {0,  1,  2,  3,  4,   6, 8, TCpuCacheAssociativity::kUnknown,
                                16, TCpuCacheAssociativity::kUnknown,
                                32, 48, 64, 96, 128, TCpuCacheAssociativity::kFull};

// The ways of the byte-wide level-1 field of leaf $80000005: the number itself, $FF fully
// associative.
uint32_t Level1Ways(uint32_t field) {
  return field == 0xFF ? TCpuCacheAssociativity::kFull : field;
}

struct TCacheDescriptorRow {
  uint8_t descriptor;
  uint8_t kind;
  // The value indexes kIndexWays, e.g. 3 means 4-Way and 4 means 8-Way.
  uint8_t associativity;  // index into kWayCodes
  uint32_t sizeKB;
  uint32_t lineSize;
};

// Intel's leaf-2 descriptors, in descriptor order; $40 (no level-2 or level-3 cache) stands for
// both levels with size 0.
const TCacheDescriptorRow kCacheDescriptors[] = {
    {0x06, kCacheLevel1Code, 3, 8, 32},    {0x08, kCacheLevel1Code, 3, 16, 32},
    {0x0A, kCacheLevel1Data, 2, 8, 32},    {0x0C, kCacheLevel1Data, 3, 16, 32},
    {0x22, kCacheLevel3, 3, 512, 64},      {0x23, kCacheLevel3, 4, 1024, 64},
    {0x25, kCacheLevel3, 4, 2048, 64},     {0x29, kCacheLevel3, 4, 4096, 64},
    {0x2C, kCacheLevel1Data, 4, 32, 64},   {0x30, kCacheLevel1Code, 4, 32, 64},
    {0x39, kCacheLevel2, 3, 128, 64},      {0x3B, kCacheLevel2, 2, 128, 64},
    {0x3C, kCacheLevel2, 3, 256, 64},      {0x40, kCacheLevel2, 0, 0, 0},
    {0x40, kCacheLevel3, 0, 0, 0},         {0x41, kCacheLevel2, 3, 128, 32},
    {0x42, kCacheLevel2, 3, 256, 32},      {0x43, kCacheLevel2, 3, 512, 32},
    {0x44, kCacheLevel2, 3, 1024, 32},     {0x45, kCacheLevel2, 3, 2048, 32},
    {0x66, kCacheLevel1Data, 3, 8, 64},    {0x67, kCacheLevel1Data, 3, 16, 64},
    {0x68, kCacheLevel1Data, 3, 32, 64},   {0x70, kCacheTrace, 4, 12, 0},
    {0x71, kCacheTrace, 4, 16, 0},         {0x72, kCacheTrace, 4, 32, 0},
    {0x79, kCacheLevel2, 4, 128, 64},      {0x7A, kCacheLevel2, 4, 256, 64},
    {0x7B, kCacheLevel2, 4, 512, 64},      {0x7C, kCacheLevel2, 4, 1024, 64},
    {0x82, kCacheLevel2, 4, 256, 32},      {0x83, kCacheLevel2, 4, 512, 32},
    {0x84, kCacheLevel2, 4, 1024, 32},     {0x85, kCacheLevel2, 4, 2048, 32},
    {0x86, kCacheLevel2, 3, 512, 64},      {0x87, kCacheLevel2, 4, 1024, 64},
};
static_assert(std::size(kCacheDescriptors) == 36);

void AddDescriptorBytes(const TCpuRegisters& r, std::vector<uint8_t>& bytes) {
  for (uint32_t value : {r.eax, r.ebx, r.ecx, r.edx}) {
    // Each valid register contributes its four bytes, low first. The low byte of EAX from leaf 2,
    // which holds the call count, also joins but matches no row.
    if (value & 0x80000000u) continue;  // the register holds no descriptors
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

}  // namespace

std::string TCpuCacheAssociativity::Text() const {
  switch (ways_) {
    case 0: return "None";
    case 1: return "Direct";
    case kFull: return "Full";
    case kUnknown: return {};
    default: return std::to_string(ways_) + "-Way";
  }
}

TCacheByDescriptor::TCacheByDescriptor(TCpuidSource& source, uint32_t processor, uint32_t kind) {
  std::vector<uint8_t> bytes;
  if (TProcessorVendor(source, processor).VendorIndex() == kVendorIntel) {
    TCpuid first(source, processor, 2);
    // The low byte of EAX says how many times leaf 2 must be executed; the second read repeats it
    // that many times and keeps the last registers.
    const uint32_t times = first.Registers().eax & 0xFF;
    if (first.Available().Value() && times > 0)
      AddDescriptorBytes(TCpuid(source, processor, 2, times).Registers(), bytes);
  } else {
    const bool level1OrTrace =
        kind == kCacheLevel1Code || kind == kCacheLevel1Data || kind == kCacheLevel1Unified ||
        kind == kCacheTrace;
    // Other vendors have the registers of 0x80000005 (level 1 and trace) or 0x80000006 (other
    // levels) scanned as if they were descriptor bytes.
    AddDescriptorBytes(TCpuid(source, processor, kExtendedBase + (level1OrTrace ? 5 : 6)).Registers(),
                       bytes);
  }
  // Every matching row overwrites the earlier ones, so the last match in table order wins.
  // Descriptor $40 yields an available cache of size 0.
  for (const TCacheDescriptorRow& row : kCacheDescriptors) {
    if (row.kind != kind || std::find(bytes.begin(), bytes.end(), row.descriptor) == bytes.end())
      continue;
    available_ = true;
    size_ = row.sizeKB * 1024;
    lineSize_ = row.lineSize;
    ways_ = kIndexWays[row.associativity];
  }
}

namespace {

// The ways of the unified cache of `level` as its sub-leaf of $8000001D describes it (bits 7..5
// of EAX the level, 4..0 the type, 3 unified; bit 9 fully associative; bits 31..22 of EBX the
// ways less one); kUnknown when the processor has no such leaf or no such cache there.
uint32_t WaysInCacheLeaf(TCpuidSource& source, uint32_t processor, uint32_t level) {
  constexpr uint32_t kCacheLeaf = kExtendedBase + 0x1D;
  if (MaxLeaf(source, processor, kExtendedBase) < kCacheLeaf) return TCpuCacheAssociativity::kUnknown;
  // Scans up to 16 sub-leaves and stops at the first with type 0, the end of the list. For
  // example, EBX bits 31..22 equal to 15 give 16 ways.
  for (uint32_t subleaf = 0; subleaf < 16; ++subleaf) {
    const TCpuRegisters r = source.SubleafRegisters(processor, kCacheLeaf, subleaf);
    const uint32_t type = r.eax & 0x1F;
    if (type == 0) break;
    if (type != 3 || ((r.eax >> 5) & 7) != level) continue;
    if (r.eax & (1u << 9)) return TCpuCacheAssociativity::kFull;
    return (r.ebx >> 22) + 1;
  }
  return TCpuCacheAssociativity::kUnknown;
}

uint32_t CodeWays(TCpuidSource& source, uint32_t processor, uint32_t level, uint32_t code) {
  if (code == kWaysInCacheLeaf) return WaysInCacheLeaf(source, processor, level);
  return kCodeWays[code & 0xF];
}

}  // namespace

TCacheByExtendedCpuid::TCacheByExtendedCpuid(TCpuidSource& source, uint32_t processor,
                                             uint32_t kind) {
  if (kind == kCacheLevel1Code || kind == kCacheLevel1Data) {
    TCpuid leaf(source, processor, kExtendedBase + 5);
    if (!leaf.Available().Value()) return;
    const uint32_t value = kind == kCacheLevel1Code ? leaf.Registers().edx : leaf.Registers().ecx;
    available_ = true;
    // Bits 31..24 hold the size in KB, 23..16 the ways and 7..0 the line size: EDX 0x40020140
    // gives 64 KB, 2-way, with a 64-byte line.
    size_ = (value >> 24) * 1024;
    ways_ = Level1Ways((value >> 16) & 0xFF);
    lineSize_ = value & 0xFF;
  } else if (kind == kCacheLevel2) {
    TCpuid leaf(source, processor, kExtendedBase + 6);
    if (!leaf.Available().Value()) return;
    const uint32_t value = leaf.Registers().ecx;
    const uint32_t vendor = TProcessorVendor(source, processor).VendorIndex();
    available_ = true;
    // The size is in KB from bits 31..16, except for Centaur, where only bits 31..24 count. For
    // example, ECX 0x02006140 gives 512 KB, code 6 (8-way) and a 64-byte line.
    size_ = (vendor == kVendorCentaur ? (value >> 24) : (value >> 16)) * 1024;
    ways_ = CodeWays(source, processor, 2, (value >> 12) & 0xF);
    // The level-2 associativity of these processors reads wrong; it is 16-way.
    if (vendor == kVendorAMD && TProcessorSignature(source, processor).Family().Value == 6)
      ways_ = 16;
    lineSize_ = value & 0xFF;
  } else if (kind == kCacheLevel3) {
    // Bits 31..18 of EDX: the size in units of 512 KB; 0 where the processor has no level-3
    // cache or does not report it here.
    TCpuid leaf(source, processor, kExtendedBase + 6);
    const uint32_t value = leaf.Registers().edx;
    if (!leaf.Available().Value() || (value >> 18) == 0) return;
    available_ = true;
    // For example, EDX 0x00409140 gives 16 units, that is 8 MB, with code 9 sent to the cache leaf
    // and a 64-byte line.
    size_ = (value >> 18) * 512 * 1024;
    ways_ = CodeWays(source, processor, 3, (value >> 12) & 0xF);
    lineSize_ = value & 0xFF;
  }
}

namespace {

// One cache of a processor, read the way its vendor reports caches.
TCpuCache CacheOf(TCpuidSource& source, uint32_t processor, bool extended, uint32_t kind) {
  // Returns a plain TCpuCache value built from the reader the vendor's style selects.
  if (extended) return TCacheByExtendedCpuid(source, processor, kind);
  return TCacheByDescriptor(source, processor, kind);
}

bool ExtendedCacheStyle(TCpuidSource& source, uint32_t processor) {
  // Only cache style 1 uses the extended leaves; styles 0 and 2 go through descriptors.
  return TProcessorVendor(source, processor).CacheStyle() == 1;
}

// The level-2 cache's size in bytes, as the processor's cache object reads it.
uint32_t Level2Size(TCpuidSource& source, uint32_t processor) {
  return CacheOf(source, processor, ExtendedCacheStyle(source, processor), kCacheLevel2).Size();
}

// Whether standard feature bit `bit` (EDX of leaf 1) is set.
bool StandardFeature(TCpuidSource& source, uint32_t processor, uint32_t bit) {
  return TCpuFeatureSet(source, processor, kFeatureStandardEdx).ByIndex(bit).Flag();
}

}  // namespace

TProcessorCache::TProcessorCache(std::shared_ptr<TCpuidSource> source, uint32_t processor)
    : source_(std::move(source)),
      processor_(processor),
      extended_(ExtendedCacheStyle(*source_, processor)) {}

TCpuCache TProcessorCache::Kind(uint32_t kind) const {
  return CacheOf(*source_, processor_, extended_, kind);
}

TCpuSegmentedCache TProcessorCache::Level1() const {
  return {Kind(kCacheLevel1Code), Kind(kCacheLevel1Data), Kind(kCacheLevel1Unified)};
}

// ---- name ----

namespace {

std::string TrimBrand(const std::string& text) {
  // Any byte up to the space counts as blank, so NUL padding from the brand leaves is stripped as
  // well.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string IntelByBrandId(uint32_t brandId, uint32_t signature) {
  // Compares the raw signature EAX with 0xF13, i.e. family field 15, model 1, stepping 3; lower
  // values count as early.
  const bool early = signature < 0xF13;
  switch (brandId) {
    case 1: case 10: return "Intel Celeron";
    case 2: case 4: return "Intel Pentium III";
    case 3: return signature == 0x6B1 ? "Intel Celeron" : "Intel Pentium III Xeon";
    case 6: return "Intel Mobile Pentium III";
    case 7: case 15: return "Intel Mobile Celeron";
    case 8: case 9: return early ? "Intel Pentium 4" : "Intel Geniune Processor";
    case 11: return early ? "Intel Xeon MP" : "Intel Xeon";
    case 12: return "Intel Xeon MP";
    case 14: return early ? "Intel Xeon" : "Intel Mobile Pentium 4";
    // An unlisted brand id, including 0, gives an empty name, and the caller then tries the model
    // table.
    default: return {};
  }
}

std::string IntelByModel(TCpuidSource& source, uint32_t processor, uint32_t family,
                         uint32_t model, uint32_t type) {
  if (family == 4) {
    if (model == 4) return "Intel 80486SX";
    if (model == 7) return "Intel 80486DX2";
    if (model == 8) return "Intel 80486DX4";
  } else if (family == 5) {
    if (model <= 2 || model == 7) return "Intel Pentium";
    if (model == 3) return "Intel Pentium Overdrive";
    if (model == 4) return "Intel Pentium MMX";
  } else if (family == 6) {
    if (model <= 1) return "Intel Pentium Pro";
    if (model == 3) return type == 1 ? "Intel Pentium II Overdrive" : "Intel Pentium II";
    if (model >= 5 && model <= 7) {
      // The level-2 size in bytes separates the parts: up to 131071 means under 128 KB, and over
      // 1048575 means at least 1 MB.
      const uint32_t level2 = Level2Size(source, processor);
      if (model == 5) {
        if (level2 <= 131071) return "Intel Celeron";
        return level2 > 1048575 ? "Intel Pentium II Xeon" : "Intel Pentium II";
      }
      if (model == 6) {
        if (level2 > 131071) return "Intel Mobile Pentium II";
        // Bit 18 of standard EDX is the serial-number flag of the feature table.
        const bool psn = StandardFeature(source, processor, 18);
        return psn ? "Intel Mobile Celeron" : "Intel Celeron";
      }
      return level2 > 1048575 ? "Intel Pentium III Xeon" : "Intel Pentium III";
    }
  }
  return {};
}

std::string AMDName(uint32_t family, uint32_t model) {
  if (family == 4) {
    if (model == 3 || (model >= 7 && model <= 9)) return "AMD AM486DX2";
    if (model == 14 || model == 15) return "AMD AM5x86";
  } else if (family == 5) {
    if (model <= 3) return "AMD K5";
    if (model == 6 || model == 7) return "AMD K6";
    if (model == 8) return "AMD K6 2";
    if (model == 9 || model == 13) return "AMD K6 III";
  }
  return {};
}

std::string CyrixName(uint32_t family, uint32_t model) {
  if (family == 4) {
    if (model == 4) return "Cyrix Media GX";
    if (model == 9) return "Cyrix Cx5x86";
  } else if (family == 5) {
    if (model == 2) return "Cyrix 6x86";
    if (model == 4) return "Cyrix GXm";
  } else if (family == 6) {
    if (model == 0) return "Cyrix 6x86MX";
    if (model == 5) return "Cyrix M2";
    if (model >= 6 && model <= 8) return "Via Cyrix III";
  }
  return {};
}

std::string OtherVendorName(uint32_t vendor, uint32_t family, uint32_t model) {
  switch (vendor) {
    case kVendorCentaur:
      if (family == 5 && model == 4) return "IDT WinChip";
      if (family == 5 && model == 8) return "IDT WinChip 2";
      if (family == 5 && model == 9) return "IDT WinChip 3";
      return {};
    case kVendorNexGen:
      return family == 5 && model == 0 ? "NexGen Nx586" : "";
    case kVendorUMC:
      return family == 4 && (model == 1 || model == 2) ? "UMC U5D" : "";
    case kVendorRise:
      if (family == 5 && model == 0) return "Rise iDragon";
      if (family == 5 && model == 2) return "Rise iDragon II";
      return {};
    default:
      return {};
  }
}

}  // namespace

TProcessorName::TProcessorName(TCpuidSource& source, uint32_t processor) {
  if (!source.HasCpuid()) {
    text_ = source.NameWithoutCpuid();
    return;
  }
  TProcessorVendor vendor(source, processor);
  const bool transmeta = vendor.VendorIndex() == kVendorTransmeta;
  const uint32_t base = transmeta ? kTransmetaBase : kExtendedBase;
  const uint32_t first = transmeta ? kTransmetaBase + 3 : kExtendedBase + 2;
  const uint32_t last = transmeta ? kTransmetaBase + 6 : kExtendedBase + 4;
  // The brand string is used only when the range reaches its last brand leaf: 0x80000002..4 give
  // 48 characters, and Transmeta's 0x80860003..6 give 64.
  fromLookup_ = MaxLeaf(source, processor, base) < last;
  if (!fromLookup_) {
    std::string brand;
    for (uint32_t leaf = first; leaf <= last; ++leaf) brand += TCpuid(source, processor, leaf).Text();
    text_ = TrimBrand(brand);
    return;
  }
  TProcessorSignature signature(source, processor);
  const uint32_t family = signature.Family().Value;
  const uint32_t model = signature.Model().Value;
  switch (vendor.VendorIndex()) {
    case kVendorIntel:
      text_ = IntelByBrandId(signature.BrandId().Value, signature.RawSignature());
      if (text_.empty())
        text_ = IntelByModel(source, processor, family, model, signature.ProcessorType().Value);
      break;
    case kVendorAMD:
      text_ = AMDName(family, model);
      break;
    case kVendorCyrix:
      text_ = CyrixName(family, model);
      break;
    case kVendorTransmeta:
      text_ = "Transmeta " + signature.Text();
      break;
    default:
      text_ = OtherVendorName(vendor.VendorIndex(), family, model);
      break;
  }
  // A name no table knows becomes the vendor prefix plus the signature text, e.g. "AMD x86 Family
  // 6 Model 3 Stepping 0".
  if (text_.empty()) text_ = vendor.Prefix() + signature.Text();
}

// ---- serial number ----

TProcessorSerial::TProcessorSerial(TCpuidSource& source, uint32_t processor) {
  // Read only when the serial-number feature flag is set; otherwise both texts stay empty.
  available_ = StandardFeature(source, processor, 18);
  if (!available_) return;
  const TCpuRegisters leaf3 = TCpuid(source, processor, 3).Registers();
  std::vector<uint32_t> groups;
  if (TProcessorVendor(source, processor).VendorIndex() == kVendorTransmeta)
    groups = {leaf3.ecx};
  else
    groups = {TCpuid(source, processor, 1).Registers().eax, leaf3.edx, leaf3.ecx};
  for (uint32_t group : groups) {
    const std::string digits = Hex8(group);
    if (!dashed_.empty()) dashed_ += "-";
    // Each register gives eight hex digits split four and four, so 0x000306A9 becomes "0003-06A9"
    // in the dashed text and "000306A9" in the plain one.
    dashed_ += digits.substr(0, 4) + "-" + digits.substr(4);
    plain_ += digits;
  }
}

// ---- errata ----

TProcessorErrata::TProcessorErrata(TCpuidSource& source, uint32_t processor) {
  // The operands are read through volatile so the division happens on the processor at run
  // time, not in the compiler.
  volatile double dividend = 4195835.0;
  volatile double divisor = 3145727.0;
  const double quotient = dividend / divisor;
  // Multiplies the quotient back and treats any nonzero remainder as the division erratum.
  fdivBug_ = quotient * divisor - dividend != 0.0;
  TProcessorSignature signature(source, processor);
  // Set only for AMD family 6, model 3, stepping 0.
  modelErratum_ = TProcessorVendor(source, processor).VendorIndex() == kVendorAMD &&
                  signature.Family().Value == 6 && signature.Model().Value == 3 &&
                  signature.Stepping().Value == 0;
}

// ---- speed ----

namespace {

// Rounding steps for the last two digits of a speed; 100 ends the list, so the search in
// NormalizeSpeed always stops.
const uint32_t kSpeedSteps[12] = {0, 17, 20, 33, 50, 60, 66, 67, 80, 83, 90, 100};

struct TMappingInfo {
  uint32_t mhz;
  const char* rating;
};

// Keys are exact normalized MHz values, so a speed not listed gets no rating.
const TMappingInfo kRatings256[] = {
    {950, "1100+"},  {1000, "1200+"}, {1100, "1300+"}, {1200, "1400+"}, {1300, "1500+"},
    {1333, "1500+"}, {1400, "1600+"}, {1467, "1700+"}, {1500, "1800+"}, {1533, "1800+"},
    {1600, "1900+"}, {1667, "2000+"}, {1733, "2100+"}, {1800, "2200+"}, {2000, "2400+"},
    {2083, "2600+"}, {2167, "2700+"}, {2250, "2800+"},
};
static_assert(std::size(kRatings256) == 18);

const TMappingInfo kRatings512[] = {
    {1300, "1700+"}, {1400, "1800+"}, {1467, "1900+"}, {1533, "2000+"}, {1600, "2100+"},
    {1667, "2200+"}, {1800, "2400+"}, {1833, "2500+"}, {1867, "2500+"}, {1917, "2600+"},
    {2000, "2600+"}, {2083, "2800+"}, {2100, "3000+"}, {2133, "2800+"}, {2167, "3000+"},
    {2200, "3200+"},
};
static_assert(std::size(kRatings512) == 16);

template <size_t N>
std::string Rating(const TMappingInfo (&table)[N], uint32_t mhz) {
  for (const TMappingInfo& row : table)
    if (row.mhz == mhz) return row.rating;
  return {};
}

// The MHz of the time-stamp counter over about 200 ms, measured on the processor.
double MeasureSpeed(TSpeedClocks& clocks, uint32_t processor) {
  double mhz = 0;
  // Runs on a separate thread so that the pin never changes the caller's affinity; join comes
  // before mhz is read.
  std::thread worker([&] {
    TThreadPin pin(processor);
    const uint64_t t1 = clocks.TimeStampCounter();
    const int64_t q1 = clocks.PerformanceCounter();
    const int64_t tick = clocks.TickCount();
    clocks.Sleep(200);
    while (clocks.TickCount() - tick < 5) clocks.Sleep(1);
    const uint64_t t2 = clocks.TimeStampCounter();
    const int64_t q2 = clocks.PerformanceCounter();
    const double frequency = static_cast<double>(clocks.PerformanceFrequency());
    const double seconds = static_cast<double>(q2 - q1) / frequency;
    // For example, 600,000,000 counter ticks over 0.2 s give 3000 MHz; when no time passed, the
    // result stays 0.
    if (seconds > 0) mhz = static_cast<double>(t2 - t1) / seconds / 1000000.0;
  });
  worker.join();
  return mhz;
}

}  // namespace

uint32_t NormalizeSpeed(uint32_t raw) {
  // Rounds the last two digits to the nearer step, with ties going up. For example, 1998 (98 lies
  // between 90 and 100) gives 2000, 1467 is kept, and 2088 (88 lies between 83 and 90) gives 2090.
  const uint32_t r = raw % 100;
  size_t i = 1;
  while (kSpeedSteps[i] <= r) ++i;
  const uint32_t below = kSpeedSteps[i - 1];
  const uint32_t above = kSpeedSteps[i];
  if (r - below < above - r) return raw - (r - below);
  return raw + (above - r);
}

TProcessorSpeedInformation::TProcessorSpeedInformation(TCpuidSource& source, TSpeedClocks& clocks,
                                                       uint32_t processor) {
  const double mhz = MeasureSpeed(clocks, processor);
  // Clamps speeds too large for uint32_t to UINT32_MAX.
  raw_ = mhz >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(mhz);
  normalized_ = NormalizeSpeed(raw_);
  if (TProcessorVendor(source, processor).VendorIndex() != kVendorAMD) return;
  rating_ = AMDModelRating(Level2Size(source, processor), normalized_);
}

std::string AMDModelRating(uint32_t level2Size, uint32_t normalizedSpeed) {
  // Covers level-2 sizes from 262144 to 263167 bytes; the second range covers 512 KB plus up to
  // 1023 bytes.
  if (level2Size / 1024 == 256) return Rating(kRatings256, normalizedSpeed);
  if (level2Size >= 524288 && level2Size <= 525311) return Rating(kRatings512, normalizedSpeed);
  return {};
}

// ---- usage, count, entry ----

TCpuNumber TProcessorUsage::Value() const {
  // The module-wide gauge needs two samples, so the first call gives 0; each later call measures
  // since the previous sample of that gauge, taken by any caller.
  SampleCpuCounters();
  const double percent = QueryCpuUsage(static_cast<int32_t>(processor_)) * 100;
  // Truncated and clamped to 0..100; for example, 0.376 gives 37.
  return TCpuNumber(percent <= 0 ? 0 : percent >= 100 ? 100 : static_cast<uint32_t>(percent));
}

// Bits 16..23 of EBX of leaf 1 (with HTT) say how many logical processors one package has room
// for (254 on current processors, whatever is fitted), and every processor reports its whole
// package: summed over the processors they count each package many times over. The system
// knows how many it runs; never fewer than the program may use.
uint32_t TProcessorCount::LogicalProcessors() const {
  return std::max(source_->LogicalProcessorCount(), processors_);
}

TProbeCpu::TProbeCpu(std::shared_ptr<TCpuidSource> source, std::shared_ptr<TSpeedClocks> clocks)
    : source_(std::move(source)), clocks_(std::move(clocks)), multi_(source_->ProcessorCount() > 1) {}

std::shared_ptr<TProbeCpu> GetProbeCpu() {
  static const auto probe = std::make_shared<TProbeCpu>(MachineCpuidSource(), MachineSpeedClocks());
  return probe;
}

std::string ProcessorDisplayText() {
  const auto probe = GetProbeCpu();
  // Returns an empty text when no processor is counted; otherwise the name of processor 0.
  if (probe->GetProcessorCount().Processors() == 0) return {};
  return probe->GetProcessor(0).Name().Text();
}

}  // namespace kelvara
