// Processor identification from hand-made register sets: vendors, signatures, features, names,
// caches, speed from injected clocks, serial numbers and errata.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sysinfo/ProbeCpu40.h"

namespace kelvara {
namespace {

// Registers per leaf, the same on every processor; a leaf not set reads zero.
class FakeCpu : public TCpuidSource {
 public:
  // Reported by ProcessorCount(). The probe's Processors() and MultiProcessor() follow it, as the
  // count test shows.
  uint32_t processors = 1;
  uint32_t online = 0;  // the system's logical processors; 0: as many as `processors`
  // Registers for each leaf number, served by Registers(). A leaf missing from the map answers all
  // zero, so a test leaves a leaf out just by not setting it.
  std::map<uint32_t, TCpuRegisters> leaves;
  std::map<uint32_t, std::vector<TCpuRegisters>> subleaves;  // by leaf, sub-leaf 0 first

  uint32_t ProcessorCount() override { return processors; }
  // Falls back to `processors` while `online` is zero. A test that sets only `processors`
  // therefore gets equal physical and logical counts, 2 and 2 in the lifetime test.
  uint32_t LogicalProcessorCount() override { return online ? online : processors; }
  // Answers only the leaves listed in `subleaves`; any other leaf goes to TCpuidSource's own
  // SubleafRegisters with the same arguments. A sub-leaf past the end of the vector reads zero, so
  // a short list ends the enumeration.
  TCpuRegisters SubleafRegisters(uint32_t processor, uint32_t leaf, uint32_t subleaf) override {
    auto it = subleaves.find(leaf);
    if (it == subleaves.end()) return TCpuidSource::SubleafRegisters(processor, leaf, subleaf);
    return subleaf < it->second.size() ? it->second[subleaf] : TCpuRegisters{};
  }
  // The processor argument is ignored, so every processor answers alike. Each call counts the leaf
  // in `queries` and records its repeat argument in `repeats`, and the tests read both back.
  TCpuRegisters Registers(uint32_t, uint32_t leaf, uint32_t repeat) override {
    ++queries[leaf];
    repeats[leaf] = repeat;
    auto it = leaves.find(leaf);
    // A leaf absent from `leaves` returns zeroed registers. No range check happens here; which
    // leaves are in range is left to the probe.
    return it == leaves.end() ? TCpuRegisters{} : it->second;
  }

  // Number of Registers calls for each leaf.
  std::map<uint32_t, int> queries;
  // Repeat argument of the latest Registers call for each leaf, overwritten on every call.
  std::map<uint32_t, uint32_t> repeats;
};

// Packs four characters into one register value. On a little-endian host "Genu" becomes
// 0x756E6547, which the CharText check below reads back.
uint32_t Chars(const char* four) {
  uint32_t value = 0;
  std::memcpy(&value, four, 4);  // lowest byte first, as the registers hold them
  return value;
}

// Builds a leaf-1 EAX with no masking, so each argument must fit its field or it spills into the
// next one. Example: Signature(6, 14, 10, 0, 9) is 0xA | 0xE0 | 0x600 | 0x90000 = 0x000906EA.
uint32_t Signature(uint32_t family, uint32_t model, uint32_t stepping, uint32_t type = 0,
                   uint32_t extModel = 0, uint32_t extFamily = 0) {
  return stepping | model << 4 | family << 8 | type << 12 | extModel << 16 | extFamily << 20;
}

// A processor of the given vendor and leaf-1 signature, with standard leaves up to 3 and
// extended leaves up to `maxExtended` (0: none).
std::shared_ptr<FakeCpu> Cpu(const char* vendor, uint32_t leaf1Eax, uint32_t maxExtended = 0) {
  // Held by shared_ptr because the probe and the objects it hands out share the source. The
  // lifetime test watches it through a weak_ptr.
  auto cpu = std::make_shared<FakeCpu>();
  // Registers go in EAX, EBX, ECX, EDX order. EAX 3 is the highest standard leaf, and the twelve
  // vendor characters go into EBX, EDX, ECX in that order, hence offsets 0, 8 and 4 in the EBX,
  // ECX and EDX slots.
  cpu->leaves[0] = {3, Chars(vendor), Chars(vendor + 8), Chars(vendor + 4)};
  cpu->leaves[1].eax = leaf1Eax;
  // Left unset, leaf $80000000 reads zero and the probe sees no extended leaves.
  if (maxExtended) cpu->leaves[0x80000000].eax = maxExtended;
  return cpu;
}

// Writes the text as the brand string of leaves $80000002..$80000004, 16 bytes per leaf in
// EAX..EDX order. The test must also raise the highest extended leaf to $80000004, or the string
// is not read.
void SetBrandString(FakeCpu& cpu, const std::string& text) {
  std::string padded = text;
  // Pads with NULs to exactly 48 bytes and cuts anything longer, so the three leaves always get
  // full registers.
  padded.resize(48, '\0');
  for (uint32_t i = 0; i < 3; ++i) {
    const char* p = padded.data() + 16 * i;
    cpu.leaves[0x80000002 + i] = {Chars(p), Chars(p + 4), Chars(p + 8), Chars(p + 12)};
  }
}

// Probes processor 0 through a temporary TProbeCpu, so the returned object outlives the probe; the
// lifetime test relies on this. A null clocks pointer is passed on unchanged.
TProcessorInformation Processor(std::shared_ptr<FakeCpu> cpu,
                                std::shared_ptr<TSpeedClocks> clocks = nullptr) {
  return TProbeCpu(std::move(cpu), std::move(clocks)).GetProcessor(0);
}

// ---- value objects ----

TEST(CpuValues, number_texts) {
  // One value with its expected text in each display style.
  struct Case {
    uint32_t value;
    const char* size;
    const char* frequency;
    const char* version;
    const char* hex;
  } cases[] = {
      {0, "0 bytes", "0 Mhz", "0.0.00", "$00000000"},
      {933, "933 bytes", "933 Mhz", "0.9.33", "$000003A5"},
      {1023, "1023 bytes", "1.0 Ghz", "1.0.23", "$000003FF"},
      {1533, "1.5 Kb", "1.5 Ghz", "1.5.33", "$000005FD"},
      {1048575, "1,024.0 Kb", "1,048.6 Ghz", "1048.5.75", "$000FFFFF"},
      {2097152, "2.0 Mb", "2,097.2 Ghz", "2097.1.52", "$00200000"},
      {1073741824, "1.0 Gb", "1,073,741.8 Ghz", "1073741.8.24", "$40000000"},
      {0xABCD, "43.0 Kb", "44.0 Ghz", "43.9.81", "$0000ABCD"},
  };
  // Worked rows: 1533 is 1533/1024 = 1.497, shown "1.5 Kb", and 1048575 is 1023.999 KB, shown
  // "1,024.0 Kb" rather than moving to Mb. The frequency text divides by 1000 from 1000 up, so
  // 0xABCD = 43981 gives "44.0 Ghz". The version text splits thousands, hundreds and the last two
  // digits, so 43981 gives 43.9.81.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TCpuNumber n(c.value);
    EXPECT_EQ(c.size, n.SizeText());
    EXPECT_EQ(c.frequency, n.FrequencyText());
    EXPECT_EQ(c.version, n.VersionText());
    EXPECT_EQ(c.hex, n.HexText());
    EXPECT_EQ(std::to_string(c.value), n.Text());
  }
  // 0x756E6547 splits into high word 0x756E and low word 0x6547. Its bytes 0x75, 0x6E, 0x65 and
  // 0x47 hold 5, 5, 4 and 4 set bits, the 18 that BitCount reports.
  TCpuNumber n(0x756E6547);
  EXPECT_EQ("Genu", n.CharText());
  EXPECT_EQ(0x756Eu, n.HighWord().Value());
  EXPECT_EQ(0x75u, n.HighWord().HighByte());
  EXPECT_EQ(0x47u, n.LowWord().LowByte());
  EXPECT_EQ(18u, n.BitCount());
  // 0x47 is binary 0100 0111, so bit 0 is set and bit 3 is clear. Bit(32) lies past the 32-bit
  // value and reads false.
  EXPECT_TRUE(n.Bit(0).Value());
  EXPECT_FALSE(n.Bit(3).Value());
  EXPECT_FALSE(n.Bit(32).Value());
  EXPECT_EQ("Yes", TCpuBoolean(true).YesNoText());
  EXPECT_EQ("No", TCpuBoolean(false).YesNoText());
  EXPECT_EQ("True", TCpuBoolean(true).TrueFalseText());
  EXPECT_EQ("False", TCpuBoolean(false).TrueFalseText());
  EXPECT_EQ("On", TCpuBoolean(true).OnOffText());
  EXPECT_EQ("Off", TCpuBoolean(false).OnOffText());
}

TEST(CpuValues, cpuid_runs_only_supported_leaves_and_repeats_them) {
  // Highest standard leaf 3 and highest extended leaf $80000004, both set by Cpu().
  auto cpu = Cpu("GenuineIntel", 0x686, 0x80000004);
  cpu->leaves[2] = {0x01020304, 1, 2, 3};
  cpu->leaves[7] = {9, 9, 9, 9};  // beyond the highest standard leaf (3)
  cpu->leaves[0x80000005] = {9, 9, 9, 9};
  // Arguments are source, processor 0, leaf 2 and repeat 3. Leaf 2 is inside the standard range,
  // so it is read and the repeat reaches the source.
  TCpuid leaf2(*cpu, 0, 2, 3);
  EXPECT_TRUE(leaf2.Available().Value());
  EXPECT_EQ(0x01020304u, leaf2.Eax().Value());
  EXPECT_EQ(3u, cpu->repeats[2]);
  // Count equals the repeat passed in, here 3.
  EXPECT_EQ(3u, leaf2.Count());
  EXPECT_EQ(16u, leaf2.Text().size());
  // Text lays the registers side by side, lowest byte first. EAX 0x01020304 gives bytes 04 03 02
  // 01, then EBX 1 gives 01 00 00 00.
  EXPECT_EQ(std::string("\x04\x03\x02\x01\x01\0\0\0", 8), leaf2.Text().substr(0, 8));
  // Leaf 7 lies above standard leaf 3, and $80000005 lies above $80000004. $80860001 falls in the
  // range headed by $80860000, which reads zero here. Each is unavailable and reads zero, although
  // the fake holds nines for the first two.
  for (uint32_t leaf : {7u, 0x80000005u, 0x80860001u}) {
    TCpuid unsupported(*cpu, 0, leaf);
    EXPECT_FALSE(unsupported.Available().Value()) << leaf;
    EXPECT_EQ(0u, unsupported.Edx().Value()) << leaf;
  }
  // The three ranges come from leaves 0, $80000000 and $80860000. With the last unset, the
  // Transmeta range is not available.
  TProcessorCpuid ranges = Processor(cpu).Cpuid();
  EXPECT_TRUE(ranges.Standard().Available());
  EXPECT_EQ(3u, ranges.Standard().MaxLeaf());
  EXPECT_TRUE(ranges.Extended().Available());
  EXPECT_EQ(0x80000004u, ranges.Extended().MaxLeaf());
  EXPECT_FALSE(ranges.Transmeta().Available());
}

// ---- vendor and signature ----

TEST(CpuVendor, vendor_strings_give_their_row) {
  // A vendor string with its expected index, company text, and the feature and cache styles used
  // by later tests.
  struct Case {
    const char* id;
    uint32_t index;
    const char* company;
    uint32_t featureStyle, cacheStyle;
  } cases[] = {
      {"GenuineIntel", 2, "Intel Corporation", 1, 0},
      {"AuthenticAMD", 3, "Advanced Micro Devices", 2, 1},
      {"CyrixInstead", 4, "Via Technologies Inc", 3, 2},
      {"CentaurHauls", 5, "Via Technologies Inc", 0, 1},
      {"NexGenDriven", 6, "NexGen Inc", 0, 0},
      {"UMC UMC UMC ", 7, "United Microelectronics Corp", 0, 0},
      {"RiseRiseRise", 8, "Rise Technology", 0, 0},
      {"GenuineTMx86", 9, "Transmeta", 2, 1},
      {"HygonGenuine", 1, "Unknown Vendor", 0, 0},
      {"genuineintel", 1, "Unknown Vendor", 0, 0},
  };
  // Matching is exact and case-sensitive. "genuineintel" and an unlisted string both land on index
  // 1 with styles 0, and only that row shows "BadCpuVendor" instead of the vendor string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TProcessorVendor vendor = Processor(Cpu(c.id, 0)).Vendor();
    EXPECT_EQ(c.index, vendor.VendorIndex());
    EXPECT_EQ(c.company, vendor.CompanyName());
    EXPECT_EQ(c.featureStyle, vendor.FeatureStyle());
    EXPECT_EQ(c.cacheStyle, vendor.CacheStyle());
    EXPECT_EQ(c.index == 1 ? "BadCpuVendor" : c.id, vendor.VendorSignature());
  }
}

TEST(CpuSignature, fields_of_the_signature) {
  // Expected fields, extended markers and text for one leaf-1 EAX.
  struct Case {
    const char* vendor;
    uint32_t eax;
    uint32_t type, family, model, stepping;
    bool familyExtended, modelExtended;
    const char* text;
  } cases[] = {
      {"GenuineIntel", Signature(5, 4, 3, 1), 1, 5, 4, 3, false, false, "x86 Family 5 Model 4 Stepping 3"},
      {"GenuineIntel", Signature(6, 8, 3), 0, 6, 8, 3, false, true, "x86 Family 6 Model 8 Stepping 3"},
      // Family 15 with extended family 1 is 16.
      {"AuthenticAMD", Signature(15, 2, 0, 0, 0, 1), 0, 16, 2, 0, true, true, "x86 Family 16 Model 2 Stepping 0"},
      // The extended model counts in units of 16: model field 14, extended model 9 is 158.
      {"GenuineIntel", Signature(6, 14, 10, 0, 9), 0, 6, 158, 10, false, true, "x86 Family 6 Model 158 Stepping 10"},
      {"AuthenticAMD", Signature(15, 2, 1, 0, 0, 11), 0, 26, 2, 1, true, true, "x86 Family 26 Model 2 Stepping 1"},
      {"AuthenticAMD", Signature(5, 8, 12, 0, 3), 0, 5, 8, 12, false, false, "x86 Family 5 Model 8 Stepping 12"},
  };
  // The extended family is added only to base family 15: 15 + 1 = 16 and 15 + 11 = 26, both marked
  // Extended. The model is marked Extended for families 6 and 15 even with extended model 0.
  // Family 5 ignores its extended model of 3 and stays model 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TProcessorSignature s = Processor(Cpu(c.vendor, c.eax)).Signature();
    EXPECT_EQ(c.type, s.ProcessorType().Value);
    EXPECT_EQ(c.family, s.Family().Value);
    EXPECT_EQ(c.familyExtended, s.Family().Extended);
    EXPECT_EQ(c.model, s.Model().Value);
    EXPECT_EQ(c.modelExtended, s.Model().Extended);
    EXPECT_EQ(c.stepping, s.Stepping().Value);
    EXPECT_EQ(c.text, s.Text());
    // RawSignature returns the leaf-1 EAX untouched, extended fields included.
    EXPECT_EQ(c.eax, s.RawSignature());
  }
}

TEST(CpuSignature, brand_id_of_late_amd_processors_comes_from_the_extended_leaf) {
  // Family 15 model 5 with extended leaves up to $80000001, whose EBX carries the brand id.
  auto amd = Cpu("AuthenticAMD", Signature(15, 5, 1), 0x80000001);
  amd->leaves[0x80000001].ebx = 0x1234;
  EXPECT_EQ(0x1234u, Processor(amd).Signature().BrandId().Value);
  EXPECT_TRUE(Processor(amd).Signature().BrandId().Extended);
  // Leaf-1 EBX now has low byte 0x07, so it wins over the extended leaf. Only that low byte is
  // kept: 0x00020107 gives 7.
  amd->leaves[1].ebx = 0x00020107;  // not zero: its low byte
  EXPECT_EQ(7u, Processor(amd).Signature().BrandId().Value);
  // Model 4 of the same family does not read the extended leaf and gets brand id 0 despite its
  // EBX.
  auto early = Cpu("AuthenticAMD", Signature(15, 4, 1), 0x80000001);
  early->leaves[0x80000001].ebx = 0x1234;
  EXPECT_EQ(0u, Processor(early).Signature().BrandId().Value);
  // The same signature under GenuineIntel takes the low byte of leaf-1 EBX: 0x0E of 0x0A0B0C0E.
  auto intel = Cpu("GenuineIntel", Signature(15, 5, 1), 0x80000001);
  intel->leaves[1].ebx = 0x0A0B0C0E;
  EXPECT_EQ(0x0Eu, Processor(intel).Signature().BrandId().Value);
}

// ---- features ----

TEST(CpuFeatures, feature_sets_follow_the_vendor_style) {
  // Expected row counts of each feature set for a vendor and its highest extended leaf.
  struct Case {
    const char* vendor;
    uint32_t maxExtended;
    uint32_t standardEdx, standardEcx, extendedEdx, power;
  } cases[] = {
      {"GenuineIntel", 0x80000008, 30, 3, 19, 0},
      {"AuthenticAMD", 0x80000008, 30, 3, 24, 6},
      {"GenuineTMx86", 0x80000008, 30, 3, 24, 6},
      {"CyrixInstead", 0x80000008, 30, 3, 21, 0},
      {"CentaurHauls", 0x80000001, 30, 3, 19, 0},
      {"AuthenticAMD", 0x80000006, 30, 3, 24, 0},  // no power-management leaf
      {"AuthenticAMD", 0, 30, 3, 0, 0},            // no extended leaves
  };
  // Count is the size of the row table, not the number of set bits, since every feature register
  // is zero here. Extended rows follow the vendor style: 24 for AuthenticAMD and GenuineTMx86, 21
  // for CyrixInstead, 19 for GenuineIntel and CentaurHauls. Power management needs leaf $80000007,
  // so a maximum of $80000006 gives 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.maxExtended));
    TProcessorFeatures f = Processor(Cpu(c.vendor, Signature(6, 8, 1), c.maxExtended)).Features();
    EXPECT_EQ(c.standardEdx, f.StandardEdx().Count());
    EXPECT_EQ(c.standardEcx, f.StandardEcx().Count());
    EXPECT_EQ(c.extendedEdx, f.ExtendedEdx().Count());
    EXPECT_EQ(c.power, f.PowerManagement().Count());
  }
  auto none = Cpu("GenuineIntel", 0);
  // Highest standard leaf 0 puts leaf 1 out of range, so even the standard set is empty and
  // unavailable.
  none->leaves[0].eax = 0;
  EXPECT_EQ(0u, Processor(none).Features().StandardEdx().Count());
  EXPECT_FALSE(Processor(none).Features().StandardEdx().Available());
}

// The objects that ask the processor again after they are made keep its source alive: the
// TProbeCpu and TProcessorInformation that made them may be gone (a caller writing
// Processor(...).Features() holds nothing else), and the source goes with the last of them.
TEST(CpuLifetime, features_caches_and_count_outlive_the_objects_that_made_them) {
  // Watches the source without keeping it alive; expired() turns true only once the last owner
  // lets go.
  std::weak_ptr<FakeCpu> watch;
  auto make = [&] {
    auto cpu = Cpu("AuthenticAMD", Signature(15, 4, 8), 0x80000008);
    cpu->processors = 2;
    cpu->leaves[1].edx = 1u << 23;  // MMX
    cpu->leaves[0x80000001].edx = 1u << 31;  // 3DNow!
    // Leaf $80000006 ECX holds 512 KB in bits 16..31, associativity code 6 in bits 12..15 and line
    // size 64. Code 6 is read as 8 ways.
    cpu->leaves[0x80000006].ecx = 512u << 16 | 6u << 12 | 64;
    watch = cpu;
    return cpu;
  };
  {
    // Processor(...) and its probe are temporaries gone at the end of this statement, so only
    // `features` still holds the source.
    TProcessorFeatures features = Processor(make()).Features();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(30u, features.StandardEdx().Count());
    // Names match regardless of case: "mmx" finds MMX, and "3DNOW" finds the row of extended bit
    // 31.
    EXPECT_TRUE(features.StandardEdx().ByName("mmx").Flag());
    EXPECT_TRUE(features.ExtendedEdx().ByIndex(31).Flag());
    EXPECT_TRUE(features.FeatureByName("3DNOW").Flag());
  }
  EXPECT_TRUE(watch.expired());
  {
    // Both the probe and the processor are temporaries; the cache object alone keeps the source.
    TProcessorCache cache = TProbeCpu(make(), nullptr).GetProcessor(0).Cache();
    EXPECT_EQ(512u * 1024, cache.Level2().Size());
    EXPECT_EQ("8-Way", cache.Level2().Associativity().Text());
  }
  EXPECT_TRUE(watch.expired());
  {
    // With `online` left at 0, the fake reports the logical count equal to its two processors.
    TProcessorCount count = TProbeCpu(make(), nullptr).GetProcessorCount();
    EXPECT_EQ(2u, count.Processors());
    EXPECT_EQ(2u, count.LogicalProcessors());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(CpuFeatures, features_by_bit_and_by_name) {
  // AuthenticAMD family 6 model 4 with leaves up to $80000008, so every feature set, power
  // management included, is read.
  auto amd = Cpu("AuthenticAMD", Signature(6, 4, 2), 0x80000008);
  amd->leaves[1].edx = 1u << 8 | 1u << 23;
  amd->leaves[1].ecx = 1u << 7;
  amd->leaves[0x80000001].edx = 1u << 22 | 1u << 31;
  amd->leaves[0x80000007].edx = 1u << 0;
  TProcessorFeatures f = Processor(amd).Features();
  // ByIndex takes the bit number within the register. The row it returns carries mnemonic,
  // description, flag and bit index together.
  TCpuFeature cx8 = f.StandardEdx().ByIndex(8);
  EXPECT_EQ("CX8", cx8.Mnemonic());
  EXPECT_EQ("CMPXCHG8 instrucion support", cx8.Description());
  EXPECT_TRUE(cx8.Flag());
  EXPECT_EQ(8u, cx8.BitIndex());
  EXPECT_EQ("TM2", f.StandardEcx().ByIndex(7).Mnemonic());
  EXPECT_TRUE(f.StandardEcx().ByIndex(7).Flag());
  EXPECT_EQ("MP", f.ExtendedEdx().ByIndex(19).Mnemonic());  // the AMD row overrides CLFSH
  EXPECT_EQ("TS", f.PowerManagement().ByIndex(0).Mnemonic());
  EXPECT_TRUE(f.PowerManagement().ByIndex(0).Flag());
  // "mmx+" on AMD is bit 22 of leaf $80000001.
  TCpuFeature mmxPlus = f.FeatureByName("mmx+");
  EXPECT_EQ("MMX+", mmxPlus.Mnemonic());
  EXPECT_EQ(22u, mmxPlus.BitIndex());
  EXPECT_TRUE(mmxPlus.Flag());
  EXPECT_TRUE(f.FeatureByName("3dnow").Flag());
  EXPECT_TRUE(f.FeatureByName("MMX").Flag());
  // A known feature whose bit is clear still reports its bit index, 25 for SSE, with Flag false.
  EXPECT_FALSE(f.FeatureByName("sse").Flag());
  EXPECT_EQ(25u, f.FeatureByName("sse").BitIndex());
  // AMD family 6 reports the fast system call at bit 10.
  EXPECT_EQ(10u, f.FeatureByName("sep").BitIndex());
  EXPECT_EQ("SEP", f.FeatureByName("sep").Mnemonic());

  // Family 5 with no extended leaves: PGE is looked up at bit 9 here, where the GenuineIntel case
  // below gives 13.
  auto k5 = Cpu("AuthenticAMD", Signature(5, 0, 1));
  k5->leaves[1].edx = 1u << 9;
  EXPECT_EQ(9u, Processor(k5).Features().FeatureByName("PGE").BitIndex());
  EXPECT_TRUE(Processor(k5).Features().FeatureByName("PGE").Flag());

  // On Intel the same name is no feature at all.
  auto intel = Cpu("GenuineIntel", Signature(6, 8, 1), 0x80000008);
  intel->leaves[0x80000001].edx = 0xFFFFFFFF;
  // "mmx+" has a row only for AuthenticAMD and CyrixInstead. On GenuineIntel, both it and an
  // unknown name give the reserved row with bit 255 and a clear flag, even with every extended EDX
  // bit set.
  for (const char* name : {"mmx+", "NOSUCH"}) {
    TCpuFeature unknown = Processor(intel).Features().FeatureByName(name);
    EXPECT_EQ("RES", unknown.Mnemonic()) << name;
    EXPECT_EQ("Reserved or unused", unknown.Description());
    EXPECT_EQ(255u, unknown.BitIndex());
    EXPECT_FALSE(unknown.Flag());
  }
  // Bit 10 of leaf-1 EDX has no GenuineIntel row and reads as reserved.
  EXPECT_EQ("RES", Processor(intel).Features().StandardEdx().ByIndex(10).Mnemonic());
  EXPECT_EQ(13u, Processor(intel).Features().FeatureByName("pge").BitIndex());

  // CyrixInstead places "MMX+" at extended bit 24, not at bit 22 as AuthenticAMD does.
  auto cyrix = Cpu("CyrixInstead", Signature(6, 0, 1), 0x80000001);
  cyrix->leaves[0x80000001].edx = 1u << 24;
  EXPECT_EQ(24u, Processor(cyrix).Features().FeatureByName("MMX+").BitIndex());
  EXPECT_TRUE(Processor(cyrix).Features().FeatureByName("MMX+").Flag());

  // A leaf that is not there leaves every flag clear.
  auto noPower = Cpu("AuthenticAMD", Signature(6, 4, 2), 0x80000006);
  // These ones are not read, because the highest extended leaf is $80000006.
  noPower->leaves[0x80000007].edx = 0xFFFFFFFF;
  EXPECT_FALSE(Processor(noPower).Features().PowerManagement().ByIndex(0).Flag());
}

// The logical processors are those the system runs. Leaf 1's per-package field (bits 16..23 of
// EBX, with HTT) is room in the package, not processors fitted, and each processor reports the
// whole package: it counts nothing by itself.
TEST(CpuCount, logical_processors_are_the_systems_whatever_leaf_1_says) {
  // Leaf-1 registers, the fake's processor and online counts, and the expected logical count.
  struct Case {
    const char* what;
    const char* vendor;
    uint32_t leaf1Eax, leaf1Ebx, leaf1Edx;
    uint32_t processors, online;
    uint32_t logical;
  } cases[] = {
      // This machine's registers: an eight-processor AMD EPYC under a hypervisor whose leaf 1
      // says 254 per package (summed, 2032).
      {"AMD EPYC, 8 processors", "AuthenticAMD", 0x00B00F21, 0x73FE0800, 0x178BFBFF, 8, 8, 8},
      // A Pentium 4 with Hyper-Threading: two per package, the system runs both of each.
      {"Pentium 4 HT, 2 packages", "GenuineIntel", Signature(15, 2, 9), 0x00020800, 1u << 28, 4, 4, 4},
      // The program may run on 4 of the system's 16.
      {"16 online, 4 allowed", "GenuineIntel", Signature(6, 14, 10, 0, 9), 0x00100800, 1u << 28, 4, 16, 16},
      // Without HTT, one processor.
      {"Pentium III", "GenuineIntel", 0x686, 0, 0, 1, 1, 1},
  };
  // Highest extended leaf $80000008 in every row, so leaf 1's package field and HTT bit are there
  // for the probe to read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cpu = Cpu(c.vendor, c.leaf1Eax, 0x80000008);
    cpu->leaves[1].ebx = c.leaf1Ebx;
    cpu->leaves[1].edx = c.leaf1Edx;
    cpu->processors = c.processors;
    cpu->online = c.online;
    TProbeCpu probe(cpu, nullptr);
    // MultiProcessor follows ProcessorCount and is true from two up.
    EXPECT_EQ(c.processors > 1, probe.MultiProcessor());
    EXPECT_EQ(c.processors, probe.GetProcessorCount().Processors());
    // Equals the fake's LogicalProcessorCount. The third row gives 16 although only 4 processors
    // are reported.
    EXPECT_EQ(c.logical, probe.GetProcessorCount().LogicalProcessors());
  }
}

// ---- names ----

struct NameCase {
  // Vendor string placed in leaf 0.
  const char* vendor;
  // Leaf-1 EAX.
  uint32_t eax;
  // Written whole into leaf-1 EBX. A value that matches no name row, such as 5 on family 4 model
  // 8, leaves the choice to family and model.
  uint32_t brandId;
  uint32_t leaf2;  // Intel cache descriptors (low byte 1)
  // Sets leaf-1 EDX bit 18. With no cache descriptors, family 6 model 6 gives Mobile Celeron with
  // the bit and Celeron without it.
  bool psn;
  // Expected name text.
  const char* name;
};

TEST(CpuName, every_row_of_the_name_tables) {
  const NameCase cases[] = {
      // Intel by brand id.
      {"GenuineIntel", 0x6B1, 1, 0, false, "Intel Celeron"},
      {"GenuineIntel", 0x6B1, 10, 0, false, "Intel Celeron"},
      {"GenuineIntel", 0x686, 2, 0, false, "Intel Pentium III"},
      {"GenuineIntel", 0x686, 4, 0, false, "Intel Pentium III"},
      {"GenuineIntel", 0x6B1, 3, 0, false, "Intel Celeron"},
      {"GenuineIntel", 0x6B4, 3, 0, false, "Intel Pentium III Xeon"},
      {"GenuineIntel", 0x6B1, 6, 0, false, "Intel Mobile Pentium III"},
      {"GenuineIntel", 0x6B1, 7, 0, false, "Intel Mobile Celeron"},
      {"GenuineIntel", 0x6B1, 15, 0, false, "Intel Mobile Celeron"},
      {"GenuineIntel", 0xF12, 8, 0, false, "Intel Pentium 4"},
      {"GenuineIntel", 0xF13, 8, 0, false, "Intel Geniune Processor"},
      {"GenuineIntel", 0xF12, 9, 0, false, "Intel Pentium 4"},
      {"GenuineIntel", 0xF24, 9, 0, false, "Intel Geniune Processor"},
      {"GenuineIntel", 0xF12, 11, 0, false, "Intel Xeon MP"},
      {"GenuineIntel", 0xF13, 11, 0, false, "Intel Xeon"},
      {"GenuineIntel", 0xF24, 12, 0, false, "Intel Xeon MP"},
      {"GenuineIntel", 0xF12, 14, 0, false, "Intel Xeon"},
      {"GenuineIntel", 0xF13, 14, 0, false, "Intel Mobile Pentium 4"},
      // Intel by family and model when the brand id names nothing.
      {"GenuineIntel", Signature(4, 4, 0), 0, 0, false, "Intel 80486SX"},
      {"GenuineIntel", Signature(4, 7, 0), 0, 0, false, "Intel 80486DX2"},
      {"GenuineIntel", Signature(4, 8, 0), 5, 0, false, "Intel 80486DX4"},
      {"GenuineIntel", Signature(5, 0, 0), 0, 0, false, "Intel Pentium"},
      {"GenuineIntel", Signature(5, 2, 0), 0, 0, false, "Intel Pentium"},
      {"GenuineIntel", Signature(5, 7, 0), 0, 0, false, "Intel Pentium"},
      {"GenuineIntel", Signature(5, 3, 0), 0, 0, false, "Intel Pentium Overdrive"},
      {"GenuineIntel", Signature(5, 4, 0), 0, 0, false, "Intel Pentium MMX"},
      {"GenuineIntel", Signature(6, 0, 0), 0, 0, false, "Intel Pentium Pro"},
      {"GenuineIntel", Signature(6, 1, 9), 0, 0, false, "Intel Pentium Pro"},
      {"GenuineIntel", Signature(6, 3, 0, 1), 0, 0, false, "Intel Pentium II Overdrive"},
      {"GenuineIntel", Signature(6, 3, 0), 0, 0, false, "Intel Pentium II"},
      {"GenuineIntel", Signature(6, 5, 0), 0, 0x00004101, false, "Intel Pentium II"},  // 128 KB is above 131071
      {"GenuineIntel", Signature(6, 5, 0), 0, 0, false, "Intel Celeron"},
      {"GenuineIntel", Signature(6, 5, 0), 0, 0x00004301, false, "Intel Pentium II"},
      {"GenuineIntel", Signature(6, 5, 0), 0, 0x00004501, false, "Intel Pentium II Xeon"},
      {"GenuineIntel", Signature(6, 6, 0), 0, 0x00004201, false, "Intel Mobile Pentium II"},
      {"GenuineIntel", Signature(6, 6, 0), 0, 0x00004101, false, "Intel Mobile Pentium II"},
      {"GenuineIntel", Signature(6, 6, 0), 0, 0, true, "Intel Mobile Celeron"},
      {"GenuineIntel", Signature(6, 6, 0), 0, 0, false, "Intel Celeron"},
      {"GenuineIntel", Signature(6, 7, 0), 0, 0x00004501, false, "Intel Pentium III Xeon"},
      {"GenuineIntel", Signature(6, 7, 0), 0, 0x00004301, false, "Intel Pentium III"},
      {"GenuineIntel", Signature(6, 8, 3), 0, 0, false, "Intel x86 Family 6 Model 8 Stepping 3"},
      {"GenuineIntel", Signature(4, 5, 1), 13, 0, false, "Intel x86 Family 4 Model 5 Stepping 1"},
      // AMD.
      {"AuthenticAMD", Signature(4, 3, 0), 0, 0, false, "AMD AM486DX2"},
      {"AuthenticAMD", Signature(4, 7, 0), 0, 0, false, "AMD AM486DX2"},
      {"AuthenticAMD", Signature(4, 9, 0), 0, 0, false, "AMD AM486DX2"},
      {"AuthenticAMD", Signature(4, 14, 0), 0, 0, false, "AMD AM5x86"},
      {"AuthenticAMD", Signature(4, 15, 0), 0, 0, false, "AMD AM5x86"},
      {"AuthenticAMD", Signature(5, 0, 0), 0, 0, false, "AMD K5"},
      {"AuthenticAMD", Signature(5, 3, 0), 0, 0, false, "AMD K5"},
      {"AuthenticAMD", Signature(5, 6, 0), 0, 0, false, "AMD K6"},
      {"AuthenticAMD", Signature(5, 7, 0), 0, 0, false, "AMD K6"},
      {"AuthenticAMD", Signature(5, 8, 0), 0, 0, false, "AMD K6 2"},
      {"AuthenticAMD", Signature(5, 9, 0), 0, 0, false, "AMD K6 III"},
      {"AuthenticAMD", Signature(5, 13, 0), 0, 0, false, "AMD K6 III"},
      {"AuthenticAMD", Signature(6, 4, 2), 0, 0, false, "AMD x86 Family 6 Model 4 Stepping 2"},
      // Cyrix, Via/Centaur, NexGen, UMC, Rise, Transmeta and unknown vendors.
      {"CyrixInstead", Signature(4, 4, 0), 0, 0, false, "Cyrix Media GX"},
      {"CyrixInstead", Signature(4, 9, 0), 0, 0, false, "Cyrix Cx5x86"},
      {"CyrixInstead", Signature(5, 2, 0), 0, 0, false, "Cyrix 6x86"},
      {"CyrixInstead", Signature(5, 4, 0), 0, 0, false, "Cyrix GXm"},
      {"CyrixInstead", Signature(6, 0, 0), 0, 0, false, "Cyrix 6x86MX"},
      {"CyrixInstead", Signature(6, 5, 0), 0, 0, false, "Cyrix M2"},
      {"CyrixInstead", Signature(6, 6, 0), 0, 0, false, "Via Cyrix III"},
      {"CyrixInstead", Signature(6, 8, 0), 0, 0, false, "Via Cyrix III"},
      {"CyrixInstead", Signature(6, 9, 0), 0, 0, false, "Cyrix x86 Family 6 Model 9 Stepping 0"},
      {"CentaurHauls", Signature(5, 4, 0), 0, 0, false, "IDT WinChip"},
      {"CentaurHauls", Signature(5, 8, 0), 0, 0, false, "IDT WinChip 2"},
      {"CentaurHauls", Signature(5, 9, 0), 0, 0, false, "IDT WinChip 3"},
      {"CentaurHauls", Signature(6, 7, 0), 0, 0, false, "Via x86 Family 6 Model 7 Stepping 0"},
      {"NexGenDriven", Signature(5, 0, 0), 0, 0, false, "NexGen Nx586"},
      {"NexGenDriven", Signature(5, 1, 0), 0, 0, false, "NexGen x86 Family 5 Model 1 Stepping 0"},
      {"UMC UMC UMC ", Signature(4, 1, 0), 0, 0, false, "UMC U5D"},
      {"UMC UMC UMC ", Signature(4, 2, 0), 0, 0, false, "UMC U5D"},
      {"UMC UMC UMC ", Signature(4, 3, 0), 0, 0, false, "UMC x86 Family 4 Model 3 Stepping 0"},
      {"RiseRiseRise", Signature(5, 0, 0), 0, 0, false, "Rise iDragon"},
      {"RiseRiseRise", Signature(5, 2, 0), 0, 0, false, "Rise iDragon II"},
      {"RiseRiseRise", Signature(5, 8, 0), 0, 0, false, "Rise x86 Family 5 Model 8 Stepping 0"},
      {"GenuineTMx86", Signature(5, 4, 3), 0, 0, false, "Transmeta x86 Family 5 Model 4 Stepping 3"},
      {"SiS SiS SiS ", Signature(5, 0, 1), 0, 0, false, "Unknown x86 Family 5 Model 0 Stepping 1"},
  };
  // Highest extended leaf $80000001 keeps the brand string out of reach, since it needs $80000004.
  // Every row therefore comes from the tables, and FromLookup is true. When no row matches, the
  // vendor word is put before the signature text, "Unknown" for an unlisted vendor.
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.eax) + " brand " + std::to_string(c.brandId));
    auto cpu = Cpu(c.vendor, c.eax, 0x80000001);
    cpu->leaves[1].ebx = c.brandId;
    if (c.psn) cpu->leaves[1].edx = 1u << 18;
    // Leaf 2 is set only when a row gives descriptors. Otherwise it reads zero and no level-2 size
    // is known, which the family 6 model 5 row names Celeron.
    if (c.leaf2) cpu->leaves[2].eax = c.leaf2;
    TProcessorName name = Processor(cpu).Name();
    EXPECT_TRUE(name.FromLookup());
    EXPECT_EQ(c.name, name.Text());
  }
}

TEST(CpuName, brand_string_wins_and_is_trimmed) {
  // Leaves up to $80000004, so the three brand-string leaves are read.
  auto intel = Cpu("GenuineIntel", Signature(6, 8, 3), 0x80000004);
  // Leading spaces, a trailing tab and space, and the NUL padding are all trimmed away.
  SetBrandString(*intel, "      Intel(R) Pentium(R) III CPU 1000MHz\t ");
  TProcessorName name = Processor(intel).Name();
  EXPECT_FALSE(name.FromLookup());
  EXPECT_EQ("Intel(R) Pentium(R) III CPU 1000MHz", name.Text());

  // Below leaf $80000004 the brand string is not read: the vendor table names it.
  auto amd = Cpu("AuthenticAMD", Signature(6, 4, 2), 0x80000003);
  SetBrandString(*amd, "AMD Athlon(tm)");
  // Falls back to the vendor word and signature text, exactly as the name table's AuthenticAMD
  // family 6 model 4 row does.
  EXPECT_EQ("AMD x86 Family 6 Model 4 Stepping 2", Processor(amd).Name().Text());

  // Transmeta's brand string lies in its own range, $80860003 .. $80860006.
  auto tm = Cpu("GenuineTMx86", Signature(5, 4, 3), 0x80000001);
  // Highest leaf of the $80860000 range; $80860006 covers all four brand leaves.
  tm->leaves[0x80860000].eax = 0x80860006;
  const std::string brand = "Transmeta(tm) Crusoe(tm) Processor TM5800";
  std::string padded = brand;
  // 64 bytes, 16 for each of four leaves, in EAX..EDX order, as SetBrandString does for three
  // leaves.
  padded.resize(64, '\0');
  for (uint32_t i = 0; i < 4; ++i) {
    const char* p = padded.data() + 16 * i;
    tm->leaves[0x80860003 + i] = {Chars(p), Chars(p + 4), Chars(p + 8), Chars(p + 12)};
  }
  EXPECT_EQ(brand, Processor(tm).Name().Text());
  // With the range ending at $80860005, the last brand leaf is out of reach and the name comes
  // from the tables instead.
  tm->leaves[0x80860000].eax = 0x80860005;
  EXPECT_TRUE(Processor(tm).Name().FromLookup());
}

TEST(CpuName, without_cpuid_the_name_comes_from_cpuinfo) {
  // Two /proc/cpuinfo-style texts. The first has both a Hardware line and a Model line; the second
  // has only a model name with trailing spaces.
  const std::string arm =
      "processor\t: 0\nBogoMIPS\t: 48.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n\n"
      "Hardware\t: BCM2835\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n";
  const std::string riscv = "processor\t: 0\nmodel name\t: Spike RV64  \nisa\t\t: rv64imafdc\n";
  // The Hardware value is taken over the Model line, and the model-name value is trimmed. An empty
  // value or an empty text gives back the second argument.
  EXPECT_EQ("BCM2835", ProcessorNameFromCpuinfo(arm, "aarch64"));
  EXPECT_EQ("Spike RV64", ProcessorNameFromCpuinfo(riscv, "riscv64"));
  EXPECT_EQ("aarch64", ProcessorNameFromCpuinfo("processor\t: 0\nmodel name\t:\n", "aarch64"));
  EXPECT_EQ("aarch64", ProcessorNameFromCpuinfo("", "aarch64"));

  // HasCpuid returns false, so the probe takes its name from NameWithoutCpuid. No leaf is set in
  // this fake.
  class NoCpuid : public FakeCpu {
   public:
    bool HasCpuid() override { return false; }
    std::string NameWithoutCpuid() override { return "BCM2835"; }
  };
  auto cpu = std::make_shared<NoCpuid>();
  TProcessorInformation p = Processor(cpu);
  EXPECT_EQ("BCM2835", p.Name().Text());
  // Without CPUID, the vendor is the unknown row (index 1), and neither a level-2 cache nor a
  // serial number is available.
  EXPECT_EQ(1u, p.Vendor().VendorIndex());
  EXPECT_FALSE(p.Cache().Level2().Available());
  EXPECT_FALSE(p.Serial().Available());
}

// ---- caches ----

TEST(CpuCache, intel_descriptors) {
  // Family 15 with leaves up to $80000004; here the leaf-2 descriptors decide every cache.
  auto intel = Cpu("GenuineIntel", Signature(15, 2, 9), 0x80000004);
  intel->leaves[2] = {0x00432C01, 0, 0, 0};  // $2C and $43
  TProcessorCache cache = Processor(intel).Cache();
  TCpuSegmentedCache level1 = cache.Level1();
  // Descriptor $2C fills only the level-1 data cache: 32 KB, 64-byte lines, 8 ways. Code and
  // unified stay unavailable.
  EXPECT_TRUE(level1.Data.Available());
  EXPECT_EQ(32u * 1024, level1.Data.Size());
  EXPECT_EQ(64u, level1.Data.LineSize());
  EXPECT_EQ("8-Way", level1.Data.Associativity().Text());
  EXPECT_EQ(8u, level1.Data.Associativity().Ways());
  EXPECT_FALSE(level1.Code.Available());
  EXPECT_FALSE(level1.Unified.Available());
  // Descriptor $43 gives level 2: 512 KB, 32-byte lines, 4 ways.
  EXPECT_TRUE(cache.Level2().Available());
  EXPECT_EQ(512u * 1024, cache.Level2().Size());
  EXPECT_EQ(32u, cache.Level2().LineSize());
  EXPECT_EQ("4-Way", cache.Level2().Associativity().Text());
  EXPECT_FALSE(cache.Level3().Available());
  EXPECT_FALSE(cache.Trace().Available());

  // $40 alone: no level-2 cache, size 0.
  intel->leaves[2] = {0x00004001, 0, 0, 0};
  // $40 yields size 0 and associativity "None" for level 2, and level 3 stays at 0 too.
  EXPECT_EQ(0u, Processor(intel).Cache().Level2().Size());
  EXPECT_EQ("None", Processor(intel).Cache().Level2().Associativity().Text());
  EXPECT_EQ(0u, Processor(intel).Cache().Level3().Size());

  // Descriptors in every register, the last row in table order winning; a register with bit 31
  // set holds none; leaf 2 runs as often as its first answer says.
  intel->leaves[2] = {0x00007002, 0x00230845, 0x80000029, 0x00000030};
  TProcessorCache many = Processor(intel).Cache();
  // $70 is a 12 KB trace cache with no line size.
  EXPECT_EQ(12u * 1024, many.Trace().Size());
  EXPECT_EQ(0u, many.Trace().LineSize());
  EXPECT_EQ(1024u * 1024, many.Level3().Size());
  EXPECT_EQ(2048u * 1024, many.Level2().Size());
  EXPECT_EQ(32u * 1024, many.Level1().Code.Size());  // $30 after $08
  // repeats[2] holds the repeat of the last leaf-2 call: 2, from EAX's low byte.
  EXPECT_EQ(2u, intel->repeats[2]);

  // Cyrix answers with descriptors in the extended leaves.
  auto cyrix = Cpu("CyrixInstead", Signature(6, 0, 0), 0x80000006);
  // Low bytes 0x0A and 0x70 of leaf $80000005, and 0x41 of leaf $80000006 ECX, are read as
  // descriptors for CyrixInstead.
  cyrix->leaves[0x80000005] = {0x0000000A, 0, 0, 0x70};
  cyrix->leaves[0x80000006] = {0, 0, 0x41, 0};
  TProcessorCache c = Processor(cyrix).Cache();
  EXPECT_EQ(8u * 1024, c.Level1().Data.Size());
  EXPECT_EQ("2-Way", c.Level1().Data.Associativity().Text());
  EXPECT_EQ(12u * 1024, c.Trace().Size());
  EXPECT_EQ(128u * 1024, c.Level2().Size());
}

TEST(CpuCache, extended_leaves) {
  // A vendor, a signature and a leaf $80000006 ECX, with the level-2 size and associativity text
  // expected.
  struct Case {
    const char* vendor;
    uint32_t eax;
    uint32_t level2Ecx;
    uint32_t level2Size;
    const char* level2Ways;
  } cases[] = {
      // AMD family 6 reads a wrong associativity: it is 16-way.
      {"AuthenticAMD", Signature(6, 4, 2), 256u << 16 | 4u << 12 | 64, 256 * 1024, "16-Way"},
      {"AuthenticAMD", Signature(15, 4, 8), 512u << 16 | 8u << 12 | 64, 512 * 1024, "16-Way"},
      {"AuthenticAMD", Signature(15, 4, 8), 1024u << 16 | 6u << 12 | 64, 1024 * 1024, "8-Way"},
      // Via/Centaur keeps the size in the top byte.
      {"CentaurHauls", Signature(6, 7, 0), 64u << 24 | 4u << 12 | 32, 64 * 1024, "4-Way"},
      {"GenuineTMx86", Signature(5, 4, 3), 256u << 16 | 15u << 12 | 32, 256 * 1024, "Full"},
  };
  // ECX layout used below: size in KB in bits 16..31, associativity code in bits 12..15, line size
  // in bits 0..7. CentaurHauls reads only the top byte: 64 << 24 read as bits 16..31 would be
  // 16384 KB, but the expected size is 64 KB.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.eax));
    auto cpu = Cpu(c.vendor, c.eax, 0x80000006);
    // Leaf $80000005 ECX is the data cache and EDX the code cache. Each holds size in KB in the
    // top byte, ways in bits 16..23 and line size in the low byte: 64 KB 2-way and 32 KB 4-way.
    cpu->leaves[0x80000005] = {0, 0, 64u << 24 | 2u << 16 | 64, 32u << 24 | 4u << 16 | 32};
    cpu->leaves[0x80000006] = {0, 0, c.level2Ecx, 0};
    TProcessorCache cache = Processor(cpu).Cache();
    EXPECT_EQ(64u * 1024, cache.Level1().Data.Size());
    EXPECT_EQ("2-Way", cache.Level1().Data.Associativity().Text());
    EXPECT_EQ(64u, cache.Level1().Data.LineSize());
    EXPECT_EQ(32u * 1024, cache.Level1().Code.Size());
    EXPECT_EQ("4-Way", cache.Level1().Code.Associativity().Text());
    EXPECT_FALSE(cache.Level1().Unified.Available());
    EXPECT_EQ(c.level2Size, cache.Level2().Size());
    EXPECT_EQ(c.level2Ways, cache.Level2().Associativity().Text());
    // The line size is the low byte of ECX, 64 or 32 here.
    EXPECT_EQ(c.level2Ecx & 0xFF, cache.Level2().LineSize());
    EXPECT_FALSE(cache.Level3().Available());
    EXPECT_FALSE(cache.Trace().Available());
  }
  // Without the leaves nothing is available.
  auto old = Cpu("AuthenticAMD", Signature(5, 8, 0), 0x80000001);
  EXPECT_FALSE(Processor(old).Cache().Level2().Available());
  EXPECT_EQ(0u, Processor(old).Cache().Level2().Size());
  EXPECT_FALSE(Processor(old).Cache().Level3().Available());
}

TEST(CpuCache, associativity_texts) {
  // 0 reads "None", 1 reads "Direct", and other counts read "n-Way". kFull and kUnknown are
  // special values that give "Full" and the empty text.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "None"},   {1, "Direct"},  {2, "2-Way"},   {3, "3-Way"},   {8, "8-Way"},
      {12, "12-Way"}, {16, "16-Way"}, {128, "128-Way"},
      {TCpuCacheAssociativity::kFull, "Full"}, {TCpuCacheAssociativity::kUnknown, ""},
  };
  // Ways returns the value passed in unchanged, the special values included.
  for (const auto& [ways, text] : cases) {
    EXPECT_EQ(text, TCpuCacheAssociativity(ways).Text()) << ways;
    EXPECT_EQ(ways, TCpuCacheAssociativity(ways).Ways());
  }
}

// Each level's associativity by its own rule: level 1 of leaf $80000005 gives the number of ways
// itself ($FF fully associative), levels 2 and 3 of leaf $80000006 a 4-bit code, 9 of which says
// that the level's sub-leaf of $8000001D tells. Level 3 is the EDX of $80000006, in 512 KB units.
TEST(CpuCache, recorded_registers_of_current_processors) {
  // What one cache should report; sizeKB is multiplied by 1024 for the check.
  struct Level {
    bool available;
    uint32_t sizeKB;
    const char* ways;
    uint32_t line;
  };
  // Registers of leaves $80000005 and $80000006, the sub-leaves of $8000001D, and the four caches
  // they should give.
  struct Case {
    const char* what;
    uint32_t leaf1Eax, maxExtended;
    TCpuRegisters leaf5, leaf6;
    std::vector<TCpuRegisters> leaf1D;
    Level code, data, level2, level3;
  } cases[] = {
      // This machine (AMD EPYC, family 26, under a hypervisor whose leaf $8000001D is empty):
      // an 8-way code cache read "16-Way" and a 12-way data cache nothing through the level-2
      // codes.
      {"AMD EPYC family 26",
       0x00B00F21, 0x80000021,
       {0xFF60FF40, 0xFF60FF40, 0x300C0140, 0x20080140},
       {0x40802040, 0x60804040, 0x04006140, 0x0FE09140},
       {},
       {true, 32, "8-Way", 64}, {true, 48, "12-Way", 64}, {true, 1024, "8-Way", 64},
       {true, 1016 * 512, "", 64}},
      // An eight-core of family 25 with a 32 MB level-3 cache whose ways its cache leaf gives.
      {"AMD family 25, cache leaf",
       Signature(15, 1, 0, 0, 2, 10), 0x80000020,
       {0xFF40FF40, 0xFF40FF40, 0x20080140, 0x20080140},
       {0x48002200, 0x68004200, 0x02006140, 0x01009140},
       {{0x00004121, 0x01C0003F, 0x0000003F, 0},
        {0x00004122, 0x01C0003F, 0x0000003F, 0},
        {0x00004143, 0x01C0003F, 0x000003FF, 0},
        {0x0003C163, 0x03C0003F, 0x00007FFF, 1}},
       {true, 32, "8-Way", 64}, {true, 32, "8-Way", 64}, {true, 512, "8-Way", 64},
       {true, 32 * 1024, "16-Way", 64}},
      // The same, its cache leaf naming a fully associative level 3.
      {"AMD family 25, fully associative level 3",
       Signature(15, 1, 0, 0, 2, 10), 0x80000020,
       {0, 0, 0x20FF0140, 0x20080140},
       {0, 0, 0x02006140, 0x01009140},
       {{0x00004121, 0x01C0003F, 0x0000003F, 0}, {0x0003C363, 0, 0, 0}},
       {true, 32, "8-Way", 64}, {true, 32, "Full", 64}, {true, 512, "8-Way", 64},
       {true, 32 * 1024, "Full", 64}},
      // An Athlon 64: 64 KB two-way level 1, 512 KB 16-way level 2, no level 3.
      {"AMD Athlon 64",
       Signature(15, 15, 0, 0, 2, 0), 0x80000018,
       {0xFF08FF08, 0xFF20FF20, 0x40020140, 0x40020140},
       {0x00000000, 0x42004200, 0x02008140, 0x00000000},
       {},
       {true, 64, "2-Way", 64}, {true, 64, "2-Way", 64}, {true, 512, "16-Way", 64},
       {false, 0, "None", 0}},
  };
  // Worked row one: leaf $80000005 ECX 0x300C0140 gives 0x30 = 48 KB, 0x0C = 12 ways and 0x40 =
  // 64-byte lines. Leaf $80000006 EDX 0x0FE09140 has 1016 in bits 18..31, times 512 KB. Its code
  // 9, with no sub-leaves, leaves the text empty. In the family 25 row, the level-3 sub-leaf's EBX
  // 0x03C0003F has 15 in bits 22..31, read as 16 ways.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cpu = Cpu("AuthenticAMD", c.leaf1Eax, c.maxExtended);
    cpu->leaves[0x80000005] = c.leaf5;
    cpu->leaves[0x80000006] = c.leaf6;
    // Only rows that have sub-leaves install them. The others leave leaf $8000001D to
    // TCpuidSource's own SubleafRegisters through the fake's fallback.
    if (!c.leaf1D.empty()) cpu->subleaves[0x8000001D] = c.leaf1D;
    TProcessorCache cache = Processor(cpu).Cache();
    // Puts the four caches in the order of `expected`, so one loop checks them alike. Level 3 is
    // found at sub-leaf 3 in the second row and at sub-leaf 1 in the third.
    const std::pair<const char*, TCpuCache> read[] = {{"code", cache.Level1().Code},
                                                      {"data", cache.Level1().Data},
                                                      {"level 2", cache.Level2()},
                                                      {"level 3", cache.Level3()}};
    const Level* expected[] = {&c.code, &c.data, &c.level2, &c.level3};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(read[i].first);
      EXPECT_EQ(expected[i]->available, read[i].second.Available());
      EXPECT_EQ(expected[i]->sizeKB * 1024, read[i].second.Size());
      EXPECT_EQ(expected[i]->ways, read[i].second.Associativity().Text());
      EXPECT_EQ(expected[i]->line, read[i].second.LineSize());
    }
    EXPECT_FALSE(cache.Level1().Unified.Available());
    EXPECT_FALSE(cache.Trace().Available());
  }
}

// ---- speed ----

// Counters that advance by the given amounts between the two readings of a measurement.
class FakeClocks : public TSpeedClocks {
 public:
  // The TSC reads 1000, then 1000 + tscTicks; the performance counter reads 5, then 5 +
  // counterTicks. Later reads repeat the last value.
  FakeClocks(uint64_t tscTicks, int64_t counterTicks) : tsc_{1000, 1000 + tscTicks}, counter_{5, 5 + counterTicks} {}
  uint64_t TimeStampCounter() override { return Next(tsc_); }
  int64_t PerformanceCounter() override { return static_cast<int64_t>(Next(counter_)); }
  // One tick per nanosecond, so the 250000000 counter ticks used below make a quarter of a second.
  int64_t PerformanceFrequency() override { return 1000000000; }
  // Rises by 3 on each call, starting from 3.
  int64_t TickCount() override { return tick_ += 3; }
  // Adds up the requested time instead of waiting, so tests run at once and can check the total.
  void Sleep(uint32_t milliseconds) override { slept += milliseconds; }
  uint32_t slept = 0;

 private:
  template <class T>
  static uint64_t Next(std::deque<T>& values) {
    const uint64_t v = static_cast<uint64_t>(values.front());
    if (values.size() > 1) values.pop_front();
    return v;
  }
  std::deque<uint64_t> tsc_;
  std::deque<int64_t> counter_;
  int64_t tick_ = 0;
};

TEST(CpuSpeed, raw_and_normalised_speed_from_injected_counters) {
  struct Case {
    uint64_t tscTicks;  // over a quarter of a second
    uint32_t raw, normalized;
  } cases[] = {
      {383175000, 1532, 1533},  // 1532.7 MHz
      {498750000, 1995, 2000},
      {366500000, 1466, 1466},
      {250000000, 1000, 1000},
      {233325000, 933, 933},
      {200000000 / 4 * 3, 600, 600},
  };
  // Raw speed is TSC ticks over elapsed time. 383175000 ticks in 0.25 s is 1532.7 MHz, reported as
  // 1532 raw and normalised to 1533. 498750000 ticks give 1995, normalised to 2000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto clocks = std::make_shared<FakeClocks>(c.tscTicks, 250000000);
    TProcessorSpeedInformation speed = Processor(Cpu("GenuineIntel", 0x686), clocks).Speed();
    EXPECT_EQ(c.raw, speed.RawSpeed());
    EXPECT_EQ(c.normalized, speed.NormalizedSpeed());
    EXPECT_EQ("", speed.ModelRating());
    // The measurement asks the injected clocks for at least 200 ms of sleep in all.
    EXPECT_GE(clocks->slept, 200u);
  }
  // Pairs of input and normalised speed. Nearby inputs meet on one value (1516 and 1518 both give
  // 1517). 1541 goes down to 1533 while 1542 goes up to 1550, and the small inputs 1 and 9 give 0
  // and 17.
  const uint32_t normalized[][2] = {{1500, 1500}, {1516, 1517}, {1518, 1517}, {1555, 1560}, {1541, 1533},
                                    {1542, 1550}, {1584, 1583}, {1587, 1590}, {1596, 1600},
                                    {1499, 1500}, {1, 0},       {9, 17}};
  for (const auto& n : normalized) EXPECT_EQ(n[1], NormalizeSpeed(n[0])) << n[0];
}

TEST(CpuSpeed, model_rating_of_amd_processors) {
  // An AuthenticAMD family 6 model 8 whose level-2 size in KB sits in bits 16..31 of leaf
  // $80000006 ECX.
  auto amd = [](uint32_t level2KB) {
    auto cpu = Cpu("AuthenticAMD", Signature(6, 8, 1), 0x80000006);
    cpu->leaves[0x80000006].ecx = level2KB << 16 | 64;
    return cpu;
  };
  struct Case {
    uint32_t level2KB;
    uint64_t tscTicks;
    const char* rating;
  } cases[] = {
      {256, 383175000, "1800+"},  // 1532.7 MHz, normalised 1533
      {512, 383175000, "2000+"},
      {256, 375000000, "1800+"},  // 1500
      {256, 383500000, "1800+"},  // 1534 normalises to 1533
      {256, 390000000, ""},       // 1560 normalises to 1560, no row
      {512, 550000000, "3200+"},  // 2200
      {256, 237500000, "1100+"},  // 950
      {128, 383175000, ""},
      {1024, 383175000, ""},
  };
  // The rating uses the normalised speed and the level-2 size. 1533 MHz reads 1800+ with 256 KB
  // and 2000+ with 512 KB, while 128 KB or 1024 KB give no rating. The GenuineIntel processor of
  // the speed test gets none either.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level2KB) + " KB " + std::to_string(c.tscTicks));
    auto clocks = std::make_shared<FakeClocks>(c.tscTicks, 250000000);
    EXPECT_EQ(c.rating, Processor(amd(c.level2KB), clocks).Speed().ModelRating());
  }
}

TEST(CpuSpeed, rating_needs_an_exact_row_and_the_level2_size) {
  // Takes bytes and MHz, counting size in whole KB. 263167 bytes is 256 KB plus 1023 bytes and
  // still matches the 256 KB row; 263168 is 257 KB and matches none. The speed must match a row
  // exactly, so 1534 finds nothing.
  EXPECT_EQ("1800+", AMDModelRating(262144, 1533));
  EXPECT_EQ("", AMDModelRating(262144, 1534));
  EXPECT_EQ("1800+", AMDModelRating(263167, 1533));
  EXPECT_EQ("", AMDModelRating(263168, 1533));
  EXPECT_EQ("2000+", AMDModelRating(524288, 1533));
  EXPECT_EQ("2000+", AMDModelRating(525311, 1533));
  EXPECT_EQ("", AMDModelRating(525312, 1533));
  // One size can rate differently by speed: 524288 bytes gives 3000+ at 2100 MHz and 2800+ at
  // 2133.
  EXPECT_EQ("2800+", AMDModelRating(262144, 2250));
  EXPECT_EQ("3000+", AMDModelRating(524288, 2100));
  EXPECT_EQ("2800+", AMDModelRating(524288, 2133));
}

// ---- serial number and errata ----

TEST(CpuSerial, serial_texts_when_the_processor_has_one) {
  auto cpu = Cpu("GenuineIntel", 0x00000686);
  // Leaf 3 EDX 0x1234ABCD and ECX 0x0000FFFF. They count only once leaf-1 EDX bit 18 is set.
  cpu->leaves[3] = {0, 0, 0x0000FFFF, 0x1234ABCD};
  TProcessorSerial none = Processor(cpu).Serial();
  EXPECT_FALSE(none.Available());
  EXPECT_EQ("", none.Text());
  EXPECT_EQ("", none.PlainText());
  cpu->leaves[1].edx = 1u << 18;
  TProcessorSerial serial = Processor(cpu).Serial();
  EXPECT_TRUE(serial.Available());
  // Six groups of four hex digits: leaf-1 EAX (0000-0686), then leaf-3 EDX, then ECX. PlainText is
  // the same digits without dashes.
  EXPECT_EQ("0000-0686-1234-ABCD-0000-FFFF", serial.Text());
  EXPECT_EQ("000006861234ABCD0000FFFF", serial.PlainText());

  // For GenuineTMx86, the serial is leaf-3 ECX alone, in two groups.
  auto tm = Cpu("GenuineTMx86", Signature(5, 4, 3));
  tm->leaves[1].edx = 1u << 18;
  tm->leaves[3] = {0, 0, 0x00C0FFEE, 0x1234ABCD};
  EXPECT_EQ("00C0-FFEE", Processor(tm).Serial().Text());
  EXPECT_EQ("00C0FFEE", Processor(tm).Serial().PlainText());
}

TEST(CpuErrata, fdiv_and_model_erratum) {
  // One signature per vendor, with the expected model erratum.
  struct Case {
    const char* vendor;
    uint32_t eax;
    bool erratum;
  } cases[] = {
      {"AuthenticAMD", Signature(6, 3, 0), true},
      {"AuthenticAMD", Signature(6, 3, 1), false},
      {"AuthenticAMD", Signature(6, 4, 0), false},
      {"GenuineIntel", Signature(6, 3, 0), false},
  };
  // Only AuthenticAMD family 6 model 3 stepping 0 reports the model erratum here. Stepping 1,
  // model 4 and the same signature under GenuineIntel do not, and FdivBug stays false for every
  // row.
  for (const Case& c : cases) {
    TProcessorErrata errata = Processor(Cpu(c.vendor, c.eax)).Errata();
    EXPECT_EQ(c.erratum, errata.ModelErratum()) << c.vendor << " " << c.eax;
    EXPECT_FALSE(errata.FdivBug());
  }
}

}  // namespace
}  // namespace kelvara
