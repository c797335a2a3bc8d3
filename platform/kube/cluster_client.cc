#include "platform/kube/cluster_client.h"

#include "platform/kube/internal.h"

namespace platform::kube {

const std::vector<std::pair<std::string, std::string>>& BuiltinGroupVersions() {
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

errors::Status AddToScheme(Scheme& scheme) {
  for (const auto& [g, v] : BuiltinGroupVersions()) {
    if (auto st = scheme.AddGroupVersion(g, v); !st) return st;
  }
  for (auto [g, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"apiextensions.k8s.io", "v1beta1"},
           {"apiextensions.k8s.io", "v1"},
           {"kappctrl.k14s.io", "v1alpha1"},
           {"packaging.carvel.dev", "v1alpha1"}}) {
    if (auto st = scheme.AddGroupVersion(g, v); !st) return st;
  }
  return {};
}

errors::Result<std::shared_ptr<Client>> NewClusterClientWith(const DiscoveryOptions& opts) {
  auto fail = [](const errors::Error& cause) {
    return errors::Fail(internal::WrapPlain(
        cause, "ERROR: Failed creating " + std::string(kClientLibraryName) + " client"));
  };
  auto config = DiscoverConfigWith(opts);
  if (!config) return fail(config.error());
  auto scheme = std::make_shared<Scheme>();
  if (auto st = AddToScheme(*scheme); !st) return fail(st.error());
  auto client = Client::New(*config, scheme);
  if (!client) return fail(client.error());
  return *client;
}

errors::Result<std::shared_ptr<Client>> NewClusterClient() { return NewClusterClientWith(DiscoveryOptions{}); }

}  // namespace platform::kube
