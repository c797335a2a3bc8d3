// The process's one cluster client, built the way start-up builds it:
// configuration discovery, a scheme with the five registrations (the
// built-in group versions, apiextensions.k8s.io v1beta1 and v1,
// kappctrl.k14s.io v1alpha1, packaging.carvel.dev v1alpha1, in that order),
// then the client. Nothing is sent to the API server.
//
// On failure the error's text is the whole start-up failure line without its
// line feed: "ERROR: Failed creating kubernetes client: <cause>".
#pragma once

#include <memory>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"

namespace platform::kube {

// The library name the failure line gives.
inline constexpr std::string_view kClientLibraryName = "kubernetes";

// Registers the five group-version sets, in order; the first failure stops.
errors::Status AddToScheme(Scheme& scheme);

// Every built-in group version of the Kubernetes API the scheme registers
// first (core "v1" included).
const std::vector<std::pair<std::string, std::string>>& BuiltinGroupVersions();

errors::Result<std::shared_ptr<Client>> NewClusterClient();
// The same with discovery's environment and paths given (tests).
errors::Result<std::shared_ptr<Client>> NewClusterClientWith(const DiscoveryOptions& opts);

}  // namespace platform::kube
