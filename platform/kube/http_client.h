// GET requests to the API server over HTTP/1.1, with the request behaviour
// of client-go's REST client on top of Go's transport. It composes the
// units of this folder: credentials (credentials.h), TLS contexts
// (tls_context.h), dialing through proxies (dial.h), the connection pool
// (conn_pool.h) and one exchange on a connection (exchange.h). What it adds:
//
//   - Retries, as client-go makes them, and one kind more: at most 10
//     retries of one request. A 429 or any 5xx answer is retried only when
//     it carries an integer Retry-After, after waiting that many seconds. A
//     request whose connection breaks (reset, EOF, a peer that timed out)
//     before any byte of its answer arrived is retried after 1 s. Beyond
//     the Go client, so is one whose answer is cut after it began (reset,
//     EOF, closed) or from which no byte has come for the configured idle
//     bound (Config::ResponseIdleTimeout, 60 s by default), head or body:
//     the GET is sent again and the answer read from the start, and the
//     sink is told to drop what it got (ResponseSink::Restart). After the
//     last try the result is the last answer's or failure's. The waits stay
//     within the call's timeout. One debug-level line per retry
//     (platform/kube/log.h). Decisions read the failure's kind (NetError),
//     never its text.
//   - Besides those, a request that fails on a kept-alive connection before
//     any byte of the response arrived is sent once more at once on a new
//     one (the server may have closed it while idle), as Go's transport does.
//   - Redirects (301, 302, 303, 307, 308 with a Location) to the same scheme
//     are followed, at most 10 ("stopped after 10 redirects"); the
//     Authorization and impersonation headers go only to the configured
//     host. A redirect to another scheme is handed on as it came.
//   - Warning response headers (code 299) are logged once per distinct text
//     as "Warning: <text>".
//   - Cancellation: a request runs under its thread's current
//     platform::cancel::Canceller; cancelling it (or the canceller's poll
//     saying so) ends the request, or its wait before a retry, within about
//     100 ms, also while bytes keep arriving, and it fails with "context
//     canceled".
//   - Failures read like Go's: `Get "https://127.0.0.1:6443/api": dial tcp
//     127.0.0.1:6443: connect: connection refused`; a transport failure is
//     a TransportError (net_error.h) carrying its NetError.
//   - No client-side rate limit: configuration discovery always turns it
//     off (Config::QPS -1).
//
// Creating a client sends nothing. Thread-safe: any number of requests may
// run at once, each on its caller's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kube/config.h"
#include "platform/kube/response_sink.h"

namespace platform::kube {

class HTTPClient {
 public:
  // Checks the TLS material and credentials (client-go's texts for a bad CA,
  // key pair, token file, exec version, auth provider); sends nothing.
  static errors::Result<std::unique_ptr<HTTPClient>> New(const Config& config);
  ~HTTPClient();

  // GETs the base URL's path followed by `path` (escaped, may carry a query).
  // timeout bounds the whole request, retries and their waits included;
  // 0: none.
  errors::Status Get(const std::string& path, ResponseSink& sink,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // The server URL requests are made against (no trailing slash).
  const std::string& BaseURL() const;

  // How many requests have been sent (for tests of caching).
  uint64_t RequestCount() const;

 private:
  HTTPClient() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The seconds a 429 or 5xx answer asks to wait before a retry: its
// Retry-After as an integer (negative counts as 0); nullopt when the status
// is not retried or the header is absent or not an integer.
std::optional<long> RetryAfterSeconds(int status, const std::optional<std::string>& retryAfter);

// The texts of the code-299 warnings in one Warning header value
// (`299 - "text"`, several separated by commas, each optionally with a
// date); parsing stops at the first malformed warning.
std::vector<std::string> ParseWarningTexts(std::string_view headerValue);

}  // namespace platform::kube
