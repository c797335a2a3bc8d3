// Kubeconfig files: reading one, merging a list of them, and turning the
// current context into client Config, with the loading rules of kubectl and
// client-go.
//
//   - A missing file is skipped; an unreadable or malformed one fails with
//     `error loading config file "<path>": <cause>`; an empty file is an empty
//     configuration. Several failing files give "[a, b]".
//   - Merging: the first file that names a cluster, user or context wins that
//     entry whole; current-context comes from the first file that sets it.
//   - Relative certificate-authority, client-certificate, client-key,
//     tokenFile, and an exec command that contains "/", resolve against the
//     directory of the file the entry came from.
//   - ClientConfigFor validates the selected context as client-go does and
//     reports an empty selection with the empty-configuration error
//     (IsEmptyConfig below).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kube/config.h"

namespace platform::kube {

struct KubeconfigCluster {
  std::string LocationOfOrigin;  // the file it came from
  std::string Server;
  std::string TLSServerName;
  bool InsecureSkipTLSVerify = false;
  std::string CertificateAuthority;
  std::string CertificateAuthorityData;  // decoded PEM
  std::string ProxyURL;
  bool DisableCompression = false;
  std::optional<boost::json::value> ExecExtension;  // "client.authentication.k8s.io/exec"
};

struct KubeconfigAuthInfo {
  std::string LocationOfOrigin;
  std::string ClientCertificate, ClientCertificateData;
  std::string ClientKey, ClientKeyData;
  std::string Token, TokenFile;
  std::string Username, Password;
  ImpersonationConfig Impersonate;
  std::optional<AuthProviderConfig> AuthProvider;
  std::optional<ExecConfig> Exec;
};

struct KubeconfigContext {
  std::string LocationOfOrigin;
  std::string Cluster, AuthInfo, Namespace;
};

struct Kubeconfig {
  std::map<std::string, KubeconfigCluster> Clusters;
  std::map<std::string, KubeconfigAuthInfo> AuthInfos;
  std::map<std::string, KubeconfigContext> Contexts;
  std::string CurrentContext;
};

// Parses one file's text; path is recorded as the entries' origin. An empty
// text is an empty configuration.
errors::Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& path);

// Merges parsed files in precedence order: the first file that names a
// cluster, user or context wins it, and the first non-empty current-context
// wins. Relative paths are then resolved against each entry's file.
Kubeconfig MergeKubeconfigs(std::vector<Kubeconfig> files);

// Loads and merges the files in precedence order (empty names skipped, missing
// files skipped), then resolves relative paths.
errors::Result<Kubeconfig> LoadKubeconfigFiles(const std::vector<std::string>& paths);

// The Config of the current context, validated.
errors::Result<Config> ClientConfigFor(const Kubeconfig& merged);

// True when c is what an empty configuration yields ({Host:
// "http://localhost:8080"}), which makes discovery fall back to in-cluster.
bool IsDefaultConfig(const Config& c);

// True when err is the kubeconfig loader's empty-configuration error.
bool IsEmptyConfig(const errors::Error& err);

}  // namespace platform::kube
