/*
 * Works out from a Config how requests authenticate, and supplies the header values for each one.
 * New checks the settings and fixes one kind: bearer token, basic, exec plugin or none. Get then
 * fills a RequestAuth, asking the token file or the plugin when one is in use. A caller hands the
 * same RequestAuth to Unauthorized, so that the plugin's authenticator learns which credentials
 * were refused.
 */
#include "platform/kube/credentials.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/kube/internal.h"
#include "platform/kube/url.h"

namespace platform::kube {

using errors::Fail;

// A service-account style token file, re-read when the cached copy is older
// than 50 s (a minute less client-go's leeway).
class Credentials::FileToken {
 public:
  explicit FileToken(std::string path) : path_(std::move(path)) {}

  errors::Result<std::string> Token() {
    using Clock = std::chrono::steady_clock;
    // Held while the file is read, so concurrent callers wait for one read instead of each doing
    // their own.
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    // A token fetched at second 0 is returned unread at second 49 and read again from second 50.
    if (have_ && now - fetched_ < std::chrono::seconds(50)) return token_;
    auto text = ReadFile(path_);
    std::optional<errors::Error> err;
    std::string tok;
    if (!text) {
      err = Plain("failed to read token file " + fmt::Quote(path_) + ": " + text.error().Text());
    } else {
      tok = TrimSpace(*text);
      if (tok.empty()) err = Plain("read empty token from file " + fmt::Quote(path_));
    }
    if (err) {
      // A failed or empty re-read falls back to the last good token. fetched_ stays as it was, so
      // the next call tries the file again.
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
  std::chrono::steady_clock::time_point fetched_;
  bool have_ = false;
};

// Defined here, where FileToken is complete, because tokenFile_ owns one.
Credentials::~Credentials() = default;

namespace {

// spec.cluster of the exec plugin's input, when it asks for it.
errors::Result<boost::json::object> ExecClusterInfo(const Config& cfg) {
  // Inline data wins over the file, which is read only when there is no data. The caller must have
  // checked that ExecProvider is set, as it is dereferenced below.
  std::string caData = cfg.TLS.CAData;
  if (caData.empty() && !cfg.TLS.CAFile.empty()) {
    auto d = ReadFile(cfg.TLS.CAFile);
    if (!d) return Fail(WrapPlain(d.error(), "failed to load CA bundle for execProvider"));
    caData = *d;
  }
  boost::json::object cl;
  cl["server"] = cfg.Host;
  if (!cfg.TLS.ServerName.empty()) cl["tls-server-name"] = cfg.TLS.ServerName;
  if (cfg.TLS.Insecure) cl["insecure-skip-tls-verify"] = true;
  if (!caData.empty()) cl["certificate-authority-data"] = Base64Encode(caData);
  if (!cfg.ProxyURL.empty()) cl["proxy-url"] = cfg.ProxyURL;
  if (cfg.DisableCompression) cl["disable-compression"] = true;
  if (cfg.ExecProvider->ClusterConfig) cl["config"] = *cfg.ExecProvider->ClusterConfig;
  return cl;
}

}  // namespace

errors::Result<std::unique_ptr<Credentials>> Credentials::New(const Config& cfg) {
  std::unique_ptr<Credentials> c(new Credentials());
  if (cfg.ExecProvider && cfg.AuthProvider) {
    return Fail(Plain("execProvider and authProvider cannot be used in combination"));
  }
  bool hasToken = !cfg.BearerToken.empty() || !cfg.BearerTokenFile.empty();
  // Either field alone is enough, so a password without a user name also counts as basic.
  bool hasBasic = !cfg.Username.empty() || !cfg.Password.empty();
  bool hasCert = cfg.TLS.HasCertAuth();
  if (cfg.ExecProvider) {
    std::optional<boost::json::object> cluster;
    if (cfg.ExecProvider->ProvideClusterInfo) {
      auto cl = ExecClusterInfo(cfg);
      if (!cl) return Fail(cl.error());
      cluster = std::move(*cl);
    }
    // Built even when a static credential will win, so that an error in the plugin's settings
    // still fails New.
    auto ex = ExecAuthenticator::New(*cfg.ExecProvider, std::move(cluster));
    if (!ex) return Fail(ex.error());
    // A static credential wins over the plugin.
    if (!hasToken && !hasBasic && !hasCert) c->exec_ = std::move(*ex);
  }
  if (cfg.AuthProvider) {
    return Fail(Plain("no Auth Provider found for name " + fmt::Quote(cfg.AuthProvider->Name)));
  }
  if (hasBasic && hasToken) {
    return Fail(Plain("username/password or bearer token may be set, but not both"));
  }
  if (hasToken) {
    c->kind_ = Kind::Bearer;
    c->staticToken_ = cfg.BearerToken;
    if (!cfg.BearerTokenFile.empty()) {
      c->tokenFile_ = std::make_unique<FileToken>(cfg.BearerTokenFile);
      // With no static token to fall back on, an unreadable or empty file fails New. With one, the
      // file is first read by Get.
      if (c->staticToken_.empty()) {
        auto t = c->tokenFile_->Token();
        if (!t) return Fail(t.error());
      }
    }
  } else if (hasBasic) {
    c->kind_ = Kind::Basic;
    c->basicHeader_ = "Basic " + Base64Encode(cfg.Username + ":" + cfg.Password);
  } else if (c->exec_) {
    c->kind_ = Kind::Exec;
  }
  const auto& imp = cfg.Impersonate;
  if (!imp.UserName.empty()) c->impersonate_.emplace_back("Impersonate-User", imp.UserName);
  if (!imp.UID.empty()) c->impersonate_.emplace_back("Impersonate-Uid", imp.UID);
  // Each group becomes its own header entry, as does each value of an extra key below.
  for (const auto& g : imp.Groups) c->impersonate_.emplace_back("Impersonate-Group", g);
  for (const auto& [k, vs] : imp.Extra) {
    for (const auto& v : vs) c->impersonate_.emplace_back("Impersonate-Extra-" + PathEscape(k), v);
  }
  return c;
}

errors::Result<RequestAuth> Credentials::Get(const cancel::Deadline& until) {
  RequestAuth a;
  switch (kind_) {
    case Kind::None:
      break;
    case Kind::Bearer: {
      std::string tok = staticToken_;
      if (tokenFile_) {
        // The file's token wins over the static one, which remains in use if the file has never
        // been read. If there is no static token, New has already read the file once, so Token has
        // a value to return.
        if (auto t = tokenFile_->Token(); t) tok = *t;
      }
      a.authorization = "Bearer " + tok;
      break;
    }
    case Kind::Basic:
      a.authorization = basicHeader_;
      break;
    case Kind::Exec: {
      auto got = exec_->Get(until);
      if (!got) return Fail(WrapPlain(got.error(), "getting credentials"));
      // Kept so that Unauthorized can name the exact credentials that this request used.
      a.exec = *got;
      // A plugin may supply only a client certificate; then no Authorization value is set.
      if (!(*got)->Token.empty()) a.authorization = "Bearer " + (*got)->Token;
      break;
    }
  }
  return a;
}

void Credentials::Unauthorized(const RequestAuth& used) {
  // Does nothing for static credentials and token files.
  if (exec_ && used.exec) exec_->Unauthorized(used.exec);
}

}  // namespace platform::kube
