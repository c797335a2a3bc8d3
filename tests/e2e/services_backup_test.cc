// The backup item action services, version 2 and version 1, driven through
// the socket of the test-plugins program.
#include <google/protobuf/empty.pb.h>

#include "BackupItemAction.grpc.pb.h"
#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "tests/support/services_e2e.h"

namespace services_e2e {
namespace {

// Unix seconds of 0001-01-01T00:00:00Z, the earliest time a protobuf Timestamp can hold: 719162
// days of 86400 seconds before 1970. A record with no time set is expected to arrive with this
// value.
constexpr int64_t kZeroTime = -62135596800;
// The adjacent raw literals join into one line of JSON. ActionSeesTheDecodedBackup depends on the
// namespace names and their order here, so a change to either list must be made there too.
const std::string kBackup =
    R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b1","creationTimestamp":null},)"
    R"("spec":{"includedNamespaces":["app-*","db"],"excludedNamespaces":["kube-system"],"ttl":"720h0m0s",)"
    R"("hooks":{}},"status":{"phase":"InProgress"}})";

// Fixture with one stub for each version of the service, both on the channel of the base suite.
// The helpers fill a request and hand back the bare status without asserting on it, so the same
// helper serves tests that expect success and tests that expect failure.
class BackupService : public TestPluginsSuite {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. The macro makes this one
    // return as well, so no stub is built on a channel that was not set up.
    ASSERT_NO_FATAL_FAILURE(TestPluginsSuite::SetUp());
    v2_ = v2::BackupItemAction::NewStub(ch());
    v1_ = generated::BackupItemAction::NewStub(ch());
  }

  // The temporary that Ctx() returns lives until the end of the full expression, which covers the
  // whole blocking call. Each call takes a new one because a gRPC client context cannot serve two
  // calls.
  grpc::Status Execute(const std::string& item, const std::string& backup,
                       v2::ExecuteResponse* resp, const std::string& plugin = "test.dev/bia") {
    v2::ExecuteRequest req;
    req.set_plugin(plugin);
    req.set_item(item);
    req.set_backup(backup);
    return v2_->Execute(Ctx().get(), req, resp);
  }
  grpc::Status Progress(const std::string& id, const std::string& backup,
                        v2::BackupItemActionProgressResponse* resp) {
    v2::BackupItemActionProgressRequest req;
    req.set_plugin("test.dev/bia");
    req.set_operationid(id);
    req.set_backup(backup);
    return v2_->Progress(Ctx().get(), req, resp);
  }
  // The plugin is a parameter because one case names a plugin of another kind. The reply is an
  // Empty, so the status is the only result worth returning.
  grpc::Status Cancel(const std::string& plugin, const std::string& id, const std::string& backup) {
    v2::BackupItemActionCancelRequest req;
    req.set_plugin(plugin);
    req.set_operationid(id);
    req.set_backup(backup);
    google::protobuf::Empty resp;
    return v2_->Cancel(Ctx().get(), req, &resp);
  }

  std::unique_ptr<v2::BackupItemAction::Stub> v2_;
  std::unique_ptr<generated::BackupItemAction::Stub> v1_;
};

TEST_F(BackupService, AppliesToCarriesTheSelector) {
  v2::BackupItemActionAppliesToRequest req;
  req.set_plugin("test.dev/bia");
  v2::BackupItemActionAppliesToResponse resp;
  auto s = v2_->AppliesTo(Ctx().get(), req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.resourceselector().includedresources(0), "backups.test.dev");
  EXPECT_EQ(resp.resourceselector().selector(), "app=backup");
}

// The space before the comma and the closing newline are there on purpose: decoding the item and
// encoding it again would lose them, so equality shows that the original text came back.
TEST_F(BackupService, ItemWithoutUpdateIsTheOnlyFieldAndByteForByte) {
  const std::string item =
      "{\"kind\":\"Namespace\" ,\"apiVersion\":\"v1\",\"metadata\":{\"name\":\"passthrough\"}}\n";
  v2::ExecuteResponse resp;
  auto s = Execute(item, kBackup, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  // Fields at their default value take no bytes on the wire. Comparing the serialized messages
  // therefore also shows that no operation id, additional item or post-operation item was set.
  v2::ExecuteResponse only;
  only.set_item(item);
  EXPECT_EQ(resp.SerializeAsString(), only.SerializeAsString());
}

// The name in the item's metadata picks what the test action does; "update" makes it return a
// changed item along with the lists and the operation id.
TEST_F(BackupService, UpdateWithAdditionalAndPostOperationItems) {
  v2::ExecuteResponse resp;
  auto s = Execute(
      R"({"metadata":{"name":"update"},"kind":"PackageInstall","apiVersion":"packaging.carvel.dev/v1alpha1"})",
      kBackup, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(
      resp.item(),
      R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall",)"
      R"("metadata":{"annotations":{"touched":"\u003cyes \u0026 no\u003e"},"name":"update"}})");
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run when
  // it is shorter.
  ASSERT_EQ(resp.additionalitems_size(), 2);
  EXPECT_EQ(resp.additionalitems(0).resource(), "serviceaccounts");
  EXPECT_EQ(resp.additionalitems(1).group(), "kappctrl.k14s.io");
  EXPECT_EQ(resp.additionalitems(1).name(), "app");
  EXPECT_EQ(resp.operationid(), "op-7");
  ASSERT_EQ(resp.postoperationitems_size(), 1);
  EXPECT_EQ(resp.postoperationitems(0).group(), "snapshot.storage.k8s.io");
  EXPECT_EQ(resp.postoperationitems(0).resource(), "volumesnapshots");
  EXPECT_EQ(resp.postoperationitems(0).namespace_(), "ns");
  EXPECT_EQ(resp.postoperationitems(0).name(), "snap");
}

// The action answers with the namespaces it found in the backup, one additional item for each: the
// two included ones, then the excluded one. This shows that the action receives decoded values in
// their original order.
TEST_F(BackupService, ActionSeesTheDecodedBackup) {
  v2::ExecuteResponse resp;
  auto s = Execute(Item("backup-echo"), kBackup, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(resp.additionalitems_size(), 3);
  EXPECT_EQ(resp.additionalitems(0).name(), "app-*");
  EXPECT_EQ(resp.additionalitems(1).name(), "db");
  EXPECT_EQ(resp.additionalitems(2).name(), "kube-system");
  // JSON null is a complete document and decodes to a backup with nothing in it, so the call
  // succeeds with no items. Empty text is not a document and fails, as the EmptyBackup case below
  // shows.
  v2::ExecuteResponse nullResp;
  auto n = Execute(Item("backup-echo"), "null", &nullResp);
  ASSERT_TRUE(n.ok()) << n.error_message();
  EXPECT_EQ(nullResp.additionalitems_size(), 0);
}

// One row of the decoding table. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct DecodeCase {
  std::string name;
  std::string item, backup;
  std::string message;
};

// GoogleTest finds this function through the namespace of its argument, so it must stay in the
// same namespace as DecodeCase. Without it, failures would print the parameter as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// BackupService already derives from the test base class, so only the parameter interface is
// added, which supplies GetParam().
class BackupDecode : public BackupService, public testing::WithParamInterface<DecodeCase> {};

// The expected frame is the service's own Execute, not the action's. In two rows the item is one
// that makes the action panic with ABORTED, so getting UNKNOWN shows that the action was never
// reached.
TEST_P(BackupDecode, FailsBeforeTheActionWithAStackAtExecute) {
  const auto& c = GetParam();
  v2::ExecuteResponse resp;
  auto s = Execute(c.item, c.backup, &resp);
  ExpectFailure(s, grpc::StatusCode::UNKNOWN, c.message, "BackupItemActionGRPCServer::Execute");
}

// Each row spoils one input and keeps the other valid: the first has a bad item, the other two a
// bad backup. The last backup is well-formed JSON with text where a list belongs, so its error
// names the field and not the syntax.
INSTANTIATE_TEST_SUITE_P(
    Table, BackupDecode,
    testing::Values(DecodeCase{"MissingKind", R"({"metadata":{"name":"x"}})", kBackup,
                               R"(Object 'Kind' is missing in '{"metadata":{"name":"x"}}')"},
                    DecodeCase{"EmptyBackup", Item("panic-text"), "",
                               "unexpected end of JSON input"},
                    DecodeCase{"BackupListIsText", Item("panic-text"),
                               R"({"spec":{"includedNamespaces":"db"}})",
                               "json: cannot unmarshal string into Go struct field "
                               "BackupSpec.spec.includedNamespaces of type "
                               "[]string"}),
    [](const auto& info) { return info.param.name; });

// Three ways for Execute to fail, told apart by status code and by the frame expected in the
// stack. An error returned by the action keeps the action's own frame.
TEST_F(BackupService, ExecuteErrorsAndPanics) {
  v2::ExecuteResponse resp;
  ExpectFailure(Execute(Item("error-stack"), kBackup, &resp), grpc::StatusCode::UNKNOWN,
                "unable to get associated App ID: lower failure", "TestBackupActionV2::Execute");
  // A panic is turned into a status, ABORTED with a "plugin panicked: " prefix. The next call gets
  // an ordinary answer, so the program has survived it.
  ExpectFailure(Execute(Item("panic-text"), kBackup, &resp), grpc::StatusCode::ABORTED,
                "plugin panicked: boom", "HandlePanic");
  // Here the action itself succeeds, but its item holds a NaN, which JSON cannot express. The
  // failure arises while the service encodes the result, hence the service's frame.
  ExpectFailure(Execute(Item("nan"), kBackup, &resp), grpc::StatusCode::UNKNOWN,
                "json: unsupported value: NaN", "BackupItemActionGRPCServer::Execute");
}

TEST_F(BackupService, ProgressOfZeroRecordSendsBothTimestamps) {
  v2::BackupItemActionProgressResponse resp;
  auto s = Progress("zero", kBackup, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_TRUE(resp.has_progress());
  const auto& p = resp.progress();
  EXPECT_FALSE(p.completed());
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.ncompleted(), 0);
  EXPECT_EQ(p.ntotal(), 0);
  // Presence is checked first because an absent Timestamp reads as 0 seconds, which is 1970 and a
  // different answer from the zero time.
  ASSERT_TRUE(p.has_started());
  ASSERT_TRUE(p.has_updated());
  EXPECT_EQ(p.started().seconds(), kZeroTime);
  EXPECT_EQ(p.started().nanos(), 0);
  EXPECT_EQ(p.updated().seconds(), kZeroTime);
}

// Paired fields get different values, 5 and 10 for the counts and times 60 seconds apart, so a
// swapped pair would show. The description repeats the operation id, which shows that the id
// reached the action.
TEST_F(BackupService, ProgressCarriesEveryField) {
  v2::BackupItemActionProgressResponse resp;
  auto s = Progress("op-7", kBackup, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const auto& p = resp.progress();
  EXPECT_TRUE(p.completed());
  EXPECT_EQ(p.ncompleted(), 5);
  EXPECT_EQ(p.ntotal(), 10);
  EXPECT_EQ(p.operationunits(), "items");
  EXPECT_EQ(p.description(), "id op-7");
  EXPECT_EQ(p.started().seconds(), 1700000000);
  EXPECT_EQ(p.started().nanos(), 123);
  EXPECT_EQ(p.updated().seconds(), 1700000060);
}

// The description is the action's own answer to an empty id, so the service passes the id on
// without judging it.
TEST_F(BackupService, ProgressWithEmptyIdStillCallsTheAction) {
  v2::BackupItemActionProgressResponse resp;
  auto s = Progress("", kBackup, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.progress().description(), "empty id");
}

TEST_F(BackupService, ProgressFailures) {
  v2::BackupItemActionProgressResponse resp;
  // The backup is decoded before the action is asked, so empty text fails with the service's frame
  // whatever the id is.
  ExpectFailure(Progress("op", "", &resp), grpc::StatusCode::UNKNOWN,
                "unexpected end of JSON input", "BackupItemActionGRPCServer::Progress");
  ExpectFailure(Progress("fail", kBackup, &resp), grpc::StatusCode::UNKNOWN, "no progress for fail",
                "TestBackupActionV2::Progress");
  // The status is ABORTED as for other panics, but the expected text has no "plugin panicked: "
  // prefix.
  ExpectFailure(Progress("panic-stacked", kBackup, &resp), grpc::StatusCode::ABORTED,
                "stacked panic", "failure");
}

TEST_F(BackupService, Cancel) {
  EXPECT_TRUE(Cancel("test.dev/bia", "op-7", kBackup).ok());
  EXPECT_TRUE(Cancel("test.dev/bia", "", kBackup).ok());
  ExpectFailure(Cancel("test.dev/bia", "fail", kBackup), grpc::StatusCode::UNKNOWN,
                "cannot cancel fail", "TestBackupActionV2::Cancel");
  // Well-formed JSON of the wrong shape: an array where an object belongs gives a type error, not
  // a syntax error.
  ExpectFailure(Cancel("test.dev/bia", "op", "[1]"), grpc::StatusCode::UNKNOWN,
                "json: cannot unmarshal array into Go value of type v1.Backup",
                "BackupItemActionGRPCServer::Cancel");
  // This name is registered, but as a RestoreItemAction. Lookup goes by kind and name together, so
  // under this kind it is not found.
  ExpectFailure(Cancel("test.dev/ria", "op", kBackup), grpc::StatusCode::UNKNOWN,
                NotFound("BackupItemActionV2", "test.dev/ria"), "GetHandler");
}

// The plugin is registered under this kind, so the lookup succeeds, but the object it yields is of
// another type. Only the end of the message is compared, since the text before the type's name is
// not part of what is tested.
TEST_F(BackupService, InstanceOfTheWrongTypeIsRefusedInGetImpl) {
  v2::ExecuteResponse resp;
  auto s = Execute(Item("x"), kBackup, &resp, "test.dev/not-an-action");
  EXPECT_TRUE(s.error_message().ends_with("NotAnAction is not a backup item action"))
      << s.error_message();
  // The text was checked above and is passed back as its own expectation; this call adds the
  // status code and the getImpl frame.
  ExpectFailure(s, grpc::StatusCode::UNKNOWN, s.error_message(), "getImpl");
}

TEST_F(BackupService, VersionOneAppliesToAndExecute) {
  generated::BackupItemActionAppliesToRequest areq;
  areq.set_plugin("test.dev/bia1");
  generated::BackupItemActionAppliesToResponse aresp;
  auto a = v1_->AppliesTo(Ctx().get(), areq, &aresp);
  ASSERT_TRUE(a.ok()) << a.error_message();
  EXPECT_EQ(aresp.resourceselector().selector(), "app=backup1");

  generated::ExecuteRequest req;
  req.set_plugin("test.dev/bia1");
  req.set_backup(kBackup);
  // The leading space would vanish if the item were decoded and encoded again, so the comparison
  // with req.item() below shows a byte-for-byte return.
  req.set_item(" " + Item("passthrough"));
  generated::ExecuteResponse resp;
  auto p = v1_->Execute(Ctx().get(), req, &resp);
  ASSERT_TRUE(p.ok()) << p.error_message();
  EXPECT_EQ(resp.item(), req.item());
  EXPECT_EQ(resp.additionalitems_size(), 0);

  // Only the item changes; the plugin and the backup stay set from the call above.
  req.set_item(Item("update"));
  auto u = v1_->Execute(Ctx().get(), req, &resp);
  ASSERT_TRUE(u.ok()) << u.error_message();
  EXPECT_EQ(
      resp.item(),
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"annotations":{"touched":"\u003cyes \u0026 no\u003e"},)"
      R"("name":"update","namespace":"ns"}})");
  ASSERT_EQ(resp.additionalitems_size(), 2);
  EXPECT_EQ(resp.additionalitems(0).resource(), "secrets");
  EXPECT_EQ(resp.additionalitems(1).resource(), "configmaps");
}

// One request is altered step by step, and each step relies on what the earlier ones left in it,
// so the order of the blocks matters.
TEST_F(BackupService, VersionOneFailures) {
  generated::ExecuteRequest req;
  req.set_plugin("test.dev/bia1");
  req.set_item(Item("error-status"));
  req.set_backup(kBackup);
  generated::ExecuteResponse resp;
  // The action wraps an error that carries a gRPC status. The inner code NOT_FOUND reaches the
  // client instead of UNKNOWN, while the message keeps the wrapping text.
  ExpectFailure(v1_->Execute(Ctx().get(), req, &resp), grpc::StatusCode::NOT_FOUND,
                "lookup failed: rpc error: code = NotFound desc = thing missing", "failure");
  // The item still asks for the NOT_FOUND error, so this different answer shows that the backup is
  // decoded before the action runs.
  req.set_backup("");
  ExpectFailure(v1_->Execute(Ctx().get(), req, &resp), grpc::StatusCode::UNKNOWN,
                "unexpected end of JSON input", "BackupItemActionGRPCServer::Execute");
  // The backup is still empty, yet the complaint is about the instance: the plugin is resolved
  // before any input is decoded.
  req.set_plugin("test.dev/not-an-action");
  auto s = v1_->Execute(Ctx().get(), req, &resp);
  EXPECT_TRUE(s.error_message().ends_with("NotAnAction is not a backup item action"))
      << s.error_message();
  // This plugin is registered for version 2 only. The two versions are separate kinds, so version
  // 1 does not find it.
  req.set_plugin("test.dev/bia");
  ExpectFailure(v1_->Execute(Ctx().get(), req, &resp), grpc::StatusCode::UNKNOWN,
                NotFound("BackupItemAction", "test.dev/bia"), "GetHandler");
}

}  // namespace
}  // namespace services_e2e
