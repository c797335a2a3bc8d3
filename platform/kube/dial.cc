/*
 * Turns an empty Conn into a connected one by replacing its stream step by step: DialTCP puts in a
 * Socket, Socks or Connect talks through whatever stream is there, and Handshake moves that stream
 * into a TLS layer around it. Dialer::Dial picks the order of these steps from the proxy scheme
 * and the target's https flag. The steps share c.waits, whose absolute bound each sets before it
 * blocks, so a new step that forgets this inherits the bound of the one before. Concurrent lookups
 * meet in a process-wide map, and TLSContexts keeps its contexts under its own mutex.
 */
#include "platform/kube/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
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
using Clock = std::chrono::steady_clock;
using Kind = NetError::Kind;
using Phase = NetError::Phase;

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
  // With idle also used as the probe interval, two unanswered probes end a silent connection after
  // 15 + 2 × 15 = 45 s, the same moment as kUserTimeout. Change the three values together.
  int one = 1, idle = static_cast<int>(kKeepAliveIdle.count()), count = 2;
  // TCP_USER_TIMEOUT counts milliseconds, unlike the keep-alive options, which count seconds: 45 s
  // becomes 45000.
  unsigned int userTimeout =
      static_cast<unsigned int>(std::chrono::milliseconds(kUserTimeout).count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Reads the address the kernel chose for the connected socket, for use in error texts; a failing
// getsockname gives an empty string and does not fail the dial.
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

// The failure of a step whose bound (or the call's deadline, or its cancel)
// ended a wait.
NetError Stopped(const beast::error_code& ec) {
  // Whatever is not an abort becomes DeadlineExceeded, so callers first make sure that the wait
  // was aborted or that the call's own deadline has passed.
  if (ec == asio::error::operation_aborted) return NetError::Canceled(Phase::Dial);
  return NetError::DeadlineExceeded(Phase::Dial);
}

// One name resolution, shared by the dials that want it while it runs.
struct Lookup {
  // Guards done, rc and eps. A waiter must hold it while it tests done, or the notification could
  // slip in between the test and the sleep.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<tcp::endpoint> eps;
};

std::mutex lookupsMu;
std::map<std::string, std::shared_ptr<Lookup>>& Lookups() {
  // Allocated once and not destroyed, since detached lookup threads may still reach the map while
  // the process runs its static destructors.
  static auto* m = new std::map<std::string, std::shared_ptr<Lookup>>();
  return *m;
}

void RunLookup(const std::string& host, const std::string& port, Lookup& l) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port must be numeric, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  std::vector<tcp::endpoint> eps;
  for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
    tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    eps.push_back(ep);
  }
  if (res) ::freeaddrinfo(res);
  // Locked only after getaddrinfo has returned: waiters need this mutex to wake up and give up
  // while the resolver is still blocked.
  std::lock_guard lock(l.mu);
  l.rc = rc;
  l.eps = std::move(eps);
  l.done = true;
  l.cv.notify_all();
}

// The lookup of host:port in flight, or a new one on a thread of its own
// (on the caller's thread when no thread can be started).
std::shared_ptr<Lookup> StartLookup(const std::string& host, const std::string& port) {
  // The separator keeps pairs apart that would otherwise join to the same text, such as db1 with
  // port 23 and db12 with port 3.
  const std::string key = host + "\n" + port;
  std::shared_ptr<Lookup> l;
  {
    std::lock_guard lock(lookupsMu);
    // Finding and filling the slot under one lock is what keeps two dials from both starting a
    // lookup for the same key.
    auto& slot = Lookups()[key];
    if (slot) return slot;
    slot = l = std::make_shared<Lookup>();
  }
  // Captures copies and a share of the Lookup, because the thread may outlive both the dial that
  // started it and its arguments.
  auto run = [l, host, port, key] {
    RunLookup(host, port, *l);
    std::lock_guard lock(lookupsMu);
    // Answers are not cached: the entry goes once the lookup ends, and a later dial resolves
    // afresh. A dial that finds the entry just before this gets the finished result without
    // waiting. The comparison keeps a lookup from removing an entry that is not its own.
    if (auto it = Lookups().find(key); it != Lookups().end() && it->second == l)
      Lookups().erase(it);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();
  }
  return l;
}

// Resolves host:port within c's bound, ending the wait when the call is
// cancelled.
std::variant<std::vector<tcp::endpoint>, NetError> Resolve(Conn& c, const std::string& host,
                                                           const std::string& port,
                                                           const cancel::Deadline& dl) {
  Waits& w = c.waits;
  std::shared_ptr<Lookup> l = StartLookup(host, port);
  // Lets a cancel end the wait on the condition variable. Taking l->mu before notifying means a
  // waiter that has just seen aborted as false is already asleep and gets the signal. The captured
  // pointer keeps the Lookup alive for as long as the callback is set.
  w.SetWake([l] {
    std::lock_guard lock(l->mu);
    l->cv.notify_all();
  });
  // Clears the callback on every way out, so a later cancel does not signal a lookup this dial has
  // left.
  struct Unwake {
    Waits& w;
    ~Unwake() { w.SetWake(nullptr); }
  } unwake{w};
  for (;;) {
    {
      std::unique_lock lock(l->mu);
      auto ready = [&] { return l->done || w.aborted.load(); };
      cancel::Deadline next = w.until;
      // Wakes at least every kPollEvery when polling is on, so that MaybePoll below gets its turn
      // even if nothing is signalled.
      if (w.poll) next = next.Within(kPollEvery);
      if (next.IsSet()) {
        l->cv.wait_until(lock, next.When(), ready);
      } else {
        l->cv.wait(lock, ready);
      }
      // Tested before cancel and timeout, so an answer that is already there wins. A resolver
      // error and an empty list both leave the loop for the "no such host" failure; a returned
      // list is therefore never empty.
      if (l->done) {
        if (l->rc != 0 || l->eps.empty()) break;
        return l->eps;
      }
    }
    if (w.aborted) return NetError::Canceled(Phase::Dial);
    if (w.until.Passed()) {
      // Tells the call's own deadline from the dial's 30 s: the first is DeadlineExceeded, the
      // second a timeout that names the lookup.
      if (dl.Passed()) return NetError::DeadlineExceeded(Phase::Dial);
      return NetError::AtOp(Kind::Timeout, Phase::Dial, "dial tcp: lookup " + host);
    }
    // Called with l->mu released: the wake callback locks that mutex, and a wake on this thread
    // while holding it would deadlock.
    w.MaybePoll(false);
  }
  return NetError::AtOp(Kind::Lookup, Phase::Dial, "dial tcp: lookup " + host, "no such host");
}

// Resolves and connects conn's TCP stream to host:port, both within the
// dial's bound.
std::optional<NetError> DialTCP(Conn& c, const std::string& host, const std::string& p,
                                const cancel::Deadline& dl) {
  std::vector<tcp::endpoint> eps;
  beast::error_code ec;
  uint16_t portNum = static_cast<uint16_t>(std::atoi(p.c_str()));
  // One absolute bound for the lookup and all the connects together: after a 12 s lookup, 18 s
  // remain for all addresses, not for each.
  c.waits.until = dl.Within(kDialTimeout);
  if (auto a = asio::ip::make_address(host, ec); !ec) {
    eps.emplace_back(a, portNum);
  } else {
    auto got = Resolve(c, host, p, dl);
    if (auto* e = std::get_if<NetError>(&got)) return *e;
    eps = std::move(std::get<std::vector<tcp::endpoint>>(got));
  }
  // Holds the failure of the latest address tried, which is the one reported when none connects.
  // There is at least one endpoint at this point, so an empty value after the loop cannot pass for
  // success.
  std::optional<NetError> failure;
  for (const auto& ep : eps) {
    std::string addr = JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
    // Non-blocking, so connect returns at once with EINPROGRESS and the wait for it can be bounded
    // and cancelled.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = NetError::Errno(errno, Phase::Dial, "dial tcp " + addr + ": socket");
      continue;
    }
    Socket sock(fd, &c.waits);
    int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    if (rc != 0 && errno == EINPROGRESS) {
      // A wait that ends this way ends the whole dial, without trying the next address, because
      // the remaining addresses would share the same used-up bound or cancel.
      if (!sock.Wait(POLLOUT, ec)) {
        if (ec == asio::error::operation_aborted || dl.Passed()) return Stopped(ec);
        return NetError::AtOp(Kind::Timeout, Phase::Dial, "dial tcp " + addr);
      }
      // Writability only says that the connect has finished; SO_ERROR says how. Its value goes
      // into errno so that the check below treats immediate and delayed failures alike.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      if (c.waits.aborted) return NetError::Canceled(Phase::Dial);
      failure = NetError::Errno(errno, Phase::Dial, "dial tcp " + addr + ": connect");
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
std::optional<NetError> Handshake(Conn& c, ssl::context& ctx, const std::string& name,
                                  bool verifyName, const cancel::Deadline& dl) {
  // The inner stream is moved out first because emplace destroys what the variant holds. The
  // handshake then runs on the object inside c.stream, not on the local.
  Wrapped tls(std::move(std::get<Next>(c.stream)), ctx);
  SSL* h = tls.native_handle();
  // SNI carries host names only, so an IP address is not sent.
  if (!IsIP(name)) SSL_set_tlsext_host_name(h, name.c_str());
  if (verifyName) {
    // An address is matched against the certificate's IP entries, a name against its DNS names;
    // each needs its own call.
    if (IsIP(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), name.c_str());
    } else {
      SSL_set1_host(h, name.c_str());
    }
  }
  c.stream.template emplace<Wrapped>(std::move(tls));
  Wrapped& s = std::get<Wrapped>(c.stream);
  c.waits.until = dl.Within(kTLSHandshakeTimeout);
  beast::error_code ec;
  s.handshake(ssl::stream_base::client, ec);
  if (!ec) return std::nullopt;
  if (ec == beast::error::timeout) {
    if (dl.Passed()) return NetError::DeadlineExceeded(Phase::Dial);
    return NetError::Of(Kind::Timeout, Phase::Dial, "net/http: TLS handshake timeout");
  }
  if (ec == asio::error::operation_aborted) return NetError::Canceled(Phase::Dial);
  // A rejected certificate is looked for first, since its verify result says more than the general
  // handshake error. Clearing OpenSSL's per-thread error queue keeps leftovers from being taken
  // for the failure of a later operation on this thread.
  long vr = SSL_get_verify_result(s.native_handle());
  ERR_clear_error();
  if (vr != X509_V_OK) return NetError::Of(Kind::TLS, Phase::Dial, VerifyFailureText(vr, name));
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
    return NetError::Of(Kind::EOF_, Phase::Dial, "");
  if (ec.category() == boost::system::system_category()) {
    return NetError::Errno(ec.value(), Phase::Dial,
                           "read tcp " + c.local + "->" + c.peer + ": read");
  }
  return NetError::Of(Kind::TLS, Phase::Dial, TLSErrorText(ec));
}

// Sends CONNECT host:port through conn's stream (of type S) and reads the
// proxy's answer.
template <class S>
std::optional<NetError> Connect(Conn& c, S& s, const Target& t, const ProxySettings& proxy,
                                const cancel::Deadline& dl) {
  std::string target = JoinHostPort(t.hostname, t.port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!proxy.authHeader.empty()) req.set(http::field::proxy_authorization, proxy.authHeader);
  // Replaces the bound left by the TCP dial or the proxy's handshake; the exchange is limited by
  // the call's deadline alone.
  c.waits.until = dl;
  beast::error_code ec;
  http::write(s, req, ec);
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a CONNECT response has no body
  p.header_limit(kMaxProxyHead);
  if (!ec) http::read_header(s, c.buffer, p, ec);
  if (ec) {
    if (ec == asio::error::operation_aborted || (ec == beast::error::timeout && dl.Passed()))
      return Stopped(ec);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
      return NetError::Of(Kind::EOF_, Phase::Dial, "");
    NetError e = NetError::Of(Kind::Proxy, Phase::Dial, ec.message());
    e.wrap = "proxyconnect tcp: ";
    return e;
  }
  if (p.get().result_int() != 200) {
    std::string reason(p.get().reason());
    return NetError::Of(Kind::Proxy, Phase::Dial,
                        reason.empty() ? std::string("unknown status code") : reason);
  }
  return std::nullopt;
}

// The SOCKS5 greeting, optional username/password and CONNECT (RFC 1928,
// 1929), the target named by host name so the proxy resolves it.
std::optional<NetError> Socks(Conn& c, const Target& t, const ProxySettings& proxy,
                              const cancel::Deadline& dl) {
  Socket& s = std::get<Socket>(c.stream);
  std::string where = "socks connect tcp " + JoinHostPort(proxy.host, proxy.port) + "->" +
                      JoinHostPort(t.hostname, t.port) + ": ";
  auto fail = [&](std::string detail) {
    NetError e = NetError::Of(Kind::Proxy, Phase::Dial, std::move(detail));
    e.wrap = where;
    return e;
  };
  c.waits.until = dl;
  // Reads exactly the bytes asked for, so nothing that follows the proxy's reply is swallowed.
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
    if (ec == asio::error::operation_aborted || (ec == beast::error::timeout && dl.Passed()))
      return Stopped(ec);
    if (ec == asio::error::eof) return fail("unexpected EOF");
    return fail(ec.message());
  };
  std::string in;
  // Version 5, the number of methods, then the methods: 0 for no authentication, 2 for
  // username/password. The explicit lengths are needed because the strings contain zero bytes.
  std::string greet =
      proxy.hasUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto ec = io(greet, 2, in)) return ioFail(ec);
  if (in[0] != 5)
    return fail("unexpected protocol version " + std::to_string(static_cast<unsigned char>(in[0])));
  if (in[1] == 2) {
    // Each length travels in one byte, hence the limit of 255. User "bob" with password "pw" makes
    // 8 bytes: 1, 3, the name, 2, the password.
    if (proxy.user.size() > 255 || proxy.password.size() > 255)
      return fail("invalid username/password");
    std::string auth = "\x01";
    auth += static_cast<char>(proxy.user.size());
    auth += proxy.user;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    if (auto ec = io(auth, 2, in)) return ioFail(ec);
    if (in[1] != 0) return fail("username/password authentication failed");
  } else if (in[1] != 0) {
    return fail("no acceptable authentication methods");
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
    if (t.hostname.size() > 255) return fail("FQDN too long");
    req += '\x03';
    req += static_cast<char>(t.hostname.size());
    req += t.hostname;
  }
  // The port goes out high byte first: 6443 is sent as 0x19 0x2b.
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
    // The table covers codes 0 to 8. Code 5 reads "unknown error connection refused", code 12
    // "unknown error unknown code: 12".
    return fail("unknown error " +
                (rep < 9 ? std::string(kReplies[rep]) : "unknown code: " + std::to_string(rep)));
  }
  // The reply ends with an address and a two-byte port that nobody uses but that must be drained,
  // or the TLS handshake or HTTP response would start in the middle of them. A name of 9 bytes
  // leaves 9 + 2 = 11 to read after its length byte.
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
      return fail("unknown address type " + std::to_string(static_cast<unsigned char>(in[3])));
  }
  std::string skip;
  if (auto ec = read(rest, skip)) return ioFail(ec);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ssl::context> TLSContexts::Server(const RequestAuth& auth) {
  std::lock_guard lock(mu_);
  if (auth.ExecCertificate()) {
    // Compares identity, not content: new credentials from the plugin bring a new context. Holding
    // execFor_ also keeps the old object's address from being reused, which would make the test
    // pass wrongly. Connections that hold the previous context keep it through their own pointer.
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
  // Built from default options, so the client certificate and other settings meant for the server
  // are not applied to the proxy.
  if (!proxy_) proxy_ = NewTLSContext(TLSContextOptions{});
  return proxy_;
}

std::optional<NetError> Dialer::Dial(Conn& c, const Target& t, const RequestAuth& auth,
                                     const cancel::Deadline& dl) {
  c.target = t.Key();
  const ProxySettings& proxy = proxy_;
  // A proxy step's failure reads with the step's context before it.
  auto wrapped = [](NetError e, const std::string& context) {
    // Puts the new context in front of any the failure already has, so the outermost step reads
    // first.
    e.wrap = context + e.wrap;
    return e;
  };
  auto serverTLS = [&]<class Next, class Wrapped>() -> std::optional<NetError> {
    auto ctx = tls_->Server(auth);
    // Records which plugin certificate this connection presents, or clears the field when there is
    // none.
    c.execCreds = auth.ExecCertificate() ? auth.exec : nullptr;
    return Handshake<Next, Wrapped>(c, *ctx, t.tlsName, !tls_->Insecure(), dl);
  };
  if (proxy.scheme.empty()) {
    if (auto e = DialTCP(c, t.hostname, t.port, dl)) return e;
    if (t.https) return serverTLS.template operator()<Socket, Tls>();
    return std::nullopt;
  }
  if (proxy.scheme == "socks5") {
    // Socks puts this same prefix on the protocol failures it builds itself; a failure of the TCP
    // dial gets it here.
    if (auto e = DialTCP(c, proxy.host, proxy.port, dl)) {
      return wrapped(*e, "socks connect tcp " + JoinHostPort(proxy.host, proxy.port) + "->" +
                             JoinHostPort(t.hostname, t.port) + ": ");
    }
    if (auto e = Socks(c, t, proxy, dl)) return e;
    if (t.https) return serverTLS.template operator()<Socket, Tls>();
    return std::nullopt;
  }
  // An HTTP or HTTPS proxy.
  auto proxyFail = [&](const NetError& e) { return wrapped(e, "proxyconnect tcp: "); };
  if (auto e = DialTCP(c, proxy.host, proxy.port, dl)) return proxyFail(*e);
  bool tlsProxy = proxy.scheme == "https";
  if (tlsProxy) {
    auto pctx = tls_->Proxy();
    // The proxy's name is verified even when the server's TLS is set to insecure.
    if (auto e = Handshake<Socket, Tls>(c, *pctx, proxy.host, true, dl)) return proxyFail(*e);
  }
  // For a plain HTTP target no tunnel is opened: the proxy reads the request itself and needs the
  // whole URL to forward it.
  if (!t.https) {
    c.absoluteForm = true;
    return std::nullopt;
  }
  if (tlsProxy) {
    if (auto e = Connect(c, std::get<Tls>(c.stream), t, proxy, dl)) return e;
    // The CONNECT went through the proxy's TLS, so the server's handshake runs inside it and the
    // stream becomes TlsInTls.
    return serverTLS.template operator()<Tls, TlsInTls>();
  }
  if (auto e = Connect(c, std::get<Socket>(c.stream), t, proxy, dl)) return e;
  return serverTLS.template operator()<Socket, Tls>();
}

}  // namespace platform::kube
