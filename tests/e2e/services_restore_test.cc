// The restore item action service (version 1) and the error and panic model,
// driven through the socket of the test-plugins program.
#include <atomic>
#include <thread>

#include "RestoreItemAction.grpc.pb.h"
#include "tests/support/services_e2e.h"

namespace services_e2e {
namespace {

using generated::RestoreItemActionAppliesToRequest;
using generated::RestoreItemActionAppliesToResponse;
using generated::RestoreItemActionExecuteRequest;
using generated::RestoreItemActionExecuteResponse;

// Drives the version 1 restore service through a real stub. A test picks behaviour twice: the
// plugin name selects which registered factory answers, and the item's metadata.name, set through
// Item(...), selects what the test action does. The parameterised fixtures below derive from this
// one, so they share its stub and both Execute overloads.
class RestoreService : public TestPluginsSuite {
 protected:
  void SetUp() override {
    // A fatal assertion inside the base SetUp returns only from that function. The macro makes
    // this one return too, so no stub is built on a channel that never came up.
    ASSERT_NO_FATAL_FAILURE(TestPluginsSuite::SetUp());
    stub_ = generated::RestoreItemAction::NewStub(ch());
  }

  grpc::Status Execute(const std::string& plugin, const std::string& item,
                       const std::string& fromBackup, const std::string& restore,
                       RestoreItemActionExecuteResponse* resp) {
    RestoreItemActionExecuteRequest req;
    req.set_plugin(plugin);
    req.set_item(item);
    req.set_itemfrombackup(fromBackup);
    req.set_restore(restore);
    return stub_->Execute(Ctx().get(), req, resp);
  }
  // Fixes the plugin, a valid backup copy and a valid restore, so the item under test is the only
  // input that can change the outcome.
  grpc::Status Execute(const std::string& item, RestoreItemActionExecuteResponse* resp) {
    return Execute("test.dev/ria", item, Item("backup"), R"({"spec":{}})", resp);
  }

  std::unique_ptr<generated::RestoreItemAction::Stub> stub_;
};

TEST_F(RestoreService, AppliesToCarriesTheSelector) {
  RestoreItemActionAppliesToRequest req;
  req.set_plugin("test.dev/ria");
  RestoreItemActionAppliesToResponse resp;
  auto s = stub_->AppliesTo(Ctx().get(), req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const auto& sel = resp.resourceselector();
  // Compares the whole list, so an extra namespace fails as well as a wrong one. The expected
  // values come from selector("restore") in the plugin program.
  EXPECT_EQ(
      std::vector<std::string>(sel.includednamespaces().begin(), sel.includednamespaces().end()),
      std::vector<std::string>{"ns-restore"});
  EXPECT_EQ(sel.excludednamespaces(0), "kube-system");
  // Must be fatal: the two indexed reads below are valid only when both entries exist.
  ASSERT_EQ(sel.includedresources_size(), 2);
  EXPECT_EQ(sel.includedresources(0), "restores.test.dev");
  EXPECT_EQ(sel.includedresources(1), "pods");
  EXPECT_EQ(sel.excludedresources(0), "secrets");
  EXPECT_EQ(sel.selector(), "app=restore");
}

TEST_F(RestoreService, AppliesToWithAnEmptySelectorStillSendsIt) {
  RestoreItemActionAppliesToRequest req;
  req.set_plugin("test.dev/ria-empty");
  RestoreItemActionAppliesToResponse resp;
  auto s = stub_->AppliesTo(Ctx().get(), req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(resp.has_resourceselector());
  // Byte 0x0a is field 1 with a length-delimited payload (1 * 8 + 2), and 0x00 is its length. An
  // unset selector would serialize to nothing. The explicit size 2 is needed because a plain C
  // string would end at the zero byte.
  EXPECT_EQ(resp.SerializeAsString(), std::string("\x0a\x00", 2));
}

TEST_F(RestoreService, ItemWithoutUpdateComesBackByteForByte) {
  // The odd spacing, the unsorted keys and the raw <&> would all change if the item were decoded
  // and written again, so equality below proves that the received bytes are returned. The name
  // "passthrough" matches no mode, which leaves UpdatedItem unset.
  const std::string item =
      "{ \"metadata\" : {\"namespace\":\"ns\", \"name\":\"passthrough\"},\n  "
      "\"kind\":\"ConfigMap\","
      " \"apiVersion\":\"v1\", \"data\":{\"x\":\"<&>\"}, \"n\": 1.50 }";
  RestoreItemActionExecuteResponse resp;
  auto s = Execute(item, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.item(), item);
  EXPECT_EQ(resp.additionalitems_size(), 0);
  EXPECT_FALSE(resp.skiprestore());
  // Only the item travels.
  RestoreItemActionExecuteResponse only;
  // Comparing serialized messages also catches a field that the getters above do not look at,
  // since any extra field would add bytes.
  only.set_item(item);
  EXPECT_EQ(resp.SerializeAsString(), only.SerializeAsString());
}

TEST_F(RestoreService, UpdatedItemIsCompactSortedAndEscaped) {
  // The size is 2^53 + 1, which a double cannot hold: going through floating point would turn it
  // into 9007199254740992. The keys are unsorted and one part has extra spaces, to show that
  // encoding normalizes both.
  const std::string item =
      R"({"metadata":{"name":"update","namespace":"ns"},"kind":"ConfigMap","apiVersion":"v1",)"
      R"( "data": {"b":"2","a":"1"}, "size": 9007199254740993})";
  RestoreItemActionExecuteResponse resp;
  auto s = Execute(item, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(
      resp.item(),
      R"({"apiVersion":"v1","data":{"a":"1","b":"2"},"kind":"ConfigMap",)"
      R"("metadata":{"annotations":{"touched":"\u003cyes \u0026 no\u003e"},"name":"update","namespace":"ns"},)"
      R"("size":9007199254740993})");
}

TEST_F(RestoreService, ActionSeesTheItemFromBackup) {
  RestoreItemActionExecuteResponse resp;
  // In this mode the action returns ItemFromBackup as the updated item, so the reply shows what
  // was decoded from that field: keys sorted, spaces gone. The restore is the JSON text null,
  // which decodes without error, unlike the empty string in the table below.
  auto s = Execute("test.dev/ria", Item("from-backup"), R"({"kind":"Secret","z":1,  "a":[2]})",
                   "null", &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.item(), R"({"a":[2],"kind":"Secret","z":1})");
}

TEST_F(RestoreService, SkipAndAdditionalItemsInOrderWithoutVersionTwoFields) {
  RestoreItemActionExecuteResponse resp;
  auto s = Execute(Item("skip"), &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(resp.skiprestore());
  // Skipping does not empty the reply: the item still comes back unchanged beside the flag.
  EXPECT_EQ(resp.item(), Item("skip"));
  ASSERT_EQ(resp.additionalitems_size(), 3);
  EXPECT_EQ(resp.additionalitems(0).resource(), "secrets");
  EXPECT_EQ(resp.additionalitems(0).name(), "s1");
  EXPECT_EQ(resp.additionalitems(1).group(), "kappctrl.k14s.io");
  EXPECT_EQ(resp.additionalitems(1).resource(), "apps");
  EXPECT_EQ(resp.additionalitems(1).namespace_(), "ns");
  EXPECT_EQ(resp.additionalitems(1).name(), "a1");
  EXPECT_EQ(resp.additionalitems(2).resource(), "configmaps");
  EXPECT_EQ(resp.additionalitems(2).namespace_(), "");
  // The version-1 reply has no field for the operation or the wait flag.
  EXPECT_TRUE(resp.GetReflection()->GetUnknownFields(resp).empty());
}

// One row of broken input. The three JSON texts go into the request as they are, and prefix marks
// a message of which only the beginning is given.
struct DecodeCase {
  std::string name;
  std::string item, fromBackup, restore;
  std::string message;
  bool prefix = false;
};

// GoogleTest finds this overload through the namespace of DecodeCase, so it must stay beside the
// type. Without it a failing row is printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class RestoreDecode : public RestoreService, public testing::WithParamInterface<DecodeCase> {};

// The item modes ask for a panic: a decoding failure proves the action was
// never called.
TEST_P(RestoreDecode, FailsBeforeTheActionWithAStackAtExecute) {
  const auto& c = GetParam();
  RestoreItemActionExecuteResponse resp;
  auto s = Execute("test.dev/ria", c.item, c.fromBackup, c.restore, &resp);
  // UNKNOWN is what separates the two outcomes: had the action run on a "panic-text" item, the
  // code would be ABORTED.
  ExpectFailure(s, grpc::StatusCode::UNKNOWN, c.message, "RestoreItemActionGRPCServer::Execute",
                c.prefix);
}

// The rows break the item, the backup copy and the restore in turn while the other inputs stay
// valid. TwoSlashes does have a kind, yet its unparsable apiVersion gives the same message as a
// missing kind.
INSTANTIATE_TEST_SUITE_P(
    Table, RestoreDecode,
    testing::Values(
        DecodeCase{"EmptyObject", "{}", Item("x"), "{}", "Object 'Kind' is missing in '{}'"},
        DecodeCase{"TwoSlashes", R"({"kind":"A","apiVersion":"a/b/c"})", Item("x"), "{}",
                   R"(Object 'Kind' is missing in '{"kind":"A","apiVersion":"a/b/c"}')"},
        DecodeCase{"EmptyItem", "", Item("x"), "{}", "unexpected end of JSON input"},
        DecodeCase{"BadFromBackup", Item("panic-text"), "{\"kind\":", "{}",
                   "unexpected end of JSON input"},
        DecodeCase{"EmptyRestore", Item("panic-text"), Item("x"), "",
                   "unexpected end of JSON input"},
        DecodeCase{"MalformedRestore", Item("panic-text"), Item("x"), "{x}",
                   "invalid character 'x'", true}),
    [](const auto& info) { return info.param.name; });

// Here the action succeeds and the failure arises afterwards, when its NaN cannot be written as
// JSON. The first frame is therefore the server's Execute and not the action's.
TEST_F(RestoreService, EncodingFailureHasAStackAtExecute) {
  RestoreItemActionExecuteResponse resp;
  auto s = Execute(Item("nan"), &resp);
  ExpectFailure(s, grpc::StatusCode::UNKNOWN, "json: unsupported value: NaN",
                "RestoreItemActionGRPCServer::Execute");
}

// The mode serves as item name and as source of the test name. An empty firstFunction stands for
// an error that carries no stack.
struct ErrorCase {
  std::string mode;
  grpc::StatusCode code;
  std::string message;
  bool prefix;
  std::string firstFunction;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.mode; }

class RestoreErrors : public RestoreService, public testing::WithParamInterface<ErrorCase> {};

TEST_P(RestoreErrors, ReachTheHostWithCodeTextAndStack) {
  const auto& c = GetParam();
  RestoreItemActionExecuteResponse resp;
  auto s = Execute(Item(c.mode), &resp);
  ExpectFailure(s, c.code, c.message, c.firstFunction, c.prefix);
}

// Returned errors keep their own code even when wrapped, as NOT_FOUND does in "error-status",
// while all four panic modes become ABORTED. The first frame tells where the stack was taken: in
// the code that made the error, or in HandlePanic when what was thrown had no stack.
INSTANTIATE_TEST_SUITE_P(
    Table, RestoreErrors,
    testing::Values(
        ErrorCase{"error-stack", grpc::StatusCode::UNKNOWN,
                  "unable to get associated App ID: lower failure", false,
                  "TestRestoreAction::Execute"},
        ErrorCase{"error-plain", grpc::StatusCode::UNKNOWN, "plain failure 7", false, ""},
        ErrorCase{"error-status", grpc::StatusCode::NOT_FOUND,
                  "lookup failed: rpc error: code = NotFound desc = thing missing", false,
                  "failure"},
        ErrorCase{"panic-text", grpc::StatusCode::ABORTED, "plugin panicked: boom", false,
                  "HandlePanic"},
        ErrorCase{"panic-stacked", grpc::StatusCode::ABORTED, "stacked panic", false, "failure"},
        ErrorCase{"panic-plain-error", grpc::StatusCode::ABORTED,
                  "plugin panicked: plain panic, stack trace: ", true, "HandlePanic"},
        ErrorCase{"panic-value", grpc::StatusCode::ABORTED, "plugin panicked: ", true,
                  "HandlePanic"}),
    [](const auto& info) {
      // GoogleTest allows no dashes in parameter names, so "error-stack" becomes "errorstack".
      // std::erase edits the string in place and returns a count, hence the separate return.
      std::string n = info.param.mode;
      std::erase(n, '-');
      return n;
    });

TEST_F(RestoreService, WrappedStatusKeepsItsDetailsBeforeTheStack) {
  RestoreItemActionExecuteResponse resp;
  auto s = Execute(Item("error-status-details"), &resp);
  ExpectFailure(s, grpc::StatusCode::NOT_FOUND,
                "lookup failed: rpc error: code = NotFound desc = thing missing", "failure");
  Details d = ReadDetails(s);
  // Two details are expected: first the identifier the action attached, then the stack added on
  // the way out. Index 0 below depends on that order.
  ASSERT_EQ(d.status.details_size(), 2);
  generated::ResourceIdentifier id;
  ASSERT_TRUE(d.status.details(0).UnpackTo(&id));
  EXPECT_EQ(id.resource(), "things");
}

TEST_F(RestoreService, PlainErrorSendsNoDetailsAtAll) {
  RestoreItemActionExecuteResponse resp;
  auto s = Execute(Item("error-plain"), &resp);
  ASSERT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  Details d = ReadDetails(s);
  EXPECT_EQ(d.status.details_size(), 0);
}

TEST_F(RestoreService, StackFramesNameTheActionsSourceFile) {
  RestoreItemActionExecuteResponse resp;
  auto s = Execute(Item("error-stack"), &resp);
  Details d = ReadDetails(s);
  // The error is made by New and then wrapped, but one stack is expected, and it must exist before
  // it is indexed.
  ASSERT_EQ(d.stacks.size(), 1u);
  const auto& f = d.stacks[0].frames(0);
  EXPECT_EQ(f.file(), "tests/e2e/servicesplugin/main.cc");
  // The exact line would move with every edit of the plugin program, so the test asks only for a
  // positive one.
  EXPECT_GT(f.line(), 0);
}

TEST_F(RestoreService, UnknownNameAndNameOfAnotherKindAreNotFound) {
  // The last two names are registered, but as a backup action and an item block action, so finding
  // them here would mean that the lookup ignores the kind.
  for (const std::string name : {"test.dev/nope", "test.dev/bia", "test.dev/iba"}) {
    RestoreItemActionExecuteResponse resp;
    // The item would fail to decode: the lookup comes first.
    auto s = Execute(name, "", "", "", &resp);
    ExpectFailure(s, grpc::StatusCode::UNKNOWN, NotFound("RestoreItemAction", name), "GetHandler");
  }
}

TEST_F(RestoreService, InstanceOfTheWrongTypeIsRefusedInGetImpl) {
  RestoreItemActionAppliesToRequest req;
  req.set_plugin("test.dev/not-an-action");
  RestoreItemActionAppliesToResponse resp;
  auto s = stub_->AppliesTo(Ctx().get(), req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(s.error_message().ends_with("NotAnAction is not a restore item action"))
      << s.error_message();
  // The message is compared with itself, so what this call adds is the check of the first stack
  // frame. The text was already checked by its ending, which leaves the printed form of the type's
  // qualified name open.
  ExpectFailure(s, grpc::StatusCode::UNKNOWN, s.error_message(), "getImpl");
}

// The factory counts its calls in the plugin process and fails on the first one, so this test
// needs a process in which "test.dev/flaky" has not been used yet. Success on the second call
// shows that the failure was not remembered.
TEST_F(RestoreService, FailedFactoryIsTriedAgainOnTheNextCall) {
  RestoreItemActionAppliesToRequest req;
  req.set_plugin("test.dev/flaky");
  RestoreItemActionAppliesToResponse resp;
  auto first = stub_->AppliesTo(Ctx().get(), req, &resp);
  ExpectFailure(first, grpc::StatusCode::UNKNOWN, "factory failed once", "");
  auto second = stub_->AppliesTo(Ctx().get(), req, &resp);
  EXPECT_TRUE(second.ok()) << second.error_message();
  EXPECT_EQ(resp.resourceselector().selector(), "app=restore");
}

TEST_F(RestoreService, PanicsDoNotDisturbConcurrentCalls) {
  constexpr int kThreads = 8, kCalls = 16;
  std::atomic<int> okCalls{0}, panics{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. Everything else is by
    // reference, which holds only because the threads are joined before these locals go away.
    threads.emplace_back([&, t] {
      auto stub = generated::RestoreItemAction::NewStub(proc_->Channel());
      for (int i = 0; i < kCalls; ++i) {
        // Panicking and normal calls alternate, and neighbouring threads start on opposite kinds.
        // With 16 calls each thread makes 8 of either, so 8 threads give 64 panics and 64
        // successes.
        bool panic = (t + i) % 2 == 0;
        RestoreItemActionExecuteRequest req;
        req.set_plugin("test.dev/ria");
        req.set_item(Item(panic ? "panic-text" : "passthrough"));
        req.set_itemfrombackup(Item("b"));
        req.set_restore("{}");
        RestoreItemActionExecuteResponse resp;
        auto s = stub->Execute(Ctx().get(), req, &resp);
        if (panic && s.error_code() == grpc::StatusCode::ABORTED &&
            s.error_message() == "plugin panicked: boom") {
          ++panics;
        } else if (!panic && s.ok() && resp.item() == req.item()) {
          ++okCalls;
        } else {
          // Any mix-up lands here, for example a normal call that receives the panic of another
          // one, or a reply holding a different item.
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(okCalls.load(), kThreads * kCalls / 2);
  EXPECT_EQ(panics.load(), kThreads * kCalls / 2);
}

}  // namespace
}  // namespace services_e2e
