// HTTPS requests to the API server over HTTP/1.1 (Boost.Beast on Asio's
// OpenSSL stream), with the connection and credential behaviour of client-go's
// transport. HTTP/1.1 only: HTTP/2 is never offered or spoken.
//
//   - TLS 1.2 or later, verified against the configured CA (only it) or the
//     system roots (SSL_CERT_FILE / SSL_CERT_DIR, else the first bundle found
//     in the usual Linux places); tls-server-name sets SNI and the
//     verification name.
//   - Kept-alive connections are pooled and reused; a connection that failed
//     or whose response was not read to its end is closed, never reused. A
//     request that fails on a reused connection before any byte of the
//     response arrived is sent once more on a new one (the server may have
//     closed it while idle).
//   - Responses may be chunked and gzip-compressed (asked for unless
//     DisableCompression); both are decoded as the bytes arrive, so a large
//     list is never held whole.
//   - Dial is bounded at 30 s and the TLS handshake at 10 s; a request has no
//     overall deadline unless the caller gives one. TCP keep-alive probes
//     every 30 s.
//   - Credentials: bearer token (re-read from its file about every minute when
//     one is named), basic auth, client certificate, exec plugin; impersonation
//     headers. Never logged, never part of an error.
//   - Proxy: proxy-url (http, https, socks5), or HTTPS_PROXY / HTTP_PROXY /
//     NO_PROXY (either case); loopback hosts never go through the
//     environment's proxy.
//   - Failures read like Go's: `Get "https://127.0.0.1:6443/api": dial tcp
//     127.0.0.1:6443: connect: connection refused`, `Get "…": net/http: TLS
//     handshake timeout`, `Get "…": unexpected EOF`.
//   - A request runs under its thread's current platform::cancel::Canceller:
//     cancelling it closes the request's connection from another thread, and
//     the request fails with "context canceled".
//
// Creating a client sends nothing. Thread-safe: any number of requests may run
// at once, each on its caller's thread.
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
