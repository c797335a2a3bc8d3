/*
 * Builds a client in two steps, configuration discovery and then Client::New, and stops at the
 * first that fails. It also holds the table of Kubernetes' own group versions, which a caller can
 * register in a scheme before handing that scheme over.
 */
#include "platform/kube/cluster_client.h"

namespace platform::kube {

// Each pair is a group and a version; the core group is the empty string. Client refuses kinds
// whose group version its scheme lacks, so a group version missing here must be registered
// separately.
const std::vector<std::pair<std::string, std::string>>& BuiltinGroupVersions() {
  // Built once, on the first call, even when threads race for it; the returned reference stays
  // valid until static objects are destroyed at exit.
  static const std::vector<std::pair<std::string, std::string>> gvs = {
      {"", "v1"},
      {"admissionregistration.k8s.io", "v1"},
      {"admissionregistration.k8s.io", "v1alpha1"},
      {"admissionregistration.k8s.io", "v1beta1"},
      {"internal.apiserver.k8s.io", "v1alpha1"},
      {"apps", "v1"},
      {"apps", "v1beta1"},
      {"apps", "v1beta2"},
      {"authentication.k8s.io", "v1"},
      {"authentication.k8s.io", "v1alpha1"},
      {"authentication.k8s.io", "v1beta1"},
      {"authorization.k8s.io", "v1"},
      {"authorization.k8s.io", "v1beta1"},
      {"autoscaling", "v1"},
      {"autoscaling", "v2"},
      {"autoscaling", "v2beta1"},
      {"autoscaling", "v2beta2"},
      {"batch", "v1"},
      {"batch", "v1beta1"},
      {"certificates.k8s.io", "v1"},
      {"certificates.k8s.io", "v1alpha1"},
      {"certificates.k8s.io", "v1beta1"},
      {"coordination.k8s.io", "v1"},
      {"coordination.k8s.io", "v1beta1"},
      {"discovery.k8s.io", "v1"},
      {"discovery.k8s.io", "v1beta1"},
      {"events.k8s.io", "v1"},
      {"events.k8s.io", "v1beta1"},
      {"extensions", "v1beta1"},
      {"flowcontrol.apiserver.k8s.io", "v1alpha1"},
      {"flowcontrol.apiserver.k8s.io", "v1beta1"},
      {"flowcontrol.apiserver.k8s.io", "v1beta2"},
      {"flowcontrol.apiserver.k8s.io", "v1beta3"},
      {"networking.k8s.io", "v1"},
      {"networking.k8s.io", "v1alpha1"},
      {"networking.k8s.io", "v1beta1"},
      {"node.k8s.io", "v1"},
      {"node.k8s.io", "v1alpha1"},
      {"node.k8s.io", "v1beta1"},
      {"policy", "v1"},
      {"policy", "v1beta1"},
      {"rbac.authorization.k8s.io", "v1"},
      {"rbac.authorization.k8s.io", "v1alpha1"},
      {"rbac.authorization.k8s.io", "v1beta1"},
      {"resource.k8s.io", "v1alpha2"},
      {"scheduling.k8s.io", "v1"},
      {"scheduling.k8s.io", "v1alpha1"},
      {"scheduling.k8s.io", "v1beta1"},
      {"storage.k8s.io", "v1"},
      {"storage.k8s.io", "v1alpha1"},
      {"storage.k8s.io", "v1beta1"},
  };
  return gvs;
}

errors::Status AddBuiltinGroupVersions(Scheme& scheme) {
  for (const auto& [g, v] : BuiltinGroupVersions()) {
    // Pairs registered before a failure stay in the scheme, as nothing is rolled back.
    if (auto st = scheme.AddGroupVersion(g, v); !st) return st;
  }
  return {};
}

// Does not register the built-in group versions: the scheme goes to Client::New as the caller
// filled it.
errors::Result<std::shared_ptr<Client>> NewClusterClientWith(const DiscoveryOptions& opts,
                                                             std::shared_ptr<const Scheme> scheme) {
  auto config = DiscoverConfigWith(opts);
  if (!config) return errors::Fail(config.error());
  return Client::New(*config, std::move(scheme));
}

errors::Result<std::shared_ptr<Client>> NewClusterClient(std::shared_ptr<const Scheme> scheme) {
  // Default options leave the choice of environment and paths to discovery.
  return NewClusterClientWith(DiscoveryOptions{}, std::move(scheme));
}

}  // namespace platform::kube
