// A plugin program for the services' end-to-end tests: the real plugin server
// with one test plugin of every kind (plus a few that exercise lookups),
// served by the real transport. What each plugin does is chosen by its input
// (mostly the item's metadata.name), so one process serves every case.
//
// With SERVICES_TESTPLUGINS_EMPTY=1 nothing is registered: every kind is then
// a kind without plugins.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>

#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/server.h"
#include "pkg/plugin/orvanta/backupitemaction/v1/backup_item_action.h"
#include "pkg/plugin/orvanta/backupitemaction/v2/backup_item_action.h"
#include "pkg/plugin/orvanta/deleteitemaction/delete_item_action.h"
#include "pkg/plugin/orvanta/itemblockaction/v1/item_block_action.h"
#include "pkg/plugin/orvanta/objectstore/object_store.h"
#include "pkg/plugin/orvanta/restoreitemaction/v1/restore_item_action.h"
#include "pkg/plugin/orvanta/restoreitemaction/v2/restore_item_action.h"
#include "pkg/plugin/orvanta/volumesnapshotter/volume_snapshotter.h"

namespace {

namespace errors = platform::errors;
namespace orvanta = pkg::plugin::orvanta;
namespace common = pkg::plugin::framework::common;
using orvanta::Item;
using orvanta::ResourceIdentifier;
using orvanta::ResourceSelector;
using pkg::util::logging::FieldLogger;

// Reads metadata.name as the switch for a test plugin's behaviour. Each step is checked before it
// is used, so an item without metadata, or with a name that is not a string, gives "" instead of
// throwing. The empty string matches no mode, and the plugin then takes its ordinary path.
std::string mode(const Item& item) {
  auto md = item.find("metadata");
  if (md == item.end() || !md->value().is_object()) return "";
  auto name = md->value().get_object().find("name");
  if (name == md->value().get_object().end() || !name->value().is_string()) return "";
  return std::string(name->value().get_string());
}

// The failures every action can be asked for. Returns nothing for other modes.
std::optional<errors::Error> failure(const std::string& m) {
  // Returned errors go back to the caller, which passes them on through errors::Fail; the panic
  // modes throw straight out of the calling plugin method. Callers pass whatever string they have
  // at hand, be it an item name, an operation id, an object key or a volume id. The stack of this
  // error starts in failure itself, which is why two actions build the same error on their own.
  if (m == "error-stack") {
    return errors::Wrap(errors::New("lower failure"), "unable to get associated App ID");
  }
  // Errorf attaches no stack, unlike New, so this mode covers an error that reaches the host
  // without details.
  if (m == "error-plain") return errors::Errorf("plain failure %d", 7);
  if (m == "error-status") {
    // The status error sits below a wrapper: the host must still get NOT_FOUND as the code, while
    // the text gains "lookup failed: " in front.
    return errors::Wrap(common::NewStatusError(grpc::StatusCode::NOT_FOUND, "thing missing"),
                        "lookup failed");
  }
  if (m == "error-status-details") {
    // Builds the status by hand because it needs a detail of its own. PackFrom records the message
    // type along with the data, which is what lets the host unpack it as a ResourceIdentifier
    // again.
    google::rpc::Status st;
    st.set_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
    st.set_message("thing missing");
    generated::ResourceIdentifier id;
    id.set_resource("things");
    st.add_details()->PackFrom(id);
    return errors::Wrap(errors::Error(std::make_shared<common::GRPCStatusError>(st)),
                        "lookup failed");
  }
  // An ordinary C++ exception counts as a panic too: the host expects ABORTED with "plugin
  // panicked: boom".
  if (m == "panic-text") throw std::runtime_error("boom");
  // The thrown error has its own stack, so its text is expected without the "plugin panicked: "
  // prefix and the first frame is this function.
  if (m == "panic-stacked") throw common::PanicError{errors::New("stacked panic")};
  // Without a stack in the error, the expected text gains the prefix and a printed stack trace,
  // and the first frame is HandlePanic.
  if (m == "panic-plain-error") throw common::PanicError{errors::Errorf("plain panic")};
  // An int does not derive from std::exception, so this covers thrown values that offer no message
  // to read.
  if (m == "panic-value") throw 42;
  return std::nullopt;
}

ResourceSelector selector(const std::string& kind) {
  // The fields are filled by position: included and excluded namespaces, included and excluded
  // resources, then the label selector. For "restore" that gives "ns-restore", "restores.test.dev"
  // and "app=restore". Since each action passes its own word, a reply also shows which action
  // answered.
  return ResourceSelector{
      {"ns-" + kind}, {"kube-system"}, {kind + "s.test.dev", "pods"}, {"secrets"}, "app=" + kind};
}

Item updated(const Item& in) {
  Item out = in;
  // Replaces any annotations already there. as_object throws if metadata is not an object, but
  // callers come here only in mode "update", which mode() can find only inside a metadata object.
  // The characters <, & and > are there to exercise escaping in the encoder.
  out["metadata"].as_object()["annotations"] = boost::json::object{{"touched", "<yes & no>"}};
  return out;
}

Item withNaN(const Item& in) {
  Item out = in;
  // The JSON value can hold NaN but JSON text cannot express it, so the action succeeds and the
  // failure appears only when the service encodes the result.
  out["bad"] = std::numeric_limits<double>::quiet_NaN();
  return out;
}

orvanta::Time at(int64_t s, int32_t n) { return orvanta::Time{s, n}; }

// --- RestoreItemAction (v1) ---

class TestRestoreAction : public orvanta::restoreitemaction::v1::RestoreItemAction {
 public:
  // The flag affects AppliesTo alone; Execute behaves the same for both registered variants.
  explicit TestRestoreAction(bool emptySelector) : empty_(emptySelector) {}
  errors::Result<ResourceSelector> AppliesTo() override {
    if (empty_) return ResourceSelector{};
    return selector("restore");
  }
  errors::Result<orvanta::RestoreItemActionExecuteOutput> Execute(
      const orvanta::RestoreItemActionExecuteInput& in) override {
    const std::string m = mode(in.Item);
    // Repeats the error of failure() so that the stack starts in this method, as the host test
    // expects. It must come before the failure() call, which would otherwise answer this mode
    // first.
    if (m == "error-stack") {
      return errors::Fail(
          errors::Wrap(errors::New("lower failure"), "unable to get associated App ID"));
    }
    // Three outcomes are possible: an error to return, an exception that leaves this method, or
    // nothing, in which case the mode is handled below.
    if (auto f = failure(m)) return errors::Fail(*f);
    orvanta::RestoreItemActionExecuteOutput out;
    // A mode that matches none of these leaves UpdatedItem unset, and the service then answers
    // with the item's original bytes.
    if (m == "update") out.UpdatedItem = updated(in.Item);
    if (m == "nan") out.UpdatedItem = withNaN(in.Item);
    if (m == "from-backup") out.UpdatedItem = in.ItemFromBackup;
    if (m == "skip") {
      // The operation id and the wait flag are set although a version 1 reply has no place for
      // them, so that the host can check they are dropped. The items list group, resource,
      // namespace and name; the last one has an empty namespace.
      out.WithoutRestore().WithOperationID("op-1").WithItemsWait();
      out.AdditionalItems = {{"", "secrets", "ns", "s1"},
                             {"kappctrl.k14s.io", "apps", "ns", "a1"},
                             {"", "configmaps", "", "c"}};
    }
    return out;
  }

 private:
  bool empty_;
};

// --- BackupItemAction (v2) ---

class TestBackupActionV2 : public orvanta::backupitemaction::v2::BackupItemAction {
 public:
  errors::Result<ResourceSelector> AppliesTo() override { return selector("backup"); }
  errors::Status Cancel(const std::string& id, const orvanta::Backup& backup) override {
    // There is no item here, so the operation id picks the behaviour: "fail" gives an error naming
    // the id, and the modes of failure() work as ids too.
    if (id == "fail") return errors::Fail(errors::New("cannot cancel %s", id));
    if (auto f = failure(id)) return errors::Fail(*f);
    return {};
  }
  errors::Result<orvanta::backupitemaction::v2::ExecuteResult> Execute(
      const Item& item, const orvanta::Backup& backup) override {
    const std::string m = mode(item);
    // Built here and ahead of failure(), so that the stack starts in this class's Execute.
    if (m == "error-stack") {
      return errors::Fail(
          errors::Wrap(errors::New("lower failure"), "unable to get associated App ID"));
    }
    if (auto f = failure(m)) return errors::Fail(*f);
    orvanta::backupitemaction::v2::ExecuteResult out;
    // Fills every part of the result in one mode, with different resources in the two lists so
    // that a swap would be noticed.
    if (m == "update") {
      out.UpdatedItem = updated(item);
      out.AdditionalItems = {{"", "serviceaccounts", "ns", "sa"},
                             {"kappctrl.k14s.io", "apps", "ns", "app"}};
      out.OperationID = "op-7";
      out.PostOperationItems = {{"snapshot.storage.k8s.io", "volumesnapshots", "ns", "snap"}};
    }
    if (m == "nan") out.UpdatedItem = withNaN(item);
    // Sends the decoded backup back as additional items, since the reply has no other place to
    // show it. Included namespaces come first; excluded ones carry group "x" and resource
    // "excluded". Including a and b and excluding c gives three items in that order.
    if (m == "backup-echo") {
      for (const auto& ns : backup.includedNamespaces)
        out.AdditionalItems.push_back({"", "namespaces", "", ns});
      for (const auto& ns : backup.excludedNamespaces)
        out.AdditionalItems.push_back({"x", "excluded", "", ns});
    }
    return out;
  }
  // Aborting ends the whole process, whereas an exception would only become an ABORTED reply, so a
  // forbidden call cannot pass for an ordinary failure.
  std::string Name() override { std::abort(); }  // no service may call it
  errors::Result<orvanta::OperationProgress> Progress(const std::string& id,
                                                      const orvanta::Backup& backup) override {
    if (id == "fail") return errors::Fail(errors::New("no progress for %s", id));
    if (auto f = failure(id)) return errors::Fail(*f);
    // A progress with nothing set, including its times, as the counterpart of the full one below.
    if (id == "zero") return orvanta::OperationProgress{};
    // Filled by position, so the order must follow the struct. The description repeats the id:
    // "op" gives "id op", and an empty id gets its own text so that a lost id stands out. The
    // first time has a non-zero second part, which shows whether that part survives the trip.
    return orvanta::OperationProgress{true,
                                      "",
                                      5,
                                      10,
                                      "items",
                                      id.empty() ? "empty id" : "id " + id,
                                      at(1700000000, 123),
                                      at(1700000060, 0)};
  }
};

// --- BackupItemAction (v1) ---

class TestBackupActionV1 : public orvanta::backupitemaction::v1::BackupItemAction {
 public:
  // The word differs from the "backup" of the version 2 action, so a reply tells which of the two
  // was reached.
  errors::Result<ResourceSelector> AppliesTo() override { return selector("backup1"); }
  errors::Result<orvanta::backupitemaction::v1::ExecuteResult> Execute(
      const Item& item, const orvanta::Backup& backup) override {
    const std::string m = mode(item);
    // No special case for "error-stack" here: that error comes from failure(), and its stack
    // starts there.
    if (auto f = failure(m)) return errors::Fail(*f);
    orvanta::backupitemaction::v1::ExecuteResult out;
    if (m == "update") {
      out.UpdatedItem = updated(item);
      out.AdditionalItems = {{"", "secrets", "ns", "s"}, {"", "configmaps", "ns", "c"}};
    }
    return out;
  }
};

// --- DeleteItemAction ---

class TestDeleteAction : public orvanta::deleteitemaction::DeleteItemAction {
 public:
  errors::Result<ResourceSelector> AppliesTo() override { return selector("delete"); }
  errors::Status Execute(
      const orvanta::deleteitemaction::DeleteItemActionExecuteInput& in) override {
    const std::string m = mode(in.Item);
    if (auto f = failure(m)) return errors::Fail(*f);
    // This kind returns only a status, so the decoded backup cannot be echoed and is checked here
    // instead. Success means exactly a and b, in that order; otherwise the error prints what
    // arrived.
    if (m == "check-backup" && in.Backup.includedNamespaces != std::vector<std::string>{"a", "b"}) {
      return errors::Fail(errors::Errorf("backup not decoded: %v", in.Backup.includedNamespaces));
    }
    return {};
  }
};

// --- ObjectStore ---

class memoryObject : public orvanta::objectstore::ReadCloser {
 public:
  // Owns its copy of the data but only borrows the counter, which belongs to the store, so the
  // store must outlive its streams.
  memoryObject(std::string data, std::atomic<int>* closes)
      : data_(std::move(data)), closes_(closes) {}
  errors::Result<orvanta::objectstore::ReadResult> Read(std::span<char> buf) override {
    // The content itself is the switch: GetObject puts the key in as data for these two cases. A
    // stored object with exactly this content would act the same way.
    if (data_ == "fail-read") return errors::Fail(errors::New("disk on fire"));
    if (data_ == "panic-read") throw std::runtime_error("read panicked");
    // pos_ never passes the size, so the subtraction cannot wrap. Ten bytes read through a 4-byte
    // buffer come as 4, 4 and 2, and the end is reported together with the last 2 bytes and not by
    // an extra read. An empty object gives 0 bytes and the end at once.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return orvanta::objectstore::ReadResult{n, pos_ == data_.size()};
  }
  errors::Status Close() override {
    // Counts calls, so closing a stream twice would show as two. It runs without the store's
    // mutex, hence the atomic counter.
    closes_->fetch_add(1);
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::atomic<int>* closes_;
};

// Keeps objects in memory. Test hooks, reached through ordinary methods:
// ListObjects("reads", key) gives the sizes of the reads PutObject made for
// key; ListObjects("closes", _) gives how many GetObject streams were closed.
class TestObjectStore : public orvanta::objectstore::ObjectStore {
 public:
  errors::Result<std::string> CreateSignedURL(const std::string& bucket, const std::string& key,
                                              int64_t ttl) override {
    if (auto f = failure(key)) return errors::Fail(*f);
    // Every argument ends up in the result, with ttl in plain decimal, so a value changed on the
    // way is visible to the host.
    return "https://" + bucket + ".test/" + key + "?ttl=" + std::to_string(ttl);
  }
  errors::Status DeleteObject(const std::string& bucket, const std::string& key) override {
    std::lock_guard l(mu_);
    // erase returns how many entries it removed, so the existence check and the removal are one
    // step under the lock.
    if (objects_.erase(bucket + "/" + key) == 0)
      return errors::Fail(errors::New("no object %s", key));
    return {};
  }
  errors::Result<std::unique_ptr<orvanta::objectstore::ReadCloser>> GetObject(
      const std::string& bucket, const std::string& key) override {
    if (auto f = failure(key)) return errors::Fail(*f);
    // Opening succeeds and only the first Read fails or throws, which puts the failure after the
    // stream has been handed over.
    if (key == "fail-read" || key == "panic-read")
      return std::make_unique<memoryObject>(key, &closes_);
    // A successful result that holds a null pointer, which is a different case from an error
    // result.
    if (key == "null-stream") return std::unique_ptr<orvanta::objectstore::ReadCloser>();
    std::lock_guard l(mu_);
    auto it = objects_.find(bucket + "/" + key);
    if (it == objects_.end()) return errors::Fail(errors::New("no object %s", key));
    // The stream gets a copy of the bytes, so a later PutObject or DeleteObject on the same key
    // does not change what an open stream delivers.
    return std::make_unique<memoryObject>(it->second, &closes_);
  }
  errors::Status Init(const std::map<std::string, std::string>& config) override {
    // Checked before anything is stored, so a failed Init keeps the earlier configuration. A
    // successful one replaces it as a whole.
    if (config.contains("fail"))
      return errors::Fail(errors::New("bad config %s", config.at("fail")));
    std::lock_guard l(mu_);
    config_ = config;
    return {};
  }
  errors::Result<std::vector<std::string>> ListCommonPrefixes(
      const std::string& bucket, const std::string& prefix, const std::string& delimiter) override {
    if (auto f = failure(bucket)) return errors::Fail(*f);
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    // Does not look at the stored objects: it wraps the configuration keys instead, which lets the
    // host see both what Init received and the arguments of this call. With key "region", prefix
    // "p/" and delimiter "/" the result is "p/region/".
    for (const auto& [k, v] : config_) out.push_back(prefix + k + delimiter);
    return out;
  }
  errors::Result<std::vector<std::string>> ListObjects(const std::string& bucket,
                                                       const std::string& prefix) override {
    if (auto f = failure(bucket)) return errors::Fail(*f);
    std::lock_guard l(mu_);
    // For a key never uploaded, operator[] adds an empty list and returns it. That is a write, so
    // the lock is needed even for this query.
    if (bucket == "reads") return reads_[prefix];
    if (bucket == "closes") return std::vector<std::string>{std::to_string(closes_.load())};
    std::vector<std::string> out;
    for (const auto& [k, v] : objects_) {
      // Objects are stored as bucket, slash, key. Listing bucket "b" with prefix "a" matches
      // "b/a1", and dropping the bucket's length plus one leaves "a1". Results come in map order,
      // which is sorted.
      if (k.starts_with(bucket + "/" + prefix)) out.push_back(k.substr(bucket.size() + 1));
    }
    return out;
  }
  errors::Result<bool> ObjectExists(const std::string& bucket, const std::string& key) override {
    if (auto f = failure(key)) return errors::Fail(*f);
    std::lock_guard l(mu_);
    return objects_.contains(bucket + "/" + key);
  }
  errors::Status PutObject(const std::string& bucket, const std::string& key,
                           orvanta::objectstore::Reader& body) override {
    if (auto f = failure(key)) return errors::Fail(*f);
    std::string data;
    std::vector<std::string> reads;
    // The size offered for each read. The log of reads shows how the body was cut up against this
    // limit.
    std::vector<char> buf(16384);
    for (;;) {
      auto r = body.Read(std::span<char>(buf.data(), buf.size()));
      if (!r) return errors::Fail(errors::Wrap(r.error(), "reading body"));
      // Records the size of each read and marks the last: a final read of 10 bytes becomes
      // "10+eof".
      reads.push_back(std::to_string(r->n) + (r->eof ? "+eof" : ""));
      // Must come before the end check, because the last read can bring data and the end together.
      data.append(buf.data(), r->n);
      if (r->eof) break;
    }
    // Locked only once the body is complete, so a slow upload does not block other calls and one
    // that fails midway leaves the earlier object in place. The read log is kept by key alone, so
    // the same key in two buckets shares one log, and the latest upload replaces it.
    std::lock_guard l(mu_);
    objects_[bucket + "/" + key] = std::move(data);
    reads_[key] = std::move(reads);
    return {};
  }

 private:
  // Guards the three maps below. closes_ stays outside it because streams increase it on their
  // own.
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::vector<std::string>> reads_;
  std::map<std::string, std::string> config_;
  std::atomic<int> closes_{0};
};

// --- VolumeSnapshotter ---

class TestVolumeSnapshotter : public orvanta::volumesnapshotter::VolumeSnapshotter {
 public:
  errors::Result<std::string> CreateSnapshot(
      const std::string& volumeID, const std::string& volumeAZ,
      const std::map<std::string, std::string>& tags) override {
    if (auto f = failure(volumeID)) return errors::Fail(*f);
    // Builds the id from all inputs so that the host can check each of them. Volume "v" in zone
    // "z" with tags a=1 and b=2 gives "snap-v-z-a=1-b=2"; the map keeps the tags in key order
    // whatever order they were sent in.
    std::string id = "snap-" + volumeID + "-" + volumeAZ;
    for (const auto& [k, v] : tags) id += "-" + k + "=" + v;
    return id;
  }
  errors::Result<std::string> CreateVolumeFromSnapshot(const std::string& snapshotID,
                                                       const std::string& volumeType,
                                                       const std::string& volumeAZ,
                                                       std::optional<int64_t> iops) override {
    if (auto f = failure(snapshotID)) return errors::Fail(*f);
    // An absent iops becomes "none" while a present zero becomes "0", so the two stay distinct
    // after the trip.
    return "vol-" + snapshotID + "-" + volumeType + "-" + volumeAZ + "-" +
           (iops ? std::to_string(*iops) : std::string("none"));
  }
  errors::Status DeleteSnapshot(const std::string& snapshotID) override {
    if (auto f = failure(snapshotID)) return errors::Fail(*f);
    return {};
  }
  errors::Result<std::string> GetVolumeID(const Item& pv) override {
    // The volume's own name is the mode here, and it is returned inside the id to prove that the
    // item was decoded.
    const std::string m = mode(pv);
    if (auto f = failure(m)) return errors::Fail(*f);
    return "id-of-" + m;
  }
  errors::Result<orvanta::volumesnapshotter::VolumeInfo> GetVolumeInfo(
      const std::string& volumeID, const std::string& volumeAZ) override {
    if (auto f = failure(volumeID)) return errors::Fail(*f);
    // One volume has an iops value and every other one has none, which covers both forms of the
    // optional field.
    if (volumeID == "io1") return orvanta::volumesnapshotter::VolumeInfo{"io1", 3000};
    return orvanta::volumesnapshotter::VolumeInfo{"gp2", std::nullopt};
  }
  errors::Status Init(const std::map<std::string, std::string>& config) override {
    // Only the failing case matters: unlike the object store, nothing from the configuration is
    // kept.
    if (config.contains("fail"))
      return errors::Fail(errors::New("bad config %s", config.at("fail")));
    return {};
  }
  errors::Result<Item> SetVolumeID(const Item& pv, const std::string& volumeID) override {
    if (auto f = failure(volumeID)) return errors::Fail(*f);
    // The mode is the volume id here and not the item's name, so any volume item can be used to
    // provoke the encoding failure.
    if (volumeID == "nan") return withNaN(pv);
    Item out = pv;
    // Replaces the whole spec, so fields it held before are gone. The note is there to exercise
    // escaping of "<" in the returned item.
    out["spec"] = boost::json::object{{"volumeID", volumeID}, {"note", "a<b"}};
    return out;
  }
};

// --- RestoreItemAction (v2) ---

class TestRestoreActionV2 : public orvanta::restoreitemaction::v2::RestoreItemAction {
 public:
  errors::Result<ResourceSelector> AppliesTo() override { return selector("restore2"); }
  errors::Result<bool> AreAdditionalItemsReady(const std::vector<ResourceIdentifier>& items,
                                               const orvanta::Restore& restore) override {
    // Rejects a restore that decoded to something other than an object, such as null, before the
    // items are looked at.
    if (!restore.raw.is_object()) return errors::Fail(errors::New("restore not decoded"));
    // The size is tested first, so an empty list never reaches the index.
    if (items.size() == 1 && items[0].Name == "fail")
      return errors::Fail(errors::New("cannot tell"));
    // Ready when the items arrived in order with all four fields.
    return items.size() == 2 && items[0] == ResourceIdentifier{"g", "r", "ns", "a"} &&
           items[1] == ResourceIdentifier{"", "pods", "ns", "b"};
  }
  errors::Status Cancel(const std::string& id, const orvanta::Restore& restore) override {
    // The wording names a restore operation, which tells this error apart from that of the backup
    // action's Cancel.
    if (id == "fail") return errors::Fail(errors::New("cannot cancel restore operation %s", id));
    if (auto f = failure(id)) return errors::Fail(*f);
    return {};
  }
  errors::Result<orvanta::RestoreItemActionExecuteOutput> Execute(
      const orvanta::RestoreItemActionExecuteInput& in) override {
    const std::string m = mode(in.Item);
    if (auto f = failure(m)) return errors::Fail(*f);
    orvanta::RestoreItemActionExecuteOutput out;
    if (m == "update") out.UpdatedItem = updated(in.Item);
    // Runs for any item with a spec, whatever its name, and can combine with "update". Such a spec
    // must hold timeoutNanos as a signed integer: both at() and as_int64() throw otherwise, and
    // the call ends as a panic.
    if (auto spec = in.Item.find("spec"); spec != in.Item.end()) {
      out.AdditionalItemsReadyTimeout = spec->value().at("timeoutNanos").as_int64();
      out.WithOperationID("op-2").WithItemsWait();
      out.AdditionalItems = {{"", "pods", "ns", "p"}};
    }
    return out;
  }
  std::string Name() override { std::abort(); }
  errors::Result<orvanta::OperationProgress> Progress(const std::string& id,
                                                      const orvanta::Restore& restore) override {
    if (id == "fail") return errors::Fail(errors::New("no progress for %s", id));
    if (auto f = failure(id)) return errors::Fail(*f);
    if (id == "zero") return orvanta::OperationProgress{};
    // Differs from the backup action's progress on purpose of coverage: not completed, with an
    // error text, and a last time whose first part is negative. An empty id gives just "id " here.
    return orvanta::OperationProgress{false,      "partial",         1,        4, "volumes",
                                      "id " + id, at(1700000000, 0), at(-1, 5)};
  }
};

// --- ItemBlockAction ---

class TestItemBlockAction : public orvanta::itemblockaction::v1::ItemBlockAction {
 public:
  errors::Result<ResourceSelector> AppliesTo() override { return selector("itemblock"); }
  errors::Result<std::vector<ResourceIdentifier>> GetRelatedItems(
      const Item& item, const orvanta::Backup& backup) override {
    const std::string m = mode(item);
    if (auto f = failure(m)) return errors::Fail(*f);
    // The first entry carries the item's name and the rest come from the backup, so one reply
    // shows that both inputs were decoded. Item "x" with namespace a gives the claim "x" and then
    // the namespace "a".
    std::vector<ResourceIdentifier> out{{"", "persistentvolumeclaims", "ns", m}};
    for (const auto& ns : backup.includedNamespaces) out.push_back({"", "namespaces", "", ns});
    return out;
  }
  std::string Name() override { std::abort(); }
};

// A plugin object of no action kind, for the "is not a ..." checks.
class NotAnAction : public orvanta::Plugin {};

// Makes an initializer that builds a new T on each call. The arguments are captured by value,
// since the initializer is called long after factory has returned, and T must derive from
// orvanta::Plugin for the pointer to convert.
template <class T, class... A>
common::HandlerInitializer factory(A... args) {
  return [=](const FieldLogger&) -> errors::Result<std::shared_ptr<orvanta::Plugin>> {
    return std::make_shared<T>(args...);
  };
}

}  // namespace

int main(int argc, char** argv) {
  auto s = pkg::plugin::framework::NewServer();
  s->SetArgs(argc, argv);
  // getenv returns null for an unset variable, which must be tested before a string is made from
  // it. Only the exact value "1" leaves the server empty; "0" or "true" still registers
  // everything.
  const char* empty = std::getenv("SERVICES_TESTPLUGINS_EMPTY");
  if (empty == nullptr || std::string(empty) != "1") {
    // Shared ownership lets every copy of the initializer below use the same count, and keeps the
    // counter alive after this block ends.
    auto flakyCalls = std::make_shared<std::atomic<int>>(0);
    s->RegisterRestoreItemAction("test.dev/ria", factory<TestRestoreAction>(false))
        .RegisterRestoreItemAction("test.dev/ria-empty", factory<TestRestoreAction>(true))
        .RegisterRestoreItemAction("test.dev/not-an-action", factory<NotAnAction>())
        .RegisterRestoreItemAction(
            "test.dev/flaky",
            [flakyCalls](const FieldLogger&) -> errors::Result<std::shared_ptr<orvanta::Plugin>> {
              // fetch_add returns the value before the addition, so exactly one call sees 0 and
              // fails, even if several arrive at once.
              if (flakyCalls->fetch_add(1) == 0)
                return errors::Fail(errors::Errorf("factory failed once"));
              return std::make_shared<TestRestoreAction>(false);
            })
        .RegisterBackupItemActionV2("test.dev/bia", factory<TestBackupActionV2>())
        .RegisterBackupItemActionV2("test.dev/not-an-action", factory<NotAnAction>())
        .RegisterBackupItemAction("test.dev/bia1", factory<TestBackupActionV1>())
        .RegisterDeleteItemAction("test.dev/dia", factory<TestDeleteAction>())
        .RegisterObjectStore("test.dev/store", factory<TestObjectStore>())
        .RegisterVolumeSnapshotter("test.dev/vs", factory<TestVolumeSnapshotter>())
        .RegisterRestoreItemActionV2("test.dev/ria2", factory<TestRestoreActionV2>())
        .RegisterItemBlockAction("test.dev/iba", factory<TestItemBlockAction>());
    // Puts the same wrong-typed plugin under the remaining kinds; one name can serve them all
    // because lookups go by kind as well. These calls use the map forms of registration, so both
    // forms are exercised.
    s->RegisterObjectStores({{"test.dev/not-an-action", factory<NotAnAction>()}})
        .RegisterVolumeSnapshotters({{"test.dev/not-an-action", factory<NotAnAction>()}})
        .RegisterDeleteItemActions({{"test.dev/not-an-action", factory<NotAnAction>()}})
        .RegisterBackupItemActions({{"test.dev/not-an-action", factory<NotAnAction>()}})
        .RegisterRestoreItemActionsV2({{"test.dev/not-an-action", factory<NotAnAction>()}})
        .RegisterItemBlockActions({{"test.dev/not-an-action", factory<NotAnAction>()}});
  }
  // Reached with or without registrations, and its result becomes the exit status of the process.
  return s->Serve();
}
