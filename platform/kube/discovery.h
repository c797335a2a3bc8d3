// Finding the cluster client's settings.
//
// DiscoverConfig() follows the standard Kubernetes order: in-cluster settings
// first when KUBECONFIG is unset or empty, then the kubeconfig files (the
// KUBECONFIG list merged, or ~/.kube/config), then in-cluster again when the
// files yield nothing usable. The result has had the rate rule applied: a rate
// of 0 becomes -1 (no client-side limit). The environment variable
// ORVANTA_CARVEL_IDLE_TIMEOUT_MS, a positive number of milliseconds, replaces
// the default 60 s of Config::ResponseIdleTimeout (for tests of silent
// answers; nothing else needs it).
//
// Error texts are the ones Kubernetes users know from kubectl and client-go
// ("invalid configuration: no configuration has been provided, try setting
// KUBERNETES_MASTER environment variable", `error loading config file "…": …`).
// No credential (token, password, key, certificate) is ever part of an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/kube/config.h"

namespace platform::kube {

inline constexpr char kIdleTimeoutEnv[] = "ORVANTA_CARVEL_IDLE_TIMEOUT_MS";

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
// in-cluster paths.
errors::Result<std::shared_ptr<const Config>> DiscoverConfig();
errors::Result<std::shared_ptr<const Config>> DiscoverConfigWith(const DiscoveryOptions& opts);

// The in-cluster settings alone. Fails with "unable to load in-cluster
// configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be
// defined" outside a cluster, or with the token file's read error.
errors::Result<Config> InClusterConfig(const DiscoveryOptions& opts);

// The home directory of the real user from the user database.
errors::Result<std::string> UserDatabaseHome();

}  // namespace platform::kube
