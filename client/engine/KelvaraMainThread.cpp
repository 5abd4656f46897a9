#include "client/engine/KelvaraMainThread.h"

#include <algorithm>
#include <utility>

namespace kelvara {

void TKelvaraMainThreadQueue::Post(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  posted_.notify_all();
}

size_t TKelvaraMainThreadQueue::ProcessPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(calls_);
  }
  for (auto& call : batch) call();
  return batch.size();
}

size_t TKelvaraMainThreadQueue::WaitAndProcess(std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    posted_.wait_for(lock, timeout, [this] { return !calls_.empty(); });
  }
  return ProcessPending();
}

bool TKelvaraMainThreadQueue::PumpUntil(const std::function<bool()>& done,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ProcessPending();
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    WaitAndProcess(std::min(left, std::chrono::milliseconds(20)));
    if (done()) return true;
  }
}

}  // namespace kelvara
