// How the client engine reaches the program's main thread. The session thread hands each event
// to a TKelvaraMainThreadPoster that the program supplies (the Qt programs post into the GUI
// thread's event loop); TKelvaraMainThreadQueue is the plain one for headless programs and
// tests: a queue of calls that the owning thread pumps. Post is safe from any thread; the
// calls run only on the thread that pumps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvara {

class TKelvaraMainThreadPoster {
 public:
  virtual ~TKelvaraMainThreadPoster() = default;
  // Runs `call` later on the main thread. Must not block and must not run the call inline:
  // the caller waits for it on another thread.
  virtual void Post(std::function<void()> call) = 0;
};

class TKelvaraMainThreadQueue : public TKelvaraMainThreadPoster {
 public:
  void Post(std::function<void()> call) override;
  // Runs the calls posted so far (not those they post themselves); returns how many ran.
  size_t ProcessPending();
  // Waits up to `timeout` for a call, then runs what is pending.
  size_t WaitAndProcess(std::chrono::milliseconds timeout);
  // Pumps until `done` holds or `timeout` has passed; returns `done()`.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> calls_;
};

// What a component shares with the calls it has posted: they outlive it, so they check
// `closed` before touching it. Guarded by `mutex`.
struct TKelvaraComponentLife {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;  // the component is being destroyed: events are dropped
  int eventDepth = 0;   // handlers of this component running on the main thread

  // The component is going away: its pending calls are dropped and waiting threads wake.
  void Close();
  // True while one of the component's handlers runs on the main thread.
  bool InsideEvent();
};

// Session thread: runs `call` on the main thread through `poster` and waits until it has run.
// False when the component is going away and the call was dropped. A handler's exception
// comes back here. `life` is held by value: the component may be destroyed while this waits.
bool RunOnMainThreadAndWait(TKelvaraMainThreadPoster& poster,
                            std::shared_ptr<TKelvaraComponentLife> life,
                            const std::function<void()>& call);

// Any thread: runs `call` later on the main thread without waiting for it, unless the
// component has gone by then.
void PostUnlessClosed(TKelvaraMainThreadPoster& poster,
                      std::shared_ptr<TKelvaraComponentLife> life, std::function<void()> call);

}  // namespace kelvara
