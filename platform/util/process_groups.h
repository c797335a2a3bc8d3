// The process groups of child processes that must not outlive this process
// (exec credential plugins, say). Each child is started as the leader of a
// group of its own and tracked here until its owner has reaped it; the exit
// paths (Shutdown, SIGTERM) end whatever is still tracked. The table is
// lock-free, so that a signal handler may end the groups.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace platform::util {

// Brackets the start of a tracked child: while one is alive, EndProcessGroups
// waits (briefly) for it, so a child never escapes between its spawn and its
// TrackProcessGroup. It blocks the termination signals (SIGTERM, SIGINT,
// SIGHUP) on the calling thread for the same reason, so the child must be
// spawned with an empty signal mask.
class SpawnGuard {
 public:
  SpawnGuard();
  ~SpawnGuard();
  SpawnGuard(const SpawnGuard&) = delete;
  SpawnGuard& operator=(const SpawnGuard&) = delete;

 private:
  bool blocked_ = false;
  sigset_t old_;
};

// Starts tracking the group whose leader is the child pgid. False when the
// table is full (64 groups): the child is then its owner's alone to end.
bool TrackProcessGroup(pid_t pgid);

// The owner has killed the group and is about to reap it: stop tracking.
void UntrackProcessGroup(pid_t pgid);

// Reaps what of group pgid is this process's child (its leader, and, in a
// child subreaper, the members it adopted), waiting at most `bound` for the
// killed to die. Async-signal-safe.
void ReapProcessGroup(pid_t pgid, std::chrono::milliseconds bound) noexcept;

// Sends SIGKILL to every tracked group and waits, at most `bound`, for their
// owners to reap and untrack them; what is left then is reaped here, as far
// as it is this process's child. Async-signal-safe.
void EndProcessGroups(std::chrono::milliseconds bound) noexcept;

// Threads that wait for tracked children block the termination signals with
// this, so that a handler that ends the groups, and waits for those threads
// to reap them, never runs on one of them.
void BlockTerminationSignals() noexcept;

// For a program with no handling of its own for sig (a command-line tool and
// SIGINT, say): at sig, end the tracked groups as EndProcessGroups does, then
// die of sig as its default action would. The tracked children are in groups
// of their own, so a terminal's SIGINT does not reach them by itself.
void EndProcessGroupsOnSignal(int sig);

}  // namespace platform::util
