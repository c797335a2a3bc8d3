// Connection settings of the cluster client: where the server is, the
// credentials and the TLS material. discovery.h finds them the way kubectl
// does. No credential (token, password, key, certificate) is ever part of an
// error or a log line.
#pragma once

#include <boost/json.hpp>
#include <chrono>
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
  // How long one run of the plugin may take before it is killed. Not a
  // kubeconfig field: client-go gives a plugin no limit at all.
  std::chrono::milliseconds RunLimit{60000};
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

  // Client-side request rate as kubeconfig-driven clients carry it;
  // discovery turns a rate of 0 into -1, no limit, and the client enforces
  // none.
  float QPS = 0;
  int Burst = 0;
  std::string UserAgent;  // empty: a default naming this program

  // A response's head or body from which no byte has come for this long is
  // taken as cut (and read again): the API server ends every request that is
  // not a watch after 60 s, so an answer silent that long will not complete.
  std::chrono::milliseconds ResponseIdleTimeout{60000};

  bool operator==(const Config&) const = default;
};

}  // namespace platform::kube
