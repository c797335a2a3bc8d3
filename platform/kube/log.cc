/*
 * Holds one process-wide log function and the warning texts already seen, both guarded by one
 * mutex. Log takes a shared copy of the function pointer under the lock and calls through it, so a
 * concurrent SetLogFunc cannot destroy a function that is still running.
 */
#include "platform/kube/log.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace platform::kube {
namespace {

constexpr size_t kMaxRemembered = 4096;

struct State {
  std::mutex mu;
  std::shared_ptr<const LogFunc> func;
  std::unordered_set<std::string> warned;
};

State& Global() {
  static auto* s = new State();
  return *s;
}

std::shared_ptr<const LogFunc> Current() {
  State& s = Global();
  std::lock_guard lock(s.mu);
  return s.func;
}

}  // namespace

void SetLogFunc(LogFunc f) {
  State& s = Global();
  std::lock_guard lock(s.mu);
  s.func = f ? std::make_shared<const LogFunc>(std::move(f)) : nullptr;
}

void Log(LogLevel level, std::string_view message) {
  // Called outside the lock: the function may take a logger's lock of its own.
  if (auto f = Current()) (*f)(level, message);
}

void WarnOnce(std::string_view text) {
  State& s = Global();
  {
    // This scope must close before Log runs: Log locks the same non-recursive mutex through
    // Current.
    std::lock_guard lock(s.mu);
    if (s.warned.contains(std::string(text))) return;
    if (s.warned.size() < kMaxRemembered) s.warned.emplace(text);
  }
  Log(LogLevel::Warning, "Warning: " + std::string(text));
}

}  // namespace platform::kube
