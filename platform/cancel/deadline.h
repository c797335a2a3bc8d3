// When a wait must end: a point on the steady clock, or none. One type for
// every bound a call's waits observe: the call's own deadline, the bound of
// one step (a dial, a handshake), and the sooner of the two.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace platform::cancel {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // None: waits as long as it takes.
  constexpr Deadline() = default;
  static Deadline At(Clock::time_point t) { return Deadline(t); }
  // d from now; a d too large to represent means none.
  static Deadline In(Clock::duration d) {
    auto now = Clock::now();
    if (d > Clock::time_point::max() - now) return Deadline();
    return Deadline(now + d);
  }

  bool IsSet() const { return at_.has_value(); }
  // Only when IsSet().
  Clock::time_point When() const { return *at_; }
  bool Passed() const { return at_ && Clock::now() >= *at_; }
  // What is left, never negative; nullopt when there is no deadline.
  std::optional<Clock::duration> Left() const {
    if (!at_) return std::nullopt;
    return std::max(Clock::duration::zero(), *at_ - Clock::now());
  }

  // The sooner of the two.
  Deadline Sooner(const Deadline& o) const {
    if (!at_) return o;
    if (!o.at_) return *this;
    return Deadline(std::min(*at_, *o.at_));
  }
  // The sooner of this deadline and bound from now (nullopt: no bound).
  Deadline Within(std::optional<Clock::duration> bound) const {
    return bound ? Sooner(In(*bound)) : *this;
  }

  bool operator==(const Deadline&) const = default;

 private:
  explicit Deadline(Clock::time_point t) : at_(t) {}
  std::optional<Clock::time_point> at_;
};

}  // namespace platform::cancel
