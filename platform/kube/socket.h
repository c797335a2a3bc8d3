// The blocking, cancel-aware TCP socket that every connection of the cluster
// client runs on: Asio's OpenSSL stream and Beast's HTTP reader and writer
// read and write through it.
//
//   - Reads and writes block the calling thread in the kernel, one system
//     call per read or write when data is there.
//   - Waits::until bounds the current step (dial, handshake, request):
//     past it a call fails with beast::error::timeout.
//   - Waits::idle, while a response is read, bounds the time from the last
//     byte received: past it a call fails with beast::error::timeout too,
//     and Waits::idled says which bound it was.
//   - Waits::Abort() from any thread shuts the socket down, which ends a
//     blocked call at once with operation_aborted; every later call fails
//     the same way.
//   - Waits::poll, a canceller nobody reports to, is asked at least every
//     100 ms while a call runs, also while bytes keep arriving, so a slow
//     trickle of data cannot hide a cancelled call.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/cancel/canceller.h"
#include "platform/cancel/deadline.h"

namespace platform::kube {

// How often a wait asks a polled canceller.
inline constexpr auto kPollEvery = std::chrono::milliseconds(100);

// What bounds and interrupts the waits of one connection: the end of the
// current step, the idle bound of a response, an abort from another thread,
// and a canceller to poll.
struct Waits {
  using Clock = std::chrono::steady_clock;
  cancel::Deadline until;
  // Set while a response is read: no byte for this long ends the read.
  std::optional<Clock::duration> idle;
  Clock::time_point lastByte = Clock::now();
  bool idled = false;  // the last timeout was the idle bound's
  cancel::Canceller* poll = nullptr;
  Clock::time_point lastPoll = Clock::now();

  std::atomic<bool> aborted{false};
  // The socket the abort shuts down, and a wait that is not on the socket
  // (name resolution) to wake; guarded by mu, so the abort never touches a
  // descriptor number that has been closed and reused.
  std::mutex mu;
  int fd = -1;
  std::function<void()> wake;

  void Abort() {
    aborted = true;
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes a poll on it at once
    if (wake) wake();
  }
  void SetFD(int f) {
    std::lock_guard lock(mu);
    fd = f;
  }
  void SetWake(std::function<void()> w) {
    std::lock_guard lock(mu);
    wake = std::move(w);
  }
  // Starts the idle bound of a response (nullopt: none) from now.
  void StartIdle(std::optional<Clock::duration> bound) {
    idle = bound;
    idled = false;
    lastByte = Clock::now();
  }
  // Asks the polled canceller when kPollEvery has passed since it was last
  // asked (or always, with force); its firing aborts the waits.
  void MaybePoll(bool force) {
    if (!poll) return;
    auto now = Clock::now();
    if (!force && now - lastPoll < kPollEvery) return;
    lastPoll = now;
    poll->Poll();
  }
};

// Executors are needed only to construct an OpenSSL stream (for its
// asynchronous operations, which are never used here).
boost::asio::io_context& UnusedContext();

class Socket {
 public:
  using Clock = std::chrono::steady_clock;
  using lowest_layer_type = Socket;
  using executor_type = boost::asio::io_context::executor_type;

  Socket(int fd, Waits* w) : fd_(fd), w_(w) { w_->SetFD(fd); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), w_(o.w_), timeoutMs_(o.timeoutMs_) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ < 0) return;
    w_->SetFD(-1);
    ::close(fd_);
  }

  Socket& lowest_layer() { return *this; }
  const Socket& lowest_layer() const { return *this; }
  executor_type get_executor() { return UnusedContext().get_executor(); }
  int fd() const { return fd_; }

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::beast::error_code& ec) {
    boost::asio::mutable_buffer b = First<boost::asio::mutable_buffer>(bufs);
    ec = {};
    if (b.size() == 0) return 0;
    for (;;) {
      if (!Ready(ec)) return 0;
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) {
        if (w_->idle) w_->lastByte = Clock::now();
        return static_cast<size_t>(n);
      }
      if (w_->aborted) return Fail(ec, boost::asio::error::operation_aborted);
      if (n == 0) return Fail(ec, boost::asio::error::eof);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        w_->MaybePoll(true);
        continue;
      }
      return Errno(ec);
    }
  }

  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::beast::error_code& ec) {
    boost::asio::const_buffer b = First<boost::asio::const_buffer>(bufs);
    ec = {};
    if (b.size() == 0) return 0;
    for (;;) {
      if (!Ready(ec)) return 0;
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (w_->aborted) return Fail(ec, boost::asio::error::operation_aborted);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        w_->MaybePoll(true);
        continue;
      }
      return Errno(ec);
    }
  }

  // From non-blocking (while connecting) to blocking with timeouts.
  void Block() {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  }

  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::beast::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits until the socket is ready for events (or failed, or hung up);
  // false, with ec set, when the step's time is up or the wait was aborted.
  bool Wait(short events, boost::beast::error_code& ec);

 private:
  // Before a blocking call: false, with ec set, when the wait was aborted or
  // the step's (or the idle bound's) time is up; else the socket's timeouts
  // are set to what is left of it, or to the polling interval, or to none. A canceller
  // that is due is asked first, so a steady flow of bytes cannot keep it
  // from being asked.
  bool Ready(boost::beast::error_code& ec);

  template <class B, class Buffers>
  static B First(const Buffers& bufs) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }
  static size_t Fail(boost::beast::error_code& ec, boost::beast::error_code what) {
    ec = what;
    return 0;
  }
  size_t Errno(boost::beast::error_code& ec) const {
    ec = boost::beast::error_code(errno, boost::system::system_category());
    return 0;
  }

  int fd_;
  Waits* w_;
  long timeoutMs_ = 0;  // the socket's receive and send timeouts; 0: none
};

}  // namespace platform::kube
