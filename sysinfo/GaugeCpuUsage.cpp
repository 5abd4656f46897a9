#include "sysinfo/GaugeCpuUsage.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kelvara {

namespace {

const char* const kProcessorObjectMissing = "Unable to locate the \"Processor\" performance object";
const char* const kIdleCounterMissing =
    "Unable to locate the \"% of CPU usage\" performance counter";
const char* const kIndexOutOfBounds = "CPU index out of bounds";

// Fields of a "cpuN" line in /proc/stat: user nice system idle iowait irq softirq steal guest
// guest_nice. Guest time is already inside user and nice, so the time is the first eight.
constexpr size_t kIdleField = 3;
constexpr size_t kIowaitField = 4;
constexpr size_t kTimeFields = 8;

bool IsInstanceLine(const std::string& line) {
  return line.size() > 3 && line.compare(0, 3, "cpu") == 0 &&
         std::isdigit(static_cast<unsigned char>(line[3]));
}

}  // namespace

TCpuUsageGauge::TCpuUsageGauge(std::filesystem::path statFile) : statFile_(std::move(statFile)) {}

void TCpuUsageGauge::SampleCpuCounters() {
  std::ifstream in(statFile_, std::ios::binary);
  std::ostringstream whole;
  if (in) whole << in.rdbuf();
  std::istringstream lines(whole.str());
  std::vector<int64_t> idle, time;
  std::string line;
  while (std::getline(lines, line)) {
    if (!IsInstanceLine(line)) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    std::vector<int64_t> values;
    int64_t value = 0;
    while (values.size() < kTimeFields && fields >> value) values.push_back(value);
    if (values.size() <= kIdleField) throw ECpuUsageError(kIdleCounterMissing);
    int64_t sum = 0;
    for (int64_t v : values) sum += v;
    idle.push_back(values[kIdleField] + (values.size() > kIowaitField ? values[kIowaitField] : 0));
    time.push_back(sum);
  }
  if (idle.empty()) throw ECpuUsageError(kProcessorObjectMissing);

  const int32_t count = static_cast<int32_t>(idle.size());
  if (count != counterCount_) {
    // Processors came or went: the earlier counters belong to other instances.
    counterCount_ = count;
    samples_ = 0;
    currentIdle_.assign(idle.size(), 0);
    currentTime_.assign(idle.size(), 0);
  }
  previousIdle_ = std::move(currentIdle_);
  previousTime_ = std::move(currentTime_);
  currentIdle_ = std::move(idle);
  currentTime_ = std::move(time);
  ++samples_;
}

double TCpuUsageGauge::QueryCpuUsage(int32_t index) {
  if (counterCount_ == -1) SampleCpuCounters();
  if (index < 0 || index >= counterCount_) throw ECpuUsageError(kIndexOutOfBounds);
  // One sample has no interval yet: its counters run from boot, not from a previous sample.
  if (samples_ < 2) return 0.0;
  const size_t i = static_cast<size_t>(index);
  const int64_t elapsed = currentTime_[i] - previousTime_[i];
  if (elapsed == 0) return 0.0;
  return 1.0 - static_cast<double>(currentIdle_[i] - previousIdle_[i]) /
                   static_cast<double>(elapsed);
}

namespace {
std::mutex gaugeLock;
TCpuUsageGauge& ModuleGauge() {
  static TCpuUsageGauge gauge;
  return gauge;
}
}  // namespace

void SampleCpuCounters() {
  std::lock_guard<std::mutex> hold(gaugeLock);
  ModuleGauge().SampleCpuCounters();
}

double QueryCpuUsage(int32_t index) {
  std::lock_guard<std::mutex> hold(gaugeLock);
  return ModuleGauge().QueryCpuUsage(index);
}

}  // namespace kelvara
