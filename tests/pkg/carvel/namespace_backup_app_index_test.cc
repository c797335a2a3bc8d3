// The namespace action with an App list time-to-live, at debug level (the
// plugin process logs at info, so its end-to-end tests never see this line):
// one "App index for backup …" line per index built, naming the backup by its
// uid, or its name when it has none.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/carvel/cluster_client.h"
#include "pkg/carvel/namespace_backup_item_action.h"
#include "platform/json/json.h"
#include "tests/support/log_messages.h"
#include "tools/kubestub/kubestub.h"

namespace pkg::carvel {
namespace {

namespace logging = pkg::util::logging;
using namespace std::chrono_literals;

TEST(NamespaceBackupAppIndexTest, LogsEachIndexItBuilds) {
  kubestub::Options opts;
  // The stub knows the single token t, and the kubeconfig written below presents the same one.
  opts.Tokens = {{"t", "orvanta"}};
  auto api = kubestub::Server::Start(opts);
  ASSERT_TRUE(api.has_value()) << api.error().Text();
  // Seeds three Apps in the namespace apps, each with a PackageInstall of the same name. For id 0
  // the App is app-0 and its status holds the label kapp.k14s.io/app=0, the same key and value
  // that the Namespace team-0 carries further down.
  for (std::string id : {"0", "1", "2"}) {
    boost::json::object app{{"apiVersion", "kappctrl.k14s.io/v1alpha1"},
                            {"kind", "App"},
                            {"metadata", {{"name", "app-" + id}, {"namespace", "apps"}}}};
    app["status"] = {
        {"deploy", {{"kapp", {{"associatedResources", {{"label", "kapp.k14s.io/app=" + id}}}}}}}};
    ASSERT_TRUE((*api)->Add(app));
    ASSERT_TRUE((*api)->Add({{"apiVersion", "packaging.carvel.dev/v1alpha1"},
                             {"kind", "PackageInstall"},
                             {"metadata", {{"name", "app-" + id}, {"namespace", "apps"}}}}));
  }
  std::string dir =
      std::filesystem::temp_directory_path() / ("app-index-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // NewClusterClient needs it through KUBECONFIG.
  std::ofstream(dir + "/kubeconfig") << kubestub::Kubeconfig(**api, {{"token", "t"}});
  ::setenv("KUBECONFIG", (dir + "/kubeconfig").c_str(), 1);
  auto client = NewClusterClient();
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  // The log goes to an in-memory file whose descriptor is read back once all calls are done.
  int fd = ::memfd_create("log", MFD_CLOEXEC);
  auto logger = logging::Logger::Create(fd);
  logger->SetLevel(logging::Level::Debug);
  // Ten minutes is far longer than the test runs, so expiry does not account for a second build.
  auto action = NewNamespaceBackupItemAction(logger->Fields(), NewClusterReader(*client), 10min);

  auto backUp = [&](const std::string& label, std::string_view backupJSON) {
    auto ns =
        platform::json::Parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"team-)" +
                              label + R"(","labels":{"kapp.k14s.io/app":")" + label + R"("}}})");
    pkg::plugin::orvanta::Backup backup;
    backup.raw = boost::json::parse(backupJSON);
    auto r = action->Execute(ns->get_object(), backup);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  };
  const char* withUID = R"({"metadata":{"name":"nightly","uid":"u-1"}})";
  // These three calls share the uid u-1, and the two after them have only the name nightly. Five
  // calls therefore come from two backup identities.
  for (std::string label : {"0", "1", "2"}) backUp(label, withUID);
  backUp("0", R"({"metadata":{"name":"nightly"}})");
  backUp("1", R"({"metadata":{"name":"nightly"}})");

  std::vector<std::string> built;
  for (const auto& m : testlog::Messages(fd)) {
    if (m.starts_with("App index")) built.push_back(m);
  }
  EXPECT_EQ(built, (std::vector<std::string>{"App index for backup u-1: 3 Apps",
                                             "App index for backup nightly: 3 Apps"}));
  // Two App list requests for five calls: the first call of each backup builds the index, and the
  // later ones reuse it.
  EXPECT_EQ((*api)->RequestCount("/apis/kappctrl.k14s.io/v1alpha1/apps"), 2u);

  ::unsetenv("KUBECONFIG");
  ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pkg::carvel
