// The six services of the kinds this system fills with no plugin, driven
// through the socket: complete with the test plugins registered, and
// answering "not found" for every method when nothing is registered.
#include <google/protobuf/empty.pb.h>

#include "BackupItemAction.grpc.pb.h"
#include "DeleteItemAction.grpc.pb.h"
#include "ObjectStore.grpc.pb.h"
#include "PluginLister.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "VolumeSnapshotter.grpc.pb.h"
#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "itemblockaction/v1/ItemBlockAction.grpc.pb.h"
#include "restoreitemaction/v2/RestoreItemAction.grpc.pb.h"
#include "tests/support/env.h"
#include "tests/support/services_e2e.h"
#include "tools/driver/grpc_calls.h"

namespace services_e2e {
namespace {

// The names "a" and "b" come back in this order from GetRelatedItems in the ItemBlockAction test,
// so the two must be changed together.
const std::string kBackup = R"({"kind":"Backup","spec":{"includedNamespaces":["a","b"]}})";
// Has no apiVersion, and the calls below that send it are still expected to succeed.
const std::string kRestore = R"({"kind":"Restore","spec":{"backupName":"b1"}})";

using OtherServices = TestPluginsSuite;

// --- The plugin list that Serve builds ---

TEST_F(OtherServices, ListPluginsInKindOrderSortedWithinKind) {
  auto stub = generated::PluginLister::NewStub(ch());
  generated::Empty req;
  generated::ListPluginsResponse resp;
  auto s = stub->ListPlugins(Ctx().get(), req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  // Kind and name are joined into one string for each entry, so a single vector comparison covers
  // content, order and count, and a failure prints both lists readably.
  std::vector<std::string> got;
  for (const auto& p : resp.plugins()) {
    // Every plugin is served by the same program, so each entry must carry the path that the test
    // environment gives for it.
    EXPECT_EQ(p.command(), testsupport::EnvPath("ORVANTA_SERVICES_TESTPLUGINS"));
    got.push_back(p.kind() + " " + p.name());
  }
  // The kinds follow a fixed order that is not alphabetical: VolumeSnapshotter stands before
  // ObjectStore. Only the names within a kind are sorted, so "ria" precedes "ria-empty". The
  // not-an-action entry appears under all eight kinds, which is what lets the wrong-type test
  // further down reach each service's type check.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "BackupItemAction test.dev/bia1",
                     "BackupItemAction test.dev/not-an-action",
                     "BackupItemActionV2 test.dev/bia",
                     "BackupItemActionV2 test.dev/not-an-action",
                     "VolumeSnapshotter test.dev/not-an-action",
                     "VolumeSnapshotter test.dev/vs",
                     "ObjectStore test.dev/not-an-action",
                     "ObjectStore test.dev/store",
                     "RestoreItemAction test.dev/flaky",
                     "RestoreItemAction test.dev/not-an-action",
                     "RestoreItemAction test.dev/ria",
                     "RestoreItemAction test.dev/ria-empty",
                     "RestoreItemActionV2 test.dev/not-an-action",
                     "RestoreItemActionV2 test.dev/ria2",
                     "DeleteItemAction test.dev/dia",
                     "DeleteItemAction test.dev/not-an-action",
                     "ItemBlockAction test.dev/iba",
                     "ItemBlockAction test.dev/not-an-action",
                 }));
}

// --- DeleteItemAction ---

TEST_F(OtherServices, DeleteItemAction) {
  auto stub = generated::DeleteItemAction::NewStub(ch());
  generated::DeleteItemActionAppliesToRequest areq;
  areq.set_plugin("test.dev/dia");
  generated::DeleteItemActionAppliesToResponse aresp;
  ASSERT_TRUE(stub->AppliesTo(Ctx().get(), areq, &aresp).ok());
  EXPECT_EQ(aresp.resourceselector().selector(), "app=delete");

  // The request is reused for all four calls. Each step replaces only the fields it names, so the
  // plugin, and at first the backup, carry over.
  generated::DeleteItemActionExecuteRequest req;
  req.set_plugin("test.dev/dia");
  req.set_item(Item("check-backup"));
  req.set_backup(kBackup);
  generated::Empty empty;
  auto ok = stub->Execute(Ctx().get(), req, &empty);
  EXPECT_TRUE(ok.ok()) << ok.error_message();

  req.set_item(Item("error-stack"));
  ExpectFailure(stub->Execute(Ctx().get(), req, &empty), grpc::StatusCode::UNKNOWN,
                "unable to get associated App ID: lower failure", "failure");
  // The item does have a kind, but an apiVersion may hold at most one slash, as in group/version.
  // With "a/b/c" the pair cannot be read, and the error expected is the one for a missing kind.
  req.set_item(R"({"kind":"X","apiVersion":"a/b/c"})");
  ExpectFailure(stub->Execute(Ctx().get(), req, &empty), grpc::StatusCode::UNKNOWN,
                R"(Object 'Kind' is missing in '{"kind":"X","apiVersion":"a/b/c"}')",
                "DeleteItemActionGRPCServer::Execute");
  // Both inputs would fail: the item makes the action panic and the backup is cut off after its
  // brace. Getting the decoding error shows that the action is not called until both are decoded.
  req.set_item(Item("panic-text"));
  req.set_backup("{");
  ExpectFailure(stub->Execute(Ctx().get(), req, &empty), grpc::StatusCode::UNKNOWN,
                "unexpected end of JSON input", "DeleteItemActionGRPCServer::Execute");
}

// --- ObjectStore ---

TEST_F(OtherServices, PutThenGetFortyThousandBytes) {
  auto stub = generated::ObjectStore::NewStub(ch());
  std::string body(40000, '\0');
  // The pattern i * 7 repeats every 256 bytes, and i / 256 shifts each block by one more, so no
  // two blocks are alike: byte 0 is 0, byte 256 is 1793 mod 256 = 1. Pieces that are swapped,
  // repeated or dropped would therefore show in the final comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 256);

  {
    // A streaming call uses its context until Finish returns, so it is held in a variable and not
    // passed as a temporary as in the unary calls. The same goes for the reply, which is filled
    // only at the end.
    auto ctx = Ctx();
    generated::Empty reply;
    auto writer = stub->PutObject(ctx.get(), &reply);
    // 40000 bytes in steps of 3000 make 14 messages, the last with 1000 bytes, since substr stops
    // at the end of the body. The step does not divide the 16384-byte reads seen below, so the
    // service has to join and split messages.
    for (size_t off = 0; off < body.size(); off += 3000) {
      generated::PutObjectRequest m;
      // Only the first message's plugin, bucket and key count.
      m.set_plugin(off == 0 ? "test.dev/store" : "test.dev/ignored");
      m.set_bucket(off == 0 ? "bkt" : "ignored");
      m.set_key(off == 0 ? "obj" : "ignored");
      m.set_body(body.substr(off, 3000));
      ASSERT_TRUE(writer->Write(m));
    }
    // Ends the client's half of the stream, which is how the service learns that the body is
    // complete. Finish then waits for the status.
    ASSERT_TRUE(writer->WritesDone());
    auto s = writer->Finish();
    ASSERT_TRUE(s.ok()) << s.error_message();
  }

  // Each read of the body filled the plugin's buffer until the stream ended.
  generated::ListObjectsRequest lreq;
  lreq.set_plugin("test.dev/store");
  // In the test store this bucket name is a query, not a place: the listing returns the sizes of
  // the reads made while the object was stored. It must therefore come after the upload has
  // finished.
  lreq.set_bucket("reads");
  lreq.set_prefix("obj");
  generated::ListObjectsResponse lresp;
  ASSERT_TRUE(stub->ListObjects(Ctx().get(), lreq, &lresp).ok());
  // Two full reads give 32768 bytes and the third the remaining 40000 - 32768 = 7232. The end of
  // the stream then arrives as a separate read of 0 bytes.
  EXPECT_EQ(std::vector<std::string>(lresp.keys().begin(), lresp.keys().end()),
            (std::vector<std::string>{"16384", "16384", "7232", "0+eof"}));

  generated::GetObjectRequest greq;
  greq.set_plugin("test.dev/store");
  greq.set_bucket("bkt");
  greq.set_key("obj");
  auto ctx = Ctx();
  auto reader = stub->GetObject(ctx.get(), greq);
  std::vector<size_t> sizes;
  std::string got;
  generated::Bytes b;
  // Read returns false both at a normal end and on failure; only the status from Finish tells them
  // apart, so it is checked before the data is compared.
  while (reader->Read(&b)) {
    sizes.push_back(b.data().size());
    got += b.data();
  }
  auto s = reader->Finish();
  ASSERT_TRUE(s.ok()) << s.error_message();
  // The object comes back in the same 16384-byte pieces, and no empty message is sent for the end
  // of the data.
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(got, body);

  // This request is sent twice, before and after the deletion, so the two answers differ only
  // because of the DeleteObject between them.
  generated::ObjectExistsRequest ereq;
  ereq.set_plugin("test.dev/store");
  ereq.set_bucket("bkt");
  ereq.set_key("obj");
  generated::ObjectExistsResponse eresp;
  ASSERT_TRUE(stub->ObjectExists(Ctx().get(), ereq, &eresp).ok());
  EXPECT_TRUE(eresp.exists());

  generated::DeleteObjectRequest dreq;
  dreq.set_plugin("test.dev/store");
  dreq.set_bucket("bkt");
  dreq.set_key("obj");
  generated::Empty empty;
  ASSERT_TRUE(stub->DeleteObject(Ctx().get(), dreq, &empty).ok());
  ASSERT_TRUE(stub->ObjectExists(Ctx().get(), ereq, &eresp).ok());
  EXPECT_FALSE(eresp.exists());
  // Deleting the same key again is an error, not a silent success, and it comes from the store
  // itself.
  ExpectFailure(stub->DeleteObject(Ctx().get(), dreq, &empty), grpc::StatusCode::UNKNOWN,
                "no object obj", "TestObjectStore::DeleteObject");
}

TEST_F(OtherServices, PutObjectFailures) {
  auto stub = generated::ObjectStore::NewStub(ch());
  {
    // A stream that ends before its first message.
    auto ctx = Ctx();
    generated::Empty reply;
    auto writer = stub->PutObject(ctx.get(), &reply);
    // Closing the writing side at once leaves the service without a first message and so without a
    // plugin name. The end of the stream is then reported as an error, not treated as an empty
    // object.
    ASSERT_TRUE(writer->WritesDone());
    ExpectFailure(writer->Finish(), grpc::StatusCode::UNKNOWN, "EOF",
                  "ObjectStoreGRPCServer::PutObject");
  }
  {
    auto ctx = Ctx();
    generated::Empty reply;
    auto writer = stub->PutObject(ctx.get(), &reply);
    generated::PutObjectRequest m;
    m.set_plugin("test.dev/store");
    m.set_bucket("bkt");
    // The key picks the failure in the test store. The upload itself goes through normally, and
    // the store's error reaches the client only through Finish.
    m.set_key("error-plain");
    m.set_body("data");
    ASSERT_TRUE(writer->Write(m));
    ASSERT_TRUE(writer->WritesDone());
    ExpectFailure(writer->Finish(), grpc::StatusCode::UNKNOWN, "plain failure 7", "");
  }
}

TEST_F(OtherServices, GetObjectFailuresCloseTheStream) {
  auto stub = generated::ObjectStore::NewStub(ch());
  // Reads one object to its end, stores the number of messages received in *messages and returns
  // the final status, so a test can tell whether data was sent ahead of the error.
  auto get = [&](const std::string& key, int* messages) {
    generated::GetObjectRequest req;
    req.set_plugin("test.dev/store");
    req.set_bucket("bkt");
    req.set_key(key);
    auto ctx = Ctx();
    auto reader = stub->GetObject(ctx.get(), req);
    generated::Bytes b;
    *messages = 0;
    while (reader->Read(&b)) ++*messages;
    return reader->Finish();
  };
  // Asks the test store how many object streams it has closed so far. The listing of this bucket
  // holds a single key with the count as text; any other shape gives -1, which cannot satisfy the
  // comparisons below.
  auto closes = [&] {
    generated::ListObjectsRequest req;
    req.set_plugin("test.dev/store");
    req.set_bucket("closes");
    generated::ListObjectsResponse resp;
    EXPECT_TRUE(stub->ListObjects(Ctx().get(), req, &resp).ok());
    return resp.keys_size() == 1 ? std::stoi(resp.keys(0)) : -1;
  };
  int messages = 0;
  // The store fails while opening the object, so there is no stream to close. That is why the
  // baseline can be taken after this call.
  ExpectFailure(get("missing", &messages), grpc::StatusCode::UNKNOWN, "no object missing",
                "TestObjectStore::GetObject");
  EXPECT_EQ(messages, 0);
  // The count is kept in the plugin process, so the test compares against this baseline and does
  // not depend on streams closed earlier.
  const int before = closes();
  // Here the object opens and the first read fails. The frame is the service's, no data message
  // precedes the error, and the stream has been closed once.
  ExpectFailure(get("fail-read", &messages), grpc::StatusCode::UNKNOWN, "disk on fire",
                "ObjectStoreGRPCServer::GetObject");
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(closes(), before + 1);
  // A panic inside a read must not skip the close either, so the count rises once more, to before
  // + 2.
  ExpectFailure(get("panic-read", &messages), grpc::StatusCode::ABORTED,
                "plugin panicked: read panicked", "HandlePanic");
  EXPECT_EQ(closes(), before + 2);
  // A store that returns no stream at all is reported the same way as a panic, with ABORTED, so
  // the client still gets a status.
  ExpectFailure(get("null-stream", &messages), grpc::StatusCode::ABORTED,
                "plugin panicked: object store returned no object stream", "HandlePanic");
}

TEST_F(OtherServices, ObjectStoreUnaryMethods) {
  auto stub = generated::ObjectStore::NewStub(ch());
  generated::ObjectStoreInitRequest ireq;
  // The config set here has a visible effect on the prefix listing below, so Init must come first.
  ireq.set_plugin("test.dev/store");
  (*ireq.mutable_config())["region"] = "eu";
  (*ireq.mutable_config())["bucket"] = "b";
  generated::Empty empty;
  ASSERT_TRUE(stub->Init(Ctx().get(), ireq, &empty).ok());

  generated::ListCommonPrefixesRequest preq;
  preq.set_plugin("test.dev/store");
  preq.set_bucket("bkt");
  preq.set_prefix("p/");
  preq.set_delimiter("/");
  generated::ListCommonPrefixesResponse presp;
  ASSERT_TRUE(stub->ListCommonPrefixes(Ctx().get(), preq, &presp).ok());
  // Each result is the requested prefix, a key of the config given to Init, and the delimiter:
  // "p/" + "region" + "/". This shows that the config arrived. The keys were added with region
  // first, but the result is sorted.
  EXPECT_EQ(std::vector<std::string>(presp.prefixes().begin(), presp.prefixes().end()),
            (std::vector<std::string>{"p/bucket/", "p/region/"}));

  generated::CreateSignedURLRequest ureq;
  ureq.set_plugin("test.dev/store");
  ureq.set_bucket("bkt");
  ureq.set_key("k");
  // The value needs more than 32 bits, so a narrowing on the way to the store would change the
  // number seen in the URL.
  ureq.set_ttl(600'000'000'000);
  generated::CreateSignedURLResponse uresp;
  ASSERT_TRUE(stub->CreateSignedURL(Ctx().get(), ureq, &uresp).ok());
  EXPECT_EQ(uresp.url(), "https://bkt.test/k?ttl=600000000000");

  (*ireq.mutable_config())["fail"] = "yes";
  // The config still holds region and bucket; only the added "fail" entry makes the store refuse,
  // and its value appears in the message.
  ExpectFailure(stub->Init(Ctx().get(), ireq, &empty), grpc::StatusCode::UNKNOWN, "bad config yes",
                "TestObjectStore::Init");
  ureq.set_key("panic-text");
  ExpectFailure(stub->CreateSignedURL(Ctx().get(), ureq, &uresp), grpc::StatusCode::ABORTED,
                "plugin panicked: boom", "HandlePanic");
}

// --- VolumeSnapshotter ---

TEST_F(OtherServices, VolumeSnapshotterIopsMapping) {
  // On the wire a missing IOPS value is 0, while the plugin distinguishes "none" from a number.
  // The test checks this mapping in both directions.
  auto stub = generated::VolumeSnapshotter::NewStub(ch());
  generated::CreateVolumeRequest req;
  req.set_plugin("test.dev/vs");
  req.set_snapshotid("s1");
  req.set_volumetype("io1");
  req.set_volumeaz("az1");
  generated::CreateVolumeResponse resp;
  ASSERT_TRUE(stub->CreateVolumeFromSnapshot(Ctx().get(), req, &resp).ok());
  // The test plugin builds the id from its arguments: snapshot, type, zone and IOPS. No IOPS was
  // set in the request, so the last part reads "none" and not 0.
  EXPECT_EQ(resp.volumeid(), "vol-s1-io1-az1-none");
  req.set_iops(3000);
  ASSERT_TRUE(stub->CreateVolumeFromSnapshot(Ctx().get(), req, &resp).ok());
  EXPECT_EQ(resp.volumeid(), "vol-s1-io1-az1-3000");

  // The opposite direction: a volume with IOPS reports 3000, and one without reports 0. The same
  // reply object serves both calls, so a 3000 left over from the first would be noticed.
  generated::GetVolumeInfoRequest ireq;
  ireq.set_plugin("test.dev/vs");
  ireq.set_volumeid("io1");
  generated::GetVolumeInfoResponse iresp;
  ASSERT_TRUE(stub->GetVolumeInfo(Ctx().get(), ireq, &iresp).ok());
  EXPECT_EQ(iresp.volumetype(), "io1");
  EXPECT_EQ(iresp.iops(), 3000);
  ireq.set_volumeid("gp2");
  ASSERT_TRUE(stub->GetVolumeInfo(Ctx().get(), ireq, &iresp).ok());
  EXPECT_EQ(iresp.volumetype(), "gp2");
  EXPECT_EQ(iresp.iops(), 0);
}

TEST_F(OtherServices, VolumeSnapshotterSnapshotsAndVolumeIDs) {
  auto stub = generated::VolumeSnapshotter::NewStub(ch());
  generated::VolumeSnapshotterInitRequest init;
  init.set_plugin("test.dev/vs");
  (*init.mutable_config())["a"] = "1";
  generated::Empty empty;
  ASSERT_TRUE(stub->Init(Ctx().get(), init, &empty).ok());

  generated::CreateSnapshotRequest creq;
  creq.set_plugin("test.dev/vs");
  creq.set_volumeid("v1");
  creq.set_volumeaz("az");
  (*creq.mutable_tags())["b"] = "2";
  (*creq.mutable_tags())["a"] = "1";
  generated::CreateSnapshotResponse cresp;
  ASSERT_TRUE(stub->CreateSnapshot(Ctx().get(), creq, &cresp).ok());
  // The tags were added as b, then a, and a protobuf map keeps no order of its own. The id lists
  // them by key, which makes the expected text stable.
  EXPECT_EQ(cresp.snapshotid(), "snap-v1-az-a=1-b=2");

  generated::DeleteSnapshotRequest dreq;
  dreq.set_plugin("test.dev/vs");
  dreq.set_snapshotid("s");
  ASSERT_TRUE(stub->DeleteSnapshot(Ctx().get(), dreq, &empty).ok());
  // The snapshot id picks the failure; everything else in the request stays as in the successful
  // call above.
  dreq.set_snapshotid("error-plain");
  ExpectFailure(stub->DeleteSnapshot(Ctx().get(), dreq, &empty), grpc::StatusCode::UNKNOWN,
                "plain failure 7", "");

  generated::GetVolumeIDRequest greq;
  greq.set_plugin("test.dev/vs");
  // The volume travels as JSON text, and the second argument sets its kind. The returned id
  // contains the object's name, so the plugin received the decoded object.
  greq.set_persistentvolume(Item("pv1", "PersistentVolume"));
  generated::GetVolumeIDResponse gresp;
  ASSERT_TRUE(stub->GetVolumeID(Ctx().get(), greq, &gresp).ok());
  EXPECT_EQ(gresp.volumeid(), "id-of-pv1");
  // Valid JSON, but an object without a kind is refused by the service before the plugin is asked.
  greq.set_persistentvolume("{}");
  ExpectFailure(stub->GetVolumeID(Ctx().get(), greq, &gresp), grpc::StatusCode::UNKNOWN,
                "Object 'Kind' is missing in '{}'", "VolumeSnapshotterGRPCServer::GetVolumeID");

  generated::SetVolumeIDRequest sreq;
  sreq.set_plugin("test.dev/vs");
  sreq.set_persistentvolume(Item("pv1", "PersistentVolume"));
  sreq.set_volumeid("vol-9");
  generated::SetVolumeIDResponse sresp;
  ASSERT_TRUE(stub->SetVolumeID(Ctx().get(), sreq, &sresp).ok());
  EXPECT_EQ(
      sresp.persistentvolume(),
      R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"name":"pv1","namespace":"ns"},)"
      R"("spec":{"note":"a\u003cb","volumeID":"vol-9"}})");
  // The encoder's error goes back without a stack of the service's.
  sreq.set_volumeid("nan");
  ExpectFailure(stub->SetVolumeID(Ctx().get(), sreq, &sresp), grpc::StatusCode::UNKNOWN,
                "json: unsupported value: NaN", "");
}

// --- RestoreItemAction (v2) ---

TEST_F(OtherServices, RestoreV2ExecuteCarriesOperationWaitAndTimeout) {
  auto stub = v2::RestoreItemAction::NewStub(ch());
  // One row: the timeout in nanoseconds that the action returns, and the seconds and nanos
  // expected in the reply.
  struct Case {
    int64_t timeout;
    int64_t seconds;
    int32_t nanos;
  };
  // 1500000000 ns splits into 1 s and 500000000 ns. The negative value must become -1 and
  // -500000000: a protobuf Duration needs both parts to have the same sign, so rounding down to -2
  // s with positive nanos would be wrong.
  for (auto c : {Case{1'500'000'000, 1, 500'000'000}, Case{-1'500'000'000, -1, -500'000'000},
                 Case{0, 0, 0}}) {
    v2::RestoreItemActionExecuteRequest req;
    req.set_plugin("test.dev/ria2");
    // The action takes its timeout from this number in the item, so each row can ask for its own
    // value without a separate plugin.
    req.set_item(R"({"kind":"Pod","metadata":{"name":"x"},"spec":{"timeoutNanos":)" +
                 std::to_string(c.timeout) + "}}");
    req.set_itemfrombackup(Item("b"));
    req.set_restore(kRestore);
    v2::RestoreItemActionExecuteResponse resp;
    auto s = stub->Execute(Ctx().get(), req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    // The item is not changed in this case, so it must return exactly as sent.
    EXPECT_EQ(resp.item(), req.item());
    EXPECT_EQ(resp.operationid(), "op-2");
    EXPECT_TRUE(resp.waitforadditionalitems());
    // The timeout is present even in the row where it is 0, so a client can read it without
    // treating zero as a missing field.
    ASSERT_TRUE(resp.has_additionalitemsreadytimeout());
    EXPECT_EQ(resp.additionalitemsreadytimeout().seconds(), c.seconds) << c.timeout;
    EXPECT_EQ(resp.additionalitemsreadytimeout().nanos(), c.nanos) << c.timeout;
    ASSERT_EQ(resp.additionalitems_size(), 1);
    EXPECT_EQ(resp.additionalitems(0).resource(), "pods");
  }
  v2::RestoreItemActionExecuteRequest req;
  req.set_plugin("test.dev/ria2");
  req.set_item(Item("update"));
  req.set_itemfrombackup(Item("b"));
  // JSON null counts as an empty restore and the call succeeds, unlike the empty text sent at the
  // end of this test.
  req.set_restore("null");
  v2::RestoreItemActionExecuteResponse resp;
  ASSERT_TRUE(stub->Execute(Ctx().get(), req, &resp).ok());
  EXPECT_EQ(
      resp.item(),
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"annotations":{"touched":"\u003cyes \u0026 no\u003e"},)"
      R"("name":"update","namespace":"ns"}})");
  // This case starts no operation and asks for no wait; the timeout is still sent, as zero.
  EXPECT_EQ(resp.operationid(), "");
  EXPECT_FALSE(resp.waitforadditionalitems());
  ASSERT_TRUE(resp.has_additionalitemsreadytimeout());
  EXPECT_EQ(resp.additionalitemsreadytimeout().seconds(), 0);

  // Both items remain valid, so the error can only come from the restore, which is empty text and
  // not a JSON document.
  req.set_restore("");
  ExpectFailure(stub->Execute(Ctx().get(), req, &resp), grpc::StatusCode::UNKNOWN,
                "unexpected end of JSON input", "RestoreItemActionGRPCServer::Execute");
}

TEST_F(OtherServices, RestoreV2ProgressCancelAndItemsReady) {
  auto stub = v2::RestoreItemAction::NewStub(ch());
  v2::RestoreItemActionProgressRequest preq;
  preq.set_plugin("test.dev/ria2");
  preq.set_operationid("zero");
  preq.set_restore(kRestore);
  v2::RestoreItemActionProgressResponse presp;
  ASSERT_TRUE(stub->Progress(Ctx().get(), preq, &presp).ok());
  // Seconds of 0001-01-01T00:00:00Z, sent for times that were never set. An omitted Timestamp
  // would read as 0, which is 1970.
  EXPECT_EQ(presp.progress().started().seconds(), -62135596800);
  EXPECT_EQ(presp.progress().updated().seconds(), -62135596800);
  preq.set_operationid("op-2");
  ASSERT_TRUE(stub->Progress(Ctx().get(), preq, &presp).ok());
  EXPECT_EQ(presp.progress().err(), "partial");
  EXPECT_EQ(presp.progress().description(), "id op-2");
  // A moment just before 1970. The nanos of a Timestamp count forward even when the seconds are
  // negative, so -1 s and 5 ns mean -0.999999995 s.
  EXPECT_EQ(presp.progress().updated().seconds(), -1);
  EXPECT_EQ(presp.progress().updated().nanos(), 5);
  // The operation id is still the one that succeeded above, so only the empty restore can cause
  // this failure.
  preq.set_restore("");
  ExpectFailure(stub->Progress(Ctx().get(), preq, &presp), grpc::StatusCode::UNKNOWN,
                "unexpected end of JSON input", "RestoreItemActionGRPCServer::Progress");

  v2::RestoreItemActionCancelRequest creq;
  creq.set_plugin("test.dev/ria2");
  creq.set_operationid("op-2");
  creq.set_restore(kRestore);
  google::protobuf::Empty empty;
  EXPECT_TRUE(stub->Cancel(Ctx().get(), creq, &empty).ok());
  // The message is the action's own and contains the id, which shows that the id was passed
  // through.
  creq.set_operationid("fail");
  ExpectFailure(stub->Cancel(Ctx().get(), creq, &empty), grpc::StatusCode::UNKNOWN,
                "cannot cancel restore operation fail", "TestRestoreActionV2::Cancel");

  v2::RestoreItemActionItemsReadyRequest rreq;
  rreq.set_plugin("test.dev/ria2");
  rreq.set_restore(kRestore);
  // The returned pointer refers to an element owned by the request, so it is filled in place and
  // never deleted.
  auto* a = rreq.add_additionalitems();
  a->set_group("g");
  a->set_resource("r");
  a->set_namespace_("ns");
  a->set_name("a");
  // The second item leaves its group empty, as resources of the Kubernetes core group such as pods
  // do.
  auto* b = rreq.add_additionalitems();
  b->set_resource("pods");
  b->set_namespace_("ns");
  b->set_name("b");
  v2::RestoreItemActionItemsReadyResponse rresp;
  ASSERT_TRUE(stub->AreAdditionalItemsReady(Ctx().get(), rreq, &rresp).ok());
  EXPECT_TRUE(rresp.ready());
  // An array is valid JSON but not a restore, so this is a type error raised by the service,
  // although the item list is still the one accepted above.
  rreq.set_restore("[]");
  ExpectFailure(stub->AreAdditionalItemsReady(Ctx().get(), rreq, &rresp), grpc::StatusCode::UNKNOWN,
                "json: cannot unmarshal array into Go value of type v1.Restore",
                "RestoreItemActionGRPCServer::AreAdditionalItemsReady");
}

// --- ItemBlockAction ---

TEST_F(OtherServices, ItemBlockAction) {
  auto stub = v1::ItemBlockAction::NewStub(ch());
  v1::ItemBlockActionAppliesToRequest areq;
  areq.set_plugin("test.dev/iba");
  v1::ItemBlockActionAppliesToResponse aresp;
  ASSERT_TRUE(stub->AppliesTo(Ctx().get(), areq, &aresp).ok());
  EXPECT_EQ(aresp.resourceselector().selector(), "app=itemblock");

  v1::ItemBlockActionGetRelatedItemsRequest req;
  req.set_plugin("test.dev/iba");
  req.set_item(Item("pvc-1", "Pod"));
  req.set_backup(kBackup);
  v1::ItemBlockActionGetRelatedItemsResponse resp;
  ASSERT_TRUE(stub->GetRelatedItems(Ctx().get(), req, &resp).ok());
  // The first related item takes its name from the item, the other two from the included
  // namespaces of kBackup. Together they show that both inputs reach the action decoded.
  ASSERT_EQ(resp.relateditems_size(), 3);
  EXPECT_EQ(resp.relateditems(0).resource(), "persistentvolumeclaims");
  EXPECT_EQ(resp.relateditems(0).name(), "pvc-1");
  EXPECT_EQ(resp.relateditems(1).name(), "a");
  EXPECT_EQ(resp.relateditems(2).name(), "b");
  // The error wraps a gRPC status, and its NOT_FOUND code must reach the client in place of the
  // general UNKNOWN.
  req.set_item(Item("error-status"));
  ExpectFailure(stub->GetRelatedItems(Ctx().get(), req, &resp), grpc::StatusCode::NOT_FOUND,
                "lookup failed: rpc error: code = NotFound desc = thing missing", "failure");
}

// --- Lookups: a registered object of no action kind ---

TEST_F(OtherServices, InstancesOfTheWrongTypeAreRefusedInGetImpl) {
  // One row: the full gRPC path of a method, and the words that service uses to refuse an object
  // of the wrong type.
  struct Case {
    std::string method;
    std::string suffix;
  };
  generated::RestoreItemActionAppliesToRequest req;  // field 1 is the plugin in every request
  req.set_plugin("test.dev/not-an-action");
  for (const auto& c :
       {Case{"/generated.BackupItemAction/AppliesTo", "is not a backup item action"},
        Case{"/generated.DeleteItemAction/AppliesTo", "is not a delete item action"},
        Case{"/generated.ObjectStore/ObjectExists", "is not an object store"},
        Case{"/generated.VolumeSnapshotter/DeleteSnapshot", "is not a volume snapshotter"},
        Case{"/v2.RestoreItemAction/Cancel", "is not a restore item action (v2)"},
        Case{"/v1.ItemBlockAction/AppliesTo", "is not an ItemBlock action"}}) {
    // The call works on raw bytes, which is what lets one serialized request go to six different
    // services.
    auto r = tools::driver::UnaryCall(ch(), c.method, req.SerializeAsString());
    // Checks only that the call could be made. The refusal by the service is not an error here; it
    // is found in r->status.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->status.error_message().ends_with("NotAnAction " + c.suffix))
        << c.method << ": " << r->status.error_message();
    // The message has just been checked by its ending, so it is handed back unchanged; the new
    // checks are the code and the getImpl frame.
    ExpectFailure(r->status, grpc::StatusCode::UNKNOWN, r->status.error_message(), "getImpl");
  }
}

// --- Kinds without plugins ---

class NoPlugins : public testing::Test {
 protected:
  // One process serves the whole suite. release() passes ownership to the static pointer, so
  // TearDownTestSuite must delete it.
  static void SetUpTestSuite() { proc_ = StartTestPlugins(/*empty=*/true).release(); }
  // The pointer is null when the start failed, so the shutdown is guarded. Resetting it afterwards
  // keeps a repeated run of the suite from using a deleted process.
  static void TearDownTestSuite() {
    if (proc_ != nullptr) (void)proc_->ShutdownAndWait();
    delete proc_;
    proc_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use proc_
  // without checking it themselves.
  void SetUp() override { ASSERT_NE(proc_, nullptr); }
  static PluginProcess* proc_;
};

PluginProcess* NoPlugins::proc_ = nullptr;

TEST_F(NoPlugins, EveryUnaryMethodAnswersNotFoundFirst) {
  // The kind is the name expected in the "not found" message. Version 2 services share their
  // service name with version 1, but their kinds end in V2.
  struct Method {
    std::string path;
    std::string kind;
  };
  // The unary methods of the action, object store and snapshotter services. PutObject and
  // GetObject are streams and have their own test below.
  const std::vector<Method> methods = {
      {"/generated.BackupItemAction/AppliesTo", "BackupItemAction"},
      {"/generated.BackupItemAction/Execute", "BackupItemAction"},
      {"/v2.BackupItemAction/AppliesTo", "BackupItemActionV2"},
      {"/v2.BackupItemAction/Execute", "BackupItemActionV2"},
      {"/v2.BackupItemAction/Progress", "BackupItemActionV2"},
      {"/v2.BackupItemAction/Cancel", "BackupItemActionV2"},
      {"/generated.RestoreItemAction/AppliesTo", "RestoreItemAction"},
      {"/generated.RestoreItemAction/Execute", "RestoreItemAction"},
      {"/v2.RestoreItemAction/AppliesTo", "RestoreItemActionV2"},
      {"/v2.RestoreItemAction/Execute", "RestoreItemActionV2"},
      {"/v2.RestoreItemAction/Progress", "RestoreItemActionV2"},
      {"/v2.RestoreItemAction/Cancel", "RestoreItemActionV2"},
      {"/v2.RestoreItemAction/AreAdditionalItemsReady", "RestoreItemActionV2"},
      {"/generated.DeleteItemAction/AppliesTo", "DeleteItemAction"},
      {"/generated.DeleteItemAction/Execute", "DeleteItemAction"},
      {"/generated.ObjectStore/Init", "ObjectStore"},
      {"/generated.ObjectStore/ObjectExists", "ObjectStore"},
      {"/generated.ObjectStore/ListCommonPrefixes", "ObjectStore"},
      {"/generated.ObjectStore/ListObjects", "ObjectStore"},
      {"/generated.ObjectStore/DeleteObject", "ObjectStore"},
      {"/generated.ObjectStore/CreateSignedURL", "ObjectStore"},
      {"/generated.VolumeSnapshotter/Init", "VolumeSnapshotter"},
      {"/generated.VolumeSnapshotter/CreateVolumeFromSnapshot", "VolumeSnapshotter"},
      {"/generated.VolumeSnapshotter/GetVolumeInfo", "VolumeSnapshotter"},
      {"/generated.VolumeSnapshotter/CreateSnapshot", "VolumeSnapshotter"},
      {"/generated.VolumeSnapshotter/DeleteSnapshot", "VolumeSnapshotter"},
      {"/generated.VolumeSnapshotter/GetVolumeID", "VolumeSnapshotter"},
      {"/generated.VolumeSnapshotter/SetVolumeID", "VolumeSnapshotter"},
      {"/v1.ItemBlockAction/AppliesTo", "ItemBlockAction"},
      {"/v1.ItemBlockAction/GetRelatedItems", "ItemBlockAction"},
  };
  // Only the plugin field is set: an empty item, backup or restore would
  // fail to decode if the lookup did not come first.
  const std::string name = "orvanta-carvel.dev/package-restore-action";
  // Any request type with the plugin name in field 1 would do. The same bytes go to every method,
  // as in the wrong-type test above.
  generated::RestoreItemActionAppliesToRequest req;
  req.set_plugin(name);
  for (const auto& m : methods) {
    // Adds the method's path to each failure reported inside the loop; otherwise the messages
    // would not tell which row failed.
    SCOPED_TRACE(m.path);
    auto r = tools::driver::UnaryCall(proc_->Channel(), m.path, req.SerializeAsString());
    ASSERT_TRUE(r) << r.error().Text();
    ExpectFailure(r->status, grpc::StatusCode::UNKNOWN, NotFound(m.kind, name), "GetHandler");
  }
}

// The lister depends on no plugin, so with nothing registered it succeeds with an empty list,
// where the other services answer "not found".
TEST_F(NoPlugins, ListsNothing) {
  auto stub = generated::PluginLister::NewStub(proc_->Channel());
  generated::Empty req;
  generated::ListPluginsResponse resp;
  auto s = stub->ListPlugins(Ctx().get(), req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.plugins_size(), 0);
}

TEST_F(NoPlugins, StreamingMethodsAnswerNotFound) {
  auto stub = generated::ObjectStore::NewStub(proc_->Channel());
  {
    generated::GetObjectRequest req;
    req.set_plugin("x.dev/store");
    auto ctx = Ctx();
    // Opening the stream reports no error by itself. The failed lookup becomes visible only
    // through the first Read and the status from Finish.
    auto reader = stub->GetObject(ctx.get(), req);
    generated::Bytes b;
    EXPECT_FALSE(reader->Read(&b));  // no Bytes message before the status
    ExpectFailure(reader->Finish(), grpc::StatusCode::UNKNOWN,
                  NotFound("ObjectStore", "x.dev/store"), "GetHandler");
  }
  {
    auto ctx = Ctx();
    generated::Empty reply;
    auto writer = stub->PutObject(ctx.get(), &reply);
    generated::PutObjectRequest m;
    // The plugin name travels in the first message, so the service cannot look it up until that
    // message has been written.
    m.set_plugin("x.dev/store");
    m.set_body("abc");
    ASSERT_TRUE(writer->Write(m));
    // The result is not asserted, unlike in the uploads above: the call may already have been
    // answered by now, and Finish gives the status either way.
    writer->WritesDone();
    ExpectFailure(writer->Finish(), grpc::StatusCode::UNKNOWN,
                  NotFound("ObjectStore", "x.dev/store"), "GetHandler");
  }
}

}  // namespace
}  // namespace services_e2e
