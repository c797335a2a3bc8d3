/*
 * Turns the limits in Waits into kernel timeouts, so a blocked thread wakes in time to notice a
 * deadline or a cancelled call. Ready prepares the socket before a receive or send; Wait polls for
 * readiness and loops until an event, an error or a limit.
 */
#include "platform/kube/socket.h"

#include <sys/time.h>

#include <algorithm>

namespace platform::kube {

boost::asio::io_context& UnusedContext() {
  static auto* ctx = new boost::asio::io_context(1);
  return *ctx;
}

bool Socket::Ready(boost::beast::error_code& ec) {
  // Asked before the aborted check, so a cancel that fires here stops this very call.
  w_->MaybePoll(false);
  if (w_->aborted) {
    ec = boost::asio::error::operation_aborted;
    return false;
  }
  long ms = 0;
  cancel::Deadline end = w_->until;
  if (w_->idle) end = end.Sooner(cancel::Deadline::At(w_->lastByte + *w_->idle));
  if (end.IsSet()) {
    auto left = end.When() - Clock::now();
    if (left <= Clock::duration::zero()) {
      w_->idled = !w_->until.Passed();
      ec = boost::beast::error::timeout;
      return false;
    }
    // Rounded up and at least 1, because a socket timeout of 0 means none: 0.3 ms left becomes 1.
    ms = std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  // With a canceller to poll, no bound becomes 100 ms, 2500 becomes 100, and 30 stays 30.
  if (w_->poll) ms = ms == 0 ? long(kPollEvery.count()) : std::min<long>(ms, kPollEvery.count());
  if (ms != timeoutMs_) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    timeoutMs_ = ms;
  }
  return true;
}

bool Socket::Wait(short events, boost::beast::error_code& ec) {
  for (;;) {
    int timeout = -1;
    if (w_->until.IsSet()) {
      auto left = w_->until.When() - Clock::now();
      if (left <= Clock::duration::zero()) {
        ec = boost::beast::error::timeout;
        return false;
      }
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (w_->poll)
      timeout = timeout < 0 ? int(kPollEvery.count()) : std::min(timeout, int(kPollEvery.count()));
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    // Tested before r, since the abort's shutdown makes poll report the socket as ready.
    if (w_->aborted) {
      ec = boost::asio::error::operation_aborted;
      return false;
    }
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      Errno(ec);
      return false;
    }
    // Cancelling fires the abort, which the next round sees.
    if (r == 0) w_->MaybePoll(true);
  }
}

}  // namespace platform::kube
