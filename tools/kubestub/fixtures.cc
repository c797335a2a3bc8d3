/*
 * Builds Kubernetes-style JSON objects from fixed text plus the caller's namespace, name and
 * label, keeping no state between calls. SyntheticApp and SyntheticPackageInstall form a pair: the
 * owner reference in the first carries the uid of the second, and both derive the service account
 * and values secret from the name in the same way, so shared values must change in both.
 * SyntheticApp also measures its result and pads the deploy output towards the requested size.
 */
#include "tools/kubestub/fixtures.h"

namespace kubestub {

namespace bj = boost::json;

// Builds metadata, spec and status separately, joins them, then serialises the whole once to see
// how much padding is missing. An object already at or above approxBytes is returned as it is, so
// a small value does not shrink it.
bj::object SyntheticApp(const std::string& ns, const std::string& name,
                        const std::string& labelValue, size_t approxBytes) {
  // The uid's last part is a hash of "ns/name" cut to at most eight digits, without zero padding;
  // the same pair gives the same uid within a run. Keep bj::object and bj::array spelled out when
  // editing: Boost.JSON turns a bare brace list into an object when each element is a pair
  // starting with a string, and into an array otherwise.
  bj::object md{
      {"name", name},
      {"namespace", ns},
      {"uid", "6f1d3c2e-" + std::to_string(std::hash<std::string>{}(ns + "/" + name) % 100000000)},
      {"resourceVersion", "482913"},
      {"generation", 3},
      {"creationTimestamp", "2024-03-01T10:15:30Z"},
      {"labels", bj::object{{"app.kubernetes.io/managed-by", "kapp-controller"}}},
      {"annotations",
       bj::object{{"packaging.carvel.dev/package-ref-name", "cert-manager.community.example.com"},
                  {"packaging.carvel.dev/package-version", "1.12.2"}}},
      {"ownerReferences", bj::array{bj::object{{"apiVersion", "packaging.carvel.dev/v1alpha1"},
                                               {"kind", "PackageInstall"},
                                               {"name", name},
                                               {"uid", "0b7a9f5e-2c41-4d5e-9a0e-4f2b1c3d5e6f"},
                                               {"controller", true},
                                               {"blockOwnerDeletion", true}}}},
      {"finalizers", bj::array{"finalizers.kapp-ctrl.k14s.io/delete"}},
      {"managedFields",
       bj::array{bj::object{
           {"apiVersion", "kappctrl.k14s.io/v1alpha1"},
           {"fieldsType", "FieldsV1"},
           {"fieldsV1", bj::object{{"f:metadata", bj::object{{"f:ownerReferences", bj::object{}}}},
                                   {"f:spec", bj::object{{"f:fetch", bj::object{}},
                                                         {"f:template", bj::object{}}}}}},
           {"manager", "kapp-controller"},
           {"operation", "Update"},
           {"time", "2024-03-01T10:15:30Z"}}}}};
  // The "-sa" and "-values" names must match those in SyntheticPackageInstall. The image digest is
  // 64 hex digits, the length of a SHA-256 digest.
  bj::object spec{
      {"serviceAccountName", name + "-sa"},
      {"syncPeriod", "10m0s"},
      {"fetch",
       bj::array{bj::object{
           {"imgpkgBundle", bj::object{{"image", "registry.example.com/packages/" + name +
                                                     "@sha256:" + std::string(64, 'a')},
                                       {"secretRef", bj::object{{"name", name + "-registry"}}}}}}}},
      {"template",
       bj::array{
           bj::object{
               {"ytt",
                bj::object{
                    {"paths", bj::array{"config/"}},
                    {"valuesFrom",
                     bj::array{bj::object{{"secretRef", bj::object{{"name", name + "-values"}}}},
                               bj::object{
                                   {"configMapRef", bj::object{{"name", name + "-overlays"}}}}}}}}},
           bj::object{{"kbld", bj::object{{"paths", bj::array{"-", ".imgpkg/images.yml"}}}}}}},
      {"deploy", bj::array{bj::object{
                     {"kapp", bj::object{{"rawOptions", bj::array{"--wait-timeout=5m"}}}}}}}};
  // The one place where labelValue is used: "app-7-id" gives the label
  // "kapp.k14s.io/app=app-7-id". The empty group is the core API group, to which Service belongs.
  bj::object associated{
      {"label", "kapp.k14s.io/app=" + labelValue},
      {"namespaces", bj::array{ns, name + "-system"}},
      {"groupKinds", bj::array{bj::object{{"group", "apps"}, {"kind", "Deployment"}},
                               bj::object{{"group", ""}, {"kind", "Service"}}}}};
  // This stdout is the text that the padding step replaces. It equals the first line used there,
  // so the size measured before padding already includes that line.
  bj::object deploy{{"exitCode", 0},
                    {"finished", true},
                    {"startedAt", "2024-03-01T10:15:35Z"},
                    {"updatedAt", "2024-03-01T10:15:40Z"},
                    {"stdout", "Target cluster 'https://10.96.0.1:443' (nodes: 3)\n"},
                    {"kapp", bj::object{{"associatedResources", std::move(associated)}}}};
  // observedGeneration equals the generation in the metadata, which marks the status as up to
  // date; change both together.
  bj::object status{
      {"conditions",
       bj::array{bj::object{{"type", "ReconcileSucceeded"}, {"status", "True"}, {"message", ""}}}},
      {"consecutiveReconcileSuccesses", 42},
      {"observedGeneration", 3},
      {"friendlyDescription", "Reconcile succeeded"},
      {"fetch", bj::object{{"exitCode", 0},
                           {"startedAt", "2024-03-01T10:15:31Z"},
                           {"updatedAt", "2024-03-01T10:15:33Z"},
                           {"stdout", "apiVersion: vendir.k14s.io/v1alpha1\nkind: LockConfig\n"}}},
      {"template", bj::object{{"exitCode", 0}, {"updatedAt", "2024-03-01T10:15:34Z"}}},
      {"deploy", std::move(deploy)}};
  // The parts are moved in without a deep copy, so md, spec and status must not be read after
  // this.
  bj::object app{{"apiVersion", "kappctrl.k14s.io/v1alpha1"},
                 {"kind", "App"},
                 {"metadata", std::move(md)},
                 {"spec", std::move(spec)},
                 {"status", std::move(status)}};
  size_t size = bj::serialize(app).size();
  if (size < approxBytes) {
    std::string out = "Target cluster 'https://10.96.0.1:443' (nodes: 3)\n";
    const std::string line = "10:15:37AM: ---- applying 1 changes [0/12 done] ----\n";
    // Lengths are counted before JSON escaping, and only whole lines are added. With 1000 bytes
    // missing, want is 1050: the 50-byte first line plus 18 lines of 53 bytes make 1004, and a
    // 19th would pass the limit. Each added newline takes two bytes once escaped, so long padding
    // can overshoot: 100000 missing bytes give 1886 lines, which add 101844.
    const size_t want = out.size() + (approxBytes - size);
    while (out.size() + line.size() <= want) out += line;
    // These lookups rely on the keys built above: operator[] inserts a null for a missing key, and
    // as_object cannot treat that as an object.
    app["status"].as_object()["deploy"].as_object()["stdout"] = out;
  }
  return app;
}

// The uid is the same for every name, as SyntheticApp's owner reference expects. refName and the
// version repeat the App's package annotations.
bj::object SyntheticPackageInstall(const std::string& ns, const std::string& name) {
  return bj::object{
      {"apiVersion", "packaging.carvel.dev/v1alpha1"},
      {"kind", "PackageInstall"},
      {"metadata",
       bj::object{{"name", name},
                  {"namespace", ns},
                  {"uid", "0b7a9f5e-2c41-4d5e-9a0e-4f2b1c3d5e6f"},
                  {"resourceVersion", "482900"},
                  {"generation", 1},
                  {"creationTimestamp", "2024-03-01T10:15:00Z"},
                  {"annotations",
                   bj::object{{"packaging.carvel.dev/package-ServiceAccount", name + "-sa"}}}}},
      {"spec",
       bj::object{
           {"serviceAccountName", name + "-sa"},
           {"packageRef", bj::object{{"refName", "cert-manager.community.example.com"},
                                     {"versionSelection", bj::object{{"constraints", "1.12.2"}}}}},
           {"values",
            bj::array{bj::object{{"secretRef", bj::object{{"name", name + "-values"}}}}}}}},
      {"status", bj::object{{"friendlyDescription", "Reconcile succeeded"},
                            {"observedGeneration", 1},
                            {"version", "1.12.2"},
                            {"lastAttemptedVersion", "1.12.2"},
                            {"conditions", bj::array{bj::object{{"type", "ReconcileSucceeded"},
                                                                {"status", "True"}}}}}}};
}

// Copies data as given, without checking that its values are strings; an empty object yields an
// empty "data" member.
bj::object SyntheticConfigMap(const std::string& ns, const std::string& name,
                              const bj::object& data) {
  return bj::object{
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata", bj::object{{"name", name}, {"namespace", ns}, {"resourceVersion", "1201"}}},
      {"data", data}};
}

}  // namespace kubestub
