// Processor usage from counter files in the form of /proc/stat, and from the real one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sysinfo/GaugeCpuUsage.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

// kHead is the aggregate "cpu" line and kTail holds non-processor lines. Every file wraps the
// per-processor lines in them, so only "cpuN" lines may be counted.
const char* const kHead = "cpu  9000 0 3000 90000 100 0 50 0 0 0\n";
const char* const kTail = "intr 12345 0 0\nctxt 5000\nbtime 1797220370\nprocesses 99\n";

struct Samples {
  test::TempDir dir;
  TCpuUsageGauge gauge{dir / "stat"};
  void Take(const std::string& lines) {
    test::WriteFile(dir / "stat", kHead + lines + kTail);
    // The whole file is rewritten before each sample. Usage is the change between the last two
    // samples.
    gauge.SampleCpuCounters();
  }
  // The cast truncates, so 0.999 gives 99.
  int Percent(int index) { return static_cast<int>(gauge.QueryCpuUsage(index) * 100); }
};

TEST(CpuUsage, busy_share_of_each_processor_between_two_samples) {
  Samples s;
  // Boot-time counters: the first sample alone reports nothing.
  s.Take("cpu0 1000 20 300 900000 50 0 10 0 0 0\ncpu1 5000 0 0 100 0 0 0 0 0 0\n");
  EXPECT_EQ(0, s.Percent(0));
  EXPECT_EQ(0, s.Percent(1));
  // cpu0: 7,500,000 idle (idle + iowait) of 10,000,000; cpu1: nothing counted at all;
  // guest time (ninth field) is already inside user time and does not count twice.
  s.Take("cpu0 2001000 20 500300 8300000 100050 0 10 0 999999 0\n"
         "cpu1 5000 0 0 100 0 0 0 0 0 0\n");
  EXPECT_EQ(25, s.Percent(0));
  // Exactly 2,500,000 of 10,000,000 gives 0.25, with no rounding.
  EXPECT_DOUBLE_EQ(0.25, s.gauge.QueryCpuUsage(0));
  // No counter changed for cpu1. A zero total reads as 0 rather than dividing by zero.
  EXPECT_EQ(0, s.Percent(1));
  // The next interval counts from the second sample: all of it busy.
  s.Take("cpu0 2001000 20 600300 8300000 100050 0 10 0 0 0\ncpu1 5000 0 0 200 0 0 0 0 0 0\n");
  // cpu0's only change is +100,000 system time. Guest time falling to 0 has no effect, so all of
  // it is busy.
  EXPECT_EQ(100, s.Percent(0));
  EXPECT_EQ(0, s.Percent(1));
}

TEST(CpuUsage, a_changed_processor_count_starts_the_counters_anew) {
  Samples s;
  // Lines with eight fields are accepted as well.
  s.Take("cpu0 100 0 0 100 0 0 0 0\ncpu1 100 0 0 100 0 0 0 0\n");
  s.Take("cpu0 150 0 0 150 0 0 0 0\ncpu1 150 0 0 150 0 0 0 0\ncpu2 10 0 0 10 0 0 0 0\n");
  EXPECT_EQ(3, s.gauge.CounterCount());
  // A third processor appears, so the previous sample is not compared; every processor reads 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, s.Percent(i)) << i;
  s.Take("cpu0 200 0 0 150 0 0 0 0\ncpu1 150 0 0 200 0 0 0 0\ncpu2 15 0 0 15 0 0 0 0\n");
  EXPECT_EQ(100, s.Percent(0));
  EXPECT_EQ(0, s.Percent(1));
  // cpu0: user +50, idle 0, giving 100. cpu1: idle +50, giving 0. cpu2: user +5, idle +5, giving
  // 50.
  EXPECT_EQ(50, s.Percent(2));
  // Fewer processors again: the index of the one that went is out of bounds.
  s.Take("cpu0 300 0 0 150 0 0 0 0\n");
  EXPECT_EQ(0, s.Percent(0));
  EXPECT_THROW(s.gauge.QueryCpuUsage(1), ECpuUsageError);
}

TEST(CpuUsage, failures_carry_the_unit_messages) {
  test::TempDir dir;
  auto message = [&](const std::string& content, int index) -> std::string {
    test::WriteFile(dir / "stat", content);
    TCpuUsageGauge gauge(dir / "stat");
    try {
      gauge.QueryCpuUsage(index);
    } catch (const ECpuUsageError& e) {
      return e.what();
    }
    return "(no error)";
  };
  const std::string processor = "Unable to locate the \"Processor\" performance object";
  const std::string counter = "Unable to locate the \"% of CPU usage\" performance counter";
  // A file with only the aggregate and other lines has no processor lines, which gives the
  // "Processor" message; an empty file gives the same.
  EXPECT_EQ(processor, message(kHead + std::string(kTail), 0));
  EXPECT_EQ(processor, message("", 0));
  // Three counter fields give the counter message. Four fields are enough, as the last case shows.
  EXPECT_EQ(counter, message("cpu0 1 2 3\n", 0));
  EXPECT_EQ("CPU index out of bounds", message("cpu0 1 2 3 4\n", 1));
  EXPECT_EQ("CPU index out of bounds", message("cpu0 1 2 3 4\n", -1));
  // No SampleCpuCounters call comes first, yet errors follow the file's content, so a query on an
  // unsampled gauge reads the file itself.
  EXPECT_EQ("(no error)", message("cpu0 1 2 3 4\n", 0));

  TCpuUsageGauge missing(dir / "absent");
  EXPECT_THROW(missing.SampleCpuCounters(), ECpuUsageError);
  // After a failed sample the count reads -1.
  EXPECT_EQ(-1, missing.CounterCount());
}

TEST(CpuUsage, a_file_far_above_eight_kilobytes_is_read_whole) {
  Samples s;
  const int cpus = 512;
  std::string first, second;
  for (int i = 0; i < cpus; ++i) {
    first += "cpu" + std::to_string(i) + " 1000000 0 1000000 1000000 0 0 0 0 0 0\n";
    second += "cpu" + std::to_string(i) + " 1001000 0 1000000 1003000 0 0 0 0 0 0\n";
  }
  // 512 lines of about 40 bytes each: the check requires more than twice 8 KiB.
  ASSERT_GT(first.size(), 8u * 1024 * 2);
  s.Take(first);
  s.Take(second);
  EXPECT_EQ(cpus, s.gauge.CounterCount());
  // The last processor: user +1000, idle +3000, giving 25.
  EXPECT_EQ(25, s.Percent(cpus - 1));
  EXPECT_THROW(s.gauge.QueryCpuUsage(cpus), ECpuUsageError);
}

TEST(CpuUsage, on_the_machine_every_processor_line_is_an_instance) {
  std::ifstream in("/proc/stat");
  std::string line;
  int lines = 0;
  // Only "cpu" followed by a digit counts, which leaves out the aggregate line.
  while (std::getline(in, line))
    if (line.size() > 3 && line.rfind("cpu", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[3])))
      ++lines;
  ASSERT_GT(lines, 0);
  TCpuUsageGauge gauge;
  gauge.SampleCpuCounters();
  EXPECT_EQ(lines, gauge.CounterCount());
  // A single sample reports 0.
  EXPECT_EQ(0.0, gauge.QueryCpuUsage(0));
  gauge.SampleCpuCounters();
  for (int i = 0; i < gauge.CounterCount(); ++i) {
    const double usage = gauge.QueryCpuUsage(i);
    EXPECT_GE(usage, 0.0);
    EXPECT_LE(usage, 1.0);
  }
  // The namespace-level functions are exercised as well; only a non-negative result is required of
  // them.
  SampleCpuCounters();
  EXPECT_GE(QueryCpuUsage(0), 0.0);
}

}  // namespace
}  // namespace kelvara
