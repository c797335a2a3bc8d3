/*
 * Sends GET requests to one configured API server and streams the answer into the caller's sink.
 * New resolves the configuration once into Impl: server address, proxy, TLS material and
 * credentials. Get then loops, building a request and handing it to Once, which takes a pooled
 * connection or dials a new one and runs the exchange. On the response head, a callback from Get
 * sends the body to the sink or holds it, so a redirect or retryable answer stays out of the sink
 * while another attempt may follow. Retries and redirects share one deadline and one canceller.
 */
#include "platform/kube/http_client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>

#include "platform/cancel/canceller.h"
#include "platform/kube/conn_pool.h"
#include "platform/kube/credentials.h"
#include "platform/kube/dial.h"
#include "platform/kube/exchange.h"
#include "platform/kube/internal.h"
#include "platform/kube/log.h"
#include "platform/kube/pem.h"
#include "platform/kube/url.h"

namespace platform::kube {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using errors::Fail;
using Clock = std::chrono::steady_clock;
using cancel::Deadline;
using Kind = NetError::Kind;
using Phase = NetError::Phase;

// client-go's request loop.
constexpr int kMaxRetries = 10;
// The debug message in Get spells this wait out as "1s", so change both together.
constexpr auto kTransportRetryWait = std::chrono::seconds(1);
// Go's http.Client.
constexpr int kMaxRedirects = 10;

// Names the running binary: /usr/local/bin/sync on x86-64 gives "sync/v0.0.0 (linux/amd64)
// kubernetes/$Format". When the link can't be read, the name is "unknown".
std::string DefaultUserAgent() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string cmd = "unknown";
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    cmd = slash == std::string::npos ? exe : exe.substr(slash + 1);
  }
#if defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "amd64";
#endif
  return cmd + "/v0.0.0 (linux/" + arch + ") kubernetes/$Format";
}

// A variable set to the empty string counts as unset, so an empty `a` falls through to `b`.
std::optional<std::string> GetEnvAny(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return std::string(v);
  if (const char* v = std::getenv(b); v && *v) return std::string(v);
  return std::nullopt;
}

// Looks nothing up: apart from the exact name "localhost", a host name that is not an IP literal
// fails to parse and counts as not loopback.
bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  beast::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one attempt on one connection came to.
struct Attempt {
  ExchangeResult r;
  bool held = false;       // the body was held, not handed to the sink
  bool cancelled = false;  // the canceller fired during it
};

}  // namespace

// nullopt means the answer is not to be retried, 0 means retry without a pause. A 503 with "5"
// gives 5, a 429 with "-3" gives 0, and a 500 without the header gives nullopt.
std::optional<long> RetryAfterSeconds(int status, const std::optional<std::string>& retryAfter) {
  if (status != 429 && status < 500) return std::nullopt;
  if (!retryAfter) return std::nullopt;
  // Go's strconv.Atoi, on the value with its surrounding blanks trimmed.
  auto n = util::ParseInt64(TrimSpace(*retryAfter));
  // The header's date form is not a number, so such an answer is passed on as the result.
  if (!n) return std::nullopt;
  return *n < 0 ? 0 : *n;
}

// Reads a comma-separated list of code, agent, quoted text and optional quoted date, keeping the
// texts of code 299. The value `299 - "a \"b\"", 199 - "c"` gives the single text a "b". Parsing
// stops at the first malformed entry, and the texts gathered before it are still returned.
std::vector<std::string> ParseWarningTexts(std::string_view v) {
  std::vector<std::string> out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  // A quoted string at i, backslash escapes undone; nullopt when malformed.
  auto quoted = [&]() -> std::optional<std::string> {
    if (i >= v.size() || v[i] != '"') return std::nullopt;
    std::string text;
    for (++i; i < v.size(); ++i) {
      if (v[i] == '\\') {
        // A backslash as the last character has nothing to escape, so the string is malformed.
        if (++i >= v.size()) return std::nullopt;
        text += v[i];
      } else if (v[i] == '"') {
        ++i;
        return text;
      } else {
        text += v[i];
      }
    }
    return std::nullopt;
  };
  for (;;) {
    skipSpace();
    // Also the normal end for an empty value or a trailing comma.
    if (i + 3 > v.size()) break;
    std::string_view code = v.substr(i, 3);
    if (!std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      break;
    i += 3;
    if (i >= v.size() || v[i] != ' ') break;
    ++i;
    size_t agentEnd = v.find(' ', i);
    // agentEnd == i means two blanks in a row, which is an empty agent.
    if (agentEnd == std::string_view::npos || agentEnd == i) break;
    i = agentEnd + 1;
    auto text = quoted();
    if (!text) break;
    skipSpace();
    if (i < v.size() && v[i] == '"') {  // the date
      // The date is parsed only to step over it. A malformed one also loses this entry's text,
      // which is not stored until below.
      if (!quoted()) break;
      skipSpace();
    }
    if (code == "299" && !text->empty()) out.push_back(std::move(*text));
    if (i >= v.size() || v[i] != ',') break;
    ++i;
  }
  return out;
}

// New fills in the settings and Get only reads them. What changes between calls includes the pool,
// the state behind creds and the request counter.
struct HTTPClient::Impl {
  Config cfg;
  // Get works on a copy, because a redirect replaces the target while this one stays the reference
  // for deciding who gets credentials.
  Target server;            // the configured server
  std::string displayBase;  // what errors show: the configured server
  std::string pathPrefix;   // the server URL's path, without trailing slash
  std::unique_ptr<Credentials> creds;
  std::unique_ptr<Dialer> dialer;
  ConnPool pool;
  std::string userAgent;
  std::optional<Clock::duration> idle;  // the bound between two bytes of an answer
  // Counts exchanges started, not calls of Get: retries and followed redirects add to it, a failed
  // dial does not.
  std::atomic<uint64_t> requests{0};

  // One request on one connection: a kept-alive one when there is one (and,
  // if it turns out dead before any response byte, once more on a new one),
  // else a new one.
  Attempt Once(const Target& t, HTTPRequest& req, const std::string& pathAndQuery,
               const RequestAuth& auth, ResponseSink& sink,
               const std::function<BodyTo(const ResponseHead&)>& route, const Deadline& dl,
               const std::shared_ptr<cancel::Canceller>& canceller) {
    // A client certificate belongs to the connection rather than to the request, so the pool is
    // asked with it as well as with the target's key.
    std::shared_ptr<const ExecCredentials> execCert = auth.ExecCertificate() ? auth.exec : nullptr;
    // At most two passes: only the first may take a pooled connection, and the repeat below
    // requires a reused one.
    for (int n = 0;; ++n) {
      std::unique_ptr<Conn> conn = n == 0 ? pool.Take(t.Key(), execCert) : nullptr;
      bool reused = conn != nullptr;
      if (!conn) conn = std::make_unique<Conn>();
      Conn& c = *conn;
      Attempt a;
      // Another thread's Cancel shuts the connection's socket down, which
      // ends whatever wait this thread is in.
      c.waits.aborted = false;
      // A false from Arm is taken as a cancel that already came: nothing is sent, and a connection
      // just taken from the pool is dropped with conn.
      if (canceller && !canceller->Arm([&c] { c.waits.Abort(); })) {
        a.cancelled = true;
        a.r.error = NetError::Canceled(Phase::Dial);
        return a;
      }
      // A pooled connection still carries the wait state of its previous request, so these fields
      // are set anew for each attempt.
      c.waits.poll = canceller && canceller->Polls() ? canceller.get() : nullptr;
      c.waits.lastPoll = Clock::now();
      bool dialed = reused;
      if (!reused) {
        if (auto e = dialer->Dial(c, t, auth, dl)) {
          a.r.error = *e;
        } else {
          dialed = true;
        }
      }
      if (dialed) {
        req.target(c.absoluteForm ? (t.https ? "https://" : "http://") + t.hostHeader + pathAndQuery
                                  : pathAndQuery);
        // In absolute form the proxy itself reads the request, so its credentials travel in it. On
        // other connections the header would reach the server.
        if (c.absoluteForm && !dialer->Proxy().authHeader.empty()) {
          req.set(http::field::proxy_authorization, dialer->Proxy().authHeader);
        }
        requests.fetch_add(1);
        a.r = Exchange(
            c, req, !cfg.DisableCompression, sink,
            [&](const ResponseHead& h) {
              // Remembered for Get, which needs to know whether the sink or r.held has the body.
              // It stays false when no head arrived.
              BodyTo to = route(h);
              a.held = to == BodyTo::Hold;
              return to;
            },
            dl, idle);
      }
      // A raw pointer to the canceller, cleared so that a connection going back to the pool
      // doesn't keep it past this call.
      c.waits.poll = nullptr;
      // Must come before the connection is pooled or destroyed, since the armed callback holds a
      // reference to it.
      if (canceller && canceller->Disarm()) {
        // Its socket may have been shut down: never reuse it.
        a.cancelled = true;
        a.r.keepAlive = false;
        if (a.r.kind == ExchangeResult::Failed) a.r.error = NetError::Canceled(a.r.error.phase);
      }
      // Once moved, the connection may be in another thread's hands, so the code after this reads
      // only the attempt and not c.
      if (a.r.kind == ExchangeResult::Done && a.r.keepAlive) pool.Put(std::move(conn));
      // As Go's transport: nothing of the answer came, so the server may
      // have closed the idle connection just as the request went out.
      const NetError& e = a.r.error;
      // This repeat has no pause and uses up none of Get's retries. Failures on a new connection,
      // after a response head or by idle timeout go back to Get, which applies its own rules.
      if (a.r.kind == ExchangeResult::Failed && reused && !a.cancelled && !a.r.headDone &&
          !e.answered && e.kind != Kind::Idle && e.Cut())
        continue;
      return a;
    }
  }

  // Waits d before a retry; the failure when the call was cancelled, or its
  // deadline came, first.
  std::optional<NetError> WaitBeforeRetry(Clock::duration d, const Deadline& dl) {
    // Sleeps until the sooner of the two times. With d at 5s and 3s left, it sleeps 3s and reports
    // the deadline; with 30s left it sleeps 5s and returns nullopt. A tie counts as the deadline.
    // `until` is always set, so Left() has a value to dereference.
    Deadline until = Deadline::In(d);
    bool deadline = dl.IsSet() && !(until.When() < dl.When());
    if (!cancel::SleepFor(*until.Sooner(dl).Left())) return NetError::Canceled(Phase::Wait);
    if (deadline) return NetError::DeadlineExceeded(Phase::Wait);
    return std::nullopt;
  }
};

HTTPClient::~HTTPClient() = default;

const std::string& HTTPClient::BaseURL() const { return impl_->displayBase; }
uint64_t HTTPClient::RequestCount() const { return impl_->requests.load(); }

namespace {

// Where to connect (client-go's DefaultServerURL) and what errors show.
errors::Status ParseServer(const Config& cfg, Target& t, std::string& displayBase,
                           std::string& pathPrefix) {
  bool defaultTLS =
      cfg.TLS.HasCA() || !cfg.TLS.CertFile.empty() || !cfg.TLS.CertData.empty() || cfg.TLS.Insecure;
  std::string host = cfg.Host.empty() ? "localhost" : cfg.Host;
  auto u = ParseURL(host);
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    u = ParseURL((defaultTLS ? "https://" : "http://") + host);
    if (!u || u->Host.empty())
      return Fail(Plain("host must be a URL or a host:port pair: " + fmt::Quote(host)));
  }
  if (u->Scheme != "http" && u->Scheme != "https") {
    return Fail(Plain("unsupported protocol scheme " + fmt::Quote(u->Scheme)));
  }
  t.https = u->Scheme == "https";
  std::string prefix = u->Path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  pathPrefix = prefix;
  t.hostname = u->Hostname;
  t.port = u->PortOrDefault();
  t.hostHeader = u->Host;
  // A configured ServerName changes only the name used for TLS, not the host that is dialed.
  t.tlsName = cfg.TLS.ServerName.empty() ? u->Hostname : cfg.TLS.ServerName;
  displayBase = u->Scheme + "://" + u->Host + prefix;
  return {};
}

// proxy-url applies to every host; the environment's proxy to hosts that
// are neither loopback nor exempted by NO_PROXY.
errors::Result<ProxySettings> ProxyFor(const Config& cfg, const Target& server) {
  // Returned as it stands, this means no proxy.
  ProxySettings proxy;
  std::optional<std::string> proxyText;
  if (!cfg.ProxyURL.empty()) {
    proxyText = cfg.ProxyURL;
  } else if (!IsLoopback(server.hostname)) {
    // The server's scheme picks the variable, and the upper-case spelling wins when both are set.
    auto p = server.https ? GetEnvAny("HTTPS_PROXY", "https_proxy")
                          : GetEnvAny("HTTP_PROXY", "http_proxy");
    auto np = GetEnvAny("NO_PROXY", "no_proxy");
    if (p && !(np && NoProxyMatches(*np, server.hostname, server.port))) proxyText = p;
  }
  if (!proxyText) return proxy;
  std::string text = *proxyText;
  auto pu = ParseURL(text);
  // Lets a bare proxy.local:3128 through as an http proxy.
  if (!pu || pu->Scheme.empty() || pu->Host.empty()) pu = ParseURL("http://" + text);
  if (!pu || pu->Host.empty()) return Fail(Plain("invalid proxy address " + fmt::Quote(text)));
  if (pu->Scheme != "http" && pu->Scheme != "https" && pu->Scheme != "socks5") {
    return Fail(Plain("proxyconnect tcp: unsupported proxy scheme " + fmt::Quote(pu->Scheme)));
  }
  proxy.scheme = pu->Scheme;
  proxy.host = pu->Hostname;
  proxy.port = pu->PortOrDefault();
  proxy.hasUser = pu->HasUser;
  proxy.user = pu->User;
  proxy.password = pu->Password;
  // The header is an HTTP matter. For socks5 the user and password are handed over only as
  // separate fields.
  if (pu->HasUser && pu->Scheme != "socks5") {
    proxy.authHeader = "Basic " + Base64Encode(pu->User + ":" + pu->Password);
  }
  return proxy;
}

// The TLS material of an https server (client-go's TLSConfigFor), checked.
errors::Result<TLSContextOptions> TLSMaterial(const Config& cfg, bool https) {
  TLSContextOptions o;
  o.insecure = cfg.TLS.Insecure;
  // Checked before the scheme, so this contradiction is refused for an http server too.
  if (cfg.TLS.HasCA() && cfg.TLS.Insecure) {
    return Fail(Plain("specifying a root certificates file with the insecure flag is not allowed"));
  }
  // Certificate and key files are not read for plain http, so a missing one does no harm there.
  if (!https) return o;
  auto read = [](const std::string& data, const std::string& file) -> errors::Result<std::string> {
    // Inline data wins over the file. With neither set the result is an empty string, not an
    // error.
    if (!data.empty() || file.empty()) return data;
    return ReadFile(file);
  };
  auto ca = read(cfg.TLS.CAData, cfg.TLS.CAFile);
  if (!ca) return Fail(ca.error());
  o.caPEM = std::move(*ca);
  bool hasCert = cfg.TLS.HasCertAuth();
  if (hasCert) {
    auto cert = read(cfg.TLS.CertData, cfg.TLS.CertFile);
    if (!cert) return Fail(cert.error());
    auto key = read(cfg.TLS.KeyData, cfg.TLS.KeyFile);
    if (!key) return Fail(key.error());
    o.certPEM = std::move(*cert);
    o.keyPEM = std::move(*key);
  }
  if (!o.caPEM.empty() && !ParseCertificates(o.caPEM)) {
    return Fail(Plain("unable to load root certificates: unable to parse bytes as PEM block"));
  }
  if (hasCert) {
    // Checked here so that a key that doesn't belong to its certificate fails New instead of the
    // first request.
    auto ok = CheckKeyPair(o.certPEM, o.keyPEM);
    if (!ok) return Fail(ok.error());
  }
  return o;
}

}  // namespace

errors::Result<std::unique_ptr<HTTPClient>> HTTPClient::New(const Config& config) {
  std::unique_ptr<HTTPClient> c(new HTTPClient());
  c->impl_ = std::make_unique<Impl>();
  Impl& im = *c->impl_;
  im.cfg = config;
  // Comes first because the choice of proxy and TLS material depends on the parsed server.
  if (auto st = ParseServer(im.cfg, im.server, im.displayBase, im.pathPrefix); !st)
    return Fail(st.error());
  auto proxy = ProxyFor(im.cfg, im.server);
  if (!proxy) return Fail(proxy.error());
  auto creds = Credentials::New(im.cfg);
  if (!creds) return Fail(creds.error());
  im.creds = std::move(*creds);
  auto tls = TLSMaterial(im.cfg, im.server.https);
  if (!tls) return Fail(tls.error());
  im.dialer =
      std::make_unique<Dialer>(std::move(*proxy), std::make_shared<TLSContexts>(std::move(*tls)));
  im.userAgent = im.cfg.UserAgent.empty() ? DefaultUserAgent() : im.cfg.UserAgent;
  // Zero or a negative value leaves idle unset, which means no bound.
  if (im.cfg.ResponseIdleTimeout.count() > 0) im.idle = im.cfg.ResponseIdleTimeout;
  return c;
}

// Each pass of the loop is one attempt. The timeout covers the whole call, including credentials,
// pauses and redirects; zero or less sets no deadline. An HTTP error status is not a failure here:
// a 404 goes to the sink and the call succeeds unless the sink refuses it.
errors::Status HTTPClient::Get(const std::string& path, ResponseSink& sink,
                               std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  Target target = im.server;
  std::string pathAndQuery = im.pathPrefix + path;
  std::string displayURL = im.displayBase + path;
  // Whether the target is the configured server. Authorization and impersonation headers are sent
  // only while it is.
  bool sameHost = true;
  std::optional<std::string> previousError;  // of a failed attempt before a retry
  auto fail = [&](const NetError& cause) {
    std::string text = "Get " + fmt::Quote(displayURL) + ": " + cause.Text();
    // An interruption alone says little about what went wrong, so the last transport failure is
    // added to it. Other errors stand by themselves.
    if (previousError && cause.Interrupted())
      text += " - error from a previous attempt: " + *previousError;
    return Fail(errors::Error(std::make_shared<TransportError>(cause, std::move(text))));
  };

  std::shared_ptr<cancel::Canceller> canceller = cancel::Canceller::Current();
  // Checked before credentials are requested, so a call already cancelled doesn't start a plugin
  // run.
  if (canceller && canceller->Cancelled()) return fail(NetError::Canceled(Phase::Dial));
  Deadline dl;
  if (timeout.count() > 0) dl = Deadline::In(timeout);

  for (int retries = 0, redirects = 0;;) {
    RequestAuth auth;
    if (sameHost) {
      // Asked for on every pass to the configured server, so a retry after a long pause can pick
      // up renewed credentials.
      auto got = im.creds->Get(dl);
      if (!got) return Fail(WrapPlain(got.error(), "Get " + fmt::Quote(displayURL)));
      auth = std::move(*got);
    }
    // The target stays empty here; Once fills it in when it knows the connection. 11 stands for
    // HTTP/1.1.
    HTTPRequest req{http::verb::get, "", 11};
    req.set(http::field::host, target.hostHeader);
    req.set(http::field::user_agent, im.userAgent);
    req.set(http::field::accept, "application/json, */*");
    if (sameHost) {
      if (!auth.authorization.empty()) req.set(http::field::authorization, auth.authorization);
      // insert rather than set, because a header name may repeat, as Impersonate-Group does for
      // several groups, and set would keep only the last value.
      for (const auto& [k, v] : im.creds->ImpersonationHeaders()) req.insert(k, v);
    }
    // Once passes the same switch to Exchange, so the two must stay in step.
    if (!im.cfg.DisableCompression) req.set(http::field::accept_encoding, "gzip");

    // Once the retries are used up, a further 503 with Retry-After is no longer held and goes to
    // the sink as the result.
    const bool mayRetry = retries < kMaxRetries;
    auto route = [&](const ResponseHead& h) {
      if (IsRedirect(h.status) && !h.location.empty()) return BodyTo::Hold;
      if (mayRetry && RetryAfterSeconds(h.status, h.retryAfter)) return BodyTo::Hold;
      return BodyTo::Sink;
    };
    Attempt a = im.Once(target, req, pathAndQuery, auth, sink, route, dl, canceller);
    const ExchangeResult& r = a.r;
    // Done even when the body broke off later, since warnings and a 401 are known from the head
    // alone.
    if (r.headDone) {
      for (const auto& w : r.head.warnings) {
        for (const auto& text : ParseWarningTexts(w)) WarnOnce(text);
      }
      // Refused exec-plugin credentials are dropped, so the next request
      // runs the plugin again.
      if (r.head.status == 401) im.creds->Unauthorized(auth);
    }
    // A response read whole before the cancel came stands.
    if (a.cancelled && r.kind == ExchangeResult::Failed)
      return fail(NetError::Canceled(r.error.phase));
    // The sink's own error is returned unchanged and never retried.
    if (r.kind == ExchangeResult::SinkFailed) return Fail(*r.sinkError);
    // A held answer whose head is complete is let through even if its body broke off: following a
    // redirect or waiting for Retry-After needs only the head.
    if (r.kind == ExchangeResult::Failed && !(r.headDone && a.held)) {
      // A connection that broke or went silent, before the answer (as the
      // Go client retries) or in the middle of it (every read here is an
      // idempotent GET, so it is read again from the start, and what the
      // sink got of it is void).
      if (!r.error.Cut() || retries >= kMaxRetries) return fail(r.error);
      // A sink that can't discard what it already received ends the call, as a second copy would
      // otherwise follow the partial one.
      if (r.sinkBegun && !sink.Restart()) return fail(r.error);
      // Set before the wait, so a cancel or deadline during it can still name this failure.
      previousError = "Get " + fmt::Quote(displayURL) + ": " + r.error.Text();
      Log(LogLevel::Debug, "retrying request after 1s: " + *previousError + " (retry " +
                               std::to_string(retries + 1) + " of " + std::to_string(kMaxRetries) +
                               ")");
      if (auto e = im.WaitBeforeRetry(kTransportRetryWait, dl)) return fail(*e);
      ++retries;
      continue;
    }
    if (!a.held) return {};

    // A held body: a redirect to follow or an answer to retry.
    const ResponseHead& h = r.head;
    if (IsRedirect(h.status)) {
      std::optional<URL> next;
      std::string loc = h.location;
      if (loc.find("://") != std::string::npos) {
        next = ParseURL(loc);
      } else {
        URL u;
        u.Scheme = target.https ? "https" : "http";
        u.Host = target.hostHeader;
        u.Hostname = target.hostname;
        u.Port = target.port;
        // Resolves a relative location against the current path: from /api/v1/pods?limit=5,
        // "nodes" becomes /api/v1/nodes. The query is cut off first, so a slash inside it isn't
        // taken for a directory.
        if (loc.empty() || loc[0] != '/') {
          std::string dir = pathAndQuery.substr(0, pathAndQuery.find('?'));
          dir = dir.substr(0, dir.rfind('/') + 1);
          loc = dir + loc;
        }
        size_t q = loc.find('?');
        u.Path = loc.substr(0, q);
        if (q != std::string::npos) u.RawQuery = loc.substr(q + 1);
        next = u;
      }
      // A redirect that changes the scheme, such as https to http, is not followed. It drops to
      // the end of the loop, where the redirect answer itself goes to the sink.
      bool sameScheme =
          next && !next->Host.empty() && next->Scheme == (target.https ? "https" : "http");
      if (sameScheme) {
        std::string nextDisplay = next->Scheme + "://" + next->Host + next->Path +
                                  (next->RawQuery.empty() ? "" : "?" + next->RawQuery);
        if (redirects >= kMaxRedirects) {
          // Set before failing so that the error names the address that was not followed.
          displayURL = nextDisplay;
          return fail(
              NetError::Of(Kind::Other, Phase::Head,
                           "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
        }
        ++redirects;
        Target t;
        t.https = next->Scheme == "https";
        t.hostname = next->Hostname;
        t.port = next->PortOrDefault();
        t.hostHeader = next->Host;
        // Compared with the configured server, not the previous hop, so a chain that leads back to
        // it gets credentials again.
        sameHost = t.hostname == im.server.hostname && t.port == im.server.port;
        // The configured TLS name holds only for the configured server; another host is checked
        // under its own name.
        t.tlsName = sameHost ? im.server.tlsName : t.hostname;
        target = std::move(t);
        // The location's path is already complete, so pathPrefix isn't added again. An empty path
        // becomes "/", as in "/?x=1".
        pathAndQuery = (next->Path.empty() ? "/" : next->Path) +
                       (next->RawQuery.empty() ? "" : "?" + next->RawQuery);
        displayURL = nextDisplay;
        continue;
      }
    } else if (auto secs = RetryAfterSeconds(h.status, h.retryAfter)) {
      // Reached only while retries remain, because route doesn't hold such an answer otherwise.
      // These retries share their counter with the transport ones.
      Log(LogLevel::Debug, "retrying request after " + std::to_string(*secs) + "s: Get " +
                               fmt::Quote(displayURL) + " answered " + std::to_string(h.status) +
                               " with Retry-After (retry " + std::to_string(retries + 1) + " of " +
                               std::to_string(kMaxRetries) + ")");
      // Capped at a day, so the wait's end is always a representable time.
      if (auto e = im.WaitBeforeRetry(std::chrono::seconds(std::min<long>(*secs, 24 * 3600)), dl))
        return fail(*e);
      ++retries;
      continue;
    }
    // Not followed after all: the answer is the result.
    if (r.kind == ExchangeResult::Failed) return fail(r.error);
    // The sink has seen nothing of a held answer, so it is replayed in order: Begin first, then
    // the body in one piece, with no Data call when it is empty.
    if (auto st = sink.Begin(h.status, h.contentType); !st) return st;
    if (!r.held.empty()) {
      if (auto st = sink.Data(r.held); !st) return st;
    }
    return {};
  }
}

}  // namespace platform::kube
