#include "pkg/plugin/framework/common/call_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace pkg::plugin::framework::common {
namespace {

class CallPool {
 public:
  void Submit(std::move_only_function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    // Start a worker when the waiting tasks outnumber the idle workers, so
    // no task waits behind a running one.
    if (queue_.size() <= idle_) {
      lock.unlock();
      ready_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { Work(); }).detach();
    } catch (const std::system_error&) {
      lock.lock();
      --threads_;
      if (threads_ > 0) return;  // a running worker will take it
      auto t = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      t();
    }
  }

 private:
  static constexpr size_t kKeep = 2;
  static constexpr auto kIdleEnd = std::chrono::seconds(60);

  void Work() {
    pthread_setname_np(pthread_self(), "orvanta-call");
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // release what it captured before waiting
        lock.lock();
        continue;
      }
      ++idle_;
      bool woken = ready_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); });
      --idle_;
      if (!woken && threads_ > kKeep) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

// Never destroyed: detached workers may still be finishing calls while the
// process exits.
CallPool& Pool() {
  static CallPool* pool = new CallPool;
  return *pool;
}

}  // namespace

void SubmitCall(std::move_only_function<void()> task) { Pool().Submit(std::move(task)); }

void RunCall(std::move_only_function<void()> task) {
  static std::atomic<bool> borrowed{false};
  if (borrowed.exchange(true, std::memory_order_acquire)) {
    SubmitCall(std::move(task));
    return;
  }
  struct Return {
    ~Return() { borrowed.store(false, std::memory_order_release); }
  } giveBack;
  task();
}

}  // namespace pkg::plugin::framework::common
