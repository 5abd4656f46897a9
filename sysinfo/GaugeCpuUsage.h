// How busy each processor was between two samples, from the kernel's counters in /proc/stat:
// one instance per "cpuN" line, its idle time (idle + iowait) against its whole time (the first
// eight fields). The module-wide gauge behind SampleCpuCounters and QueryCpuUsage is guarded by
// a lock, so any thread may call them; a TCpuUsageGauge object belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvara {

// The error of a failed sample or a wrong processor index, with the unit's messages.
class ECpuUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCpuUsageGauge {
 public:
  explicit TCpuUsageGauge(std::filesystem::path statFile = "/proc/stat");

  // Reads the counters file whole and takes a new sample. A file without "cpuN" lines throws
  // "Unable to locate the "Processor" performance object"; a line without the idle field
  // "Unable to locate the "% of CPU usage" performance counter". A failed sample keeps the last.
  void SampleCpuCounters();
  // Fraction of time processor Index was busy between the last two samples; 0 until two samples
  // of the same processor count exist or when no time passed. Samples first when none exists.
  // An index outside the instances throws "CPU index out of bounds".
  double QueryCpuUsage(int32_t index);
  // Number of instances of the last sample; -1 before the first.
  int32_t CounterCount() const { return counterCount_; }

 private:
  std::filesystem::path statFile_;
  int32_t counterCount_ = -1;
  int32_t samples_ = 0;  // samples taken with the current instance count
  std::vector<int64_t> currentIdle_, previousIdle_, currentTime_, previousTime_;
};

// The module-wide gauge over /proc/stat.
void SampleCpuCounters();
double QueryCpuUsage(int32_t index);

}  // namespace kelvara
