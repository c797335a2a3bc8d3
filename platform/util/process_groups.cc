#include "platform/util/process_groups.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace platform::util {
namespace {

constexpr int kSlots = 64;
std::atomic<pid_t> g_groups[kSlots];
std::atomic<int> g_spawning{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

long long NowMillis() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Nap() {
  timespec ts{0, 1000000};
  ::nanosleep(&ts, nullptr);
}

// Waits, until the monotonic millisecond `end`, for done() to hold.
template <class F>
bool WaitUntil(long long end, F done) {
  while (!done()) {
    if (NowMillis() >= end) return false;
    Nap();
  }
  return true;
}

sigset_t TermSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void EndAndDie(int sig) {
  EndProcessGroups(std::chrono::milliseconds(300));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

SpawnGuard::SpawnGuard() {
  g_spawning.fetch_add(1);
  sigset_t set = TermSet();
  blocked_ = ::pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
}

SpawnGuard::~SpawnGuard() {
  g_spawning.fetch_sub(1);
  if (blocked_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool TrackProcessGroup(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pgid)) return true;
  }
  return false;
}

void UntrackProcessGroup(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t want = pgid;
    if (slot.compare_exchange_strong(want, 0)) return;
  }
}

void ReapProcessGroup(pid_t pgid, std::chrono::milliseconds bound) noexcept {
  // ECHILD: no child of ours is left in the group.
  WaitUntil(NowMillis() + bound.count(), [pgid] {
    int status;
    pid_t r;
    while ((r = ::waitpid(-pgid, &status, WNOHANG)) > 0) {
    }
    return r < 0 && errno != EINTR;
  });
}

void EndProcessGroups(std::chrono::milliseconds bound) noexcept {
  const long long end = NowMillis() + bound.count();
  // A child being spawned is tracked as soon as its spawn returns.
  WaitUntil(end, [] { return g_spawning.load() == 0; });
  // A group stays tracked until its owner has reaped it, so its id is not
  // yet free for another group when it is killed here.
  for (auto& slot : g_groups) {
    if (pid_t pgid = slot.load(); pgid > 0) ::kill(-pgid, SIGKILL);
  }
  auto untracked = [] {
    for (auto& slot : g_groups) {
      if (slot.load() != 0) return false;
    }
    return true;
  };
  if (WaitUntil(end, untracked)) return;
  // Owners that did not get to it in time: reap what is ours here.
  for (auto& slot : g_groups) {
    pid_t pgid = slot.exchange(0);
    if (pgid <= 0) continue;
    ::kill(-pgid, SIGKILL);
    ReapProcessGroup(pgid, std::chrono::milliseconds(100));
  }
}

void BlockTerminationSignals() noexcept {
  sigset_t set = TermSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EndProcessGroupsOnSignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = EndAndDie;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace platform::util
