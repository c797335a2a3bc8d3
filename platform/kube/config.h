// Connection settings of the cluster client and how they are found.
//
// DiscoverConfig() follows the standard Kubernetes order: in-cluster settings
// first when KUBECONFIG is unset or empty, then the kubeconfig files (the
// KUBECONFIG list merged, or ~/.kube/config), then in-cluster again when the
// files yield nothing usable. The result has had the rate rule applied: a rate
// of 0 becomes -1 (no client-side limit).
//
// Error texts are the ones Kubernetes users know from kubectl and client-go
// ("invalid configuration: no configuration has been provided, try setting
// KUBERNETES_MASTER environment variable", `error loading config file "…": …`).
// No credential (token, password, key, certificate) is ever part of an error.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::kube {

struct TLSClientConfig {
  bool Insecure = false;   // skip server verification (never together with a CA)
  std::string ServerName;  // SNI and verification name, when not the host's
  std::string CertFile, KeyFile, CAFile;
  std::string CertData, KeyData, CAData;  // PEM; data wins over the file

  bool HasCA() const { return !CAFile.empty() || !CAData.empty(); }
  bool HasCertAuth() const {
    return (!CertFile.empty() || !CertData.empty()) && (!KeyFile.empty() || !KeyData.empty());
  }
  bool operator==(const TLSClientConfig&) const = default;
};

struct ExecEnvVar {
  std::string Name, Value;
  bool operator==(const ExecEnvVar&) const = default;
};

// An exec credential plugin (client.authentication.k8s.io v1 or v1beta1).
struct ExecConfig {
  std::string Command;  // a path, or a name looked up in PATH
  std::vector<std::string> Args;
  std::vector<ExecEnvVar> Env;
  std::string APIVersion;
  std::string InstallHint;
  bool ProvideClusterInfo = false;
  std::string InteractiveMode;  // "Never", "IfAvailable", "Always"
  // The cluster's "client.authentication.k8s.io/exec" extension, handed to
  // the plugin in spec.cluster.config when ProvideClusterInfo is set.
  std::optional<boost::json::value> ClusterConfig;
  bool operator==(const ExecConfig&) const = default;
};

struct AuthProviderConfig {
  std::string Name;
  std::map<std::string, std::string> Config;
  bool operator==(const AuthProviderConfig&) const = default;
};

struct ImpersonationConfig {
  std::string UserName, UID;
  std::vector<std::string> Groups;
  std::map<std::string, std::vector<std::string>> Extra;
  bool operator==(const ImpersonationConfig&) const = default;
};

struct Config {
  // "https://host:port", optionally with a path prefix; a bare "host:port"
  // means https when TLS settings are present, http otherwise.
  std::string Host;

  std::string BearerToken;
  // When set, the token is re-read from this file (cached about a minute), so
  // a rotated service-account token is picked up.
  std::string BearerTokenFile;
  std::string Username, Password;
  ImpersonationConfig Impersonate;
  std::optional<ExecConfig> ExecProvider;
  std::optional<AuthProviderConfig> AuthProvider;  // none is supported

  TLSClientConfig TLS;

  // "http://…", "https://…" or "socks5://…"; empty: the usual proxy
  // environment variables decide.
  std::string ProxyURL;
  bool DisableCompression = false;

  // Client-side request rate; negative means no limit. Burst 0 means 10.
  float QPS = 0;
  int Burst = 0;
  std::string UserAgent;  // empty: a default naming this program

  bool operator==(const Config&) const = default;
};

// Where the in-cluster service-account files are. Production code uses the
// fixed paths; tests point these elsewhere.
struct InClusterPaths {
  std::string TokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  std::string CAFile = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
};

// Everything discovery reads from outside the process, so that tests can run
// it without touching the real environment.
struct DiscoveryOptions {
  InClusterPaths InCluster;
  // Looks an environment variable up; nullopt when it is not set at all.
  // Null: the process environment.
  std::function<std::optional<std::string>(std::string_view name)> LookupEnv;
  // The current user's home directory from the user database, used when HOME
  // is not set at all. Null: getpwuid_r of the real user.
  std::function<errors::Result<std::string>()> CurrentUserHome;
  // The kubeconfig context to use instead of the files' current-context
  // (kubectl's --context). Set, it also means the kubeconfig files are read
  // before the in-cluster settings are tried.
  std::string Context;
};

// Runs configuration discovery with the process environment and the fixed
// in-cluster paths (declared in client.h as well).
errors::Result<std::shared_ptr<const Config>> DiscoverConfig();
errors::Result<std::shared_ptr<const Config>> DiscoverConfigWith(const DiscoveryOptions& opts);

// The in-cluster settings alone. Fails with "unable to load in-cluster
// configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be
// defined" outside a cluster, or with the token file's read error.
errors::Result<Config> InClusterConfig(const DiscoveryOptions& opts);

// The home directory of the real user from the user database.
errors::Result<std::string> UserDatabaseHome();

// True when err is the kubeconfig loader's empty-configuration error.
bool IsEmptyConfig(const errors::Error& err);

}  // namespace platform::kube
