#include "platform/kube/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "platform/cancel/canceller.h"
#include "platform/kube/exec_credential.h"
#include "platform/kube/internal.h"
#include "platform/kube/pem.h"
#include "platform/kube/url.h"

namespace platform::kube {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using errors::Fail;
using internal::Plain;
using Clock = std::chrono::steady_clock;

// Go's dialer and TLS handshake bounds, and its idle-connection limits.
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr size_t kMaxIdleConns = 64;
// How often a wait asks a polled canceller.
constexpr auto kPollEvery = std::chrono::milliseconds(100);
// A response head larger than this is refused (a hostile or broken server
// could otherwise make us buffer without end).
constexpr uint32_t kMaxResponseHead = 1 << 20;
// Inflated bytes handed to the sink at a time.
constexpr size_t kBodyChunk = 32 << 10;

std::string DefaultUserAgent() {
  char buf[4096];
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

std::optional<std::string> GetEnvAny(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return std::string(v);
  if (const char* v = std::getenv(b); v && *v) return std::string(v);
  return std::nullopt;
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  beast::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

// A service-account style token file, re-read when the cached copy is older
// than 50 s (a minute less client-go's leeway); a failed re-read keeps the
// last good token.
class FileTokenSource {
 public:
  explicit FileTokenSource(std::string path) : path_(std::move(path)) {}

  errors::Result<std::string> Token() {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (have_ && now - fetched_ < std::chrono::seconds(50)) return token_;
    auto text = internal::ReadFile(path_);
    std::optional<errors::Error> err;
    std::string tok;
    if (!text) {
      err = Plain("failed to read token file " + fmt::Quote(path_) + ": " + text.error().Text());
    } else {
      tok = internal::TrimSpace(*text);
      if (tok.empty()) err = Plain("read empty token from file " + fmt::Quote(path_));
    }
    if (err) {
      if (have_) return token_;
      return Fail(*err);
    }
    token_ = std::move(tok);
    fetched_ = now;
    have_ = true;
    return token_;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::string token_;
  Clock::time_point fetched_;
  bool have_ = false;
};

class RateLimiter {
 public:
  RateLimiter(float qps, int burst) : qps_(qps), burst_(burst > 0 ? burst : 10), tokens_(burst_) {}

  void Wait() {
    if (qps_ <= 0) return;
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - last_).count();
      last_ = now;
      tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return;
      }
      auto wait = std::chrono::duration<double>((1 - tokens_) / qps_);
      lock.unlock();
      std::this_thread::sleep_for(wait);
      lock.lock();
    }
  }

 private:
  float qps_;
  int burst_;
  double tokens_;
  Clock::time_point last_ = Clock::now();
  std::mutex mu_;
};

// Loads the CA certificates of a PEM text into store; false when none parsed.
bool AddPEMCertificates(X509_STORE* store, const std::string& pemText) {
  BIO* bio = BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size()));
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  ERR_clear_error();
  BIO_free(bio);
  return added > 0;
}

// The system's roots. A statically linked OpenSSL would look where the build
// machine keeps them, so look where Go's runtime does on Linux instead.
void LoadSystemRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool loaded = false;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
    loaded = X509_STORE_load_file(store, f) == 1;
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
    std::string dirs = d;
    size_t i = 0;
    while (i <= dirs.size()) {
      size_t j = dirs.find(':', i);
      if (j == std::string::npos) j = dirs.size();
      std::string dir = dirs.substr(i, j - i);
      i = j + 1;
      if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) == 1) loaded = true;
    }
  }
  if (!loaded && !std::getenv("SSL_CERT_FILE")) {
    static const char* const kBundles[] = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
        "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
        "/etc/pki/tls/cacert.pem",                            // OpenELEC
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
        "/etc/ssl/cert.pem",                                  // Alpine
    };
    for (const char* b : kBundles) {
      if (::access(b, R_OK) == 0 && X509_STORE_load_file(store, b) == 1) break;
    }
  }
  ERR_clear_error();
}

// Go's text for a failed certificate verification.
std::string VerifyFailureText(long vr, const std::string& name) {
  switch (vr) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "tls: failed to verify certificate: x509: certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "tls: failed to verify certificate: x509: certificate is not valid for " + name;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
    default:
      return "tls: failed to verify certificate: x509: " + std::string(X509_verify_cert_error_string(vr));
  }
}

// Go's text for a TLS failure that is not a verification failure: an alert
// from the peer reads "remote error: tls: bad certificate".
std::string TLSErrorText(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return "tls: " + ec.message();
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  std::string r = reason ? reason : ec.message();
  for (const char* p : {"sslv3 alert ", "tlsv1 alert ", "tlsv13 alert "}) {
    if (r.rfind(p, 0) == 0) return "remote error: tls: " + r.substr(std::strlen(p));
  }
  return "tls: " + r;
}

// What bounds and interrupts the waits of one connection: the end of the
// current step, an abort from another thread, and a canceller to poll.
struct Waits {
  std::optional<Clock::time_point> until;
  cancel::Canceller* poll = nullptr;

  std::atomic<bool> aborted{false};
  // The socket the abort shuts down; guarded by mu, so the abort never
  // touches a descriptor number that has been closed and reused.
  std::mutex mu;
  int fd = -1;

  void Abort() {
    aborted = true;
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes a poll on it at once
  }
  void SetFD(int f) {
    std::lock_guard lock(mu);
    fd = f;
  }
};

// Executors are needed only to construct an OpenSSL stream (for its
// asynchronous operations, which are never used here).
asio::io_context& UnusedContext() {
  static auto* ctx = new asio::io_context(1);
  return *ctx;
}

// A TCP socket whose reads and writes block the calling thread, bounded by
// its Waits: the synchronous stream that Asio's OpenSSL stream and Beast's
// HTTP reader and writer run on. It is non-blocking only while it connects.
// Errors: eof, errno values, beast::error::timeout when Waits::until passed,
// and operation_aborted after Waits::Abort.
class Socket {
 public:
  using lowest_layer_type = Socket;
  using executor_type = asio::io_context::executor_type;

  Socket(int fd, Waits* w) : fd_(fd), w_(w) { w_->SetFD(fd); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), w_(o.w_), timeoutMs_(o.timeoutMs_) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ < 0) return;
    w_->SetFD(-1);
    ::close(fd_);
  }

  Socket& lowest_layer() { return *this; }
  const Socket& lowest_layer() const { return *this; }
  executor_type get_executor() { return UnusedContext().get_executor(); }
  int fd() const { return fd_; }

  // Reads and writes block in the kernel, bounded by the socket's receive
  // and send timeouts when the step has an end or a canceller to poll (a
  // timeout then means: look at the clock and the canceller, and go on).
  // An abort shuts the socket down, which ends a blocked call at once. One
  // system call per read or write when the data is there or arrives.
  template <class Buffers>
  size_t read_some(const Buffers& bufs, beast::error_code& ec) {
    asio::mutable_buffer b = First<asio::mutable_buffer>(bufs);
    ec = {};
    if (b.size() == 0) return 0;
    for (;;) {
      if (!Ready(ec)) return 0;
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (w_->aborted) return Fail(ec, asio::error::operation_aborted);
      if (n == 0) return Fail(ec, asio::error::eof);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Polled();
        continue;
      }
      return Errno(ec);
    }
  }

  template <class Buffers>
  size_t write_some(const Buffers& bufs, beast::error_code& ec) {
    asio::const_buffer b = First<asio::const_buffer>(bufs);
    ec = {};
    if (b.size() == 0) return 0;
    for (;;) {
      if (!Ready(ec)) return 0;
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (w_->aborted) return Fail(ec, asio::error::operation_aborted);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Polled();
        continue;
      }
      return Errno(ec);
    }
  }

  // From non-blocking (while connecting) to blocking with timeouts.
  void Block() {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  }

  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    beast::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A blocking call's timeout ran out: ask the canceller, whose firing
  // aborts the wait (seen by the next Ready).
  void Polled() {
    if (w_->poll) w_->poll->Poll();
  }

  // Before a blocking call: false, with ec set, when the wait was aborted or
  // the step's time is up; else the socket's timeouts are set to what is
  // left of the step, or to the polling interval, or to none.
  bool Ready(beast::error_code& ec) {
    if (w_->aborted) {
      ec = asio::error::operation_aborted;
      return false;
    }
    long ms = 0;
    if (w_->until) {
      auto left = *w_->until - Clock::now();
      if (left <= Clock::duration::zero()) {
        ec = beast::error::timeout;
        return false;
      }
      ms = std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (w_->poll) ms = ms == 0 ? long(kPollEvery.count()) : std::min<long>(ms, kPollEvery.count());
    if (ms != timeoutMs_) {
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      timeoutMs_ = ms;
    }
    return true;
  }

  // Waits until the socket is ready for events (or failed, or hung up);
  // false, with ec set, when the step's time is up or the wait was aborted.
  bool Wait(short events, beast::error_code& ec) {
    for (;;) {
      int timeout = -1;
      if (w_->until) {
        auto left = *w_->until - Clock::now();
        if (left <= Clock::duration::zero()) {
          ec = beast::error::timeout;
          return false;
        }
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      if (w_->poll) timeout = timeout < 0 ? int(kPollEvery.count()) : std::min(timeout, int(kPollEvery.count()));
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout);
      if (w_->aborted) {
        ec = asio::error::operation_aborted;
        return false;
      }
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        Errno(ec);
        return false;
      }
      // Cancelling fires the abort, which the next round sees.
      if (r == 0 && w_->poll) w_->poll->Poll();
    }
  }

 private:
  template <class B, class Buffers>
  static B First(const Buffers& bufs) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }
  static size_t Fail(beast::error_code& ec, beast::error_code what) {
    ec = what;
    return 0;
  }
  size_t Errno(beast::error_code& ec) const {
    ec = beast::error_code(errno, boost::system::system_category());
    return 0;
  }

  int fd_;
  Waits* w_;
  long timeoutMs_ = 0;  // the socket's receive and send timeouts; 0: none
};

using Tls = ssl::stream<Socket>;
using TlsInTls = ssl::stream<Tls>;  // an https proxy tunnelling to an https server

// One connection: its stream (plain, TLS, or TLS inside a proxy's TLS), what
// is left of the last read, and where it leads.
struct Conn {
  Waits waits;
  std::variant<std::monostate, Socket, Tls, TlsInTls> stream;
  beast::flat_buffer buffer;
  // A request to a plain-HTTP server through an HTTP proxy names the whole URL.
  bool absoluteForm = false;
  // The exec-plugin certificate the connection authenticated with.
  std::shared_ptr<const ExecCredentials> execCreds;
  Clock::time_point idleSince;
  std::string peer;  // "ip:port" dialled, for errors
  std::string local;
};

// When a step of a request must end: its own bound, or the caller's
// deadline if that comes first.
struct Deadline {
  std::optional<Clock::time_point> at;
  void Arm(Waits& w, std::optional<Clock::duration> bound) const {
    std::optional<Clock::time_point> until;
    if (bound) until = Clock::now() + *bound;
    if (at && (!until || *at < *until)) until = at;
    w.until = until;
  }
  bool Passed() const { return at && Clock::now() >= *at; }
};

// What a request attempt ended with.
struct Attempt {
  enum Kind { Done, SinkFailed, Failed } kind = Done;
  std::optional<errors::Error> sinkError;
  std::string text;          // Failed: the cause, without the `Get "url": ` prefix
  bool retryable = false;    // Failed before any response byte arrived
  bool keepAlive = false;    // Done: the connection may serve another request
  int status = 0;            // the response's status code, once its head arrived
};

// Inflates a gzip body as it arrives.
class Gunzip {
 public:
  Gunzip() {
    z_.zalloc = nullptr;
    z_.zfree = nullptr;
    z_.opaque = nullptr;
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&z_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Feeds compressed bytes; out receives what they inflate to. Returns the
  // error text of a corrupt stream, or nullopt.
  template <class Out>
  std::optional<std::string> Feed(std::string_view in, Out&& out) {
    if (!ok_) return "gzip: cannot initialise zlib";
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[kBodyChunk];
    while (z_.avail_in > 0 && !ended_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t n = sizeof buf - z_.avail_out;
      if (n > 0 && !out(std::string_view(buf, n))) return std::nullopt;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        // zlib reads the ten-byte gzip header before any deflate data.
        return std::string(z_.total_in < 10 ? "gzip: invalid header" : "flate: corrupt input");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::string("gzip: ") + (z_.msg ? z_.msg : "inflate failed");
      }
    }
    return std::nullopt;
  }
  bool Ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

// A response body that is never stored: the parser hands each piece it
// decodes (chunk framing removed) straight to `out`, from its read buffer.
struct StreamedBody {
  struct value_type {
    std::function<bool(std::string_view)> out;  // false: stop reading
    bool stopped = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (!body_.out(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
          body_.stopped = true;
          ec = http::error::body_limit;  // ends the read; the caller knows why
          return n;
        }
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

struct HTTPClient::Impl {
  Config cfg;
  bool https = false;
  std::string displayBase;  // what errors show: the configured server
  std::string pathPrefix;   // the server URL's path, without trailing slash
  std::string hostHeader;   // the server URL's host:port as configured
  std::string hostname, port;
  std::string tlsName;  // the name verified (and sent as SNI unless an IP)

  // Proxy: empty scheme = none.
  struct Proxy {
    std::string scheme;  // http, https, socks5
    std::string host, port;
    std::string user, password;
    bool hasUser = false;
    std::string authHeader;  // "Basic …" for http(s) proxies
  } proxy;

  std::string caPEM, certPEM, keyPEM;

  enum class Auth { None, Bearer, Basic, Exec } auth = Auth::None;
  std::string staticToken;
  std::unique_ptr<FileTokenSource> tokenFile;
  std::string basicHeader;
  std::unique_ptr<ExecAuthenticator> exec;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  std::string userAgent;

  std::unique_ptr<RateLimiter> limiter;

  // TLS contexts, made by the first request that needs one.
  std::mutex ctxMu;
  std::shared_ptr<ssl::context> serverCtx;
  std::shared_ptr<ssl::context> execCtx;  // for execCtxFor's certificate
  std::shared_ptr<const ExecCredentials> execCtxFor;
  std::shared_ptr<ssl::context> proxyCtx;

  std::mutex poolMu;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
  std::atomic<uint64_t> requests{0};

  // --- TLS contexts

  std::shared_ptr<ssl::context> NewContext(bool withServerCA, const std::string& cert, const std::string& key) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    bool verify = !withServerCA || !cfg.TLS.Insecure;
    SSL_CTX_set_verify(c, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (withServerCA && !caPEM.empty()) {
      AddPEMCertificates(SSL_CTX_get_cert_store(c), caPEM);
    } else if (verify) {
      LoadSystemRoots(c);
    }
    if (!cert.empty()) {
      beast::error_code ec;
      ctx->use_certificate_chain(asio::buffer(cert), ec);
      if (!ec) ctx->use_private_key(asio::buffer(key), ssl::context::pem, ec);
      ERR_clear_error();
    }
    return ctx;
  }

  std::shared_ptr<ssl::context> ServerContext(const std::shared_ptr<const ExecCredentials>& creds) {
    std::lock_guard lock(ctxMu);
    if (creds && !creds->CertPEM.empty()) {
      if (execCtxFor != creds) {
        execCtx = NewContext(true, creds->CertPEM, creds->KeyPEM);
        execCtxFor = creds;
      }
      return execCtx;
    }
    if (!serverCtx) serverCtx = NewContext(true, certPEM, keyPEM);
    return serverCtx;
  }

  std::shared_ptr<ssl::context> ProxyContext() {
    std::lock_guard lock(ctxMu);
    if (!proxyCtx) proxyCtx = NewContext(false, "", "");
    return proxyCtx;
  }

  // --- Connections

  std::unique_ptr<Conn> TakeIdle(const std::shared_ptr<const ExecCredentials>& creds) {
    std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
    std::unique_ptr<Conn> got;
    {
      std::lock_guard lock(poolMu);
      auto now = Clock::now();
      std::erase_if(idle, [&](std::unique_ptr<Conn>& c) {
        if (now - c->idleSince < kIdleTimeout) return false;
        stale.push_back(std::move(c));
        return true;
      });
      bool certAuth = creds && !creds->CertPEM.empty();
      for (size_t i = idle.size(); i-- > 0;) {
        bool matches = certAuth ? idle[i]->execCreds == creds : !idle[i]->execCreds;
        if (!matches) continue;
        got = std::move(idle[i]);
        idle.erase(idle.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    return got;
  }

  void PutIdle(std::unique_ptr<Conn> c) {
    c->idleSince = Clock::now();
    std::unique_ptr<Conn> dropped;
    std::lock_guard lock(poolMu);
    if (idle.size() >= kMaxIdleConns) {
      dropped = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(c));
  }

  // Resolves and connects conn's TCP stream to host:port.
  std::optional<std::string> DialTCP(Conn& c, const std::string& host, const std::string& p, const Deadline& dl) {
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
        failure = "dial tcp " + addr + ": socket: " + internal::ErrnoText(errno);
        continue;
      }
      Socket sock(fd, &c.waits);
      int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
      if (rc != 0 && errno == EINPROGRESS) {
        if (!sock.Wait(POLLOUT, ec)) {
          if (ec == asio::error::operation_aborted) return std::string("context canceled");
          if (dl.Passed()) return std::string("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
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
        failure = "dial tcp " + addr + ": connect: " + internal::ErrnoText(errno);
        continue;
      }
      c.peer = addr;
      sock.Block();
      int one = 1, secs = static_cast<int>(kKeepAlive.count());
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      sockaddr_storage local{};
      socklen_t llen = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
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
        c.local = JoinHostPort(text, std::to_string(lport));
      }
      c.stream.emplace<Socket>(std::move(sock));
      return std::nullopt;
    }
    return failure;
  }

  // Wraps conn's stream of type Next in TLS and runs the handshake.
  template <class Next, class Wrapped>
  std::optional<std::string> Handshake(Conn& c, ssl::context& ctx, const std::string& name, bool verifyName,
                                       const Deadline& dl) {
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
      if (dl.Passed()) return std::string("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      return std::string("net/http: TLS handshake timeout");
    }
    if (ec == asio::error::operation_aborted) return std::string("context canceled");
    long vr = SSL_get_verify_result(s.native_handle());
    ERR_clear_error();
    if (vr != X509_V_OK) return VerifyFailureText(vr, name);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return std::string("EOF");
    if (ec.category() == boost::system::system_category()) {
      return "read tcp " + c.local + "->" + c.peer + ": read: " + internal::ErrnoText(ec.value());
    }
    return TLSErrorText(ec);
  }

  // Sends CONNECT host:port through conn's stream (of type S) and reads the
  // proxy's answer.
  template <class S>
  std::optional<std::string> Connect(Conn& c, S& s, const Deadline& dl) {
    std::string target = JoinHostPort(hostname, port);
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    if (!proxy.authHeader.empty()) req.set(http::field::proxy_authorization, proxy.authHeader);
    dl.Arm(c.waits, std::nullopt);
    beast::error_code ec;
    http::write(s, req, ec);
    http::response_parser<http::empty_body> p;
    p.skip(true);  // a CONNECT response has no body
    p.header_limit(kMaxResponseHead);
    if (!ec) http::read_header(s, c.buffer, p, ec);
    if (ec) {
      if (ec == asio::error::operation_aborted) return std::string("context canceled");
      if (ec == beast::error::timeout && dl.Passed()) {
        return std::string("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      }
      if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::string("EOF");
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
  std::optional<std::string> Socks(Conn& c, const Deadline& dl) {
    Socket& s = std::get<Socket>(c.stream);
    std::string where = "socks connect tcp " + JoinHostPort(proxy.host, proxy.port) + "->" + JoinHostPort(hostname, port) + ": ";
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
        return std::string("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      }
      if (ec == asio::error::eof) return where + "unexpected EOF";
      return where + ec.message();
    };
    std::string in;
    std::string greet = proxy.hasUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (auto ec = io(greet, 2, in)) return ioFail(ec);
    if (in[0] != 5) return where + "unexpected protocol version " + std::to_string(static_cast<unsigned char>(in[0]));
    if (in[1] == 2) {
      if (proxy.user.size() > 255 || proxy.password.size() > 255) return where + "invalid username/password";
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
    auto addr = asio::ip::make_address(hostname, aec);
    if (!aec && addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      req += '\x01';
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else if (!aec) {
      auto b = addr.to_v6().to_bytes();
      req += '\x04';
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      if (hostname.size() > 255) return where + "FQDN too long";
      req += '\x03';
      req += static_cast<char>(hostname.size());
      req += hostname;
    }
    int pn = std::atoi(port.c_str());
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
      return where + "unknown error " + (rep < 9 ? std::string(kReplies[rep]) : "unknown code: " + std::to_string(rep));
    }
    size_t rest = 0;
    switch (in[3]) {
      case 1: rest = 4 + 2; break;
      case 4: rest = 16 + 2; break;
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

  // A new connection to the server, through the proxy when one applies, with
  // TLS when the server is https.
  std::optional<std::string> Dial(Conn& c, const std::shared_ptr<const ExecCredentials>& creds, const Deadline& dl) {
    auto serverTLS = [&]<class Next, class Wrapped>() -> std::optional<std::string> {
      auto ctx = ServerContext(creds);
      c.execCreds = creds && !creds->CertPEM.empty() ? creds : nullptr;
      return Handshake<Next, Wrapped>(c, *ctx, tlsName, !cfg.TLS.Insecure, dl);
    };
    if (proxy.scheme.empty()) {
      if (auto e = DialTCP(c, hostname, port, dl)) return e;
      if (https) return serverTLS.template operator()<Socket, Tls>();
      return std::nullopt;
    }
    if (proxy.scheme == "socks5") {
      if (auto e = DialTCP(c, proxy.host, proxy.port, dl)) {
        if (*e == "context canceled" || e->rfind("context deadline", 0) == 0) return e;
        return "socks connect tcp " + JoinHostPort(proxy.host, proxy.port) + "->" + JoinHostPort(hostname, port) +
               ": " + *e;
      }
      if (auto e = Socks(c, dl)) return e;
      if (https) return serverTLS.template operator()<Socket, Tls>();
      return std::nullopt;
    }
    // An HTTP or HTTPS proxy.
    auto proxyFail = [](std::string e) {
      if (e == "context canceled" || e.rfind("context deadline", 0) == 0) return e;
      return "proxyconnect tcp: " + e;
    };
    if (auto e = DialTCP(c, proxy.host, proxy.port, dl)) return proxyFail(*e);
    bool tlsProxy = proxy.scheme == "https";
    if (tlsProxy) {
      auto pctx = ProxyContext();
      if (auto e = Handshake<Socket, Tls>(c, *pctx, proxy.host, true, dl)) return proxyFail(*e);
    }
    if (!https) {
      c.absoluteForm = true;
      return std::nullopt;
    }
    if (tlsProxy) {
      if (auto e = Connect(c, std::get<Tls>(c.stream), dl)) return e;
      return serverTLS.template operator()<Tls, TlsInTls>();
    }
    if (auto e = Connect(c, std::get<Socket>(c.stream), dl)) return e;
    return serverTLS.template operator()<Socket, Tls>();
  }

  // --- One exchange on a connection

  std::string ReadFailure(Conn& c, const beast::error_code& ec, bool gotResponse, const Deadline& dl) {
    if (ec == asio::error::operation_aborted) return "context canceled";
    if (ec == beast::error::timeout) {
      if (dl.Passed()) {
        return gotResponse ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                           : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      }
      return "read tcp " + c.local + "->" + c.peer + ": i/o timeout";
    }
    if (ec == http::error::end_of_stream) return "EOF";
    if (ec == http::error::partial_message || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return gotResponse || c.buffer.size() > 0 ? "unexpected EOF" : "EOF";
    }
    if (ec == http::error::header_limit) {
      return "net/http: server response headers exceeded " + std::to_string(kMaxResponseHead) + " bytes; aborted";
    }
    if (ec.category() == boost::system::system_category()) {
      return "read tcp " + c.local + "->" + c.peer + ": read: " + internal::ErrnoText(ec.value());
    }
    if (ec.category() == asio::error::get_ssl_category()) {
      ERR_clear_error();
      return TLSErrorText(ec);
    }
    return ec.message();
  }

  template <class S>
  Attempt Exchange(Conn& c, S& s, const http::request<http::empty_body>& req, ResponseSink& sink,
                   const Deadline& dl) {
    Attempt a;
    a.kind = Attempt::Failed;
    dl.Arm(c.waits, std::nullopt);
    beast::error_code ec;
    http::write(s, req, ec);
    if (ec) {
      a.retryable = ec != asio::error::operation_aborted && ec != beast::error::timeout;
      if (ec.category() == boost::system::system_category()) {
        a.text = "write tcp " + c.local + "->" + c.peer + ": write: " + internal::ErrnoText(ec.value());
      } else {
        a.text = ReadFailure(c, ec, false, dl);
      }
      return a;
    }
    http::response_parser<StreamedBody> p;
    p.header_limit(kMaxResponseHead);
    p.body_limit(boost::none);
    http::read_header(s, c.buffer, p, ec);
    if (ec) {
      a.retryable = !p.got_some() && c.buffer.size() == 0 && ec != asio::error::operation_aborted &&
                    ec != beast::error::timeout && ec != http::error::header_limit;
      a.text = ReadFailure(c, ec, false, dl);
      return a;
    }
    auto& res = p.get();
    a.status = res.result_int();
    bool gzip = false;
    if (auto it = res.find(http::field::content_encoding); it != res.end()) {
      gzip = beast::iequals(it->value(), "gzip") && !cfg.DisableCompression;
    }
    std::string_view ct;
    if (auto it = res.find(http::field::content_type); it != res.end()) ct = it->value();
    if (auto st = sink.Begin(res.result_int(), ct); !st) {
      a.kind = Attempt::SinkFailed;
      a.sinkError = st.error();
      return a;
    }
    std::optional<Gunzip> gz;
    if (gzip) gz.emplace();
    std::optional<errors::Error> sinkErr;
    std::optional<std::string> gzErr;
    auto deliver = [&](std::string_view chunk) {
      if (auto st = sink.Data(chunk); !st) {
        sinkErr = st.error();
        return false;
      }
      return true;
    };
    res.body().out = [&](std::string_view piece) {
      if (!gz) return deliver(piece);
      gzErr = gz->Feed(piece, deliver);
      return !gzErr && !sinkErr;
    };
    if (!p.is_done()) http::read(s, c.buffer, p, ec);
    if (sinkErr) {
      a.kind = Attempt::SinkFailed;
      a.sinkError = *sinkErr;
      return a;
    }
    if (gzErr) {
      a.text = *gzErr;
      return a;
    }
    if (ec) {
      a.text = ReadFailure(c, ec, true, dl);
      return a;
    }
    if (gz && !gz->Ended()) {
      a.text = "unexpected EOF";
      return a;
    }
    a.kind = Attempt::Done;
    a.keepAlive = p.keep_alive();
    return a;
  }

  // --- Credentials

  struct AuthState {
    std::string header;
    std::shared_ptr<const ExecCredentials> execCreds;
  };

  errors::Result<AuthState> Credentials() {
    AuthState a;
    switch (auth) {
      case Auth::None:
        break;
      case Auth::Bearer: {
        std::string tok = staticToken;
        if (tokenFile) {
          if (auto t = tokenFile->Token(); t) tok = *t;
        }
        a.header = "Bearer " + tok;
        break;
      }
      case Auth::Basic:
        a.header = basicHeader;
        break;
      case Auth::Exec: {
        auto c = exec->Get();
        if (!c) return Fail(internal::WrapPlain(c.error(), "getting credentials"));
        a.execCreds = *c;
        if (!(*c)->Token.empty()) a.header = "Bearer " + (*c)->Token;
        break;
      }
    }
    return a;
  }
};

HTTPClient::~HTTPClient() = default;

const std::string& HTTPClient::BaseURL() const { return impl_->displayBase; }
uint64_t HTTPClient::RequestCount() const { return impl_->requests.load(); }

errors::Result<std::unique_ptr<HTTPClient>> HTTPClient::New(const Config& config) {
  std::unique_ptr<HTTPClient> c(new HTTPClient());
  c->impl_ = std::make_unique<Impl>();
  Impl& im = *c->impl_;
  im.cfg = config;
  const Config& cfg = im.cfg;

  // Where to connect (client-go's DefaultServerURL).
  bool defaultTLS = cfg.TLS.HasCA() || !cfg.TLS.CertFile.empty() || !cfg.TLS.CertData.empty() || cfg.TLS.Insecure;
  std::string host = cfg.Host.empty() ? "localhost" : cfg.Host;
  auto u = ParseURL(host);
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    u = ParseURL((defaultTLS ? "https://" : "http://") + host);
    if (!u || u->Host.empty()) return Fail(Plain("host must be a URL or a host:port pair: " + fmt::Quote(host)));
  }
  if (u->Scheme != "http" && u->Scheme != "https") {
    return Fail(Plain("unsupported protocol scheme " + fmt::Quote(u->Scheme)));
  }
  im.https = u->Scheme == "https";
  std::string prefix = u->Path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  im.pathPrefix = prefix;
  im.hostname = u->Hostname;
  im.port = u->PortOrDefault();
  im.hostHeader = u->Host;
  im.displayBase = u->Scheme + "://" + u->Host + prefix;
  im.tlsName = cfg.TLS.ServerName.empty() ? u->Hostname : cfg.TLS.ServerName;

  // Proxy: proxy-url applies to every host; the environment's proxy to
  // hosts that are neither loopback nor exempted by NO_PROXY.
  std::optional<std::string> proxyText;
  if (!cfg.ProxyURL.empty()) {
    proxyText = cfg.ProxyURL;
  } else if (!IsLoopback(u->Hostname)) {
    auto p = im.https ? GetEnvAny("HTTPS_PROXY", "https_proxy") : GetEnvAny("HTTP_PROXY", "http_proxy");
    auto np = GetEnvAny("NO_PROXY", "no_proxy");
    if (p && !(np && NoProxyMatches(*np, u->Hostname, im.port))) proxyText = p;
  }
  if (proxyText) {
    std::string text = *proxyText;
    auto pu = ParseURL(text);
    if (!pu || pu->Scheme.empty() || pu->Host.empty()) pu = ParseURL("http://" + text);
    if (!pu || pu->Host.empty()) return Fail(Plain("invalid proxy address " + fmt::Quote(text)));
    if (pu->Scheme != "http" && pu->Scheme != "https" && pu->Scheme != "socks5") {
      return Fail(Plain("proxyconnect tcp: unsupported proxy scheme " + fmt::Quote(pu->Scheme)));
    }
    im.proxy.scheme = pu->Scheme;
    im.proxy.host = pu->Hostname;
    im.proxy.port = pu->PortOrDefault();
    im.proxy.hasUser = pu->HasUser;
    im.proxy.user = pu->User;
    im.proxy.password = pu->Password;
    if (pu->HasUser && pu->Scheme != "socks5") {
      im.proxy.authHeader = "Basic " + internal::Base64Encode(pu->User + ":" + pu->Password);
    }
  }

  // Credentials plugins (client-go's TransportConfig).
  if (cfg.ExecProvider && cfg.AuthProvider) {
    return Fail(Plain("execProvider and authProvider cannot be used in combination"));
  }
  bool hasToken = !cfg.BearerToken.empty() || !cfg.BearerTokenFile.empty();
  bool hasBasic = !cfg.Username.empty() || !cfg.Password.empty();
  bool hasCert = cfg.TLS.HasCertAuth();
  if (cfg.ExecProvider) {
    std::optional<boost::json::object> cluster;
    if (cfg.ExecProvider->ProvideClusterInfo) {
      std::string caData = cfg.TLS.CAData;
      if (caData.empty() && !cfg.TLS.CAFile.empty()) {
        auto d = internal::ReadFile(cfg.TLS.CAFile);
        if (!d) return Fail(internal::WrapPlain(d.error(), "failed to load CA bundle for execProvider"));
        caData = *d;
      }
      boost::json::object cl;
      cl["server"] = cfg.Host;
      if (!cfg.TLS.ServerName.empty()) cl["tls-server-name"] = cfg.TLS.ServerName;
      if (cfg.TLS.Insecure) cl["insecure-skip-tls-verify"] = true;
      if (!caData.empty()) cl["certificate-authority-data"] = internal::Base64Encode(caData);
      if (!cfg.ProxyURL.empty()) cl["proxy-url"] = cfg.ProxyURL;
      if (cfg.DisableCompression) cl["disable-compression"] = true;
      if (cfg.ExecProvider->ClusterConfig) cl["config"] = *cfg.ExecProvider->ClusterConfig;
      cluster = std::move(cl);
    }
    auto ex = ExecAuthenticator::New(*cfg.ExecProvider, std::move(cluster));
    if (!ex) return Fail(ex.error());
    // A static credential wins over the plugin.
    if (!hasToken && !hasBasic && !hasCert) im.exec = std::move(*ex);
  }
  if (cfg.AuthProvider) {
    return Fail(Plain("no Auth Provider found for name " + fmt::Quote(cfg.AuthProvider->Name)));
  }

  // TLS material (client-go's TLSConfigFor).
  if (cfg.TLS.HasCA() && cfg.TLS.Insecure) {
    return Fail(Plain("specifying a root certificates file with the insecure flag is not allowed"));
  }
  if (im.https) {
    im.caPEM = cfg.TLS.CAData;
    if (im.caPEM.empty() && !cfg.TLS.CAFile.empty()) {
      auto d = internal::ReadFile(cfg.TLS.CAFile);
      if (!d) return Fail(d.error());
      im.caPEM = *d;
    }
    if (hasCert) {
      im.certPEM = cfg.TLS.CertData;
      if (im.certPEM.empty()) {
        auto d = internal::ReadFile(cfg.TLS.CertFile);
        if (!d) return Fail(d.error());
        im.certPEM = *d;
      }
      im.keyPEM = cfg.TLS.KeyData;
      if (im.keyPEM.empty()) {
        auto d = internal::ReadFile(cfg.TLS.KeyFile);
        if (!d) return Fail(d.error());
        im.keyPEM = *d;
      }
    }
    if (!im.caPEM.empty() && !pem::ParseCertificates(im.caPEM)) {
      return Fail(Plain("unable to load root certificates: unable to parse bytes as PEM block"));
    }
    if (hasCert) {
      auto ok = pem::CheckKeyPair(im.certPEM, im.keyPEM);
      if (!ok) return Fail(ok.error());
    }
  }

  // Request credentials (client-go's HTTPWrappersForConfig).
  if (hasBasic && hasToken) {
    return Fail(Plain("username/password or bearer token may be set, but not both"));
  }
  if (hasToken) {
    im.auth = Impl::Auth::Bearer;
    im.staticToken = cfg.BearerToken;
    if (!cfg.BearerTokenFile.empty()) {
      im.tokenFile = std::make_unique<FileTokenSource>(cfg.BearerTokenFile);
      if (im.staticToken.empty()) {
        auto t = im.tokenFile->Token();
        if (!t) return Fail(t.error());
      }
    }
  } else if (hasBasic) {
    im.auth = Impl::Auth::Basic;
    im.basicHeader = "Basic " + internal::Base64Encode(cfg.Username + ":" + cfg.Password);
  } else if (im.exec) {
    im.auth = Impl::Auth::Exec;
  }
  const auto& imp = cfg.Impersonate;
  if (!imp.UserName.empty()) im.extraHeaders.emplace_back("Impersonate-User", imp.UserName);
  if (!imp.UID.empty()) im.extraHeaders.emplace_back("Impersonate-Uid", imp.UID);
  for (const auto& g : imp.Groups) im.extraHeaders.emplace_back("Impersonate-Group", g);
  for (const auto& [k, vs] : imp.Extra) {
    for (const auto& v : vs) im.extraHeaders.emplace_back("Impersonate-Extra-" + PathEscape(k), v);
  }
  im.userAgent = cfg.UserAgent.empty() ? DefaultUserAgent() : cfg.UserAgent;
  im.limiter = std::make_unique<RateLimiter>(cfg.QPS, cfg.Burst);
  return c;
}

errors::Status HTTPClient::Get(const std::string& path, ResponseSink& sink, std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  const std::string displayURL = im.displayBase + path;
  auto fail = [&](const std::string& cause) { return Fail(Plain("Get " + fmt::Quote(displayURL) + ": " + cause)); };

  std::shared_ptr<cancel::Canceller> canceller = cancel::Canceller::Current();
  if (canceller && canceller->Cancelled()) return fail("context canceled");
  Deadline dl;
  if (timeout.count() > 0) dl.at = Clock::now() + timeout;

  im.limiter->Wait();
  auto creds = im.Credentials();
  if (!creds) return Fail(internal::WrapPlain(creds.error(), "Get " + fmt::Quote(displayURL)));

  http::request<http::empty_body> req{http::verb::get, "", 11};
  req.set(http::field::host, im.hostHeader);
  req.set(http::field::user_agent, im.userAgent);
  req.set(http::field::accept, "application/json, */*");
  if (!creds->header.empty()) req.set(http::field::authorization, creds->header);
  for (const auto& [k, v] : im.extraHeaders) req.insert(k, v);
  if (!im.cfg.DisableCompression) req.set(http::field::accept_encoding, "gzip");

  errors::Status result;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? im.TakeIdle(creds->execCreds) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) conn = std::make_unique<Conn>();
    Conn& c = *conn;
    // Another thread's Cancel shuts the connection's socket down, which ends
    // whatever wait this thread is in.
    c.waits.aborted = false;
    if (canceller && !canceller->Arm([&c] { c.waits.Abort(); })) return fail("context canceled");
    c.waits.poll = canceller && canceller->Polls() ? canceller.get() : nullptr;
    Attempt a;
    if (!reused) {
      if (auto e = im.Dial(c, creds->execCreds, dl)) {
        a.kind = Attempt::Failed;
        a.text = *e;
      }
    }
    if (a.kind == Attempt::Done) {
      req.target(c.absoluteForm ? im.displayBase + path : im.pathPrefix + path);
      if (c.absoluteForm && !im.proxy.authHeader.empty()) {
        req.set(http::field::proxy_authorization, im.proxy.authHeader);
      }
      im.requests.fetch_add(1);
      a = std::visit(
          [&](auto& s) -> Attempt {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
              Attempt none;
              none.kind = Attempt::Failed;
              none.text = "no connection";
              return none;
            } else {
              return im.Exchange(c, s, req, sink, dl);
            }
          },
          c.stream);
    }
    c.waits.poll = nullptr;
    bool aborted = canceller && canceller->Disarm();
    if (aborted) {
      // Its socket may have been shut down: never reuse it.
      a.keepAlive = false;
      if (a.kind == Attempt::Failed) a.text = "context canceled";
    }
    if (a.kind == Attempt::Done && a.keepAlive) {
      im.PutIdle(std::move(conn));
    }
    if (a.kind == Attempt::Failed && reused && a.retryable && !aborted) continue;
    // Refused exec-plugin credentials are dropped, so the next request runs
    // the plugin again.
    if (a.status == 401 && creds->execCreds) im.exec->Unauthorized(creds->execCreds);
    switch (a.kind) {
      case Attempt::Done:
        result = {};
        break;
      case Attempt::SinkFailed:
        result = Fail(*a.sinkError);
        break;
      case Attempt::Failed:
        result = fail(a.text);
        break;
    }
    break;
  }
  return result;
}

}  // namespace platform::kube
