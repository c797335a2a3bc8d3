#include "platform/cancel/canceller.h"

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

}  // namespace platform::cancel
