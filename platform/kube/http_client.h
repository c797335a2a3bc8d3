// HTTPS requests to the API server through libcurl, with the connection and
// credential behaviour of client-go's transport:
//
//   - TLS 1.2 or later, verified against the configured CA (only it) or the
//     system roots; tls-server-name sets SNI and the verification name.
//   - Connections are reused: a pool of easy handles, each keeping its own
//     connections, sharing DNS and TLS sessions. HTTP/2 when the server offers
//     it.
//   - Connect plus TLS handshake are bounded (40 s: a 30 s dial and a 10 s
//     handshake); a request has no overall deadline unless the caller sets one.
//   - Credentials: bearer token (re-read from its file about every minute when
//     one is named), basic auth, client certificate, exec plugin; impersonation
//     headers. Never logged, never part of an error.
//   - Proxy: proxy-url, or HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either case);
//     loopback hosts are never proxied.
//   - Failures read like Go's: `Get "https://127.0.0.1:6443/api": dial tcp
//     127.0.0.1:6443: connect: connection refused`.
//
// Creating a client makes no curl call: libcurl is loaded by the first
// request (curl_loader.h), and a library that cannot be loaded fails that
// request ("Get \"<url>\": loading libcurl: ...").
//
// Thread-safe: any number of requests may run at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/kube/config.h"

namespace platform::kube {

// Receives one response. Begin is called once, before any Data (also for an
// empty body); an error from either stops the transfer and is what the
// request returns.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual errors::Status Begin(long status, std::string_view contentType) = 0;
  virtual errors::Status Data(std::string_view chunk) = 0;
};

class HTTPClient {
 public:
  // Checks the TLS material and credentials (client-go's texts for a bad CA,
  // key pair, token file, exec version, auth provider); sends nothing.
  static errors::Result<std::unique_ptr<HTTPClient>> New(const Config& config);
  ~HTTPClient();

  // GETs the base URL's path followed by `path` (escaped, may carry a query).
  // timeout 0: none.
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

}  // namespace platform::kube
