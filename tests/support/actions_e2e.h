// Shared by the actions' end-to-end tests: a local Kubernetes API with a
// kubeconfig for it, the real plugin binary started as Orvanta starts it, and
// calls of the two action services.
#pragma once

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PluginLister.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "platform/json/json.h"
#include "tests/support/env.h"
#include "tools/driver/plugin_driver.h"
#include "tools/kubestub/kubestub.h"

namespace actions_e2e {

inline constexpr char kNamespaceAction[] = "orvanta-carvel.dev/namespace-backup-item-action";
inline constexpr char kPackageInstallAction[] =
    "orvanta-carvel.dev/package-install-backup-item-action";
inline constexpr char kPackageRestore[] = "orvanta-carvel.dev/package-restore-action";
inline constexpr char kCertManagerRestore[] = "orvanta-carvel.dev/certmanager-restore-action";
inline constexpr char kVolumeSnapshotRestore[] = "orvanta-carvel.dev/volumesnapshot-restore-action";

// "<kind> <name>" of the five plugins, in the order the lister gives them.
inline std::vector<std::string> FivePluginsInOrder() {
  return {
      std::string("BackupItemActionV2 ") + kNamespaceAction,
      std::string("BackupItemActionV2 ") + kPackageInstallAction,
      std::string("RestoreItemAction ") + kCertManagerRestore,
      std::string("RestoreItemAction ") + kPackageRestore,
      std::string("RestoreItemAction ") + kVolumeSnapshotRestore,
  };
}

inline boost::json::object Obj(std::string_view json) {
  auto v = platform::json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

inline std::unique_ptr<grpc::ClientContext> Ctx() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return c;
}

// A PackageInstall "ns/p" with its service account "sa", and a Backup of
// nothing in particular: the smallest PackageInstall backup.
constexpr char kBackup[] =
    R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b"},"spec":{}})";
inline const std::string kPackageInstall =
    R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall",)"
    R"("metadata":{"name":"p","namespace":"ns"},"spec":{"serviceAccountName":"sa"}})";

// That PackageInstall's backup, with the host's deadline.
inline grpc::Status PackageInstallBackupWithin(v2::BackupItemAction::Stub& backup,
                                               std::chrono::milliseconds deadline) {
  v2::ExecuteRequest req;
  req.set_plugin(kPackageInstallAction);
  req.set_item(kPackageInstall);
  req.set_backup(kBackup);
  v2::ExecuteResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  return backup.Execute(&ctx, req, &resp);
}

// One stand-in API server and one plugin process for a whole test suite.
// `env` is added to the plugin's environment; `editKubeconfig`, when given,
// rewrites the kubeconfig the plugin reads (a proxy-url, say).
class Cluster {
 public:
  static std::unique_ptr<Cluster> Start(
      const std::map<std::string, std::string>& env = {},
      const std::function<std::string(std::string)>& editKubeconfig = nullptr) {
    auto c = std::make_unique<Cluster>();
    kubestub::Options o;
    o.Tokens = {{"e2e-token", "orvanta"}};
    auto api = kubestub::Server::Start(o);
    if (!api) {
      ADD_FAILURE() << "starting the API stand-in: " << api.error().Text();
      return nullptr;
    }
    c->api = std::move(*api);
    char tmpl[] = "/tmp/actions-e2e-XXXXXX";
    c->dir = ::mkdtemp(tmpl);
    c->kubeconfig = c->dir + "/kubeconfig";
    std::string kubeconfig = kubestub::Kubeconfig(*c->api, {{"token", "e2e-token"}});
    if (editKubeconfig) kubeconfig = editKubeconfig(std::move(kubeconfig));
    std::ofstream(c->kubeconfig) << kubeconfig;

    tools::driver::Options opts;
    opts.binary = testsupport::EnvPath("ORVANTA_PLUGIN_BINARY");
    opts.env["KUBECONFIG"] = c->kubeconfig;
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
    // Settings of the plugin come from `env` only, never from the test's own environment.
    for (const char* setting : {"ORVANTA_CARVEL_APP_LIST_TTL", "ORVANTA_CARVEL_LOG_LEVEL",
                                "ORVANTA_CARVEL_IDLE_TIMEOUT_MS"}) {
      if (!env.contains(setting)) opts.unset.push_back(setting);
    }
    opts.autoMTLS = true;
    auto p = tools::driver::PluginProcess::Start(std::move(opts));
    if (!p) {
      ADD_FAILURE() << "starting the plugin: " << p.error().Text();
      return nullptr;
    }
    c->plugin = std::move(*p);
    c->restore = generated::RestoreItemAction::NewStub(c->plugin->Channel());
    c->backup = v2::BackupItemAction::NewStub(c->plugin->Channel());
    c->lister = generated::PluginLister::NewStub(c->plugin->Channel());
    return c;
  }

  ~Cluster() {
    if (plugin) {
      auto st = plugin->ShutdownAndWait();
      EXPECT_TRUE(st.has_value() && st->exited && st->code == 0)
          << (st ? st->String() : st.error().Text());
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  grpc::Status Backup(const std::string& plugin, const std::string& item,
                      const std::string& backupJSON, v2::ExecuteResponse* out) {
    v2::ExecuteRequest req;
    req.set_plugin(plugin);
    req.set_item(item);
    req.set_backup(backupJSON);
    return backup->Execute(Ctx().get(), req, out);
  }

  grpc::Status Restore(const std::string& plugin, const std::string& item,
                       generated::RestoreItemActionExecuteResponse* out) {
    generated::RestoreItemActionExecuteRequest req;
    req.set_plugin(plugin);
    req.set_item(item);
    req.set_itemfrombackup(item);
    req.set_restore(R"({"apiVersion":"orvanta.io/v1","kind":"Restore","metadata":{"name":"r"}})");
    return restore->Execute(Ctx().get(), req, out);
  }

  std::unique_ptr<kubestub::Server> api;
  std::string dir, kubeconfig;
  std::unique_ptr<tools::driver::PluginProcess> plugin;
  std::unique_ptr<generated::RestoreItemAction::Stub> restore;
  std::unique_ptr<v2::BackupItemAction::Stub> backup;
  std::unique_ptr<generated::PluginLister::Stub> lister;
};

// A fresh API stand-in and plugin process for each test.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster = Cluster::Start();
    ASSERT_NE(cluster, nullptr);
  }
  std::unique_ptr<Cluster> cluster;
};

// "resource.group ns/name" of each identifier, for compact expectations.
inline std::vector<std::string> Ids(
    const google::protobuf::RepeatedPtrField<generated::ResourceIdentifier>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string gr = id.group().empty() ? id.resource() : id.resource() + "." + id.group();
    out.push_back(gr + " " + id.namespace_() + "/" + id.name());
  }
  return out;
}

// The log lines the plugin wrote since `from` (an offset into its stderr)
// that carry message `msg`.
inline std::vector<boost::json::object> LogLines(const tools::driver::PluginProcess& p, size_t from,
                                                 std::string_view msg) {
  std::vector<boost::json::object> out;
  std::string err = p.Stderr().substr(std::min(from, p.Stderr().size()));
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) nl = err.size();
    auto v = platform::json::Parse(std::string_view(err).substr(pos, nl - pos));
    if (v && v->is_object()) {
      auto& o = v->get_object();
      if (auto m = o.if_contains("@message"); m && m->is_string() && m->get_string() == msg) {
        out.push_back(o);
      }
    }
    pos = nl + 1;
  }
  return out;
}

// Waits (bounded) until the plugin's stderr after `from` holds at least n
// lines with message `msg`, then returns all of them. The plugin writes a
// call's lines before it replies, but our reader may not have them yet.
inline std::vector<boost::json::object> WaitLogLines(tools::driver::PluginProcess& p, size_t from,
                                                     std::string_view msg, size_t n = 1) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto lines = LogLines(p, from, msg);
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    p.WaitForStderr("\x01 no such text \x01", std::chrono::milliseconds(20));
    lines = LogLines(p, from, msg);
  }
  return lines;
}

}  // namespace actions_e2e
