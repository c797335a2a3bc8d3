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

bool SleepFor(std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + d;
  std::shared_ptr<Canceller> c = Canceller::Current();
  if (!c) {
    std::this_thread::sleep_until(until);
    return true;
  }
  // Shared with the abort, which may run on another thread after we return.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto wake = std::make_shared<Wake>();
  if (!c->Arm([wake] {
        std::lock_guard lock(wake->mu);
        wake->woken = true;
        wake->cv.notify_all();
      })) {
    return false;
  }
  const bool polls = c->Polls();
  for (;;) {
    auto now = Clock::now();
    if (now >= until) break;
    auto next = polls ? std::min(until, now + std::chrono::milliseconds(100)) : until;
    {
      std::unique_lock lock(wake->mu);
      wake->cv.wait_until(lock, next, [&] { return wake->woken; });
      if (wake->woken) break;
    }
    if (polls && c->Poll()) break;
  }
  return !c->Disarm() && !c->Cancelled();
}

}  // namespace platform::cancel
