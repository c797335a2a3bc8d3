/*
 * Picks the cluster client's settings by trying sources in turn and stopping at the first usable
 * one. Environment reads go through Lookup, so a caller's LookupEnv hook governs the service
 * variables, KUBECONFIG, HOME and the idle timeout alike. In-cluster settings may be tried twice:
 * before the kubeconfig files, where a failure is dropped, and after them, where it is returned.
 * Successful discovery ends in Finish, which applies the rate and idle rules and freezes the
 * Config as shared and const; InClusterConfig called directly skips that step.
 */
#include "platform/kube/discovery.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "platform/kube/internal.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/pem.h"
#include "platform/kube/url.h"

namespace platform::kube {
namespace {

using errors::Fail;

// A set hook replaces the process environment entirely: its nullopt means unset, with no fallback
// to getenv. Unset and set-but-empty stay distinct here, which the HOME handling relies on.
std::optional<std::string> Lookup(const DiscoveryOptions& opts, std::string_view name) {
  if (opts.LookupEnv) return opts.LookupEnv(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string NonEmpty(const DiscoveryOptions& opts, std::string_view name) {
  auto v = Lookup(opts, name);
  return v ? *v : std::string();
}

// Whether the in-cluster fallback may be tried: both service variables set and
// the token path present and not a directory.
bool InClusterPossible(const DiscoveryOptions& opts) {
  struct stat st;
  return !NonEmpty(opts, "KUBERNETES_SERVICE_HOST").empty() &&
         !NonEmpty(opts, "KUBERNETES_SERVICE_PORT").empty() &&
         ::stat(opts.InCluster.TokenFile.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::shared_ptr<const Config> Finish(Config c, const DiscoveryOptions& opts) {
  // No configured rate means no client-side rate limiting; the API server's
  // priority and fairness does that job.
  if (c.QPS == 0) c.QPS = -1;
  // Only a positive whole number of milliseconds changes the idle bound.
  if (auto ms = util::ParseInt64(NonEmpty(opts, kIdleTimeoutEnv)); ms && *ms > 0)
    c.ResponseIdleTimeout = std::chrono::milliseconds(*ms);
  return std::make_shared<const Config>(std::move(c));
}

}  // namespace

errors::Result<std::string> UserDatabaseHome() {
  uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both must be checked.
  if (rc != 0 || res == nullptr) {
    return Fail(Plain("user: unknown userid " + std::to_string(uid)));
  }
  // pw_dir points into buf, so the text is copied out before buf is destroyed.
  return std::string(pw.pw_dir ? pw.pw_dir : "");
}

errors::Result<Config> InClusterConfig(const DiscoveryOptions& opts) {
  std::string host = NonEmpty(opts, "KUBERNETES_SERVICE_HOST");
  std::string port = NonEmpty(opts, "KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail(
        Plain("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
              "KUBERNETES_SERVICE_PORT must be "
              "defined"));
  }
  auto token = ReadFile(opts.InCluster.TokenFile);
  if (!token) return Fail(token.error());
  Config c;
  c.Host = "https://" + JoinHostPort(host, port);
  c.BearerToken = *token;
  c.BearerTokenFile = opts.InCluster.TokenFile;
  // A CA bundle that cannot be read or parsed is left out rather than failing:
  // the system roots may still verify the server.
  if (auto ca = ReadFile(opts.InCluster.CAFile); ca && ParseCertificates(*ca)) {
    c.TLS.CAFile = opts.InCluster.CAFile;
  }
  return c;
}

errors::Result<std::shared_ptr<const Config>> DiscoverConfig() {
  return DiscoverConfigWith(DiscoveryOptions{});
}

errors::Result<std::shared_ptr<const Config>> DiscoverConfigWith(const DiscoveryOptions& opts) {
  auto kubeconfigEnv = Lookup(opts, "KUBECONFIG");
  bool haveList = kubeconfigEnv && !kubeconfigEnv->empty();

  if (!haveList && opts.Context.empty()) {
    auto icc = InClusterConfig(opts);
    if (icc) return Finish(std::move(*icc), opts);
  }

  std::vector<std::string> files;
  if (haveList) {
    // Empty and repeated entries are dropped and first-seen order is kept: "a::b:a" gives a, b. A
    // list of only ":" leaves files empty and does not fall back to the home directory.
    std::set<std::string> seen;
    size_t i = 0;
    const std::string& list = *kubeconfigEnv;
    while (i <= list.size()) {
      size_t j = list.find(':', i);
      if (j == std::string::npos) j = list.size();
      std::string p = list.substr(i, j - i);
      if (!p.empty() && seen.insert(p).second) files.push_back(p);
      i = j + 1;
    }
  } else {
    auto home = Lookup(opts, "HOME");
    std::string dir;
    // HOME set to an empty string still counts as set; only an unset HOME consults the user
    // database.
    if (home) {
      dir = *home;
    } else {
      auto h = opts.CurrentUserHome ? opts.CurrentUserHome() : UserDatabaseHome();
      if (!h) return Fail(WrapPlain(h.error(), "could not get current user"));
      dir = *h;
    }
    files.push_back(JoinPath(dir, ".kube/config"));
  }

  errors::Result<Config> cfg = [&]() -> errors::Result<Config> {
    auto merged = LoadKubeconfigFiles(files);
    if (!merged) return Fail(merged.error());
    // Must precede ClientConfigFor, so that the conversion sees the overriding context.
    if (!opts.Context.empty()) merged->CurrentContext = opts.Context;
    return ClientConfigFor(*merged);
  }();
  // Only a default config or an empty-config error falls through to the in-cluster attempt; other
  // errors return here, so in-cluster settings cannot mask a broken kubeconfig.
  if (cfg) {
    if (!IsDefaultConfig(*cfg)) return Finish(std::move(*cfg), opts);
  } else if (!IsEmptyConfig(cfg.error())) {
    return Fail(cfg.error());
  }

  if (InClusterPossible(opts)) {
    auto icc = InClusterConfig(opts);
    if (!icc) return Fail(icc.error());
    return Finish(std::move(*icc), opts);
  }
  if (!cfg) return Fail(cfg.error());
  return Finish(std::move(*cfg), opts);
}

}  // namespace platform::kube
