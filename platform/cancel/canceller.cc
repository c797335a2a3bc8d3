/*
 * Lets one thread end another's blocking wait. Cancel() sets a permanent flag and runs whatever
 * abort is armed; WaitUntil arms an abort that wakes its condition variable, loops until an
 * outcome is known, then disarms. SleepFor is the same wait with a condition that never holds. The
 * canceller comes from a thread-local slot that Scope objects save and restore, so scopes on a
 * thread must end in reverse order of creation.
 */
#include "platform/cancel/canceller.h"

#include <condition_variable>
#include <thread>

namespace platform::cancel {

namespace {
thread_local std::shared_ptr<Canceller> currentCanceller;
}  // namespace

void Canceller::Cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  if (abort_) {
    fired_ = true;
    // Runs with mu_ held, so a concurrent Disarm() cannot return until the abort has finished.
    abort_();
    abort_ = nullptr;
  }
}

bool Canceller::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Canceller::SetPoll(std::function<bool()> poll) {
  std::lock_guard lock(mu_);
  poll_ = std::move(poll);
}

bool Canceller::Polls() const {
  std::lock_guard lock(mu_);
  return poll_ != nullptr;
}

bool Canceller::Poll() {
  std::function<bool()> poll;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return true;
    poll = poll_;
  }
  // The callback runs on a copy with mu_ released, since Cancel() below locks mu_ again and the
  // mutex is not recursive.
  if (!poll || !poll()) return false;
  Cancel();
  return true;
}

bool Canceller::Arm(std::function<void()> abort) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  abort_ = std::move(abort);
  fired_ = false;
  return true;
}

bool Canceller::Disarm() {
  std::lock_guard lock(mu_);
  abort_ = nullptr;
  bool fired = fired_;
  fired_ = false;
  return fired;
}

Canceller::Scope::Scope(std::shared_ptr<Canceller> c) : prev_(std::move(currentCanceller)) {
  currentCanceller = std::move(c);
}
Canceller::Scope::~Scope() { currentCanceller = std::move(prev_); }

std::shared_ptr<Canceller> Canceller::Current() { return currentCanceller; }

WaitEnd WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const Deadline& deadline, const std::function<bool()>& ready) {
  using Clock = std::chrono::steady_clock;
  if (ready()) return WaitEnd::Ready;
  const std::optional<Clock::time_point> until =
      deadline.IsSet() ? std::optional(deadline.When()) : std::nullopt;
  std::shared_ptr<Canceller> c = Canceller::Current();
  if (!c) {
    if (!until) {
      cv.wait(lock, ready);
      return WaitEnd::Ready;
    }
    return cv.wait_until(lock, *until, ready) ? WaitEnd::Ready : WaitEnd::TimedOut;
  }
  // The abort may run on another thread at any time until Disarm: it sets
  // `fired` under the waiter's lock, so the wake-up cannot fall between a
  // check and the wait. The canceller's own lock is only ever taken here
  // with the waiter's lock released.
  std::mutex* mu = lock.mutex();
  bool fired = false;
  lock.unlock();
  const bool armed = c->Arm([mu, &cv, &fired] {
    {
      std::lock_guard g(*mu);
      fired = true;
    }
    cv.notify_all();
  });
  const bool polls = c->Polls();
  lock.lock();
  WaitEnd end = WaitEnd::Cancelled;
  // A refused Arm skips the loop, leaving Cancelled as the result unless the last ready() check
  // overrides it.
  for (bool cancelled = !armed; !cancelled;) {
    if (ready()) {
      end = WaitEnd::Ready;
      break;
    }
    if (fired) break;
    const auto now = Clock::now();
    if (until && now >= *until) {
      end = WaitEnd::TimedOut;
      break;
    }
    if (!polls) {
      if (until) {
        cv.wait_until(lock, *until);
      } else {
        cv.wait(lock);
      }
      continue;
    }
    // With 250 ms left, the waits end at about 100, 200 and 250 ms, the last one cut to the
    // deadline.
    auto next = now + std::chrono::milliseconds(100);
    if (until && *until < next) next = *until;
    cv.wait_until(lock, next);
    if (ready() || fired) continue;
    // Poll() may call Cancel(), which runs this wait's own abort on this thread; that abort locks
    // the same mutex.
    lock.unlock();
    cancelled = c->Poll();
    lock.lock();
  }
  lock.unlock();
  // The abort refers to `fired` on this stack, so it must be disarmed before returning.
  if (armed) c->Disarm();
  lock.lock();
  // The condition may have come true while the lock was released.
  if (end != WaitEnd::Ready && ready()) end = WaitEnd::Ready;
  return end;
}

bool SleepFor(std::chrono::nanoseconds d) {
  const Deadline until = Deadline::In(std::chrono::duration_cast<Deadline::Clock::duration>(d));
  if (!Canceller::Current()) {
    if (until.IsSet()) std::this_thread::sleep_until(until.When());
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  return WaitUntil(lock, cv, until, [] { return false; }) == WaitEnd::TimedOut;
}

}  // namespace platform::cancel
