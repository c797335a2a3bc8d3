// Building a cluster client the way a program starts one: configuration
// discovery (in-cluster settings or kubeconfig files), then a client over the
// caller's scheme. Nothing is sent to the API server. The caller decides which
// group versions the scheme holds; BuiltinGroupVersions lists Kubernetes' own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"

namespace platform::kube {

// Every built-in group version of the Kubernetes API (core "v1" first).
const std::vector<std::pair<std::string, std::string>>& BuiltinGroupVersions();

// Registers BuiltinGroupVersions in order; the first failure stops.
errors::Status AddBuiltinGroupVersions(Scheme& scheme);

// Discovery's or the client's error, unchanged, on failure.
errors::Result<std::shared_ptr<Client>> NewClusterClient(std::shared_ptr<const Scheme> scheme);
// The same with discovery's environment and paths given (tests).
errors::Result<std::shared_ptr<Client>> NewClusterClientWith(const DiscoveryOptions& opts,
                                                             std::shared_ptr<const Scheme> scheme);

}  // namespace platform::kube
