// The shapes of every record: JSON key, member, and whether it is always
// written. Field order follows the upstream Go types.
#include "pkg/resources/app.h"
#include "pkg/resources/backup.h"
#include "pkg/resources/codec.h"
#include "pkg/resources/config_map.h"
#include "pkg/resources/namespace.h"
#include "pkg/resources/package_install.h"
#include "pkg/resources/volume_snapshot.h"

namespace pkg::resources::detail {

// Short names for the emit modes in the tables below. kOptional is spelled out where a Go type
// name follows it as the fourth argument, since arguments are positional.
constexpr Emit kAlways = Emit::kAlways;
constexpr Emit kOptional = Emit::kOptional;

// Specializes Shape for one record. The rows arrive as variadic arguments because their number
// differs, and they form a constexpr tuple in the order given. A member added to a struct stays
// out of the JSON until it gets a row here. #T records the C++ name, which may differ from the Go
// name beside it. The macro leaves out the closing semicolon, so the place of use supplies it.
#define ORVANTA_SHAPE(T, goType, ...)                             \
  template <>                                                     \
  struct Shape<T> {                                               \
    static constexpr std::string_view kName = #T;                 \
    static constexpr std::string_view kGoType = goType;           \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  }

// ---- object metadata ---------------------------------------------------------

ORVANTA_SHAPE(OwnerReference, "v1.OwnerReference",
              F("apiVersion", &OwnerReference::APIVersion, kAlways),
              F("kind", &OwnerReference::Kind, kAlways), F("name", &OwnerReference::Name, kAlways),
              F("uid", &OwnerReference::UID, kAlways), F("controller", &OwnerReference::Controller),
              F("blockOwnerDeletion", &OwnerReference::BlockOwnerDeletion));

// No row is marked kAlways, so an entry has no key that must appear. fieldsV1 is bound to a raw
// JSON value and needs no shape of its own.
ORVANTA_SHAPE(ManagedFieldsEntry, "v1.ManagedFieldsEntry",
              F("manager", &ManagedFieldsEntry::Manager),
              F("operation", &ManagedFieldsEntry::Operation),
              F("apiVersion", &ManagedFieldsEntry::APIVersion),
              F("time", &ManagedFieldsEntry::Time),
              F("fieldsType", &ManagedFieldsEntry::FieldsType),
              F("fieldsV1", &ManagedFieldsEntry::FieldsV1),
              F("subresource", &ManagedFieldsEntry::Subresource));

// creationTimestamp is the one row marked kAlways: metadata that came in without it goes out with
// a null there. deletionTimestamp is a std::optional instead, so an object that is not being
// deleted does not gain the key.
ORVANTA_SHAPE(ObjectMeta, "v1.ObjectMeta", F("name", &ObjectMeta::Name),
              F("generateName", &ObjectMeta::GenerateName), F("namespace", &ObjectMeta::Namespace),
              F("selfLink", &ObjectMeta::SelfLink), F("uid", &ObjectMeta::UID),
              F("resourceVersion", &ObjectMeta::ResourceVersion),
              F("generation", &ObjectMeta::Generation),
              F("creationTimestamp", &ObjectMeta::CreationTimestamp, kAlways),
              F("deletionTimestamp", &ObjectMeta::DeletionTimestamp),
              F("deletionGracePeriodSeconds", &ObjectMeta::DeletionGracePeriodSeconds),
              F("labels", &ObjectMeta::Labels), F("annotations", &ObjectMeta::Annotations),
              F("ownerReferences", &ObjectMeta::OwnerReferences),
              F("finalizers", &ObjectMeta::Finalizers),
              F("managedFields", &ObjectMeta::ManagedFields));

// ---- Namespace ---------------------------------------------------------------

ORVANTA_SHAPE(NamespaceSpec, "v1.NamespaceSpec", F("finalizers", &NamespaceSpec::Finalizers));

// type and status are written even when empty, and an unset lastTransitionTime as null; reason and
// message carry no such promise.
ORVANTA_SHAPE(NamespaceCondition, "v1.NamespaceCondition",
              F("type", &NamespaceCondition::Type, kAlways),
              F("status", &NamespaceCondition::Status, kAlways),
              F("lastTransitionTime", &NamespaceCondition::LastTransitionTime, kAlways),
              F("reason", &NamespaceCondition::Reason), F("message", &NamespaceCondition::Message));

// Neither row is forced, yet the status key itself is, through the Namespace table below.
ORVANTA_SHAPE(NamespaceStatus, "v1.NamespaceStatus", F("phase", &NamespaceStatus::Phase),
              F("conditions", &NamespaceStatus::Conditions));

// The three object rows are kAlways, so even a Namespace decoded from an empty object is written
// with metadata, spec and status. apiVersion and kind are not forced.
ORVANTA_SHAPE(Namespace, "v1.Namespace", F("apiVersion", &Namespace::APIVersion),
              F("kind", &Namespace::Kind), F("metadata", &Namespace::Metadata, kAlways),
              F("spec", &Namespace::Spec, kAlways), F("status", &Namespace::Status, kAlways));

// ---- App ---------------------------------------------------------------------

ORVANTA_SHAPE(AppFetchLocalRef, "v1alpha1.AppFetchLocalRef", F("name", &AppFetchLocalRef::Name));

// The fourth argument of tagSelection names a Go type that has no table in these shapes.
ORVANTA_SHAPE(AppFetchImgpkgBundle, "v1alpha1.AppFetchImgpkgBundle",
              F("image", &AppFetchImgpkgBundle::Image),
              F("tagSelection", &AppFetchImgpkgBundle::TagSelection, kOptional,
                "versions.VersionSelection"),
              F("secretRef", &AppFetchImgpkgBundle::SecretRef));

// The rows with a Go type name are the fetch kinds without a table here. imgpkgBundle needs none
// because AppFetchImgpkgBundle is described just above.
ORVANTA_SHAPE(AppFetch, "v1alpha1.AppFetch",
              F("inline", &AppFetch::Inline, kOptional, "v1alpha1.AppFetchInline"),
              F("image", &AppFetch::Image, kOptional, "v1alpha1.AppFetchImage"),
              F("http", &AppFetch::HTTP, kOptional, "v1alpha1.AppFetchHTTP"),
              F("git", &AppFetch::Git, kOptional, "v1alpha1.AppFetchGit"),
              F("helmChart", &AppFetch::HelmChart, kOptional, "v1alpha1.AppFetchHelmChart"),
              F("imgpkgBundle", &AppFetch::ImgpkgBundle), F("path", &AppFetch::Path));

ORVANTA_SHAPE(AppTemplateValuesSourceRef, "v1alpha1.AppTemplateValuesSourceRef",
              F("name", &AppTemplateValuesSourceRef::Name));

// Of the possible value sources, downwardAPI alone carries an explicit Go type name.
ORVANTA_SHAPE(AppTemplateValuesSource, "v1alpha1.AppTemplateValuesSource",
              F("secretRef", &AppTemplateValuesSource::SecretRef),
              F("configMapRef", &AppTemplateValuesSource::ConfigMapRef),
              F("path", &AppTemplateValuesSource::Path),
              F("downwardAPI", &AppTemplateValuesSource::DownwardAPI, kOptional,
                "v1alpha1.AppTemplateValuesDownwardAPI"));

// inline names the same Go type, v1alpha1.AppFetchInline, as the inline row of AppFetch, so the
// two rows should change together.
ORVANTA_SHAPE(AppTemplateYtt, "v1alpha1.AppTemplateYtt",
              F("ignoreUnknownComments", &AppTemplateYtt::IgnoreUnknownComments),
              F("strict", &AppTemplateYtt::Strict),
              F("inline", &AppTemplateYtt::Inline, kOptional, "v1alpha1.AppFetchInline"),
              F("paths", &AppTemplateYtt::Paths), F("fileMarks", &AppTemplateYtt::FileMarks),
              F("valuesFrom", &AppTemplateYtt::ValuesFrom));

// ytt is the one template step with a table of its own, AppTemplateYtt; the other rows state their
// Go type by name.
ORVANTA_SHAPE(AppTemplate, "v1alpha1.AppTemplate", F("ytt", &AppTemplate::Ytt),
              F("kbld", &AppTemplate::Kbld, kOptional, "v1alpha1.AppTemplateKbld"),
              F("helmTemplate", &AppTemplate::HelmTemplate, kOptional,
                "v1alpha1.AppTemplateHelmTemplate"),
              F("kustomize", &AppTemplate::Kustomize, kOptional, "v1alpha1.AppTemplateKustomize"),
              F("jsonnet", &AppTemplate::Jsonnet, kOptional, "v1alpha1.AppTemplateJsonnet"),
              F("sops", &AppTemplate::Sops, kOptional, "v1alpha1.AppTemplateSops"),
              F("cue", &AppTemplate::Cue, kOptional, "v1alpha1.AppTemplateCue"));

ORVANTA_SHAPE(AppSpec, "v1alpha1.AppSpec", F("fetch", &AppSpec::Fetch),
              F("template", &AppSpec::Template));

// Both keys are forced. The core Kubernetes API group has an empty name, so leaving out an empty
// group would lose the difference between "core" and "not given".
ORVANTA_SHAPE(GroupKind, "v1.GroupKind", F("group", &GroupKind::Group, kAlways),
              F("kind", &GroupKind::Kind, kAlways));

ORVANTA_SHAPE(AssociatedResources, "v1alpha1.AssociatedResources",
              F("label", &AssociatedResources::Label),
              F("namespaces", &AssociatedResources::Namespaces),
              F("groupKinds", &AssociatedResources::GroupKinds));

// associatedResources is forced, so a kapp object that is written carries the key even when
// nothing is recorded in it.
ORVANTA_SHAPE(KappDeployStatus, "v1alpha1.KappDeployStatus",
              F("associatedResources", &KappDeployStatus::AssociatedResources, kAlways));

// The C++ and Go names differ here: kName is "AppStatusDeploy" while kGoType says DeployStatus.
ORVANTA_SHAPE(AppStatusDeploy, "v1alpha1.DeployStatus", F("kapp", &AppStatusDeploy::Kapp));

// Together with the two tables above this spells the path deploy.kapp.associatedResources, which
// ScanApp walks by hand with literal keys. Renaming a key in one place means renaming it in the
// other.
ORVANTA_SHAPE(AppStatus, "v1alpha1.AppStatus", F("deploy", &AppStatus::Deploy));

ORVANTA_SHAPE(App, "v1alpha1.App", F("apiVersion", &App::APIVersion), F("kind", &App::Kind),
              F("metadata", &App::Metadata, kAlways), F("spec", &App::Spec, kAlways),
              F("status", &App::Status, kAlways));

// items is forced, so a list without apps still shows the key.
ORVANTA_SHAPE(AppList, "v1alpha1.AppList", F("apiVersion", &AppList::APIVersion),
              F("kind", &AppList::Kind), F("items", &AppList::Items, kAlways));

// ---- PackageInstall ----------------------------------------------------------

ORVANTA_SHAPE(KubeconfigSecretRef, "v1alpha1.AppClusterKubeconfigSecretRef",
              F("name", &KubeconfigSecretRef::Name), F("key", &KubeconfigSecretRef::Key));

// kubeconfigSecretRef is bound to a std::optional member, so a cluster given by namespace alone
// does not gain an empty reference.
ORVANTA_SHAPE(AppCluster, "v1alpha1.AppCluster", F("namespace", &AppCluster::Namespace),
              F("kubeconfigSecretRef", &AppCluster::KubeconfigSecretRef));

ORVANTA_SHAPE(VersionSelectionSemverPrereleases, "versions.VersionSelectionSemverPrereleases",
              F("identifiers", &VersionSelectionSemverPrereleases::Identifiers));

// prereleases is optional as a whole: an object with no identifiers is still a present value and
// differs from an absent key.
ORVANTA_SHAPE(VersionSelectionSemver, "versions.VersionSelectionSemver",
              F("constraints", &VersionSelectionSemver::Constraints),
              F("prereleases", &VersionSelectionSemver::Prereleases));

// versionSelection leads to VersionSelectionSemver directly, so constraints and prereleases sit
// right under it in the JSON.
ORVANTA_SHAPE(PackageRef, "v1alpha1.PackageRef", F("refName", &PackageRef::RefName),
              F("versionSelection", &PackageRef::VersionSelection));

ORVANTA_SHAPE(PackageInstallValuesSecretRef, "v1alpha1.PackageInstallValuesSecretRef",
              F("name", &PackageInstallValuesSecretRef::Name),
              F("key", &PackageInstallValuesSecretRef::Key));

ORVANTA_SHAPE(PackageInstallValues, "v1alpha1.PackageInstallValues",
              F("secretRef", &PackageInstallValues::SecretRef));

// No row is forced. paused, canceled and noopDelete are plain bools whose false equals absent,
// while syncPeriod is a std::optional and can hold an explicit zero duration.
ORVANTA_SHAPE(PackageInstallSpec, "v1alpha1.PackageInstallSpec",
              F("serviceAccountName", &PackageInstallSpec::ServiceAccountName),
              F("cluster", &PackageInstallSpec::Cluster),
              F("packageRef", &PackageInstallSpec::PackageRef),
              F("values", &PackageInstallSpec::Values), F("paused", &PackageInstallSpec::Paused),
              F("canceled", &PackageInstallSpec::Canceled),
              F("syncPeriod", &PackageInstallSpec::SyncPeriod),
              F("noopDelete", &PackageInstallSpec::NoopDelete),
              F("defaultNamespace", &PackageInstallSpec::DefaultNamespace));

ORVANTA_SHAPE(Condition, "v1alpha1.Condition", F("type", &Condition::Type, kAlways),
              F("status", &Condition::Status, kAlways), F("reason", &Condition::Reason),
              F("message", &Condition::Message));

// conditions combines kAlways with a std::optional list: the key is written either way, as null
// when there is no value. observedGeneration and friendlyDescription are likewise written when
// zero or empty.
ORVANTA_SHAPE(PackageInstallStatus, "v1alpha1.PackageInstallStatus",
              F("observedGeneration", &PackageInstallStatus::ObservedGeneration, kAlways),
              F("conditions", &PackageInstallStatus::Conditions, kAlways),
              F("friendlyDescription", &PackageInstallStatus::FriendlyDescription, kAlways),
              F("usefulErrorMessage", &PackageInstallStatus::UsefulErrorMessage),
              F("version", &PackageInstallStatus::Version),
              F("lastAttemptedVersion", &PackageInstallStatus::LastAttemptedVersion));

// spec and status are forced here although no row of PackageInstallSpec is, so a bare install
// still shows both objects.
ORVANTA_SHAPE(PackageInstall, "v1alpha1.PackageInstall",
              F("apiVersion", &PackageInstall::APIVersion), F("kind", &PackageInstall::Kind),
              F("metadata", &PackageInstall::Metadata, kAlways),
              F("spec", &PackageInstall::Spec, kAlways),
              F("status", &PackageInstall::Status, kAlways));

// ---- ConfigMap, Backup -------------------------------------------------------

ORVANTA_SHAPE(ConfigMap, "v1.ConfigMap", F("apiVersion", &ConfigMap::APIVersion),
              F("kind", &ConfigMap::Kind), F("metadata", &ConfigMap::Metadata, kAlways));

// Just the two namespace lists are mapped; other parts of a backup's spec have no row and so no
// place in the typed record.
ORVANTA_SHAPE(BackupSpec, "v1.BackupSpec", F("includedNamespaces", &BackupSpec::IncludedNamespaces),
              F("excludedNamespaces", &BackupSpec::ExcludedNamespaces));

// There is no status row, so encoding a Backup yields at most these four keys.
ORVANTA_SHAPE(Backup, "v1.Backup", F("apiVersion", &Backup::APIVersion), F("kind", &Backup::Kind),
              F("metadata", &Backup::Metadata, kAlways), F("spec", &Backup::Spec, kAlways));

// ---- VolumeSnapshot ----------------------------------------------------------

ORVANTA_SHAPE(VolumeSnapshotSource, "v1.VolumeSnapshotSource",
              F("persistentVolumeClaimName", &VolumeSnapshotSource::PersistentVolumeClaimName),
              F("volumeSnapshotContentName", &VolumeSnapshotSource::VolumeSnapshotContentName));

// source is forced while the rows of VolumeSnapshotSource are not, so the key appears even when
// neither a claim nor a content name is set.
ORVANTA_SHAPE(VolumeSnapshotSpec, "v1.VolumeSnapshotSpec",
              F("source", &VolumeSnapshotSpec::Source, kAlways),
              F("volumeSnapshotClassName", &VolumeSnapshotSpec::VolumeSnapshotClassName));

ORVANTA_SHAPE(VolumeSnapshotError, "v1.VolumeSnapshotError", F("time", &VolumeSnapshotError::Time),
              F("message", &VolumeSnapshotError::Message));

ORVANTA_SHAPE(VolumeSnapshotStatus, "v1.VolumeSnapshotStatus",
              F("boundVolumeSnapshotContentName",
                &VolumeSnapshotStatus::BoundVolumeSnapshotContentName),
              F("creationTime", &VolumeSnapshotStatus::CreationTime),
              F("readyToUse", &VolumeSnapshotStatus::ReadyToUse),
              F("restoreSize", &VolumeSnapshotStatus::RestoreSize),
              F("error", &VolumeSnapshotStatus::Error),
              F("volumeGroupSnapshotName", &VolumeSnapshotStatus::VolumeGroupSnapshotName));

// Unlike Namespace, App and PackageInstall, status is not forced, so a snapshot without one is not
// given one on the way out.
ORVANTA_SHAPE(VolumeSnapshot, "v1.VolumeSnapshot", F("apiVersion", &VolumeSnapshot::APIVersion),
              F("kind", &VolumeSnapshot::Kind), F("metadata", &VolumeSnapshot::Metadata, kAlways),
              F("spec", &VolumeSnapshot::Spec, kAlways), F("status", &VolumeSnapshot::Status));

#undef ORVANTA_SHAPE

namespace {

// Decodes into a local record with a fresh context, so a failure hands back the error text and no
// half-filled record. The text passes through "%s" so that a percent sign in it is not read as a
// format directive.
template <class T>
platform::errors::Result<T> decodeTop(const json::value& v) {
  Ctx c;
  T rec;
  if (!Codec<T>::Decode(v, &rec, c)) {
    return platform::errors::Fail(platform::errors::Errorf("%s", c.error));
  }
  return rec;
}

// The overload for callers that already hold an object. It calls DecodeStruct directly, which
// avoids copying the object into a json::value just to reach the codec.
template <class T>
platform::errors::Result<T> decodeTop(const json::object& o) {
  Ctx c;
  T rec;
  if (!DecodeStruct(o, &rec, c)) {
    return platform::errors::Fail(platform::errors::Errorf("%s", c.error));
  }
  return rec;
}

template <class T>
json::object encodeTop(const T& rec, json::storage_ptr sp) {
  // The storage must be given at construction, because a Boost.JSON object keeps its memory
  // resource for life; EncodeStruct then fills the object in place.
  json::object o(std::move(sp));
  EncodeStruct(rec, o);
  return o;
}

// A missing key, a value of another kind and an empty string all give an empty view. The view
// points into o and is valid only while that string lives unchanged.
std::string_view stringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string_view(v->get_string().data(), v->get_string().size());
}

// Accepts null and returns null for a missing key or a non-object, so calls can be nested and a
// gap at any level falls through to the end.
const json::object* objectAt(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return v ? v->if_object() : nullptr;
}

}  // namespace
}  // namespace pkg::resources::detail

namespace pkg::resources {

// The template bodies live in this source file, so other files can link only against the types
// instantiated by ORVANTA_KIND below. A new top-level kind needs a line there as well as a shape.
template <class T>
platform::errors::Result<T> Decode(const boost::json::value& v) {
  return detail::decodeTop<T>(v);
}

template <class T>
platform::errors::Result<T> Decode(const boost::json::object& o) {
  return detail::decodeTop<T>(o);
}

// For one kind this instantiates both Decode forms and defines the matching Encode overload. The
// default for sp belongs to the header declaration and may not be repeated here.
#define ORVANTA_KIND(T)                                                       \
  template platform::errors::Result<T> Decode<T>(const boost::json::value&);  \
  template platform::errors::Result<T> Decode<T>(const boost::json::object&); \
  boost::json::object Encode(const T& rec, boost::json::storage_ptr sp) {     \
    return detail::encodeTop(rec, std::move(sp));                             \
  }

// These lines must come after the tables: C++ requires a specialization to be declared before a
// use that would instantiate it.
ORVANTA_KIND(Namespace)
ORVANTA_KIND(App)
ORVANTA_KIND(AppList)
ORVANTA_KIND(PackageInstall)
ORVANTA_KIND(ConfigMap)
ORVANTA_KIND(VolumeSnapshot)
ORVANTA_KIND(Backup)

#undef ORVANTA_KIND

platform::errors::Result<AppScan> ScanApp(const boost::json::object& app) {
  detail::Ctx c;
  // Runs the App decoder with no record to fill, for its verdict alone. The reads below take a
  // value of the wrong kind as absent and report nothing, so this is the one step of the scan that
  // can fail.
  if (!detail::DecodeStruct<App>(app, nullptr, c)) {
    return platform::errors::Fail(platform::errors::Errorf("%s", c.error));
  }
  AppScan scan;
  // Without a metadata object the name, namespace and owner members keep their initial state.
  if (const auto* meta = detail::objectAt(&app, "metadata")) {
    scan.Name = detail::stringAt(*meta, "name");
    scan.Namespace = detail::stringAt(*meta, "namespace");
    const boost::json::value* owners = meta->if_contains("ownerReferences");
    // The emptiness test must come before front(), which is undefined on an empty array. Just the
    // first owner is looked at, even when there are several.
    if (owners && owners->is_array() && !owners->get_array().empty()) {
      // A null element decodes as an empty reference.
      if (const auto* first = owners->get_array().front().if_object()) {
        scan.FirstOwnerKind = detail::stringAt(*first, "kind");
        scan.FirstOwnerName = detail::stringAt(*first, "name");
      }
    }
  }
  // Walks status, deploy and kapp from the inside out; if deploy is missing, the remaining call
  // receives null and kapp ends up null.
  const auto* kapp =
      detail::objectAt(detail::objectAt(detail::objectAt(&app, "status"), "deploy"), "kapp");
  if (kapp) {
    // Set as soon as the kapp object exists, before looking for a label, so a caller can tell an
    // app without kapp status from one whose label is empty or missing.
    scan.HasDeployKapp = true;
    if (const auto* assoc = detail::objectAt(kapp, "associatedResources")) {
      scan.AssociatedLabel = detail::stringAt(*assoc, "label");
    }
  }
  return scan;
}

}  // namespace pkg::resources
