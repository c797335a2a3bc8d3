/*
 * Keeps idle connections in one list ordered by their return, oldest first. Put appends and Take
 * searches from the back, both under one mutex.
 */
#include "platform/kube/conn_pool.h"

#include <algorithm>

namespace platform::kube {
namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr size_t kMaxIdleConns = 64;

}  // namespace

std::unique_ptr<Conn> ConnPool::Take(const std::string& targetKey,
                                     const std::shared_ptr<const ExecCredentials>& execCert) {
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  std::unique_ptr<Conn> got;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // Expired connections of all targets leave here, not by a timer, so they stay open until the
    // next Take or an eviction by Put.
    std::erase_if(idle_, [&](std::unique_ptr<Conn>& c) {
      if (now - c->idleSince < kIdleTimeout) return false;
      stale.push_back(std::move(c));
      return true;
    });
    for (size_t i = idle_.size(); i-- > 0;) {
      // Compares credentials by pointer: an equal certificate in another object does not match.
      if (idle_[i]->target != targetKey || idle_[i]->execCreds != execCert) continue;
      got = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  return got;
}

void ConnPool::Put(std::unique_ptr<Conn> c) {
  c->idleSince = std::chrono::steady_clock::now();
  // Declared before the lock, so it is destroyed after the unlock.
  std::unique_ptr<Conn> dropped;  // closed outside the lock
  std::lock_guard lock(mu_);
  if (idle_.size() >= kMaxIdleConns) {
    dropped = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(c));
}

}  // namespace platform::kube
