/*
 * Sorts errno values into failure kinds and turns a failure's fields into Go's wording.
 */
#include "platform/kube/net_error.h"

#include <cerrno>

#include "platform/util/sys.h"

namespace platform::kube {

NetError NetError::Errno(int e, Phase p, std::string op) {
  Kind k = Kind::Other;
  if (e == ECONNREFUSED) k = Kind::Refused;
  if (e == ECONNRESET || e == EPIPE) k = Kind::Reset;
  if (e == ETIMEDOUT) k = Kind::TimedOut;
  NetError n = AtOp(k, p, std::move(op));
  n.err = e;
  return n;
}

std::string NetError::Text() const {
  // Canceled and Deadline return from the switch, so op, err and detail never show in their text.
  switch (kind) {
    case Kind::Canceled:
      return "context canceled";
    case Kind::Deadline:
      if (phase == Phase::Wait) return "context deadline exceeded";
      if (phase == Phase::Body)
        return "context deadline exceeded (Client.Timeout or context cancellation while reading "
               "body)";
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    default:
      break;
  }
  std::string core;
  // An errno outranks the kind: a Reset made by Errno reads as the system's text for ECONNRESET or
  // EPIPE.
  if (err != 0) {
    core = platform::util::ErrnoText(err);
  } else if (kind == Kind::EOF_ && detail.empty()) {
    core = answered ? "unexpected EOF" : "EOF";
  } else if ((kind == Kind::Timeout || kind == Kind::Idle) && detail.empty()) {
    core = "i/o timeout";
  } else {
    core = detail;
  }
  return wrap + (op.empty() ? "" : op + ": ") + core;
}

bool IsCanceled(const errors::Error& err) {
  // As yields null when no TransportError is found, which makes the answer false.
  auto* t = err.As<TransportError>();
  return t && t->Net().kind == NetError::Kind::Canceled;
}

bool IsDeadlineExceeded(const errors::Error& err) {
  auto* t = err.As<TransportError>();
  return t && t->Net().kind == NetError::Kind::Deadline;
}

}  // namespace platform::kube
