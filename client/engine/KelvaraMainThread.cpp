/*
 * Worker threads post calls to a queue that the main thread runs in batches. A shared lifetime
 * record tells those calls whether the component is closed, so they can skip their work.
 * RunOnMainThreadAndWait blocks its caller until the handler has run on the main thread or the
 * component closes, and rethrows the handler's exception there.
 */
#include "client/engine/KelvaraMainThread.h"

#include <algorithm>
#include <exception>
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
    // Taking the whole queue and running it outside the lock lets calls post more work; those go
    // to the next batch.
    batch.swap(calls_);
  }
  for (auto& call : batch) call();
  return batch.size();
}

size_t TKelvaraMainThreadQueue::WaitAndProcess(std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only waits under the lock; the calls run after it is released, in ProcessPending.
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
    // The 20 ms cap makes done() be rechecked even when nothing is posted: a 1000 ms timeout is
    // spent in slices of at most 20 ms.
    WaitAndProcess(std::min(left, std::chrono::milliseconds(20)));
    if (done()) return true;
  }
}

void TKelvaraComponentLife::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
  }
  changed.notify_all();
}

bool TKelvaraComponentLife::InsideEvent() {
  std::lock_guard<std::mutex> lock(mutex);
  return eventDepth > 0;
}

void PostUnlessClosed(TKelvaraMainThreadPoster& poster,
                      std::shared_ptr<TKelvaraComponentLife> life, std::function<void()> call) {
  poster.Post([life = std::move(life), call = std::move(call)] {
    {
      std::lock_guard<std::mutex> lock(life->mutex);
      // Closure is checked when the call runs, not when it is posted.
      if (life->closed) return;
    }
    call();
  });
}

bool RunOnMainThreadAndWait(TKelvaraMainThreadPoster& poster,
                            std::shared_ptr<TKelvaraComponentLife> life,
                            const std::function<void()>& call) {
  struct TPending {
    bool done = false;
    std::exception_ptr error;
  };
  auto pending = std::make_shared<TPending>();
  {
    std::lock_guard<std::mutex> lock(life->mutex);
    if (life->closed) return false;
  }
  poster.Post([life, pending, call] {
    bool run = false;
    {
      std::lock_guard<std::mutex> lock(life->mutex);
      // The component is destroyed on this same thread, so it cannot go away between this
      // test and the end of the handler.
      run = !life->closed;
      // The depth counts handlers currently running, which InsideEvent reports.
      if (run) ++life->eventDepth;
    }
    std::exception_ptr error;
    if (run) {
      try {
        call();
      } catch (...) {
        error = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> lock(life->mutex);
      if (run) --life->eventDepth;
      pending->error = error;
      pending->done = true;
    }
    life->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(life->mutex);
  // Close also wakes this wait. The shared pending record outlives this frame if the handler runs
  // later.
  life->changed.wait(lock, [&] { return pending->done || life->closed; });
  if (!pending->done) return false;
  // The handler's exception reaches the waiting thread.
  if (pending->error) std::rethrow_exception(pending->error);
  return true;
}

}  // namespace kelvara
