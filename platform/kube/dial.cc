#include "platform/kube/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <vector>

#include "platform/kube/internal.h"
#include "platform/kube/url.h"

namespace platform::kube {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
// A proxy's answer to CONNECT larger than this is refused.
constexpr uint32_t kMaxProxyHead = 1 << 20;

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Keep-alive and the user timeout: see kKeepAliveIdle.
void SetLiveness(int fd) {
  int one = 1, idle = static_cast<int>(kKeepAliveIdle.count()), count = 2;
  unsigned int userTimeout =
      static_cast<unsigned int>(std::chrono::milliseconds(kUserTimeout).count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

std::string LocalAddress(int fd) {
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t lport = 0;
  if (local.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&local);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    lport = ntohs(a6->sin6_port);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&local);
    ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
    lport = ntohs(a4->sin_port);
  }
  return JoinHostPort(text, std::to_string(lport));
}

bool Interrupted(const std::string& e) {
  return e == "context canceled" || e.rfind("context deadline", 0) == 0;
}

// Resolves and connects conn's TCP stream to host:port.
std::optional<std::string> DialTCP(Conn& c, const std::string& host, const std::string& p,
                                   const Deadline& dl) {
  std::vector<tcp::endpoint> eps;
  beast::error_code ec;
  uint16_t portNum = static_cast<uint16_t>(std::atoi(p.c_str()));
  if (auto a = asio::ip::make_address(host, ec); !ec) {
    eps.emplace_back(a, portNum);
  } else {
    tcp::resolver r(UnusedContext());
    auto res = r.resolve(host, p, tcp::resolver::numeric_service, ec);
    if (ec || res.empty()) return "dial tcp: lookup " + host + ": no such host";
    for (const auto& e : res) eps.push_back(e.endpoint());
  }
  dl.Arm(c.waits, kDialTimeout);
  std::string failure;
  for (const auto& ep : eps) {
    std::string addr = JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = "dial tcp " + addr + ": socket: " + ErrnoText(errno);
      continue;
    }
    Socket sock(fd, &c.waits);
    int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    if (rc != 0 && errno == EINPROGRESS) {
      if (!sock.Wait(POLLOUT, ec)) {
        if (ec == asio::error::operation_aborted) return std::string("context canceled");
        if (dl.Passed())
          return std::string(
              "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
        return "dial tcp " + addr + ": i/o timeout";
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      if (c.waits.aborted) return std::string("context canceled");
      failure = "dial tcp " + addr + ": connect: " + ErrnoText(errno);
      continue;
    }
    c.peer = addr;
    sock.Block();
    SetLiveness(fd);
    c.local = LocalAddress(fd);
    c.stream.emplace<Socket>(std::move(sock));
    return std::nullopt;
  }
  return failure;
}

// Wraps conn's stream of type Next in TLS and runs the handshake.
template <class Next, class Wrapped>
std::optional<std::string> Handshake(Conn& c, ssl::context& ctx, const std::string& name,
                                     bool verifyName, const Deadline& dl) {
  Wrapped tls(std::move(std::get<Next>(c.stream)), ctx);
  SSL* h = tls.native_handle();
  if (!IsIP(name)) SSL_set_tlsext_host_name(h, name.c_str());
  if (verifyName) {
    if (IsIP(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), name.c_str());
    } else {
      SSL_set1_host(h, name.c_str());
    }
  }
  c.stream.template emplace<Wrapped>(std::move(tls));
  Wrapped& s = std::get<Wrapped>(c.stream);
  dl.Arm(c.waits, kTLSHandshakeTimeout);
  beast::error_code ec;
  s.handshake(ssl::stream_base::client, ec);
  if (!ec) return std::nullopt;
  if (ec == beast::error::timeout) {
    if (dl.Passed())
      return std::string(
          "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    return std::string("net/http: TLS handshake timeout");
  }
  if (ec == asio::error::operation_aborted) return std::string("context canceled");
  long vr = SSL_get_verify_result(s.native_handle());
  ERR_clear_error();
  if (vr != X509_V_OK) return VerifyFailureText(vr, name);
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return std::string("EOF");
  if (ec.category() == boost::system::system_category()) {
    return "read tcp " + c.local + "->" + c.peer + ": read: " + ErrnoText(ec.value());
  }
  return TLSErrorText(ec);
}

// Sends CONNECT host:port through conn's stream (of type S) and reads the
// proxy's answer.
template <class S>
std::optional<std::string> Connect(Conn& c, S& s, const Target& t, const ProxySettings& proxy,
                                   const Deadline& dl) {
  std::string target = JoinHostPort(t.hostname, t.port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!proxy.authHeader.empty()) req.set(http::field::proxy_authorization, proxy.authHeader);
  dl.Arm(c.waits, std::nullopt);
  beast::error_code ec;
  http::write(s, req, ec);
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a CONNECT response has no body
  p.header_limit(kMaxProxyHead);
  if (!ec) http::read_header(s, c.buffer, p, ec);
  if (ec) {
    if (ec == asio::error::operation_aborted) return std::string("context canceled");
    if (ec == beast::error::timeout && dl.Passed()) {
      return std::string(
          "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
      return std::string("EOF");
    return "proxyconnect tcp: " + ec.message();
  }
  if (p.get().result_int() != 200) {
    std::string reason(p.get().reason());
    return reason.empty() ? std::string("unknown status code") : reason;
  }
  return std::nullopt;
}

// The SOCKS5 greeting, optional username/password and CONNECT (RFC 1928,
// 1929), the target named by host name so the proxy resolves it.
std::optional<std::string> Socks(Conn& c, const Target& t, const ProxySettings& proxy,
                                 const Deadline& dl) {
  Socket& s = std::get<Socket>(c.stream);
  std::string where = "socks connect tcp " + JoinHostPort(proxy.host, proxy.port) + "->" +
                      JoinHostPort(t.hostname, t.port) + ": ";
  dl.Arm(c.waits, std::nullopt);
  auto read = [&](size_t want, std::string& in) {
    beast::error_code ec;
    in.assign(want, '\0');
    asio::read(s, asio::buffer(in.data(), want), ec);
    return ec;
  };
  auto io = [&](const std::string& out, size_t want, std::string& in) {
    beast::error_code ec;
    asio::write(s, asio::buffer(out), ec);
    return ec ? ec : read(want, in);
  };
  auto ioFail = [&](const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted) return std::string("context canceled");
    if (ec == beast::error::timeout && dl.Passed()) {
      return std::string(
          "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    if (ec == asio::error::eof) return where + "unexpected EOF";
    return where + ec.message();
  };
  std::string in;
  std::string greet =
      proxy.hasUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto ec = io(greet, 2, in)) return ioFail(ec);
  if (in[0] != 5)
    return where + "unexpected protocol version " +
           std::to_string(static_cast<unsigned char>(in[0]));
  if (in[1] == 2) {
    if (proxy.user.size() > 255 || proxy.password.size() > 255)
      return where + "invalid username/password";
    std::string auth = "\x01";
    auth += static_cast<char>(proxy.user.size());
    auth += proxy.user;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    if (auto ec = io(auth, 2, in)) return ioFail(ec);
    if (in[1] != 0) return where + "username/password authentication failed";
  } else if (in[1] != 0) {
    return where + "no acceptable authentication methods";
  }
  std::string req("\x05\x01\x00", 3);
  beast::error_code aec;
  auto addr = asio::ip::make_address(t.hostname, aec);
  if (!aec && addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    req += '\x01';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!aec) {
    auto b = addr.to_v6().to_bytes();
    req += '\x04';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (t.hostname.size() > 255) return where + "FQDN too long";
    req += '\x03';
    req += static_cast<char>(t.hostname.size());
    req += t.hostname;
  }
  int pn = std::atoi(t.port.c_str());
  req += static_cast<char>((pn >> 8) & 0xff);
  req += static_cast<char>(pn & 0xff);
  if (auto ec = io(req, 4, in)) return ioFail(ec);
  static const char* const kReplies[] = {"succeeded",
                                         "general SOCKS server failure",
                                         "connection not allowed by ruleset",
                                         "network unreachable",
                                         "host unreachable",
                                         "connection refused",
                                         "TTL expired",
                                         "command not supported",
                                         "address type not supported"};
  unsigned rep = static_cast<unsigned char>(in[1]);
  if (rep != 0) {
    return where + "unknown error " +
           (rep < 9 ? std::string(kReplies[rep]) : "unknown code: " + std::to_string(rep));
  }
  size_t rest = 0;
  switch (in[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      std::string len;
      if (auto ec = read(1, len)) return ioFail(ec);
      rest = static_cast<unsigned char>(len[0]) + 2u;
      break;
    }
    default:
      return where + "unknown address type " + std::to_string(static_cast<unsigned char>(in[3]));
  }
  std::string skip;
  if (auto ec = read(rest, skip)) return ioFail(ec);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ssl::context> TLSContexts::Server(const RequestAuth& auth) {
  std::lock_guard lock(mu_);
  if (auth.ExecCertificate()) {
    if (execFor_ != auth.exec) {
      TLSContextOptions o = base_;
      o.certPEM = auth.exec->CertPEM;
      o.keyPEM = auth.exec->KeyPEM;
      exec_ = NewTLSContext(o);
      execFor_ = auth.exec;
    }
    return exec_;
  }
  if (!server_) server_ = NewTLSContext(base_);
  return server_;
}

std::shared_ptr<ssl::context> TLSContexts::Proxy() {
  std::lock_guard lock(mu_);
  if (!proxy_) proxy_ = NewTLSContext(TLSContextOptions{});
  return proxy_;
}

std::optional<std::string> Dialer::Dial(Conn& c, const Target& t, const RequestAuth& auth,
                                        const Deadline& dl) {
  c.target = t.Key();
  const ProxySettings& proxy = proxy_;
  auto serverTLS = [&]<class Next, class Wrapped>() -> std::optional<std::string> {
    auto ctx = tls_->Server(auth);
    c.execCreds = auth.ExecCertificate() ? auth.exec : nullptr;
    return Handshake<Next, Wrapped>(c, *ctx, t.tlsName, !tls_->Insecure(), dl);
  };
  if (proxy.scheme.empty()) {
    if (auto e = DialTCP(c, t.hostname, t.port, dl)) return e;
    if (t.https) return serverTLS.template operator()<Socket, Tls>();
    return std::nullopt;
  }
  if (proxy.scheme == "socks5") {
    if (auto e = DialTCP(c, proxy.host, proxy.port, dl)) {
      if (Interrupted(*e)) return e;
      return "socks connect tcp " + JoinHostPort(proxy.host, proxy.port) + "->" +
             JoinHostPort(t.hostname, t.port) + ": " + *e;
    }
    if (auto e = Socks(c, t, proxy, dl)) return e;
    if (t.https) return serverTLS.template operator()<Socket, Tls>();
    return std::nullopt;
  }
  // An HTTP or HTTPS proxy.
  auto proxyFail = [](std::string e) {
    if (Interrupted(e)) return e;
    return "proxyconnect tcp: " + e;
  };
  if (auto e = DialTCP(c, proxy.host, proxy.port, dl)) return proxyFail(*e);
  bool tlsProxy = proxy.scheme == "https";
  if (tlsProxy) {
    auto pctx = tls_->Proxy();
    if (auto e = Handshake<Socket, Tls>(c, *pctx, proxy.host, true, dl)) return proxyFail(*e);
  }
  if (!t.https) {
    c.absoluteForm = true;
    return std::nullopt;
  }
  if (tlsProxy) {
    if (auto e = Connect(c, std::get<Tls>(c.stream), t, proxy, dl)) return e;
    return serverTLS.template operator()<Tls, TlsInTls>();
  }
  if (auto e = Connect(c, std::get<Socket>(c.stream), t, proxy, dl)) return e;
  return serverTLS.template operator()<Socket, Tls>();
}

}  // namespace platform::kube
