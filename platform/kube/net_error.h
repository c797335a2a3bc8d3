// What went wrong on the way to and from the API server, as data: the kind of
// failure, the step it happened in, its errno, and whether any byte of the
// answer had arrived. The layer that notices a failure (the dialer, the
// socket, the exchange) says what it is; the request loop decides from these
// fields alone whether to read again (never from a text); and Text() renders
// Go's wording once, where the request's error is made:
//
//   dial tcp 127.0.0.1:6443: connect: connection refused
//   read tcp 127.0.0.1:40000->127.0.0.1:6443: read: connection reset by peer
//   unexpected EOF
//   context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//
// A request that fails for any of these comes back as a TransportError,
// `Get "<url>": <text>`, which callers may test with IsCanceled and
// IsDeadlineExceeded.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace platform::kube {

struct NetError {
  enum class Kind {
    Refused,   // connect: connection refused
    Reset,     // ECONNRESET or EPIPE
    TimedOut,  // ETIMEDOUT: the peer stopped answering (keep-alive, user timeout)
    EOF_,      // the stream ended, cleanly or not
    Idle,      // no byte of the answer came within the idle bound
    Timeout,   // a step's own bound passed (dial, TLS handshake)
    Deadline,  // the call's deadline passed
    Canceled,  // the call was cancelled
    Lookup,    // name resolution failed
    TLS,       // handshake, verification or record failure
    Proxy,     // the proxy refused or spoke nonsense
    Protocol,  // an answer that is not HTTP as expected (oversized head, ...)
    Corrupt,   // the body's encoding is broken (gzip, deflate)
    Other,
  };
  enum class Phase {
    Dial,     // resolving, connecting, proxy, TLS
    Request,  // writing the request
    Head,     // reading the answer's head
    Body,     // reading its body
    Wait,     // waiting before a retry
  };

  Kind kind = Kind::Other;
  Phase phase = Phase::Dial;
  int err = 0;            // the errno, when the failure is one
  bool answered = false;  // some byte of the answer had arrived
  // Go's operation prefix, "read tcp 10.0.0.1:4000->10.0.0.2:6443: read",
  // "dial tcp 10.0.0.2:6443: connect"; may be empty.
  std::string op;
  // The failure's own text, for kinds whose text is not derived from the
  // fields above (TLS, Proxy, Protocol, Corrupt, Lookup, Other without errno).
  std::string detail;
  // Context a proxy step puts before the text ("proxyconnect tcp: "); never
  // shown for Canceled and Deadline.
  std::string wrap;

  static NetError Canceled(Phase p) { return Of(Kind::Canceled, p, ""); }
  static NetError DeadlineExceeded(Phase p) { return Of(Kind::Deadline, p, ""); }
  static NetError Of(Kind k, Phase p, std::string detail) {
    NetError e;
    e.kind = k;
    e.phase = p;
    e.detail = std::move(detail);
    return e;
  }
  // A failure named by its operation ("dial tcp 10.0.0.2:6443"), whose text
  // follows from the kind ("i/o timeout").
  static NetError AtOp(Kind k, Phase p, std::string op, std::string detail = "") {
    NetError e = Of(k, p, std::move(detail));
    e.op = std::move(op);
    return e;
  }
  // A failed system call: the kind from the errno (ECONNREFUSED: Refused,
  // ECONNRESET and EPIPE: Reset, ETIMEDOUT: TimedOut, else Other).
  static NetError Errno(int err, Phase p, std::string op);

  bool Interrupted() const { return kind == Kind::Canceled || kind == Kind::Deadline; }
  // The connection broke or went silent: reset, timed out, ended, idle. An
  // EOF under a proxy's wrap is the proxy's answer, not a broken connection.
  bool Cut() const {
    return kind == Kind::Reset || kind == Kind::TimedOut || kind == Kind::Idle ||
           (kind == Kind::EOF_ && wrap.empty());
  }
  // Go's text, without the `Get "url": ` of the request.
  std::string Text() const;
};

// A request that failed on the way: Text() is `Get "<url>": ` and the cause's
// text, and, for a call cancelled or out of time after a failed try, the
// failure of that try: " - error from a previous attempt: Get …".
class TransportError : public errors::ErrorNode {
 public:
  TransportError(NetError net, std::string text) : net_(std::move(net)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const NetError& Net() const { return net_; }

 private:
  NetError net_;
  std::string text_;
};

// True when err, or a cause, is a request the call's cancel (or its
// deadline) ended.
bool IsCanceled(const errors::Error& err);
bool IsDeadlineExceeded(const errors::Error& err);

}  // namespace platform::kube
