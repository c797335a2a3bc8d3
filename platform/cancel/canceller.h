// Giving up on work from another thread. A Canceller is handed to whatever
// runs on behalf of one call (a gRPC call, say); code that blocks on the
// outside world (the cluster client's requests) arms it with a way to abort
// what it is waiting for, so that Cancel() from any thread ends the wait at
// once and every later wait under the same canceller fails before it starts.
//
// The canceller a thread works under is the one of its innermost Scope, so
// layers in between need not pass it along.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/cancel/deadline.h"

namespace platform::cancel {

class Canceller {
 public:
  // Thread-safe and idempotent.
  void Cancel();
  bool Cancelled() const;

  // A way to find out about cancellation that nobody reports: a wait that
  // may last long calls Poll() every so often, which runs `poll` and cancels
  // when it says so. `poll` must be cheap and thread-safe; null: none.
  void SetPoll(std::function<bool()> poll);
  bool Polls() const;
  bool Poll();

  class Scope {
   public:
    explicit Scope(std::shared_ptr<Canceller> c);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<Canceller> prev_;
  };
  // The canceller of this thread's innermost scope, or null.
  static std::shared_ptr<Canceller> Current();

  // For code that waits: `abort` runs (once, under the canceller's lock, on
  // the cancelling thread) when Cancel() is called while it is armed; it must
  // not block. Arm returns false, arming nothing, when the canceller has
  // already fired. Disarm returns whether `abort` ran since Arm.
  bool Arm(std::function<void()> abort);
  bool Disarm();

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  bool fired_ = false;
  std::function<void()> abort_;
  std::function<bool()> poll_;
};

// How a bounded wait ended.
enum class WaitEnd { Ready, TimedOut, Cancelled };

// Waits on cv, with lock held on entry and on return, until ready() holds,
// `until` passes, or the calling thread's current canceller fires (or has
// fired); a polled canceller is asked about every 100 ms. ready() is checked
// under the lock, first of all, and wins over a timeout or cancel that comes
// with it. Whoever makes ready() true must notify cv. While it waits, the
// canceller's abort takes the lock for a moment, so the code that holds
// this lock must never wait for that canceller's own lock: call no
// Canceller method while holding it.
WaitEnd WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const Deadline& until, const std::function<bool()>& ready);

// Waits for d under the calling thread's current canceller (none: a plain
// sleep). Returns false, at once, when the canceller fires or has fired; a
// polled canceller is asked about every 100 ms.
bool SleepFor(std::chrono::nanoseconds d);

}  // namespace platform::cancel
