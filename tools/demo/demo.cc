// The plugin's main job on a small sample cluster, as Orvanta would run it:
// a local Kubernetes API holds a kapp-controller App, its PackageInstall and
// App config map; the plugin is started with a kubeconfig for it (automatic
// mutual TLS on the socket), backs up a kapp-labelled namespace and the
// PackageInstall, and restores a Package, a cert-manager Challenge and a
// VolumeSnapshot. Prints what each call gave back.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "PluginLister.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "demo_sample.h"
#include "platform/json/json.h"
#include "tools/driver/plugin_driver.h"
#include "tools/kubestub/kubestub.h"

namespace {

namespace json = platform::json;

// A gRPC client context serves one call only, so each call gets a new one. The 30 seconds start
// when it is made and keep a hung plugin from blocking the demo. Used as Ctx().get(), the
// temporary lives until the blocking call has returned.
std::unique_ptr<grpc::ClientContext> Ctx() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return c;
}

// The item must have "kind" and "metadata", as at() throws without them; name and namespace may be
// missing. A namespaced item reads like "App ns/a", a cluster-wide one like "Namespace team".
std::string Describe(const boost::json::object& item) {
  const auto& md = item.at("metadata").as_object();
  std::string name = md.contains("name") ? std::string(md.at("name").as_string()) : "";
  std::string ns = md.contains("namespace") ? std::string(md.at("namespace").as_string()) : "";
  return std::string(item.at("kind").as_string()) + " " + (ns.empty() ? name : ns + "/" + name);
}

// Missing or oddly typed metadata or annotations give an empty map, so callers can compare two
// items without checks of their own. A value that isn't a string is kept as an empty one, which
// still shows that the key exists.
std::map<std::string, std::string> Annotations(const boost::json::object& item) {
  std::map<std::string, std::string> out;
  auto md = item.if_contains("metadata");
  if (!md || !md->is_object()) return out;
  auto a = md->as_object().if_contains("annotations");
  if (!a || !a->is_object()) return out;
  for (const auto& kv : a->as_object()) {
    out[std::string(kv.key())] = kv.value().is_string() ? std::string(kv.value().as_string()) : "";
  }
  return out;
}

// Walks the annotations of the returned item and prints those that are new or have another value.
// With {a: 1} before and {a: 1, b: 2} after, only b is printed.
void PrintAddedAnnotations(const boost::json::object& before, const std::string& afterJSON) {
  auto after = json::ParseObject(afterJSON);
  if (!after) {
    std::printf("    returned item is not JSON: %s\n", after.error().Text().c_str());
    return;
  }
  auto a0 = Annotations(before), a1 = Annotations(*after);
  bool any = false;
  for (const auto& [k, v] : a1) {
    auto it = a0.find(k);
    if (it == a0.end() || it->second != v) {
      // Writing the value as JSON puts it in quotes and escapes line breaks, so an annotation that
      // itself holds JSON stays on one line.
      std::printf("    annotation set:   %s=%s\n", k.c_str(),
                  json::Write(boost::json::value(v)).c_str());
      any = true;
    }
  }
  if (!any) std::printf("    annotations:      unchanged\n");
}

// A template, so that it takes the repeated field of either response; the elements only need
// group(), resource(), namespace_() and name().
template <class Ids>
void PrintIds(const Ids& ids) {
  if (ids.empty()) {
    std::printf("    additional items: none\n");
    return;
  }
  std::printf("    additional items:\n");
  int i = 1;
  for (const auto& id : ids) {
    // The core group is empty and adds no suffix: "configmaps" stays as it is, while others read
    // like "packageinstalls.packaging.carvel.dev".
    std::string gr = id.group().empty() ? id.resource() : id.resource() + "." + id.group();
    std::printf("      %d. %-40s %s/%s\n", i++, gr.c_str(), id.namespace_().c_str(),
                id.name().c_str());
  }
}

// The path of a program of this build, from the environment scripts/demo.sh
// sets (the build folder's test-env.sh); a path compiled in would make this
// file miss the compiler cache in every fresh clone.
std::string programPath(const char* var) {
  const char* v = std::getenv(var);
  // An empty variable counts as unset. Either way the process ends with status 2, so callers get a
  // path that isn't empty and need no check.
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "orvanta-demo: %s is not set; run it through `make demo`\n", var);
    std::exit(2);
  }
  return v;
}

// Runs `orvanta-carvel-inspect all` against the stand-in, its output going to
// this program's; returns its exit status (-1 if it did not exit).
int RunInspect(const std::string& kubeconfig) {
  // Looked up before the fork, so that a missing variable is reported by the parent and ends the
  // demo itself.
  const std::string inspect = programPath("ORVANTA_INSPECT_BINARY");
  const pid_t pid = ::fork();
  // The environment is changed in the child only and leaves this process as it was. If exec fails,
  // _exit ends the child without flushing its copy of the parent's stdio buffers, which would
  // print that text twice.
  if (pid == 0) {
    ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);
    ::unsetenv("KUBERNETES_SERVICE_HOST");
    ::execl(inspect.c_str(), inspect.c_str(), "all", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) < 0) return -1;
  // A child ended by a signal gives -1. A failed exec gives 127, which the caller counts as a
  // failure like any status other than 0 and 1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns 1 at once when the setup fails. After that, failed calls are only counted, so the
// remaining ones still run and the result is decided at the end.
int Run() {
  auto cluster = json::ParseObject(demo::kClusterJSON);
  auto items = json::ParseObject(demo::kItemsJSON);
  if (!cluster || !items) {
    std::fprintf(stderr, "demo: the embedded sample does not parse\n");
    return 1;
  }

  kubestub::Options opts;
  // The kubeconfig written below carries this same token, which ties the requests made with it to
  // the service account's name.
  opts.Tokens = {{"demo-token", "system:serviceaccount:orvanta:orvanta"}};
  auto api = kubestub::Server::Start(opts);
  if (!api) {
    std::fprintf(stderr, "demo: starting the Kubernetes API stand-in: %s\n",
                 api.error().Text().c_str());
    return 1;
  }
  // The sample is loaded before the plugin starts, so its objects are there from the first lookup
  // on.
  for (const char* list : {"apps", "packageinstalls", "configmaps"}) {
    for (const auto& obj : cluster->at(list).as_array()) {
      if (auto st = (*api)->Add(obj.as_object()); !st) {
        std::fprintf(stderr, "demo: loading the sample: %s\n", st.error().Text().c_str());
        return 1;
      }
    }
  }
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/orvanta-demo-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string kubeconfig = dir + "/kubeconfig";
  // The server must already be running, as the kubeconfig is made from it. The temporary stream
  // closes at the end of the statement, so the file is complete before the plugin is started.
  std::ofstream(kubeconfig) << kubestub::Kubeconfig(**api, {{"token", "demo-token"}});

  tools::driver::Options po;
  po.binary = programPath("ORVANTA_PLUGIN_BINARY");
  po.env["KUBECONFIG"] = kubeconfig;
  // Kubernetes sets these variables inside a pod. Without them, a demo run in a pod doesn't hand
  // the plugin the address of the real cluster.
  po.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
  po.autoMTLS = true;
  auto plugin = tools::driver::PluginProcess::Start(po);
  if (!plugin) {
    std::fprintf(stderr, "demo: starting the plugin: %s\n", plugin.error().Text().c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  auto& p = **plugin;
  std::printf("Kubernetes API stand-in at %s (Apps, PackageInstalls, ConfigMaps of the sample)\n",
              (*api)->URL().c_str());
  // The handshake line is cut to 60 characters for display. Mutual TLS counts as on when the
  // handshake brought a server certificate.
  std::printf("Plugin started; handshake: %s\n  (socket %s, mutual TLS %s)\n\n",
              p.handshake().line.substr(0, 60).c_str(), p.handshake().address.c_str(),
              p.handshake().serverCertDER.empty() ? "off" : "on");

  auto lister = generated::PluginLister::NewStub(p.Channel());
  generated::ListPluginsResponse plugins;
  if (auto st = lister->ListPlugins(Ctx().get(), generated::Empty(), &plugins); !st.ok()) {
    std::fprintf(stderr, "demo: ListPlugins: %s\n", st.error_message().c_str());
    return 1;
  }
  std::printf("Plugins:\n");
  for (const auto& pi : plugins.plugins())
    std::printf("  %-20s %s\n", pi.kind().c_str(), pi.name().c_str());
  std::printf("\n");

  int failures = 0;
  auto backupStub = v2::BackupItemAction::NewStub(p.Channel());
  std::string backupJSON = json::Write(items->at("backup"));
  // A failed call is printed and counted but doesn't stop the demo. Its response is left unread,
  // since only a call with an OK status has a result to show.
  auto backupCall = [&](const std::string& plugin, const boost::json::object& item) {
    v2::ExecuteRequest req;
    req.set_plugin(plugin);
    req.set_item(json::Write(item));
    req.set_backup(backupJSON);
    v2::ExecuteResponse resp;
    auto st = backupStub->Execute(Ctx().get(), req, &resp);
    std::printf("Backup  %s\n  plugin: %s\n", Describe(item).c_str(), plugin.c_str());
    if (!st.ok()) {
      std::printf("    FAILED: %s\n\n", st.error_message().c_str());
      ++failures;
      return;
    }
    PrintIds(resp.additionalitems());
    PrintAddedAnnotations(item, resp.item());
    std::printf("\n");
  };

  auto restoreStub = generated::RestoreItemAction::NewStub(p.Channel());
  std::string restoreJSON = json::Write(items->at("restore"));
  auto restoreCall = [&](const std::string& plugin, const boost::json::object& item) {
    generated::RestoreItemActionExecuteRequest req;
    req.set_plugin(plugin);
    req.set_item(json::Write(item));
    // The demo changes nothing between backup and restore, so the same JSON serves as the item to
    // restore and as the item from the backup.
    req.set_itemfrombackup(json::Write(item));
    req.set_restore(restoreJSON);
    generated::RestoreItemActionExecuteResponse resp;
    auto st = restoreStub->Execute(Ctx().get(), req, &resp);
    std::printf("Restore %s\n  plugin: %s\n", Describe(item).c_str(), plugin.c_str());
    if (!st.ok()) {
      std::printf("    FAILED: %s\n\n", st.error_message().c_str());
      ++failures;
      return;
    }
    std::printf("    skipped:          %s\n", resp.skiprestore() ? "yes" : "no");
    PrintIds(resp.additionalitems());
    PrintAddedAnnotations(item, resp.item());
    std::printf("\n");
  };

  backupCall("orvanta-carvel.dev/namespace-backup-item-action", items->at("namespace").as_object());
  // This item comes from the cluster sample, so the plugin is handed an object that the API also
  // holds.
  backupCall("orvanta-carvel.dev/package-install-backup-item-action",
             cluster->at("packageinstalls").as_array().at(0).as_object());
  restoreCall("orvanta-carvel.dev/package-restore-action", items->at("package").as_object());
  restoreCall("orvanta-carvel.dev/certmanager-restore-action", items->at("challenge").as_object());
  restoreCall("orvanta-carvel.dev/volumesnapshot-restore-action",
              items->at("volumesnapshot").as_object());

  // The result is kept until the end, where the way the plugin exited also counts towards the
  // demo's status.
  auto exit = p.ShutdownAndWait();
  std::printf("Shutdown: plugin %s\n", exit ? exit->String().c_str() : exit.error().Text().c_str());

  // The same cluster through the inspection tool: what a backup of each
  // PackageInstall and kapp namespace would carry.
  if (auto st = (*api)->Add(items->at("namespace").as_object()); !st) {
    std::fprintf(stderr, "demo: adding the namespace: %s\n", st.error().Text().c_str());
    ++failures;
  }
  std::printf("\n$ orvanta-carvel-inspect all\n");
  // The child writes to the same stdout. Text still in this process's buffer would otherwise come
  // out after the tool's output when stdout is a pipe or a file.
  std::fflush(stdout);
  const int inspectStatus = RunInspect(kubeconfig);
  std::printf("(exit status %d)\n\n", inspectStatus);
  if (inspectStatus != 0 && inspectStatus != 1) ++failures;

  // The count is taken after the inspection, so it includes that tool's requests as well as the
  // plugin's.
  std::printf("Kubernetes API requests served: %llu (the plugin only reads)\n",
              static_cast<unsigned long long>((*api)->RequestCount()));
  // The kubeconfig in this folder is read by the plugin and by the inspection tool, so it can go
  // only when both are done.
  std::filesystem::remove_all(dir);
  // The first test guards the other two, which dereference the result. Being ended by a signal is
  // a failure, just like a nonzero exit code.
  if (!exit || !exit->exited || exit->code != 0) ++failures;
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main() { return Run(); }
