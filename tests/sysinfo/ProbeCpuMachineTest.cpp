// Processor identification on this machine, checked against what the kernel says in
// /proc/cpuinfo and against the thread's own affinity.
#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sysinfo/ProbeCpu40.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kelvara {
namespace {

// One block of /proc/cpuinfo per processor number: its "key : value" fields.
std::map<int, std::map<std::string, std::string>> CpuInfo() {
  std::ifstream in("/proc/cpuinfo");
  std::map<int, std::map<std::string, std::string>> blocks;
  std::map<std::string, std::string> fields;
  std::string line;
  auto flush = [&] {
    if (fields.count("processor")) blocks[std::stoi(fields["processor"])] = fields;
    fields.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    size_t start = line.find_first_not_of(" \t", colon + 1);
    fields[key] = start == std::string::npos ? "" : line.substr(start);
  }
  flush();
  return blocks;
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(0, sched_getaffinity(0, sizeof set, &set));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

#if defined(__x86_64__) || defined(__i386__)

// The test's own CPUID reading of one leaf on one CPU, with its own pinning.
TCpuRegisters DirectCpuid(int cpu, uint32_t leaf) {
  cpu_set_t saved, one;
  sched_getaffinity(0, sizeof saved, &saved);
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  EXPECT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  TCpuRegisters r;
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  sched_setaffinity(0, sizeof saved, &saved);
  return r;
}

std::string DirectBrand() {
  std::string brand;
  for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
    TCpuRegisters r = DirectCpuid(AllowedCpus()[0], leaf);
    for (uint32_t v : {r.eax, r.ebx, r.ecx, r.edx})
      for (int i = 0; i < 4; ++i) brand += static_cast<char>(v >> (8 * i));
  }
  brand.erase(brand.find_last_not_of(std::string(" \0", 2)) + 1);
  brand.erase(0, brand.find_first_not_of(' '));
  return brand;
}

// Under some hypervisors CPUID in user space is not trapped, so it describes the host's
// processor rather than what the kernel was shown at boot; /proc/cpuinfo then cannot be the
// reference for the name and the APIC ids, and the test's own reading stands in for it.
bool UserCpuidIsTheKernels(const std::map<int, std::map<std::string, std::string>>& info) {
  for (int cpu : AllowedCpus()) {
    const auto block = info.find(cpu);
    if (block == info.end() || !block->second.count("initial apicid")) return false;
    if ((std::stoul(block->second.at("initial apicid")) & 0xFF) != DirectCpuid(cpu, 1).ebx >> 24)
      return false;
  }
  return DirectBrand() == info.begin()->second.at("model name");
}

TEST(CpuMachine, processor_zero_matches_cpuinfo) {
  const auto info = CpuInfo();
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  ASSERT_TRUE(info.count(cpus[0]));
  const auto& fields = info.at(cpus[0]);
  TProcessorInformation p = GetProbeCpu()->GetProcessor(0);

  TCpuid leaf0(*MachineCpuidSource(), 0, 0);
  const std::string text = leaf0.Text();
  EXPECT_EQ(fields.at("vendor_id"), text.substr(4, 4) + text.substr(12, 4) + text.substr(8, 4));
  if (p.Vendor().VendorIndex() != kVendorUnknown) {
    EXPECT_EQ(fields.at("vendor_id"), p.Vendor().VendorSignature());
  }
  TProcessorSignature signature = p.Signature();
  EXPECT_EQ(fields.at("cpu family"), std::to_string(signature.Family().Value));
  EXPECT_EQ(fields.at("model"), std::to_string(signature.Model().Value));
  EXPECT_EQ(fields.at("stepping"), std::to_string(signature.Stepping().Value));
  const std::string name =
      UserCpuidIsTheKernels(info) ? fields.at("model name") : DirectBrand();
  if (name != fields.at("model name"))
    std::printf("note: user-space CPUID names \"%s\", the kernel \"%s\"\n", name.c_str(),
                fields.at("model name").c_str());
  EXPECT_EQ(name, p.Name().Text());
  EXPECT_EQ(name, ProcessorDisplayText());
  EXPECT_FALSE(p.Errata().FdivBug());
  // Linux switches the serial number off, and current processors have none.
  EXPECT_FALSE(p.Serial().Available());
  EXPECT_EQ("", p.Serial().Text());
}

TEST(CpuMachine, each_query_runs_on_its_processor_and_leaves_the_affinity_as_it_was) {
  const auto info = CpuInfo();
  const std::vector<int> cpus = AllowedCpus();
  TProbeCpu probe(MachineCpuidSource(), MachineSpeedClocks());
  ASSERT_EQ(cpus.size(), probe.GetProcessorCount().Processors());
  EXPECT_EQ(cpus.size() > 1, probe.MultiProcessor());
  const bool kernelsView = UserCpuidIsTheKernels(info);
  auto expectedApic = [&](int cpu) -> uint32_t {
    if (kernelsView) return std::stoul(info.at(cpu).at("initial apicid")) & 0xFF;
    return DirectCpuid(cpu, 1).ebx >> 24;
  };
  for (size_t p = 0; p < cpus.size(); ++p) {
    SCOPED_TRACE("processor " + std::to_string(p) + " = cpu " + std::to_string(cpus[p]));
    const uint32_t expected = expectedApic(cpus[p]);
    TCpuid leaf1(*MachineCpuidSource(), static_cast<uint32_t>(p), 1);
    EXPECT_EQ(expected, leaf1.Ebx().Value() >> 24);
    EXPECT_EQ(cpus, AllowedCpus());
  }
  // Beyond the last processor the query runs on the first.
  const uint32_t first = expectedApic(cpus[0]);
  TCpuid beyond(*MachineCpuidSource(), static_cast<uint32_t>(cpus.size()), 1);
  EXPECT_EQ(first, beyond.Ebx().Value() >> 24);
  EXPECT_EQ(cpus, AllowedCpus());
  EXPECT_GE(probe.GetProcessorCount().LogicalProcessors(), cpus.size());
}

TEST(CpuMachine, a_pinned_thread_runs_on_its_cpu_until_the_pin_ends) {
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "one processor: nothing is pinned";
  {
    TThreadPin pin(static_cast<uint32_t>(cpus.size() - 1));
    EXPECT_EQ(std::vector<int>{cpus.back()}, AllowedCpus());
    EXPECT_EQ(cpus.back(), sched_getcpu());
  }
  EXPECT_EQ(cpus, AllowedCpus());
}

TEST(CpuMachine, measured_speed_and_caches_are_plausible) {
  TProcessorInformation p = GetProbeCpu()->GetProcessor(0);
  TProcessorSpeedInformation speed = p.Speed();
  EXPECT_GT(speed.RawSpeed(), 100u);
  EXPECT_LE(speed.NormalizedSpeed() > speed.RawSpeed() ? speed.NormalizedSpeed() - speed.RawSpeed()
                                                        : speed.RawSpeed() - speed.NormalizedSpeed(),
            17u);
  TProcessorCache cache = p.Cache();
  if (p.Vendor().CacheStyle() == 1 && TCpuid(*MachineCpuidSource(), 0, 0x80000005).Available().Value()) {
    EXPECT_TRUE(cache.Level1().Data.Available());
    EXPECT_GT(cache.Level1().Data.Size(), 0u);
  }
  const uint32_t usage = p.Usage().Value().Value();
  EXPECT_LE(usage, 100u);
}

// One cache of processor 0 as the kernel describes it in /sys/devices/system/cpu/cpu0/cache/.
struct TSystemCache {
  uint32_t level = 0;
  std::string type;  // "Data", "Instruction", "Unified"
  uint64_t size = 0;  // bytes
  uint32_t ways = 0;  // 0 where the kernel gives none
  uint32_t line = 0;
};

std::string FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<TSystemCache> SystemCaches() {
  std::vector<TSystemCache> caches;
  const std::filesystem::path folder = "/sys/devices/system/cpu/cpu0/cache";
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
    if (e.path().filename().string().rfind("index", 0) != 0) continue;
    TSystemCache c;
    c.level = static_cast<uint32_t>(std::stoul(FirstLine(e.path() / "level")));
    c.type = FirstLine(e.path() / "type");
    const std::string size = FirstLine(e.path() / "size");  // "48K", "32768K", "1M"
    c.size = std::stoull(size) * (size.back() == 'M' ? 1024 * 1024 : size.back() == 'K' ? 1024 : 1);
    const std::string ways = FirstLine(e.path() / "ways_of_associativity");
    c.ways = ways.empty() ? 0 : static_cast<uint32_t>(std::stoul(ways));
    c.line = static_cast<uint32_t>(std::stoul(FirstLine(e.path() / "coherency_line_size")));
    caches.push_back(c);
  }
  return caches;
}

// The logical processors and caches of processor 0 against the kernel's own account of them:
// /proc/cpuinfo (one block per logical processor; "siblings" per package; "cache size", the
// level-2 cache on processors that report their caches in the extended leaves) and, where the
// kernel offers it, /sys/devices/system/cpu/cpu0/cache/ (level, type, size, ways, line).
TEST(CpuMachine, logical_processors_and_caches_match_the_systems_files) {
  const auto info = CpuInfo();
  TProbeCpu probe(MachineCpuidSource(), MachineSpeedClocks());
  const uint32_t logical = probe.GetProcessorCount().LogicalProcessors();
  EXPECT_EQ(info.size(), logical);
  EXPECT_EQ(static_cast<long>(logical), sysconf(_SC_NPROCESSORS_ONLN));
  std::map<std::string, uint32_t> packages;  // physical id: siblings
  for (const auto& [cpu, fields] : info)
    if (fields.count("physical id") && fields.count("siblings"))
      packages[fields.at("physical id")] = static_cast<uint32_t>(std::stoul(fields.at("siblings")));
  if (!packages.empty() && packages.size() * packages.begin()->second == info.size()) {
    uint32_t siblings = 0;
    for (const auto& [id, count] : packages) siblings += count;
    EXPECT_EQ(siblings, logical);
  }

  // Some hypervisors show user space another brand string than the kernel (this test's
  // machines among them); the caches are compared where both see the same processor model.
  TProcessorInformation p = probe.GetProcessor(0);
  const auto& fields = info.at(AllowedCpus()[0]);
  if (fields.at("vendor_id") != p.Vendor().VendorSignature() ||
      fields.at("cpu family") != std::to_string(p.Signature().Family().Value) ||
      fields.at("model") != std::to_string(p.Signature().Model().Value)) {
    std::printf("note: user-space CPUID shows another processor than the kernel's; caches not "
                "compared\n");
    return;
  }
  TProcessorCache cache = p.Cache();
  const std::vector<TSystemCache> system = SystemCaches();
  int compared = 0;
  for (const TSystemCache& s : system) {
    SCOPED_TRACE("level " + std::to_string(s.level) + " " + s.type);
    TCpuCache c;
    if (s.level == 1 && s.type == "Data") c = cache.Level1().Data;
    else if (s.level == 1 && s.type == "Instruction") c = cache.Level1().Code;
    else if (s.level == 1) c = cache.Level1().Unified;
    else if (s.level == 2) c = cache.Level2();
    else if (s.level == 3) c = cache.Level3();
    else continue;
    // Processors that name their caches only in leaf 4 (current Intel ones, whose leaf 2 says
    // so with descriptor $FF) have no descriptor of the level; nothing to compare then.
    if (!c.Available() && p.Vendor().CacheStyle() != 1) continue;
    ++compared;
    ASSERT_TRUE(c.Available());
    if (s.level == 3) {
      // Leaf $80000006 gives the processor's whole level-3 cache in units of 512 KB; the kernel
      // lists the share of processor 0 (one of several on processors with more core complexes).
      EXPECT_GE(c.Size(), s.size / (512 * 1024) * (512 * 1024));
    } else {
      EXPECT_EQ(s.size, c.Size());
    }
    EXPECT_EQ(s.line, c.LineSize());
    const uint32_t ways = c.Associativity().Ways();
    if (s.ways != 0 && ways != TCpuCacheAssociativity::kUnknown &&
        ways != TCpuCacheAssociativity::kFull) {
      EXPECT_EQ(s.ways, ways);
    }
  }
  // Every cache the probe reads is one the kernel lists.
  if (!system.empty()) {
    auto listed = [&](uint32_t level, const std::string& type) {
      for (const TSystemCache& s : system)
        if (s.level == level && s.type == type) return true;
      return false;
    };
    EXPECT_TRUE(!cache.Level1().Data.Available() || listed(1, "Data"));
    EXPECT_TRUE(!cache.Level1().Code.Available() || listed(1, "Instruction"));
    EXPECT_TRUE(cache.Level2().Size() == 0 || listed(2, "Unified"));
    EXPECT_TRUE(cache.Level3().Size() == 0 || listed(3, "Unified"));
  }
  // Without the folder (some virtual machines have none) the kernel still reports "cache size":
  // the level-2 cache where the caches come from the extended leaves.
  if (p.Vendor().CacheStyle() == 1 && fields.count("cache size") &&
      TCpuid(*MachineCpuidSource(), 0, 0x80000006).Available().Value()) {
    ++compared;
    EXPECT_EQ(std::to_string(cache.Level2().Size() / 1024) + " KB", fields.at("cache size"));
  }
  if (system.empty())
    std::printf("note: no /sys/devices/system/cpu/cpu0/cache; compared /proc/cpuinfo only\n");
  if (compared == 0) std::printf("note: the system reports no cache the probe reads\n");
}

#endif

TEST(CpuMachine, processor_text_is_never_empty_where_processors_exist) {
  EXPECT_FALSE(ProcessorDisplayText().empty());
}

}  // namespace
}  // namespace kelvara
