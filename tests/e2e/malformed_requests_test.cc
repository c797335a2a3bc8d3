// Requests the plugin cannot read, sent to the real plugin binary as raw
// bytes: a request that is not its method's message, and an item whose
// number no double holds.
#include <gtest/gtest.h>

#include "tests/support/actions_e2e.h"
#include "tools/driver/grpc_calls.h"

namespace actions_e2e {
namespace {

using tools::driver::UnaryCall;

constexpr char kWireFormat[] =
    "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data";

class MalformedRequestsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = Cluster::Start().release(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(cluster_, nullptr); }
  static Cluster* cluster_;
};

Cluster* MalformedRequestsTest::cluster_ = nullptr;

struct BadBytesCase {
  const char* name;
  const char* method;
  std::string body;
  grpc::StatusCode code;
  std::string message;
};

TEST_F(MalformedRequestsTest, RequestThatIsNotTheMethodsMessageIsInternal) {
  // Field 1 with wire type 7, which does not exist.
  const std::string bad("\x0f\x01\x02", 3);
  // Field 1 (plugin) claims five bytes and has two.
  const std::string truncated = std::string("\x0a\x05", 2) + "ab";
  // Field 1 (plugin) is a string holding a byte that is not UTF-8.
  const std::string notUTF8("\x0a\x01\xff", 3);
  const BadBytesCase cases[] = {
      {"BackupExecute", "/v2.BackupItemAction/Execute", bad, grpc::StatusCode::INTERNAL,
       kWireFormat},
      {"BackupAppliesTo", "/v2.BackupItemAction/AppliesTo", bad, grpc::StatusCode::INTERNAL,
       kWireFormat},
      {"BackupExecuteTruncated", "/v2.BackupItemAction/Execute", truncated,
       grpc::StatusCode::INTERNAL, kWireFormat},
      {"BackupExecutePluginNotUTF8", "/v2.BackupItemAction/Execute", notUTF8,
       grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: String field 'v2.ExecuteRequest.plugin' contains "
       "invalid UTF-8 data when parsing a protocol buffer"},
      {"RestoreExecute", "/generated.RestoreItemAction/Execute", bad, grpc::StatusCode::INTERNAL,
       kWireFormat},
      {"ListPlugins", "/generated.PluginLister/ListPlugins", bad, grpc::StatusCode::INTERNAL,
       kWireFormat},
      {"StreamStdio", "/plugin.GRPCStdio/StreamStdio", bad, grpc::StatusCode::INTERNAL,
       kWireFormat},
      {"Shutdown", "/plugin.GRPCController/Shutdown", bad, grpc::StatusCode::INTERNAL, kWireFormat},
      // An empty message is a valid one, and a valid request that fails in the
      // service keeps the service's answer.
      {"ListPluginsEmpty", "/generated.PluginLister/ListPlugins", "", grpc::StatusCode::OK, ""},
      {"BackupExecuteEmpty", "/v2.BackupItemAction/Execute", "", grpc::StatusCode::UNKNOWN,
       "BackupItemActionV2 plugin:  was not found or has an invalid name format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnaryCall(cluster_->plugin->Channel(), c.method, c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status.error_code(), c.code) << r->status.error_message();
    EXPECT_EQ(r->status.error_message(), c.message);
  }
  // Still serving: the bad Shutdown did not stop it.
  generated::ListPluginsResponse plugins;
  auto st = cluster_->lister->ListPlugins(Ctx().get(), generated::Empty(), &plugins);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(plugins.plugins_size(), 5);
}

TEST_F(MalformedRequestsTest, RequestOverTheSizeLimitStaysResourceExhausted) {
  v2::ExecuteRequest req;
  req.set_plugin(kNamespaceAction);
  req.set_item(std::string(4 * 1024 * 1024, ' '));
  auto r = UnaryCall(cluster_->plugin->Channel(), "/v2.BackupItemAction/Execute",
                     req.SerializeAsString(), std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << r->status.error_message();
}

TEST_F(MalformedRequestsTest, ItemNumberNoDoubleHoldsIsNamedAsWritten) {
  struct Case {
    const char* name;
    std::string item;
    std::string number;
  };
  const Case cases[] = {
      {"FieldTheActionReads",
       R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"ns","generation":1e400}})",
       "1e400"},
      {"FieldNobodyReads",
       R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"ns"},"spec":{"x":[-2E+999]}})",
       "-2E+999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v2::ExecuteResponse resp;
    auto st = cluster_->Backup(kNamespaceAction, c.item, "{}", &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(),
              "json: cannot unmarshal number " + c.number + " into Go value of type float64");
  }
}

}  // namespace
}  // namespace actions_e2e
