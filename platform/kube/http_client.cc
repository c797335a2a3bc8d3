#include "platform/kube/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kube/curl_loader.h"
#include "platform/kube/exec_credential.h"
#include "platform/kube/internal.h"
#include "platform/kube/pem.h"
#include "platform/kube/url.h"

namespace platform::kube {
namespace {

using errors::Fail;
using internal::Plain;
using Clock = std::chrono::steady_clock;

// A bounded connection set-up, as Go's dialer (30 s) plus its TLS handshake
// limit (10 s); curl bounds both together.
constexpr long kConnectTimeoutMs = 40000;

std::string DefaultUserAgent() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string cmd = "unknown";
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    cmd = slash == std::string::npos ? exe : exe.substr(slash + 1);
  }
  return cmd + "/v0.0.0 (linux/amd64) kubernetes/$Format";
}

std::optional<std::string> GetEnvAny(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return std::string(v);
  if (const char* v = std::getenv(b); v && *v) return std::string(v);
  return std::nullopt;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(buf, one, 16) == 0;
  }
  return false;
}

// Whether NO_PROXY exempts host (names and domain suffixes; only used to
// word errors, curl applies the list itself).
bool NoProxyMatches(const std::string& list, const std::string& host) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string e = internal::TrimSpace(list.substr(i, j - i));
    i = j + 1;
    if (e.empty()) continue;
    if (e == "*") return true;
    if (size_t c = e.rfind(':'); c != std::string::npos && e.find(']') == std::string::npos &&
                                 e.find(':') == c) {
      e = e.substr(0, c);
    }
    if (e[0] == '.') e = e.substr(1);
    if (host == e) return true;
    if (host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
        host[host.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Curl takes socks5h for "resolve at the proxy", which is what Go's SOCKS5
// dialer does.
std::string CurlProxy(std::string p) {
  if (p.find("://") == std::string::npos) p = "http://" + p;
  if (p.rfind("socks5://", 0) == 0) p = "socks5h://" + p.substr(9);
  return p;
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

struct Handle {
  CURL* h = nullptr;
  char err[CURL_ERROR_SIZE] = {};
};

struct Transfer {
  ResponseSink* sink = nullptr;
  CURL* h = nullptr;
  bool begun = false;
  std::optional<errors::Error> sinkError;
  uint64_t bytes = 0;
};

size_t WriteCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  if (!t->begun) {
    t->begun = true;
    long code = 0;
    char* ct = nullptr;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(t->h, CURLINFO_CONTENT_TYPE, &ct);
    auto st = t->sink->Begin(code, ct ? ct : "");
    if (!st) {
      t->sinkError = st.error();
      return 0;
    }
  }
  t->bytes += n;
  auto st = t->sink->Data(std::string_view(ptr, n));
  if (!st) {
    t->sinkError = st.error();
    return 0;
  }
  return n;
}

}  // namespace

struct HTTPClient::Impl {
  Config cfg;
  std::string displayBase;  // what errors show: the configured server
  std::string requestBase;  // what curl is asked for (the TLS name when overridden)
  std::string connectToEntry;  // CURLOPT_CONNECT_TO's entry; empty: none
  curl_slist* connectTo = nullptr;
  std::string hostHeader;
  std::string proxy;  // empty: none
  std::string noProxy;
  bool viaProxy = false;
  std::string hostname, port;

  std::string caPEM, certPEM, keyPEM;

  enum class Auth { None, Bearer, Basic, Exec } auth = Auth::None;
  std::string staticToken;
  std::unique_ptr<FileTokenSource> tokenFile;
  std::string basicHeader;
  std::unique_ptr<ExecAuthenticator> exec;
  std::vector<std::string> extraHeaders;
  std::string userAgent;

  std::unique_ptr<RateLimiter> limiter;

  // Made by the first request: libcurl is not loaded before one is sent.
  std::once_flag curlSetup;
  CURLSH* share = nullptr;
  std::mutex shareMu[CURL_LOCK_DATA_LAST];
  std::mutex poolMu;
  std::vector<Handle*> pool;
  std::atomic<uint64_t> requests{0};

  ~Impl() {
    for (Handle* h : pool) {
      curl_easy_cleanup(h->h);
      delete h;
    }
    if (share) curl_share_cleanup(share);
    if (connectTo) curl_slist_free_all(connectTo);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->shareMu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) { static_cast<Impl*>(p)->shareMu[data].unlock(); }

  void SetUpCurl() {
    if (!connectToEntry.empty()) connectTo = curl_slist_append(nullptr, connectToEntry.c_str());
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void Blob(CURL* h, CURLoption opt, const std::string& data) {
    if (data.empty()) {
      curl_easy_setopt(h, opt, nullptr);
      return;
    }
    curl_blob b{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, opt, &b);
  }

  Handle* Acquire() {
    {
      std::lock_guard lock(poolMu);
      if (!pool.empty()) {
        Handle* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    auto* hd = new Handle();
    CURL* h = curl_easy_init();
    hd->h = h;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, hd->err);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (!cfg.DisableCompression) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, cfg.TLS.Insecure ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, cfg.TLS.Insecure ? 0L : 2L);
    if (!caPEM.empty()) {
      // Only the configured CA: no system directory next to it.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      Blob(h, CURLOPT_CAINFO_BLOB, caPEM);
    }
    if (!certPEM.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
      Blob(h, CURLOPT_SSLCERT_BLOB, certPEM);
      Blob(h, CURLOPT_SSLKEY_BLOB, keyPEM);
    }
    if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (!proxy.empty() && !noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteCallback);
    return hd;
  }

  void Release(Handle* h) {
    std::lock_guard lock(poolMu);
    pool.push_back(h);
  }

  // Go's wording for a failed round trip, without the `Get "url": ` prefix.
  std::string FailureText(CURLcode rc, Handle* hd, bool timeoutSet) {
    CURL* h = hd->h;
    long osErr = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
    char* ip = nullptr;
    long rport = 0;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &rport);
    std::string addr = (ip && *ip) ? JoinHostPort(ip, std::to_string(rport ? rport : std::atol(port.c_str())))
                                   : JoinHostPort(hostname, port);
    std::string pfx = viaProxy ? "proxyconnect tcp: " : "";
    if (viaProxy) {
      if (auto pu = ParseURL(proxy)) addr = JoinHostPort(pu->Hostname, pu->PortOrDefault());
    }
    curl_off_t connectT = 0, appConnectT = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectT);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appConnectT);
    std::string detail = hd->err[0] ? std::string(hd->err) : std::string(curl_easy_strerror(rc));
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
        return pfx + "dial tcp " + addr + ": connect: " +
               (osErr ? internal::ErrnoText(static_cast<int>(osErr)) : std::string("connection refused"));
      case CURLE_COULDNT_RESOLVE_HOST:
        return "dial tcp: lookup " + hostname + ": no such host";
      case CURLE_COULDNT_RESOLVE_PROXY:
        return "proxyconnect tcp: dial tcp: lookup proxy: no such host";
      case CURLE_OPERATION_TIMEDOUT:
        if (connectT == 0) return pfx + "dial tcp " + addr + ": i/o timeout";
        if (appConnectT == 0 && cfg.Host.rfind("http://", 0) != 0 && !timeoutSet) return "net/http: TLS handshake timeout";
        return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      case CURLE_PEER_FAILED_VERIFICATION: {
        long vr = 0;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &vr);
        // curl checks the name itself after the chain verified.
        if (detail.find("subject name") != std::string::npos) vr = X509_V_ERR_HOSTNAME_MISMATCH;
        switch (vr) {
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
          case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
          case X509_V_ERR_CERT_HAS_EXPIRED:
          case X509_V_ERR_CERT_NOT_YET_VALID:
            return "tls: failed to verify certificate: x509: certificate has expired or is not yet valid";
          case X509_V_OK:
          case X509_V_ERR_HOSTNAME_MISMATCH:
          case X509_V_ERR_IP_ADDRESS_MISMATCH: {
            std::string name = cfg.TLS.ServerName.empty() ? hostname : cfg.TLS.ServerName;
            return "tls: failed to verify certificate: x509: certificate is not valid for " + name;
          }
          default:
            return "tls: failed to verify certificate: x509: " +
                   std::string(X509_verify_cert_error_string(vr));
        }
      }
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ENGINE_INITFAILED:
        return "tls: " + detail;
      case CURLE_GOT_NOTHING:
        return "EOF";
      case CURLE_PARTIAL_FILE:
        return "unexpected EOF";
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        if (osErr) {
          return std::string(rc == CURLE_RECV_ERROR ? "read" : "write") + " tcp " + addr + ": " +
                 internal::ErrnoText(static_cast<int>(osErr));
        }
        return rc == CURLE_RECV_ERROR ? "unexpected EOF" : detail;
      default: {
        std::string s = detail;
        if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
        return s;
      }
    }
  }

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
        a.header = "Authorization: Bearer " + tok;
        break;
      }
      case Auth::Basic:
        a.header = basicHeader;
        break;
      case Auth::Exec: {
        auto c = exec->Get();
        if (!c) return Fail(internal::WrapPlain(c.error(), "getting credentials"));
        a.execCreds = *c;
        if (!(*c)->Token.empty()) a.header = "Authorization: Bearer " + (*c)->Token;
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
  bool https = u->Scheme == "https";
  std::string prefix = u->Path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  im.hostname = u->Hostname;
  im.port = u->PortOrDefault();
  im.displayBase = u->Scheme + "://" + u->Host + prefix;
  im.requestBase = im.displayBase;
  if (https && !cfg.TLS.ServerName.empty() && cfg.TLS.ServerName != u->Hostname) {
    // Ask curl for the TLS name (SNI and verification) but connect to the
    // configured address and keep its Host header.
    im.requestBase = "https://" + JoinHostPort(cfg.TLS.ServerName, im.port) + prefix;
    im.connectToEntry = JoinHostPort(cfg.TLS.ServerName, im.port) + ":" + JoinHostPort(u->Hostname, im.port);
    im.hostHeader = "Host: " + u->Host;
  }

  // Proxy.
  if (!cfg.ProxyURL.empty()) {
    im.proxy = CurlProxy(cfg.ProxyURL);
  } else if (!IsLoopback(u->Hostname)) {
    auto p = https ? GetEnvAny("HTTPS_PROXY", "https_proxy") : GetEnvAny("HTTP_PROXY", "http_proxy");
    if (p) {
      im.proxy = CurlProxy(*p);
      if (auto np = GetEnvAny("NO_PROXY", "no_proxy")) im.noProxy = *np;
    }
  }
  im.viaProxy = !im.proxy.empty() && !NoProxyMatches(im.noProxy, u->Hostname);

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
  if (https) {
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
    im.basicHeader = "Authorization: Basic " + internal::Base64Encode(cfg.Username + ":" + cfg.Password);
  } else if (im.exec) {
    im.auth = Impl::Auth::Exec;
  }
  const auto& imp = cfg.Impersonate;
  if (!imp.UserName.empty()) im.extraHeaders.push_back("Impersonate-User: " + imp.UserName);
  if (!imp.UID.empty()) im.extraHeaders.push_back("Impersonate-Uid: " + imp.UID);
  for (const auto& g : imp.Groups) im.extraHeaders.push_back("Impersonate-Group: " + g);
  for (const auto& [k, vs] : imp.Extra) {
    for (const auto& v : vs) im.extraHeaders.push_back("Impersonate-Extra-" + PathEscape(k) + ": " + v);
  }
  im.userAgent = "User-Agent: " + (cfg.UserAgent.empty() ? DefaultUserAgent() : cfg.UserAgent);
  im.limiter = std::make_unique<RateLimiter>(cfg.QPS, cfg.Burst);
  return c;
}

errors::Status HTTPClient::Get(const std::string& path, ResponseSink& sink, std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  const std::string displayURL = im.displayBase + path;
  auto fail = [&](std::string cause) { return Fail(Plain("Get " + fmt::Quote(displayURL) + ": " + cause)); };

  if (auto st = EnsureCurl(); !st) return Fail(internal::WrapPlain(st.error(), "Get " + fmt::Quote(displayURL)));
  std::call_once(im.curlSetup, [&] { im.SetUpCurl(); });
  im.limiter->Wait();
  auto creds = im.Credentials();
  if (!creds) return Fail(internal::WrapPlain(creds.error(), "Get " + fmt::Quote(displayURL)));

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json, */*");
  headers = curl_slist_append(headers, im.userAgent.c_str());
  if (!creds->header.empty()) headers = curl_slist_append(headers, creds->header.c_str());
  if (!im.hostHeader.empty()) headers = curl_slist_append(headers, im.hostHeader.c_str());
  for (const auto& h : im.extraHeaders) headers = curl_slist_append(headers, h.c_str());

  Handle* hd = im.Acquire();
  CURL* h = hd->h;
  hd->err[0] = 0;
  std::string requestURL = im.requestBase + path;
  Transfer t;
  t.sink = &sink;
  t.h = h;
  curl_easy_setopt(h, CURLOPT_URL, requestURL.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (im.auth == Impl::Auth::Exec) {
    const auto& ec = creds->execCreds;
    bool cert = ec && !ec->CertPEM.empty();
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    Impl::Blob(h, CURLOPT_SSLCERT_BLOB, cert ? ec->CertPEM : std::string());
    Impl::Blob(h, CURLOPT_SSLKEY_BLOB, cert ? ec->KeyPEM : std::string());
  }
  im.requests.fetch_add(1);
  CURLcode rc = curl_easy_perform(h);
  // The header list holds the credential: wipe it before it is freed.
  for (curl_slist* p = headers; p; p = p->next) {
    volatile char* s = p->data;
    for (size_t i = 0; s[i]; ++i) s[i] = 0;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  errors::Status result;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (t.sinkError) {
    result = Fail(*t.sinkError);
  } else if (rc != CURLE_OK) {
    result = fail(im.FailureText(rc, hd, timeout.count() > 0));
  } else if (!t.begun) {
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    t.begun = true;
    result = sink.Begin(code, ct ? ct : "");
  }
  im.Release(hd);
  if (code == 401 && creds->execCreds) im.exec->Unauthorized(creds->execCreds);
  return result;
}

}  // namespace platform::kube
