// The kapp-controller App shape (kappctrl.k14s.io/v1alpha1), read only: the
// package-install action names the secrets and config maps of its fetch and
// template sections; the namespace action scans the App list for the App whose
// deployed resources carry a namespace's kapp label.
//
// Members the actions never look into (the other fetch sources, the other
// template kinds, ytt's inline files, tag selections, downward-API sources)
// are carried as raw JSON objects. Of the App's status only
// deploy.kapp.associatedResources belongs to the shape; everything else there
// (deploy output can run to megabytes) is skipped.
//
// Listing: the cluster client hands the items of an App list one by one.
// ScanApp type-checks an item exactly as Decode<App> would, without building a
// record, and returns views of what the scan needs; decode only the App that
// is kept.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/resources/decode.h"
#include "pkg/resources/object_meta.h"

namespace pkg::resources {

struct AppFetchLocalRef {
  std::string Name;
};

struct AppFetchImgpkgBundle {
  std::string Image;
  std::optional<boost::json::object> TagSelection;  // raw
  std::optional<AppFetchLocalRef> SecretRef;
};

struct AppFetch {
  std::optional<boost::json::object> Inline;     // raw
  std::optional<boost::json::object> Image;      // raw
  std::optional<boost::json::object> HTTP;       // raw
  std::optional<boost::json::object> Git;        // raw
  std::optional<boost::json::object> HelmChart;  // raw
  std::optional<AppFetchImgpkgBundle> ImgpkgBundle;
  std::string Path;
};

struct AppTemplateValuesSourceRef {
  std::string Name;
};

struct AppTemplateValuesSource {
  std::optional<AppTemplateValuesSourceRef> SecretRef;
  std::optional<AppTemplateValuesSourceRef> ConfigMapRef;
  std::string Path;
  std::optional<boost::json::object> DownwardAPI;  // raw
};

struct AppTemplateYtt {
  bool IgnoreUnknownComments = false;
  bool Strict = false;
  std::optional<boost::json::object> Inline;  // raw
  std::vector<std::string> Paths;
  std::vector<std::string> FileMarks;
  std::vector<AppTemplateValuesSource> ValuesFrom;
};

struct AppTemplate {
  std::optional<AppTemplateYtt> Ytt;
  std::optional<boost::json::object> Kbld;          // raw
  std::optional<boost::json::object> HelmTemplate;  // raw
  std::optional<boost::json::object> Kustomize;     // raw
  std::optional<boost::json::object> Jsonnet;       // raw
  std::optional<boost::json::object> Sops;          // raw
  std::optional<boost::json::object> Cue;           // raw
};

struct AppSpec {
  std::vector<AppFetch> Fetch;
  std::vector<AppTemplate> Template;
};

struct GroupKind {
  std::string Group;  // always
  std::string Kind;   // always
};

struct AssociatedResources {
  std::string Label;  // "key=value" of the label on every deployed resource
  std::vector<std::string> Namespaces;
  std::vector<GroupKind> GroupKinds;
};

struct KappDeployStatus {
  pkg::resources::AssociatedResources AssociatedResources;  // always
};

struct AppStatusDeploy {
  std::optional<KappDeployStatus> Kapp;
};

struct AppStatus {
  std::optional<AppStatusDeploy> Deploy;
};

struct App {
  std::string APIVersion;
  std::string Kind;
  ObjectMeta Metadata;  // always
  AppSpec Spec;         // always
  AppStatus Status;     // always
};

struct AppList {
  std::string APIVersion;
  std::string Kind;
  std::vector<App> Items;
};

boost::json::object Encode(const App& app, boost::json::storage_ptr sp = {});
boost::json::object Encode(const AppList& list, boost::json::storage_ptr sp = {});

// What the namespace action's scan needs of one listed App. The views point
// into the scanned object and live as long as it does.
struct AppScan {
  std::string_view Name;
  std::string_view Namespace;
  // status.deploy.kapp is present (an App without it matches no namespace).
  bool HasDeployKapp = false;
  std::string_view AssociatedLabel;  // status.deploy.kapp.associatedResources.label
  // metadata.ownerReferences[0] (the App's PackageInstall may be named
  // there); empty when the App has no owner reference.
  std::string_view FirstOwnerKind;
  std::string_view FirstOwnerName;
};

// Type-checks one App exactly as Decode<App> does (same errors) and returns
// the scan's view of it; copies nothing.
platform::errors::Result<AppScan> ScanApp(const boost::json::object& app);

}  // namespace pkg::resources
