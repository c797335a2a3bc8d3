/*
 * Calls the plugin lister through a real gRPC server and stub in the same process, so the tests
 * see exactly the status and message a client would get. ListerServer wraps any PluginLister in
 * the adapter, starts the server and offers one List call. The cases cover a normal list, an empty
 * one, a record with a bad kind and a lister that fails.
 */
#include "pkg/plugin/framework/plugin_lister.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

namespace pkg::plugin::framework {
namespace {

// Serves the lister's adapter on an in-process server.
class ListerServer {
 public:
  explicit ListerServer(std::shared_ptr<PluginLister> lister)
      : plugin_(NewPluginListerPlugin(std::move(lister))) {
    grpc::ServerBuilder builder;
    // The adapter has to be added to the builder before BuildAndStart. No listening port is set,
    // so the server is reached through the in-process channel below.
    EXPECT_TRUE(plugin_->GRPCServer(builder).has_value());
    server_ = builder.BuildAndStart();
    stub_ = generated::PluginLister::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  ~ListerServer() { server_->Shutdown(); }

  grpc::Status List(generated::ListPluginsResponse* resp) {
    grpc::ClientContext ctx;
    return stub_->ListPlugins(&ctx, generated::Empty(), resp);
  }

 private:
  // Declared first so that it is destroyed last, after the stub and the server that was built from
  // it.
  std::shared_ptr<PluginListerPlugin> plugin_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<generated::PluginLister::Stub> stub_;
};

TEST(PluginListerTest, ListsRecordsInOrder) {
  const std::vector<PluginIdentifier> plugins = {
      {"/bin/p", "BackupItemActionV2", "v.dev/namespace-backup-item-action"},
      {"/bin/p", "BackupItemActionV2", "v.dev/package-install-backup-item-action"},
      {"/bin/p", "RestoreItemAction", "v.dev/certmanager-restore-action"},
      {"/bin/p", "ItemBlockAction", "v.dev/a"},
      {"/bin/p", "ObjectStore", "v.dev/b"},
  };
  ListerServer srv(NewPluginLister(plugins));
  generated::ListPluginsResponse first, second;
  ASSERT_TRUE(srv.List(&first).ok());
  ASSERT_EQ(first.plugins_size(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(first.plugins(i).command(), plugins[i].Command);
    EXPECT_EQ(first.plugins(i).kind(), plugins[i].Kind);
    EXPECT_EQ(first.plugins(i).name(), plugins[i].Name);
  }
  // A second call must give the same bytes, which shows that listing does not use up or reorder
  // the records.
  ASSERT_TRUE(srv.List(&second).ok());
  EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
}

TEST(PluginListerTest, EmptyList) {
  ListerServer srv(NewPluginLister({}));
  generated::ListPluginsResponse resp;
  ASSERT_TRUE(srv.List(&resp).ok());
  EXPECT_EQ(resp.plugins_size(), 0);
}

TEST(PluginListerTest, InvalidKindFailsTheWholeCall) {
  for (std::string kind : {"PluginLister", "restoreItemAction", ""}) {
    ListerServer srv(
        NewPluginLister({{"/bin/p", "RestoreItemAction", "v.dev/a"}, {"/bin/p", kind, "v.dev/b"}}));
    generated::ListPluginsResponse resp;
    auto s = srv.List(&resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), "invalid plugin kind: " + kind);
    EXPECT_EQ(s.error_details(), "");
    // A failed unary call delivers no message, so the client sees no partial list.
    EXPECT_EQ(resp.plugins_size(), 0);
  }
}

// Returns an error instead of a list, to reach the path where the lister itself fails.
class failingLister : public PluginLister {
 public:
  platform::errors::Result<std::vector<PluginIdentifier>> ListPlugins() const override {
    return platform::errors::Fail(platform::errors::New("lister broke"));
  }
};

TEST(PluginListerTest, ListerErrorIsAPlainUnknownStatus) {
  ListerServer srv(std::make_shared<failingLister>());
  generated::ListPluginsResponse resp;
  auto s = srv.List(&resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  // The error's text becomes the status message with nothing added in front, and no details are
  // attached.
  EXPECT_EQ(s.error_message(), "lister broke");
  EXPECT_EQ(s.error_details(), "");
}

TEST(PluginListerTest, OlderProtocolIsRefused) {
  auto plugin = NewPluginListerPlugin(NewPluginLister({}));
  // Server reports an error even with a usable lister behind it; the tests above go through
  // GRPCServer.
  EXPECT_FALSE(plugin->Server().has_value());
}

}  // namespace
}  // namespace pkg::plugin::framework
