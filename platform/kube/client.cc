/*
 * Turns a kind into a REST path, sends the GET through HTTPClient and turns the answer into JSON
 * objects or errors. Get and List share their first steps: the scheme check, then Resolve, which
 * maps the kind to a resource name from a discovery document cached by group version, then the
 * request. The response is pushed into a sink: BufferSink gathers a whole body, ListSink feeds a
 * decoder as chunks arrive. Concurrent calls share the discovery cache, which two mutexes guard.
 */
#include "platform/kube/client.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/json/json.h"
#include "platform/kube/api_errors.h"
#include "platform/kube/api_response.h"
#include "platform/kube/http_client.h"
#include "platform/kube/internal.h"
#include "platform/kube/list_decoder.h"
#include "platform/kube/url.h"

namespace platform::kube {
namespace {

using errors::Fail;

// Discovery documents are small; client-go bounds their requests at 32 s.
constexpr std::chrono::milliseconds kDiscoveryTimeout(32000);
// A failed request's body is read for its Status; nothing more is needed.
constexpr size_t kMaxErrorBody = 1 << 20;

struct Mapping {
  // The name used in request paths; namespaced decides whether a /namespaces/ segment may precede
  // it.
  std::string resource;
  bool namespaced = false;
};
using ResourceMap = std::map<std::string, Mapping>;  // kind -> resource

// Collects a whole (small) body.
class BufferSink : public ResponseSink {
 public:
  explicit BufferSink(size_t limit = SIZE_MAX) : limit_(limit) {}
  errors::Status Begin(long status, std::string_view contentType) override {
    status_ = status;
    contentType_ = contentType;
    return {};
  }
  errors::Status Data(std::string_view chunk) override {
    // Bytes past the limit are dropped without an error, so the transfer goes on: with a limit of
    // 10 and 8 bytes held, a chunk of 5 adds 2.
    if (body_.size() < limit_) body_.append(chunk.substr(0, limit_ - body_.size()));
    return {};
  }
  bool Restart() override {
    // The body comes again from its first byte, so keeping the cut part would duplicate it.
    body_.clear();
    return true;
  }
  long status_ = 0;
  std::string contentType_;
  std::string body_;

 private:
  size_t limit_;
};

// Streams a 2xx list body into the decoder; keeps the body of anything else
// for its Status. A restart starts a new decoder and tells the caller.
class ListSink : public ResponseSink {
 public:
  ListSink(ListDecoder::ItemFn fn, std::function<void()> onRestart, std::string apiVersion,
           std::string kind)
      : fn_(std::move(fn)),
        onRestart_(std::move(onRestart)),
        apiVersion_(std::move(apiVersion)),
        kind_(std::move(kind)) {}

  // A decoder exists only after a 2xx answer with a JSON media type; Data and List both branch on
  // its presence.
  errors::Status Begin(long status, std::string_view contentType) override {
    status_ = status;
    contentType_ = contentType;
    if (status >= 200 && status <= 206) {
      if (!IsJSON(MediaType(contentType))) {
        return Fail(Plain("serializer for " + std::string(contentType) + " doesn't exist"));
      }
      // The members are passed without being moved from, because a restart builds another decoder
      // out of them.
      decoder_.emplace(fn_, apiVersion_, kind_);
    }
    return {};
  }
  errors::Status Data(std::string_view chunk) override {
    // Counted for decoded bodies too, so that List can tell an empty body from a malformed one.
    bytes_ += chunk.size();
    if (decoder_) return decoder_->Write(chunk);
    if (body_.size() < kMaxErrorBody) body_.append(chunk.substr(0, kMaxErrorBody - body_.size()));
    return {};
  }
  bool Restart() override {
    // Once items have reached the caller, reading again would repeat them. That is allowed only if
    // onRestart can tell the caller to drop them.
    if (decoder_ && decoder_->Items() > 0) {
      if (!onRestart_) return false;
      onRestart_();
    }
    // The next attempt may answer with an error status, for which Begin makes no decoder; one left
    // over would make List take that answer for a list.
    decoder_.reset();
    body_.clear();
    bytes_ = 0;
    return true;
  }

  ListDecoder::ItemFn fn_;
  std::function<void()> onRestart_;
  std::string apiVersion_, kind_;
  long status_ = 0;
  std::string contentType_;
  std::string body_;
  uint64_t bytes_ = 0;
  std::optional<ListDecoder> decoder_;
};

}  // namespace

struct Client::Impl {
  std::shared_ptr<const Config> config;
  std::shared_ptr<const Scheme> scheme;
  std::unique_ptr<HTTPClient> http;

  // Guards discovered and is held only for a lookup or a store, never during a request.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const ResourceMap>> discovered;  // by group version
  // Taken before mu, never while mu is held; keep that order to avoid a deadlock.
  std::mutex fetchMu;  // one discovery request at a time

  // The core group has an empty name and its own root: "" with v1 gives /api/v1, while apps with
  // v1 gives /apis/apps/v1.
  std::string APIPrefix(const GroupVersionKind& gvk) const {
    return gvk.Group.empty() ? "/api/" + PathEscape(gvk.Version)
                             : "/apis/" + PathEscape(gvk.Group) + "/" + PathEscape(gvk.Version);
  }

  errors::Status CheckScheme(const GroupVersionKind& gvk) const {
    // A null scheme has no group versions, so each kind is refused here.
    if (scheme && scheme->Has(gvk.Group, gvk.Version)) return {};
    return Fail(Plain("no kind " + fmt::Quote(gvk.Kind) + " is registered for version " +
                      fmt::Quote(gvk.GroupVersion()) + " in scheme"));
  }

  // The returned pointer keeps the document alive after the lock is released, even if a later
  // discovery replaces the map entry.
  std::shared_ptr<const ResourceMap> Cached(const std::string& gv) {
    std::lock_guard lock(mu);
    auto it = discovered.find(gv);
    return it == discovered.end() ? nullptr : it->second;
  }

  // The resource serving gvk, from the server's discovery document for its
  // group version. A successful document is kept; a kind it lacks sends the
  // next lookup back to the server (the CRD may have been installed since).
  errors::Result<Mapping> Resolve(const GroupVersionKind& gvk) {
    const std::string gv = gvk.GroupVersion();
    if (auto m = Cached(gv)) {
      if (auto it = m->find(gvk.Kind); it != m->end()) return it->second;
    }
    std::lock_guard fetchLock(fetchMu);
    // Looks again, since another thread may have stored the document while this one waited for
    // fetchMu; without this, each waiting thread would repeat the request.
    if (auto m = Cached(gv)) {
      if (auto it = m->find(gvk.Kind); it != m->end()) return it->second;
    }
    auto discoveryFailed = [&](errors::Error cause) {
      return Fail(WrapPlain(
          WrapPlain(std::move(cause), "unable to retrieve the complete list of server APIs: " + gv),
          "failed to get API group resources"));
    };
    BufferSink sink;
    // The query parameter and kDiscoveryTimeout state the same 32 s, one for the server and one
    // for this side; change them together.
    auto st = http->Get(APIPrefix(gvk) + "?timeout=32s", sink, kDiscoveryTimeout);
    if (!st) return discoveryFailed(st.error());
    if (sink.status_ < 200 || sink.status_ > 206) {
      auto err = ResponseError(sink.status_, sink.contentType_, sink.body_, "", "", "");
      // A 404 means that the group version is not served, which callers see as the same error as a
      // missing kind. Nothing is cached, so the next lookup asks again.
      if (IsNotFound(err)) return Fail(errors::Error(std::make_shared<NoKindMatchError>(gvk)));
      return discoveryFailed(err);
    }
    auto doc = json::ParseObject(sink.body_);
    if (!doc) return discoveryFailed(doc.error());
    auto map = std::make_shared<ResourceMap>();
    // A document without a resources array leaves the map empty and ends in NoKindMatchError
    // below.
    if (auto* res = doc->if_contains("resources"); res && res->is_array()) {
      for (const auto& r : res->get_array()) {
        if (!r.is_object()) continue;
        const auto& o = r.get_object();
        auto* name = o.if_contains("name");
        auto* kind = o.if_contains("kind");
        auto* ns = o.if_contains("namespaced");
        if (!name || !name->is_string() || !kind || !kind->is_string()) continue;
        std::string n(name->get_string());
        // An entry such as "pods/status" can carry the kind of its parent, and must not become the
        // path for that kind.
        if (n.find('/') != std::string::npos) continue;  // a subresource
        // emplace keeps the first entry when several resources name the same kind.
        map->emplace(std::string(kind->get_string()),
                     Mapping{n, ns && ns->is_bool() && ns->get_bool()});
      }
    }
    {
      // Stored even when the wanted kind is absent, replacing the older document for all kinds of
      // this group version.
      std::lock_guard lock(mu);
      discovered[gv] = map;
    }
    if (auto it = map->find(gvk.Kind); it != map->end()) return it->second;
    return Fail(errors::Error(std::make_shared<NoKindMatchError>(gvk)));
  }
};

// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
Client::~Client() = default;

const std::shared_ptr<const Config>& Client::ClientConfig() const { return impl_->config; }

errors::Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const Config> config,
                                                    std::shared_ptr<const Scheme> scheme) {
  if (!config) return Fail(Plain("must provide non-nil rest.Config to client.New"));
  // Must come before config is moved into the Impl below.
  auto http = HTTPClient::New(*config);
  if (!http) return Fail(http.error());
  // The constructor is private, so make_shared cannot call it.
  std::shared_ptr<Client> c(new Client());
  c->impl_ = std::make_unique<Impl>();
  c->impl_->config = std::move(config);
  c->impl_->scheme = std::move(scheme);
  c->impl_->http = std::move(*http);
  return c;
}

errors::Result<boost::json::object> Client::Get(const GroupVersionKind& gvk, std::string_view ns,
                                                std::string_view name) {
  auto st = impl_->CheckScheme(gvk);
  if (!st) return Fail(st.error());
  // An empty name would leave a path ending in "/" after the resource, which no longer names one
  // object.
  if (name.empty()) return Fail(Plain("resource name may not be empty"));
  auto m = impl_->Resolve(gvk);
  if (!m) return Fail(m.error());
  std::string path = impl_->APIPrefix(gvk);
  if (m->namespaced && !ns.empty()) path += "/namespaces/" + PathEscape(ns);
  // For example, if discovery maps a namespaced kind of core v1 to "pods", ns "a" and name "b"
  // give /api/v1/namespaces/a/pods/b.
  path += "/" + PathEscape(m->resource) + "/" + PathEscape(name);
  BufferSink sink;
  auto got = impl_->http->Get(path, sink);
  if (!got) return Fail(got.error());
  // Tested before the media type, so that a failure with a plain text body is still reported by
  // its status code.
  if (sink.status_ < 200 || sink.status_ > 206) {
    return Fail(
        ResponseError(sink.status_, sink.contentType_, sink.body_, gvk.Group, m->resource, name));
  }
  if (!IsJSON(MediaType(sink.contentType_))) {
    return Fail(Plain("serializer for " + sink.contentType_ + " doesn't exist"));
  }
  if (sink.body_.empty()) {
    return Fail(Plain("0-length response with status code: " + std::to_string(sink.status_) +
                      " and content type: " + sink.contentType_));
  }
  auto obj = json::ParseObject(sink.body_);
  if (!obj) return Fail(obj.error());
  auto str = [&](std::string_view k) {
    auto* p = obj->if_contains(k);
    return p && p->is_string() ? std::string(p->get_string()) : std::string();
  };
  // A v1 Status can arrive with a 2xx code in place of the object. A missing status field reads as
  // "" here and so counts as not successful.
  if (str("kind") == "Status" && str("apiVersion") == "v1" && str("status") != "Success") {
    return Fail(
        ResponseError(sink.status_, sink.contentType_, sink.body_, gvk.Group, m->resource, name));
  }
  return std::move(*obj);
}

errors::Status Client::List(const GroupVersionKind& gvk, std::string_view ns, const ItemFn& onItem,
                            const std::function<void()>& onRestart) {
  auto st = impl_->CheckScheme(gvk);
  if (!st) return st;
  auto m = impl_->Resolve(gvk);
  if (!m) return Fail(m.error());
  std::string path = impl_->APIPrefix(gvk);
  // With an empty ns the segment is left out, and the path covers all namespaces.
  if (m->namespaced && !ns.empty()) path += "/namespaces/" + PathEscape(ns);
  path += "/" + PathEscape(m->resource);
  ListSink sink(onItem, onRestart, gvk.GroupVersion(), gvk.Kind);
  auto got = impl_->http->Get(path, sink);
  if (!got) return got;
  // Without a decoder no item was handed on, and body_ holds the start of the answer for
  // ResponseError.
  if (!sink.decoder_) {
    if (sink.status_ >= 200 && sink.status_ <= 206) {
      return Fail(Plain("serializer for " + sink.contentType_ + " doesn't exist"));
    }
    return Fail(
        ResponseError(sink.status_, sink.contentType_, sink.body_, gvk.Group, m->resource, ""));
  }
  if (sink.bytes_ == 0) {
    return Fail(Plain("0-length response with status code: " + std::to_string(sink.status_) +
                      " and content type: " + sink.contentType_));
  }
  // Finish gives the verdict on the body as a whole, so List can fail here after onItem has
  // already received items.
  return sink.decoder_->Finish();
}

}  // namespace platform::kube
