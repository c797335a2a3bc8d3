// Opening a connection to the API server, as Go's transport dials: TCP
// (bounded at 30 s, name resolution included), optionally through a proxy (HTTP CONNECT over http
// or https, or SOCKS5 with optional username and password, the target named by host name), then TLS
// for an https server (bounded at 10 s, SNI and the verified name from the target).
//
// Every connection has TCP keep-alive and TCP_USER_TIMEOUT set so that a peer
// that vanishes without a word (no FIN, no RST) is noticed within about 45 s
// while a request waits on it: the blocked read then fails with "connection
// timed out".
//
// Name resolution runs on a thread of its own that the dial stops waiting
// for when its bound passes or the call is cancelled: getaddrinfo itself
// cannot be interrupted, and a resolver that never answers must not hold a
// call. Dials of the same name at the same time share one lookup.
//
// Failures come back as NetError (net_error.h), which renders Go's texts:
// "dial tcp 127.0.0.1:6443: connect: connection refused", "net/http: TLS
// handshake timeout", "proxyconnect tcp: …", "socks connect tcp …: …",
// "context canceled", ….
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/cancel/deadline.h"
#include "platform/kube/credentials.h"
#include "platform/kube/net_error.h"
#include "platform/kube/socket.h"
#include "platform/kube/tls_context.h"

namespace platform::kube {

// Keep-alive: first probe after 15 s of silence, then every 15 s; with the
// user timeout the connection is dropped 45 s after the peer last answered.
inline constexpr auto kKeepAliveIdle = std::chrono::seconds(15);
inline constexpr auto kUserTimeout = std::chrono::seconds(45);

using Tls = boost::asio::ssl::stream<Socket>;
using TlsInTls = boost::asio::ssl::stream<Tls>;  // an https proxy tunnelling to an https server

// Where a connection leads.
struct Target {
  bool https = false;
  std::string hostname;  // without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as the URL spells it
  std::string tlsName;     // the name verified (and sent as SNI unless an IP)
  // Connections are pooled by this key.
  std::string Key() const { return (https ? "https://" : "http://") + hostHeader; }
};

// The proxy a client goes through; empty scheme: none.
struct ProxySettings {
  std::string scheme;  // http, https, socks5
  std::string host, port;
  std::string user, password;
  bool hasUser = false;
  std::string authHeader;  // "Basic …" for http(s) proxies
};

// One connection: its stream (plain, TLS, or TLS inside a proxy's TLS), what
// is left of the last read, and where it leads.
struct Conn {
  Waits waits;
  std::variant<std::monostate, Socket, Tls, TlsInTls> stream;
  boost::beast::flat_buffer buffer;
  std::string target;  // Target::Key()
  // A request to a plain-HTTP server through an HTTP proxy names the whole URL.
  bool absoluteForm = false;
  // The exec-plugin certificate the connection authenticated with.
  std::shared_ptr<const ExecCredentials> execCreds;
  std::chrono::steady_clock::time_point idleSince;
  std::string peer;  // "ip:port" dialled, for errors
  std::string local;
};

// The TLS contexts of one client, made when first needed: the server's (with
// the configured client certificate, or an exec plugin's), and the proxy's.
class TLSContexts {
 public:
  explicit TLSContexts(TLSContextOptions server) : base_(std::move(server)) {}
  std::shared_ptr<boost::asio::ssl::context> Server(const RequestAuth& auth);
  std::shared_ptr<boost::asio::ssl::context> Proxy();
  bool Insecure() const { return base_.insecure; }

 private:
  TLSContextOptions base_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> server_, exec_, proxy_;
  std::shared_ptr<const ExecCredentials> execFor_;
};

class Dialer {
 public:
  Dialer(ProxySettings proxy, std::shared_ptr<TLSContexts> tls)
      : proxy_(std::move(proxy)), tls_(std::move(tls)) {}

  // Connects c to target, through the proxy when there is one, with TLS
  // when the target is https, each step within its own bound and dl.
  // nullopt on success, else the failure.
  std::optional<NetError> Dial(Conn& c, const Target& target, const RequestAuth& auth,
                               const cancel::Deadline& dl);

  const ProxySettings& Proxy() const { return proxy_; }

 private:
  ProxySettings proxy_;
  std::shared_ptr<TLSContexts> tls_;
};

}  // namespace platform::kube
