// The process's one cluster client: configuration discovery, a scheme with the
// five group-version sets the actions need (Kubernetes' built-in group
// versions, apiextensions.k8s.io v1beta1 and v1, kappctrl.k14s.io v1alpha1,
// packaging.carvel.dev v1alpha1, in that order), then the client. Nothing is
// sent to the API server.
//
// On failure the error's text is the whole start-up failure line without its
// line feed: "ERROR: Failed creating kubernetes client: <cause>".
#pragma once

#include <memory>

#include "pkg/util/logging/logger.h"
#include "platform/errors/errors.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"

namespace pkg::carvel {

// Registers the five group-version sets, in order; the first failure stops.
platform::errors::Status AddToScheme(platform::kube::Scheme& scheme);

platform::errors::Result<std::shared_ptr<platform::kube::Client>> NewClusterClient();
// The same with discovery's environment and paths given (tests).
platform::errors::Result<std::shared_ptr<platform::kube::Client>> NewClusterClientWith(
    const platform::kube::DiscoveryOptions& opts);

// Sends the cluster client's own lines (each retry at debug level, the API
// server's Warning headers at warning level) to log. The first call wins; the
// rest do nothing, so a program calls it where it first has the logger that
// the client's lines belong in.
void RouteClusterClientLog(const pkg::util::logging::FieldLogger& log);

}  // namespace pkg::carvel
