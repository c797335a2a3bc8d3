/*
 * Builds a Kubernetes client in two steps, filling a scheme with group versions and then handing
 * it to the platform's constructor. A failure of either step goes through one helper, so both
 * carry the same start-up prefix. Apart from that, the platform client's log lines are hooked up
 * to a plugin logger, once per process.
 */
#include "pkg/carvel/cluster_client.h"

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/names.h"
#include "platform/kube/cluster_client.h"
#include "platform/kube/log.h"

namespace pkg::carvel {

namespace errors = platform::errors;
namespace kube = platform::kube;

errors::Status AddToScheme(kube::Scheme& scheme) {
  if (auto st = kube::AddBuiltinGroupVersions(scheme); !st) return st;
  for (auto [g, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"apiextensions.k8s.io", "v1beta1"},
           {"apiextensions.k8s.io", "v1"},
       }) {
    // Versions added before a failure stay in the scheme, so a caller should drop it, as
    // NewClusterClientWith does.
    if (auto st = scheme.AddGroupVersion(g, v); !st) return st;
  }
  for (const auto* gvk : {&pkg::base::kAppGVK, &pkg::base::kPackageInstallGVK}) {
    if (auto st = scheme.AddGroupVersion(gvk->Group, gvk->Version); !st) return st;
  }
  return {};
}

errors::Result<std::shared_ptr<kube::Client>> NewClusterClientWith(
    const kube::DiscoveryOptions& opts) {
  auto fail = [](const errors::Error& cause) {
    return errors::Fail(errors::Wrap(cause, "ERROR: Failed creating kubernetes client"));
  };
  auto scheme = std::make_shared<kube::Scheme>();
  if (auto st = AddToScheme(*scheme); !st) return fail(st.error());
  auto client = kube::NewClusterClientWith(opts, std::move(scheme));
  if (!client) return fail(client.error());
  return *client;
}

errors::Result<std::shared_ptr<kube::Client>> NewClusterClient() {
  return NewClusterClientWith(kube::DiscoveryOptions{});
}

void RouteClusterClientLog(const pkg::util::logging::FieldLogger& log) {
  static std::once_flag once;
  std::call_once(once, [&log] {
    // This callback outlives the call, so it holds its own copy of the logger; the outer lambda
    // can capture by reference because call_once runs it before returning.
    kube::SetLogFunc([log](kube::LogLevel level, std::string_view message) {
      std::string text(message);
      if (level == kube::LogLevel::Warning) {
        log.Warnf(text);
      } else {
        log.Debugf(text);
      }
    });
  });
}

}  // namespace pkg::carvel
