/*
 * Serves a small, read-only imitation of the Kubernetes API over TLS, with faults that tests can
 * inject. Start prepares certificates and a listening socket, and AcceptLoop gives each connection
 * a thread running ServeConnection. There Handle parses one request, authenticates it, picks a
 * matching Failure, gets a Response from Route or the Failure, records it and writes it out. The
 * Server methods change the same Impl from the test's threads: mu guards objects, tokens, failures
 * and records, connMu the connection list, holdMu the count of stalled requests. Stop ends the
 * accept thread first, then wakes and joins the connections.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/json/json.h"
#include "platform/util/text.h"
#include "tools/kubestub/kubestub.h"
#include "tools/kubestub/rbac.h"

namespace kubestub {
namespace {

namespace errors = platform::errors;
namespace bj = boost::json;

// ReadHead tests this limit before each read, so its buffer may exceed it by up to one read of
// 16384 bytes.
constexpr size_t kMaxHeader = 64 * 1024;
// WriteResponse collects at least this much before it sends a chunk; only the last chunk may be
// smaller.
constexpr size_t kChunk = 64 * 1024;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An escape that is cut short or not hexadecimal is copied as it stands: "a%2Fb" becomes "a/b",
// but "%zz" and a final "%4" are unchanged. A plus sign is not turned into a space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits first and decodes each piece afterwards, so an encoded slash stays inside its segment.
// Empty pieces are dropped: "/api//v1/" gives api and v1.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(PercentDecode(path.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

// The phrase is cosmetic, since clients act on the code; a Failure may use a code that is not
// listed and gets the generic word.
const char* ReasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string GroupResource(const Resource& r) {
  return r.Group.empty() ? r.Plural : r.Plural + "." + r.Group;
}

// A null details leaves the field out, while a pointer to an empty object writes an empty one, as
// NotFoundPage does.
std::string StatusJSON(int code, const std::string& reason, const std::string& message,
                       const bj::object* details = nullptr) {
  bj::object o;
  o["kind"] = "Status";
  o["apiVersion"] = "v1";
  o["metadata"] = bj::object();
  o["status"] = "Failure";
  o["message"] = message;
  o["reason"] = reason;
  if (details) o["details"] = *details;
  o["code"] = code;
  return bj::serialize(o);
}

// What Handle decided to send, before framing. When list is set the payload is prefix, the items
// joined by commas, and suffix, and body is unused; otherwise it is body alone. The items are
// shared pointers to stored text, so a long list is neither copied nor kept under the lock while
// it is being written.
struct Response {
  int code = 200;
  std::string contentType = "application/json";
  std::string body;
  bool list = false;
  std::string prefix, suffix;
  std::vector<std::shared_ptr<const std::string>> items;
  // Both offsets count payload bytes as sent, after compression and without chunk framing; -1
  // switches them off. WriteResponse gives holdAfter precedence if both are set.
  long truncateAfter = -1;
  long holdAfter = -1;
  bool resetAtCut = false;  // the cut of truncateAfter is a TCP reset
  bool closeAfter = false;
  // From a Failure: extra header lines, the X-Padding size, a
  // Content-Encoding the body already has.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  long padding = 0;
  std::string contentEncoding;
};

// The name must be passed in lower case, because only the headers' side is lowered.
bool HasHeader(const std::vector<std::pair<std::string, std::string>>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const auto& h) { return Lower(h.first) == name; });
}

// The whole body as plain text, lists included.
std::string PlainBody(const Response& r) {
  if (!r.list) return r.body;
  std::string out = r.prefix;
  for (size_t i = 0; i < r.items.size(); ++i) {
    if (i) out += ',';
    out += *r.items[i];
  }
  out += r.suffix;
  return out;
}

// An object serialized once, when it is added. For a group other than the core one both pointers
// share the same string.
struct Stored {
  std::shared_ptr<const std::string> full;
  std::shared_ptr<const std::string> listForm;
};

// One TLS connection as a byte stream. Bytes read past the end of a request stay in buf_, so a
// client may send its next request early. It owns neither the SSL object nor the descriptor;
// ServeConnection and its caller release them.
class Conn {
 public:
  Conn(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  int Fd() const { return fd_; }
  // Asks for the connection to end with a TCP reset instead of a TLS
  // close_notify and FIN.
  void RequestReset() { reset_ = true; }
  bool ResetRequested() const { return reset_; }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so larger data goes out in slices of at most 1 GiB. Any
      // result of zero or less ends the response; there is no retry.
      int n =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One request head; false at end of stream or on a malformed request.
  bool ReadHead(std::string& head) {
    for (;;) {
      // The buffer is searched before any read, because a complete next request may already be
      // waiting in it, in which case SSL_read would block for nothing.
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return true;
      }
      if (buf_.size() > kMaxHeader) return false;
      char tmp[16384];
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Consumes exactly n bytes, so the following request starts at the front of buf_. The whole body
  // is held in memory until then, which is why Handle caps n.
  bool SkipBody(size_t n) {
    while (buf_.size() < n) {
      char tmp[16384];
      int r = SSL_read(ssl_, tmp, sizeof tmp);
      if (r <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(r));
    }
    buf_.erase(0, n);
    return true;
  }

 private:
  SSL* ssl_;
  int fd_;
  bool reset_ = false;
  std::string buf_;
};

}  // namespace

std::vector<Resource> DefaultResources() {
  return {
      {"", "v1", "ConfigMap", "configmaps", true},
      {"", "v1", "Secret", "secrets", true},
      {"", "v1", "ServiceAccount", "serviceaccounts", true},
      {"", "v1", "Namespace", "namespaces", false},
      {"", "v1", "Pod", "pods", true},
      {"apiextensions.k8s.io", "v1", "CustomResourceDefinition", "customresourcedefinitions",
       false},
      {"kappctrl.k14s.io", "v1alpha1", "App", "apps", true},
      {"packaging.carvel.dev", "v1alpha1", "PackageInstall", "packageinstalls", true},
      {"packaging.carvel.dev", "v1alpha1", "PackageRepository", "packagerepositories", true},
      {"data.packaging.carvel.dev", "v1alpha1", "Package", "packages", true},
      {"data.packaging.carvel.dev", "v1alpha1", "PackageMetadata", "packagemetadatas", true},
  };
}

// State shared by the accept thread, the connection threads and the Server methods. The options,
// resources, certificates, ctx and port are set before the accept thread starts and not changed
// afterwards, so they are read without a lock; mutable data has its own mutex or is atomic.
struct Server::Impl {
  Options opts;
  std::vector<Resource> resources;
  std::optional<CertificateAuthority> serverCA, clientCA;
  KeyPair serverCert;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  // A pipe used only to interrupt AcceptLoop's poll: Stop writes one byte to wake[1], and wake[0]
  // becomes readable.
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> connections{0};
  std::mutex holdMu;
  std::condition_variable holdCv;
  // The number of connections now inside Hold or Trickle, guarded by holdMu; WaitHeld waits on it.
  int held = 0;

  // fd is closed by its connection thread only to reset it, and otherwise
  // after that thread is joined; it changes under connMu.
  struct ConnState {
    int fd;
    // Set as the thread's last step, so whoever sees it true can join without waiting for any more
    // work.
    std::atomic<bool> done{false};
  };
  struct Connection {
    std::shared_ptr<ConnState> st;
    std::thread thread;
  };
  std::mutex connMu;
  std::list<Connection> conns;

  mutable std::mutex mu;
  // The inner key is namespace and name, with an empty namespace for cluster-scoped kinds. The map
  // is sorted, so lists come out by namespace and then name, whatever the order of adding.
  std::map<std::string, std::map<std::pair<std::string, std::string>, Stored>>
      store;  // by gv/plural
  std::map<std::string, std::string> tokens;
  std::set<std::string> forbidden;
  std::set<std::pair<std::string, std::string>> forbiddenResources;  // user, plural
  std::shared_ptr<const Authorizer> authorizer;                      // EnforceRoles
  std::vector<Failure> failures;
  std::vector<RequestRecord> records;
  // Goes up with each added object and is reported in list metadata; stored objects keep whatever
  // version their own JSON has.
  uint64_t resourceVersion = 1000;

  // Stop sets listenFd to -1 after closing it, so the socket is not closed twice here. The pipe
  // stays open until now, when both kinds of thread have been joined.
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
    if (listenFd >= 0) ::close(listenFd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // The pointer refers into resources, which does not change after Start, so callers may keep it
  // without a lock.
  const Resource* FindByPlural(const std::string& group, const std::string& version,
                               const std::string& plural) {
    for (const auto& r : resources) {
      if (r.Group == group && r.Version == version && r.Plural == plural) return &r;
    }
    return nullptr;
  }
  const Resource* FindByKind(const std::string& group, const std::string& version,
                             const std::string& kind) {
    for (const auto& r : resources) {
      if (r.Group == group && r.Version == version && r.Kind == kind) return &r;
    }
    return nullptr;
  }
  bool ServesGroupVersion(const std::string& group, const std::string& version) {
    return std::any_of(resources.begin(), resources.end(),
                       [&](const Resource& r) { return r.Group == group && r.Version == version; });
  }

  // Lists two entries per kind, the resource and its status. The verbs are what clients are told;
  // Route itself answers only GET.
  std::string DiscoveryDoc(const std::string& group, const std::string& version) {
    bj::array res;
    for (const auto& r : resources) {
      if (r.Group != group || r.Version != version) continue;
      bj::object o;
      o["name"] = r.Plural;
      o["singularName"] = Lower(r.Kind);
      o["namespaced"] = r.Namespaced;
      o["kind"] = r.Kind;
      o["verbs"] = bj::array{"create", "delete", "deletecollection", "get",
                             "list",   "patch",  "update",           "watch"};
      res.push_back(std::move(o));
      bj::object s;
      s["name"] = r.Plural + "/status";
      s["singularName"] = "";
      s["namespaced"] = r.Namespaced;
      s["kind"] = r.Kind;
      s["verbs"] = bj::array{"get", "patch", "update"};
      res.push_back(std::move(s));
    }
    bj::object doc;
    doc["kind"] = "APIResourceList";
    doc["apiVersion"] = "v1";
    doc["groupVersion"] = group.empty() ? version : group + "/" + version;
    doc["resources"] = std::move(res);
    return bj::serialize(doc);
  }

  // The core group is left out because clients find it under /api. Versions keep the order of
  // resources, so the first one listed for a group becomes its preferred version.
  std::string GroupList() {
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& r : resources) {
      if (r.Group.empty()) continue;
      auto& v = groups[r.Group];
      if (std::find(v.begin(), v.end(), r.Version) == v.end()) v.push_back(r.Version);
    }
    bj::array arr;
    for (const auto& [g, vs] : groups) {
      bj::array versions;
      for (const auto& v : vs)
        versions.push_back(bj::object{{"groupVersion", g + "/" + v}, {"version", v}});
      bj::object o;
      o["name"] = g;
      o["versions"] = versions;
      o["preferredVersion"] = versions[0];
      arr.push_back(std::move(o));
    }
    bj::object doc{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", std::move(arr)}};
    return bj::serialize(doc);
  }

  Response NotFoundPage() {
    Response r;
    r.code = 404;
    bj::object details;
    r.body =
        StatusJSON(404, "NotFound", "the server could not find the requested resource", &details);
    return r;
  }

  Response StatusResponse(int code, const std::string& reason, const std::string& message,
                          const bj::object* details = nullptr) {
    Response r;
    r.code = code;
    r.body = StatusJSON(code, reason, message, details);
    return r;
  }

  // Serves a resource path below /api/v1 or /apis/<g>/<v>.
  Response ServeResource(const std::string& group, const std::string& version,
                         const std::vector<std::string>& rest, const std::string& user) {
    // Accepts four shapes: plural, plural/name, namespaces/ns/plural and
    // namespaces/ns/plural/name. With two segments, "namespaces/ns" falls into the second shape
    // and reads the namespace object itself. Subresources are not served.
    std::string ns, plural, name;
    if (rest.size() >= 3 && rest[0] == "namespaces") {
      ns = rest[1];
      plural = rest[2];
      if (rest.size() == 4) name = rest[3];
      if (rest.size() > 4) return NotFoundPage();
    } else if (rest.size() == 1 || rest.size() == 2) {
      plural = rest[0];
      if (rest.size() == 2) name = rest[1];
    } else {
      return NotFoundPage();
    }
    const Resource* r = FindByPlural(group, version, plural);
    if (!r) return NotFoundPage();
    // A cluster-scoped kind asked for below a namespace is unknown, as opposed to an empty list.
    if (!r->Namespaced && !ns.empty()) return NotFoundPage();
    bool list = name.empty();

    // The denials set by Forbid are separate from the roles Route has checked and can only take
    // access away. They come after the lookup of the kind, so an unknown resource is 404 even for
    // a forbidden user.
    bool isForbidden;
    {
      std::lock_guard lock(mu);
      isForbidden = forbidden.count(user) > 0 || forbiddenResources.count({user, r->Plural}) > 0;
    }
    if (isForbidden) {
      RequestAttributes a;
      a.User = user;
      a.Verb = list ? "list" : "get";
      a.ResourceRequest = true;
      a.Group = r->Group;
      a.Resource = r->Plural;
      a.Namespace = ns;
      a.Name = name;
      return Forbidden(a);
    }

    std::string key = r->GroupVersion() + "/" + r->Plural;
    std::lock_guard lock(mu);
    auto& objs = store[key];
    if (!list) {
      // For a namespaced kind asked for without a namespace, the key has an empty one. Add stores
      // no such key, so the answer is 404.
      auto it = objs.find({r->Namespaced ? ns : "", name});
      if (it == objs.end()) {
        bj::object details{{"name", name}, {"kind", r->Plural}};
        if (!r->Group.empty()) details["group"] = r->Group;
        return StatusResponse(404, "NotFound", GroupResource(*r) + " \"" + name + "\" not found",
                              &details);
      }
      Response resp;
      resp.body = *it->second.full;
      return resp;
    }
    Response resp;
    resp.list = true;
    // Only pointers are copied under the lock. If Add or Remove then replaces an object, this
    // response still owns the old text and writes a consistent snapshot.
    for (const auto& [k, s] : objs) {
      if (!ns.empty() && k.first != ns) continue;
      resp.items.push_back(s.listForm);
    }
    std::string rv = std::to_string(resourceVersion);
    // The two layouts differ in field order: core lists put kind, apiVersion and metadata before
    // the items, the others put kind and metadata after them. A client decoding as it reads
    // therefore meets the kind late in the second layout, and a cut list lacks it altogether.
    if (r->Group.empty()) {
      resp.prefix = "{\"kind\":\"" + r->Kind + "List\",\"apiVersion\":\"" + r->GroupVersion() +
                    "\",\"metadata\":{\"resourceVersion\":\"" + rv + "\"},\"items\":[";
      resp.suffix = "]}";
    } else {
      resp.prefix = "{\"apiVersion\":\"" + r->GroupVersion() + "\",\"items\":[";
      resp.suffix = "],\"kind\":\"" + r->Kind +
                    "List\",\"metadata\":{\"continue\":\"\",\"resourceVersion\":\"" + rv + "\"}}";
    }
    return resp;
  }

  // The API server's 403 for a request its authorizer refused.
  Response Forbidden(const RequestAttributes& a) {
    // Here kind carries the plural resource name, such as "secrets", and not the object kind. A
    // non-resource refusal has empty details.
    bj::object details;
    if (a.ResourceRequest) {
      if (!a.Name.empty()) details["name"] = a.Name;
      if (!a.Group.empty()) details["group"] = a.Group;
      details["kind"] = a.Resource;
    }
    return StatusResponse(403, "Forbidden", ForbiddenMessage(a), &details);
  }

  Response Route(const std::string& method, const std::string& path, const std::string& user) {
    // Copying the pointer keeps this set of roles alive through the check, so EnforceRoles can
    // swap in another one meanwhile, and Allows runs without holding mu.
    std::shared_ptr<const Authorizer> roles;
    {
      std::lock_guard lock(mu);
      roles = authorizer;
    }
    auto seg = Split(path);
    // Authorization comes before routing, as in the API server.
    if (roles) {
      auto a = AttributesOf(method, path, seg, user);
      if (!roles->Allows(a)) return Forbidden(a);
    }
    // With roles in force, a POST the user may not make gets 403 above, and one the user may make
    // gets 405 here.
    if (method != "GET")
      return StatusResponse(405, "MethodNotAllowed",
                            "the server does not allow this method on the requested resource");
    if (seg.size() == 1 && seg[0] == "api") {
      bj::object doc{
          {"kind", "APIVersions"},
          {"versions", bj::array{"v1"}},
          {"serverAddressByClientCIDRs",
           bj::array{bj::object{{"clientCIDR", "0.0.0.0/0"},
                                {"serverAddress", opts.Address + ":" + std::to_string(port)}}}}};
      Response r;
      r.body = bj::serialize(doc);
      return r;
    }
    if (seg.size() == 1 && seg[0] == "apis") {
      Response r;
      r.body = GroupList();
      return r;
    }
    if (seg.size() == 1 && seg[0] == "version") {
      Response r;
      r.body =
          R"({"major":"1","minor":"28","gitVersion":"v1.28.0-kubestub","platform":"linux/amd64"})";
      return r;
    }
    std::string group, version;
    size_t restAt;
    if (seg.size() >= 2 && seg[0] == "api") {
      version = seg[1];
      restAt = 2;
    } else if (seg.size() >= 3 && seg[0] == "apis") {
      group = seg[1];
      version = seg[2];
      restAt = 3;
    } else {
      return NotFoundPage();
    }
    // Checked before the remaining segments, so a group or version nobody registered is 404 rather
    // than an empty discovery document.
    if (!ServesGroupVersion(group, version)) return NotFoundPage();
    if (seg.size() == restAt) {
      Response r;
      r.body = DiscoveryDoc(group, version);
      return r;
    }
    return ServeResource(group, version, std::vector<std::string>(seg.begin() + restAt, seg.end()),
                         user);
  }

  void Record(RequestRecord rec) {
    std::lock_guard lock(mu);
    // Keeps memory bounded: on reaching 100000 records the oldest 50000 go, so request counts in a
    // very long run cover only the newer ones.
    if (records.size() >= 100000) records.erase(records.begin(), records.begin() + 50000);
    records.push_back(std::move(rec));
  }

  // Takes the first failure, in order of injection, whose prefix fits the path. With Times 2 it
  // serves two requests and is then erased; with zero or less it stays until ClearFailures. The
  // copy is made before the erase, which would invalidate the iterator's element.
  std::optional<Failure> TakeFailure(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (path.rfind(it->PathPrefix, 0) != 0) continue;
      Failure f = *it;
      if (it->Times > 0 && --it->Times == 0) failures.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // Stops answering: returns when the client closes the connection or the
  // stand-in stops. The connection is not used again.
  void Hold(Conn& c) {
    {
      std::lock_guard lock(holdMu);
      ++held;
    }
    holdCv.notify_all();
    // The 50 ms limit on each poll makes the loop look at stopping regularly even if the client
    // stays silent.
    while (!stopping) {
      pollfd p{c.Fd(), POLLIN | POLLRDHUP, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) break;
      // Reads raw bytes past OpenSSL, so that unread data does not keep poll returning at once.
      // This loses TLS records, which is why callers must end the connection afterwards.
      char buf[4096];
      if (::recv(c.Fd(), buf, sizeof buf, 0) <= 0) break;  // anything else read is dropped
    }
    {
      std::lock_guard lock(holdMu);
      --held;
    }
    holdCv.notify_all();
  }

  // The status line and the headers every response carries, without the
  // framing (Content-Length or Transfer-Encoding) and the blank line.
  std::string Head(const Response& r, bool keepAlive) {
    std::string head = "HTTP/1.1 " + std::to_string(r.code) + " " + ReasonPhrase(r.code) + "\r\n";
    head += "Content-Type: " + r.contentType + "\r\n";
    head += "Cache-Control: no-cache, private\r\n";
    // An injected Connection header takes the place of this one, so a response does not carry two.
    if ((!keepAlive || r.closeAfter) && !HasHeader(r.extraHeaders, "connection"))
      head += "Connection: close\r\n";
    if (!r.contentEncoding.empty()) head += "Content-Encoding: " + r.contentEncoding + "\r\n";
    for (const auto& [k, v] : r.extraHeaders) head += k + ": " + v + "\r\n";
    if (r.padding > 0) {
      head += "X-Padding: ";
      head.append(static_cast<size_t>(r.padding), 'a');
      head += "\r\n";
    }
    return head;
  }

  // Sends the head and then the body a few bytes at a time, then spaces,
  // never the body's last byte; returns when the client closes the
  // connection or the stand-in stops.
  void Trickle(Conn& c, const Response& r, std::chrono::milliseconds every) {
    {
      std::lock_guard lock(holdMu);
      ++held;
    }
    holdCv.notify_all();
    // Works on the plain body, without gzip. Dropping the last byte keeps a JSON object from being
    // complete, so a client cannot finish decoding early.
    std::string body = PlainBody(r);
    if (!body.empty()) body.pop_back();
    constexpr size_t kPiece = 8;
    // Chunked framing without a final chunk leaves the client expecting more for as long as it
    // stays connected.
    bool ok = c.WriteAll(Head(r, false) + "Transfer-Encoding: chunked\r\n\r\n");
    for (size_t at = 0; ok && !stopping;) {
      // Sends 8 bytes per interval: a 20-byte remainder goes as 8, 8 and 4. After that come single
      // spaces, and the position stays put, so the loop has no end of its own.
      std::string_view piece =
          at < body.size() ? std::string_view(body).substr(at, kPiece) : std::string_view(" ");
      at += at < body.size() ? piece.size() : 0;
      std::ostringstream chunk;
      chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
      ok = c.WriteAll(chunk.str());
      // Wait out the interval, watching for the client going away.
      auto until = std::chrono::steady_clock::now() + every;
      while (ok && !stopping) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{c.Fd(), POLLIN | POLLRDHUP, 0};
        // Waits at most 50 ms at a time, so a long interval does not delay Stop or the notice that
        // the client has gone.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
        if (n < 0 && errno != EINTR) ok = false;
        if (n <= 0) continue;
        if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) ok = false;
        // The client's close_notify or anything else it sends: the
        // connection is not read again.
        char buf[4096];
        // Zero means the peer closed its side; a negative result just means there was nothing to
        // read. MSG_DONTWAIT keeps this from blocking.
        if (ok && ::recv(c.Fd(), buf, sizeof buf, MSG_DONTWAIT) == 0) ok = false;
      }
    }
    {
      std::lock_guard lock(holdMu);
      --held;
    }
    holdCv.notify_all();
  }

  // Writes small plain bodies with a Content-Length and everything else chunked, gathering output
  // in buf and sending it through flush. False means the stream broke, was cut or was held, and
  // Handle then ends the connection, since its framing can no longer be trusted to line up.
  bool WriteResponse(Conn& c, const Response& r, bool keepAlive, bool acceptGzip) {
    std::string head = Head(r, keepAlive);
    // The plain size of the payload, with one byte per list item for its comma. It is used for the
    // gzip threshold and for the half-way cut, not for framing.
    size_t total = r.body.size();
    if (r.list) {
      total = r.prefix.size() + r.suffix.size();
      for (const auto& it : r.items) total += it->size() + 1;
    }
    // As the API server does: gzip when the client accepts it and the body
    // is above the threshold.
    bool compress = acceptGzip && r.contentEncoding.empty() && opts.GzipThreshold >= 0 &&
                    total > static_cast<size_t>(opts.GzipThreshold);
    if (!r.list && !compress) {
      // One write, as a Go server's buffered writer sends a small response:
      // headers and body in the same TLS record.
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      head += r.body;
      return c.WriteAll(head);
    }
    if (compress) head += "Content-Encoding: gzip\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!c.WriteAll(head)) return false;
    std::string buf;
    long sent = 0;
    // Sends buf as one chunk and empties it; an empty buf sends nothing, because a chunk of size
    // zero would mark the end of the body.
    auto flush = [&]() {
      if (buf.empty()) return true;
      // A list cut off (truncateAfter) or stalled (holdAfter) mid-way:
      // announce the whole chunk, send only part of it, then end the stream
      // or stop answering.
      long stopAt = r.holdAfter != -1 ? r.holdAfter : r.truncateAfter;
      // The marker is replaced by a real offset: a total of 1000 gives 500.
      if (stopAt == Failure::kHalf) stopAt = static_cast<long>(total / 2);
      // Suppose the stop is at 100000, 65536 bytes are sent and buf holds 65600. The chunk would
      // pass the stop, so its size line says 10040 in hex, but only 34464 bytes follow. Earlier
      // chunks ended before the stop, so the difference is not negative. A stop beyond the end of
      // the payload has no effect.
      if (stopAt >= 0 && sent + static_cast<long>(buf.size()) >= stopAt) {
        std::ostringstream hx;
        hx << std::hex << buf.size() << "\r\n";
        c.WriteAll(hx.str());
        c.WriteAll(std::string_view(buf).substr(0, static_cast<size_t>(stopAt - sent)));
        // Without a hold or reset, the return leads to an orderly TLS close in the middle of the
        // announced chunk.
        if (r.holdAfter != -1) {
          Hold(c);
        } else if (r.resetAtCut) {
          c.RequestReset();
        }
        return false;
      }
      // Size line, data and CRLF in one write, not three tiny TLS records.
      std::ostringstream hx;
      hx << std::hex << buf.size() << "\r\n";
      std::string chunk = hx.str();
      chunk.reserve(chunk.size() + buf.size() + 2);
      chunk += buf;
      chunk += "\r\n";
      bool ok = c.WriteAll(chunk);
      sent += static_cast<long>(buf.size());
      buf.clear();
      return ok;
    };
    z_stream z{};
    // Adding 16 to MAX_WBITS asks zlib for a gzip wrapper instead of a zlib one, matching the
    // header sent above. Level 1 favours speed.
    if (compress && deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    // Frees zlib's state on each way out, including the early returns below; on is false when
    // deflateInit2 was not called.
    struct ZEnd {
      z_stream* z;
      bool on;
      ~ZEnd() {
        if (on) deflateEnd(z);
      }
    } zend{&z, compress};
    // Runs deflate until it leaves room in out, since a full output buffer means more may be
    // pending. zlib may keep input back inside z, so buf need not grow at every call.
    auto deflateInto = [&](std::string_view in, int mode) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      char out[16384];
      do {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        deflate(&z, mode);
        buf.append(out, sizeof out - z.avail_out);
      } while (z.avail_out == 0 || (mode == Z_FINISH && z.avail_in > 0));
    };
    // Adds to buf and sends only once it holds 64 KiB, so many small list items share a chunk. A
    // large item is not split: the chunk grows to hold it.
    auto emit = [&](std::string_view plain) {
      if (compress) {
        deflateInto(plain, Z_NO_FLUSH);
      } else {
        buf += plain;
      }
      return buf.size() < kChunk || flush();
    };
    if (!r.list) {
      // Reached only for a compressed body; it is fed in slices so that output is sent as it is
      // produced.
      for (size_t i = 0; i < r.body.size(); i += kChunk) {
        if (!emit(std::string_view(r.body).substr(i, kChunk))) return false;
      }
    } else {
      if (!emit(r.prefix)) return false;
      for (size_t i = 0; i < r.items.size(); ++i) {
        if (i && !emit(",")) return false;
        if (!emit(*r.items[i])) return false;
      }
      if (!emit(r.suffix)) return false;
    }
    // Drains what zlib still holds and adds the gzip trailer. It must precede the last flush, or
    // the client would get an incomplete stream.
    if (compress) deflateInto({}, Z_FINISH);
    if (!flush()) return false;
    // The zero-sized chunk ends the body. A cut or held response has returned earlier, so its
    // client can tell the body was incomplete.
    return c.WriteAll("0\r\n\r\n");
  }

  // True when the connection must end with a reset (Failure::Drop).
  bool ServeConnection(int fd) {
    bool reset = false;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string peerUser;
    // If the handshake fails, for instance over a client certificate from another CA, no request
    // is read and the caller shuts the socket down.
    if (SSL_accept(ssl) > 0) {
      X509* peer = SSL_get1_peer_certificate(ssl);
      if (peer) {
        // The common name becomes the user for the whole connection, so all requests on it share
        // that identity. Without a certificate peerUser stays empty and Handle looks at the
        // Authorization header.
        if (SSL_get_verify_result(ssl) == X509_V_OK) {
          char cn[256] = {};
          X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
          peerUser = cn;
        }
        X509_free(peer);
      }
      Conn c(ssl, fd);
      std::string head;
      while (!stopping && c.ReadHead(head)) {
        if (!Handle(c, head, peerUser)) break;
      }
      reset = c.ResetRequested();
      // On a reset no close_notify is sent, so the client sees the connection break instead of a
      // proper end.
      if (!reset) SSL_shutdown(ssl);
    }
    ERR_clear_error();
    // This frees the TLS state only. SSL_set_fd leaves the descriptor to its owner, and the
    // connection thread still needs it for the shutdown or reset.
    SSL_free(ssl);
    return reset;
  }

  // One request; false when the connection must end.
  bool Handle(Conn& c, const std::string& head, const std::string& peerUser) {
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream rl(line);
    std::string method, target, proto;
    rl >> method >> target >> proto;
    // Without a usable request line the connection ends with no answer and no record.
    if (method.empty() || target.empty() || proto.rfind("HTTP/1.", 0) != 0) return false;
    std::map<std::string, std::string> headers;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      size_t b = v.find_first_not_of(" \t");
      // Names are stored in lower case, so lookups ignore the client's spelling. When a header is
      // repeated the last value wins.
      headers[Lower(line.substr(0, colon))] = b == std::string::npos ? "" : v.substr(b);
    }
    // The body is read and dropped before answering; left in the stream, it would be parsed as the
    // next request. Lengths that are not a plain number, or exceed 64 MiB, end the connection.
    if (auto it = headers.find("content-length"); it != headers.end()) {
      char* end = nullptr;
      unsigned long n = std::strtoul(it->second.c_str(), &end, 10);
      if (end == it->second.c_str() || *end != '\0' || n > (64u << 20) || !c.SkipBody(n))
        return false;
    }
    // HTTP/1.0 clients get one response per connection, whatever they ask for. Looking up an
    // absent header with brackets yields an empty string, which counts as keep-alive for HTTP/1.1.
    bool keepAlive = proto == "HTTP/1.1" && Lower(headers["connection"]) != "close";
    std::string path = target, query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }

    RequestRecord rec{method, path, query, "", "", 0};
    rec.AcceptGzip = Lower(headers["accept-encoding"]).find("gzip") != std::string::npos;
    // Authentication: a verified client certificate, else a token, else basic
    // auth, else anonymous when allowed.
    std::string auth = headers["authorization"];
    bool rejected = false;
    // A verified certificate wins, and any Authorization header beside it is ignored. A wrong
    // token or password is refused even when Anonymous is on; it does not fall back to the
    // anonymous user.
    if (!peerUser.empty()) {
      rec.User = peerUser;
      rec.Auth = "cert";
    } else if (auth.rfind("Bearer ", 0) == 0) {
      std::lock_guard lock(mu);
      auto it = tokens.find(auth.substr(7));
      if (it != tokens.end()) {
        rec.User = it->second;
        rec.Auth = "token";
      } else {
        rejected = true;
      }
    } else if (auth.rfind("Basic ", 0) == 0) {
      std::string creds = auth.substr(6);
      auto decoded = platform::util::Base64Decode(creds);
      std::string plain = decoded ? *decoded : std::string();
      // Splits at the first colon, so a password may contain more: "u:a:b" is user u with password
      // "a:b". Undecodable credentials become an empty string, have no colon and are refused.
      size_t colon = plain.find(':');
      auto it =
          colon == std::string::npos ? opts.Basic.end() : opts.Basic.find(plain.substr(0, colon));
      if (it != opts.Basic.end() && it->second == plain.substr(colon + 1)) {
        rec.User = it->first;
        rec.Auth = "basic";
      } else {
        rejected = true;
      }
    } else if (opts.Anonymous) {
      rec.User = "system:anonymous";
      rec.Auth = "anonymous";
    } else {
      rejected = true;
    }

    Response resp;
    std::optional<Failure> f;
    // A request that fails authentication does not use up one of a failure's Times.
    if (!rejected) f = TakeFailure(path);
    if (rejected) {
      resp = StatusResponse(401, "Unauthorized", "Unauthorized");
    } else if (f && f->Drop != Failure::Drop::None) {
      Record(rec);  // Status 0: never answered
      if (f->Drop == Failure::Drop::Reset) c.RequestReset();
      return false;
    } else if (f && f->Hold) {
      // Without an offset, or when the result is not a list, nothing is sent at all. With one, a
      // list starts normally and WriteResponse stalls it at that point.
      resp = Route(method, path, rec.User);
      if (f->HoldAfter == -1 || !resp.list) {
        Record(rec);  // Status 0: never answered
        Hold(c);
        return false;
      }
      resp.holdAfter = f->HoldAfter;
    } else if (f && f->TrickleEvery.count() <= 0 && f->TruncateAfter == -1 && f->Code != 0) {
      // The canned answer replaces routing altogether, so neither roles nor the existence of the
      // path matters.
      resp.code = f->Code;
      resp.contentType = f->ContentType;
      resp.body = f->Body;
      // A redirect without a body of its own has none; other codes get
      // the API server's Status.
      if (resp.body.empty() && (f->Code < 300 || f->Code >= 400))
        resp.body = StatusJSON(f->Code, f->Reason, f->Message);
    } else {
      // Trickled and truncated answers start from the real one, so authorization and missing
      // objects still show. Truncation applies to lists only; an object or an error goes out
      // whole.
      resp = Route(method, path, rec.User);
      if (f && f->TrickleEvery.count() <= 0 && f->TruncateAfter != -1 && resp.list) {
        resp.truncateAfter = f->TruncateAfter;
        resp.resetAtCut = f->CutWith == Failure::Cut::Reset;
        // Announces the close in the head and makes Handle end the connection even if the list is
        // shorter than the cut.
        resp.closeAfter = true;
      }
    }
    if (f) {
      // These are applied to whatever response was chosen, routed ones included, so a failure with
      // no code can just add headers to a normal answer.
      resp.extraHeaders = f->Headers;
      resp.padding = f->HeaderBytes;
      resp.contentEncoding = f->ContentEncoding;
      for (const auto& [k, v] : f->Headers) {
        // When the injected headers announce a close, the connection must really close after the
        // response.
        if (Lower(k) == "connection" && Lower(v) == "close") resp.closeAfter = true;
      }
    }
    rec.Status = resp.code;
    if (f && f->TrickleEvery.count() > 0) {
      Record(rec);
      Trickle(c, resp, f->TrickleEvery);
      return false;
    }
    // Recorded before it is written, so a client that has its answer finds the request counted.
    // Status is the code chosen, even if the body is later cut.
    Record(rec);
    if (!WriteResponse(c, resp, keepAlive, rec.AcceptGzip)) return false;
    return keepAlive && !resp.closeAfter;
  }

  void AcceptLoop() {
    for (;;) {
      // Waits with no timeout on both the listener and the pipe, so an idle server uses no CPU and
      // Stop can still end the loop at once.
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Counts accepted TCP connections, including those whose handshake later fails.
      connections.fetch_add(1);
      std::lock_guard lock(connMu);
      // Reap finished connections so a long-running stand-in stays small.
      for (auto it = conns.begin(); it != conns.end();) {
        // Joining while holding connMu cannot deadlock: a thread sets done after its reset branch
        // has released that mutex.
        if (it->st->done.load()) {
          it->thread.join();
          if (it->st->fd >= 0) ::close(it->st->fd);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      auto st = std::make_shared<ConnState>();
      st->fd = fd;
      // The lock is held while the thread starts, so its reset branch waits until the entry is in
      // conns. The thread shares ConnState with the list but uses this directly, which holds
      // because Stop joins it before Impl goes away.
      conns.push_back(Connection{st, std::thread([this, st] {
                                   if (ServeConnection(st->fd)) {
                                     // Linger 0: close sends RST and drops
                                     // whatever was unsent.
                                     std::lock_guard lock(connMu);
                                     linger l{1, 0};
                                     ::setsockopt(st->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                                     ::close(st->fd);
                                     // The kernel may hand the same number to a new socket at
                                     // once. With -1 here, reaping, CloseConnections and Stop
                                     // leave that socket alone.
                                     st->fd = -1;
                                   } else {
                                     ::shutdown(st->fd, SHUT_RDWR);
                                   }
                                   st->done.store(true);
                                 })});
    }
  }
};

// Builds a running server or returns an error. On an early return s is destroyed, and its Stop and
// ~Impl release whatever had been set up by then. The accept thread starts last, when everything
// it reads is in place.
errors::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  // Writing to a connection the client has closed must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_shared<Impl>();
  Impl& im = *s->impl_;
  im.opts = std::move(opts);
  im.resources = im.opts.Resources.empty() ? DefaultResources() : im.opts.Resources;
  im.tokens = im.opts.Tokens;

  // Two separate CAs: clients verify the server against the first, and the second signs the client
  // certificates the server accepts.
  auto sca = CertificateAuthority::Generate("kubestub-ca");
  if (!sca) return errors::Fail(sca.error());
  im.serverCA = std::move(*sca);
  auto cca = CertificateAuthority::Generate("kubestub-client-ca");
  if (!cca) return errors::Fail(cca.error());
  im.clientCA = std::move(*cca);
  auto cert =
      im.serverCA->IssueServer({"localhost", "kubernetes.default.svc"}, {"127.0.0.1", "::1"});
  if (!cert) return errors::Fail(cert.error());
  im.serverCert = *cert;

  im.ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(im.ctx, TLS1_2_VERSION);
  // Needed for session resumption once client certificates are requested.
  static const unsigned char sidCtx[] = "kubestub";
  SSL_CTX_set_session_id_context(im.ctx, sidCtx, sizeof sidCtx - 1);
  {
    BIO* cb = BIO_new_mem_buf(im.serverCert.CertPEM.data(),
                              static_cast<int>(im.serverCert.CertPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb =
        BIO_new_mem_buf(im.serverCert.KeyPEM.data(), static_cast<int>(im.serverCert.KeyPEM.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The context takes its own references, so x and k are freed on both paths; OpenSSL's free
    // functions accept null.
    if (!x || !k || SSL_CTX_use_certificate(im.ctx, x) != 1 ||
        SSL_CTX_use_PrivateKey(im.ctx, k) != 1) {
      X509_free(x);
      EVP_PKEY_free(k);
      return errors::Fail(errors::New("loading the server certificate"));
    }
    X509_free(x);
    EVP_PKEY_free(k);
    BIO* ab = BIO_new_mem_buf(im.clientCA->CertPEM().data(),
                              static_cast<int>(im.clientCA->CertPEM().size()));
    X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
    BIO_free(ab);
    // The store is what client certificates are verified against; the list set by the next call
    // only tells clients which issuer is wanted.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(im.ctx), ca);
    SSL_CTX_add_client_CA(im.ctx, ca);
    X509_free(ca);
    // Ask for a client certificate but accept connections without one, as
    // the API server does; a certificate that does not verify fails.
    SSL_CTX_set_verify(im.ctx, SSL_VERIFY_PEER, nullptr);
  }

  // A colon occurs in IPv6 addresses but not in IPv4 ones, so it selects the family. Host names
  // are not resolved: inet_pton rejects them.
  bool v6 = im.opts.Address.find(':') != std::string::npos;
  im.listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(im.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(im.opts.Port);
    if (inet_pton(AF_INET6, im.opts.Address.c_str(), &a.sin6_addr) != 1) {
      return errors::Fail(errors::New("bad listen address %s", im.opts.Address));
    }
    rc = ::bind(im.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(im.opts.Port);
    if (inet_pton(AF_INET, im.opts.Address.c_str(), &a.sin_addr) != 1) {
      return errors::Fail(errors::New("bad listen address %s", im.opts.Address));
    }
    rc = ::bind(im.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(im.listenFd, 128) != 0) {
    return errors::Fail(errors::New("listen on %s:%d: %s", im.opts.Address,
                                    static_cast<int>(im.opts.Port),
                                    std::string(std::strerror(errno))));
  }
  // Asks the socket for its port because with Port 0 the kernel picks a free one; URL and Port
  // report this result.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(im.listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
  im.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::pipe2(im.wake, O_CLOEXEC) != 0) return errors::Fail(errors::New("pipe"));
  im.acceptThread = std::thread([&im] { im.AcceptLoop(); });
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // The exchange lets one caller do the work; a second call, such as the destructor's after an
  // explicit Stop, returns at once.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  Impl& im = *impl_;
  char b = 1;
  (void)!::write(im.wake[1], &b, 1);
  // Once the accept thread has ended no connection can be added, so the swap below catches them
  // all. It is not joinable if Start failed early.
  if (im.acceptThread.joinable()) im.acceptThread.join();
  std::list<Impl::Connection> conns;
  {
    std::lock_guard lock(im.connMu);
    // The list is moved out so the joins can run without connMu, which a connection ending in a
    // reset needs before it can finish.
    conns.swap(im.conns);
    for (auto& c : conns) {
      // Wakes threads blocked in SSL_read or poll. The descriptors are closed after the joins, so
      // no thread works on a reused number.
      if (c.st->fd >= 0) ::shutdown(c.st->fd, SHUT_RDWR);
    }
  }
  im.holdCv.notify_all();
  for (auto& c : conns) {
    c.thread.join();
    if (c.st->fd >= 0) ::close(c.st->fd);
  }
  ::close(im.listenFd);
  im.listenFd = -1;
}

std::string Server::URL() const {
  const std::string& a = impl_->opts.Address;
  std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  return "https://" + host + ":" + std::to_string(impl_->port);
}
uint16_t Server::Port() const { return impl_->port; }

// Shuts the sockets down without closing them; each thread then sees the end of its stream and
// finishes, and AcceptLoop reaps it later. New connections are still accepted.
void Server::CloseConnections() {
  std::lock_guard lock(impl_->connMu);
  for (auto& c : impl_->conns) {
    if (!c.st->done.load() && c.st->fd >= 0) ::shutdown(c.st->fd, SHUT_RDWR);
  }
}

// Waits for exactly n stalled connections, not at least n, and returns false on timeout. With n
// zero it waits until every held client has gone.
bool Server::WaitHeld(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->holdMu);
  return impl_->holdCv.wait_for(lock, timeout, [&] { return impl_->held == n; });
}
const std::string& Server::CAPEM() const { return impl_->serverCA->CertPEM(); }
const CertificateAuthority& Server::ClientCA() const { return *impl_->clientCA; }

// The issuer is the CA that Start put in the verify store, so such a certificate passes the
// handshake. Handle takes only the common name from it.
errors::Result<KeyPair> Server::IssueClientCert(const std::string& user,
                                                const std::vector<std::string>& groups) {
  return impl_->clientCA->IssueClient(user, groups);
}

// Stores an object under its kind's resource, replacing any with the same namespace and name. The
// kind must be among the resources chosen at Start, and nothing is stored on error.
errors::Status Server::Add(const bj::object& obj) {
  Impl& im = *impl_;
  auto str = [](const bj::object& o, std::string_view k) {
    auto* p = o.if_contains(k);
    return p && p->is_string() ? std::string(p->get_string()) : std::string();
  };
  std::string apiVersion = str(obj, "apiVersion");
  std::string kind = str(obj, "kind");
  // "packaging.carvel.dev/v1alpha1" splits into group and version; a plain "v1" has no slash and
  // means the core group.
  std::string group, version = apiVersion;
  if (size_t slash = apiVersion.find('/'); slash != std::string::npos) {
    group = apiVersion.substr(0, slash);
    version = apiVersion.substr(slash + 1);
  }
  const Resource* r = im.FindByKind(group, version, kind);
  if (!r) return errors::Fail(errors::New("no resource serves kind %q in %q", kind, apiVersion));
  auto* md = obj.if_contains("metadata");
  if (!md || !md->is_object()) return errors::Fail(errors::New("object without metadata"));
  std::string name = str(md->get_object(), "name");
  std::string ns = str(md->get_object(), "namespace");
  if (name.empty()) return errors::Fail(errors::New("object without a name"));
  if (r->Namespaced && ns.empty())
    return errors::Fail(errors::New("%s %q needs a namespace", kind, name));
  Stored s;
  s.full = std::make_shared<const std::string>(bj::serialize(obj));
  if (r->Group.empty()) {
    // Lists of built-in kinds leave kind and apiVersion out of their items.
    bj::object stripped = obj;
    stripped.erase("kind");
    stripped.erase("apiVersion");
    s.listForm = std::make_shared<const std::string>(bj::serialize(stripped));
  } else {
    s.listForm = s.full;
  }
  std::lock_guard lock(im.mu);
  // For a cluster-scoped kind a namespace in the metadata is left out of the key, so lookups
  // without one still find the object.
  im.store[r->GroupVersion() + "/" + r->Plural][{r->Namespaced ? ns : "", name}] = std::move(s);
  ++im.resourceVersion;
  return {};
}

// An unknown kind or object is ignored. The namespace goes into the key as given, so it must be
// empty for a cluster-scoped kind, unlike in Add.
void Server::Remove(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                    std::string_view name) {
  Impl& im = *impl_;
  std::string group, version(apiVersion);
  if (size_t slash = apiVersion.find('/'); slash != std::string_view::npos) {
    group = std::string(apiVersion.substr(0, slash));
    version = std::string(apiVersion.substr(slash + 1));
  }
  const Resource* r = im.FindByKind(group, version, std::string(kind));
  if (!r) return;
  std::lock_guard lock(im.mu);
  im.store[r->GroupVersion() + "/" + r->Plural].erase({std::string(ns), std::string(name)});
}

errors::Status Server::LoadDirectory(const std::string& dir) {
  std::vector<std::string> files;
  // Walks the tree with an explicit stack instead of recursion. A directory that cannot be opened
  // fails the load, while an entry that stat cannot read is passed over.
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    std::string d = stack.back();
    stack.pop_back();
    DIR* dp = ::opendir(d.c_str());
    if (!dp) return errors::Fail(errors::New("open %s: %s", d, std::string(std::strerror(errno))));
    while (dirent* e = ::readdir(dp)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string full = d + "/" + n;
      struct stat st;
      if (::stat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(full);
      } else if (n.size() > 5 && n.substr(n.size() - 5) == ".json") {
        files.push_back(full);
      }
    }
    ::closedir(dp);
  }
  // readdir gives no fixed order. Sorting the full paths makes the result repeatable when two
  // files hold the same object: the later path wins.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = platform::json::ParseObject(ss.str());
    if (!v) return errors::Fail(errors::Wrapf(v.error(), "fixture %s", f));
    // A file may hold a single object or a list with an items array, whose entries must each carry
    // their own apiVersion and kind. Objects added before an error stay in the store.
    if (auto* items = v->if_contains("items"); items && items->is_array()) {
      for (const auto& it : items->get_array()) {
        if (!it.is_object())
          return errors::Fail(errors::New("fixture %s: an item is not an object", f));
        auto st = Add(it.get_object());
        if (!st) return errors::Fail(errors::Wrapf(st.error(), "fixture %s", f));
      }
    } else {
      auto st = Add(*v);
      if (!st) return errors::Fail(errors::Wrapf(st.error(), "fixture %s", f));
    }
  }
  return {};
}

void Server::AddToken(const std::string& token, const std::string& user) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens[token] = user;
}
void Server::RemoveToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.erase(token);
}
// The resource is the plural name alone, so "apps" is refused in whichever group serves it. It
// denies both list and get.
void Server::Forbid(const std::string& user, const std::string& resource) {
  std::lock_guard lock(impl_->mu);
  impl_->forbiddenResources.emplace(user, resource);
}

errors::Status Server::EnforceRoles(const std::vector<std::string>& yamlFiles) {
  // The files are parsed before the lock is taken, so requests are not held up, and on an error
  // the previous roles stay in force.
  auto z = Authorizer::FromFiles(yamlFiles);
  if (!z) return errors::Fail(z.error());
  std::lock_guard lock(impl_->mu);
  impl_->authorizer = std::make_shared<const Authorizer>(std::move(*z));
  return {};
}

// Refuses all served resources to this user, but discovery paths and /version still answer,
// because the check sits in ServeResource.
void Server::Forbid(const std::string& user) {
  std::lock_guard lock(impl_->mu);
  impl_->forbidden.insert(user);
}
// Appends, so an earlier failure with a matching prefix is used first, even if this one's prefix
// is longer.
void Server::InjectFailure(Failure f) {
  std::lock_guard lock(impl_->mu);
  impl_->failures.push_back(std::move(f));
}
void Server::ClearFailures() {
  std::lock_guard lock(impl_->mu);
  impl_->failures.clear();
}

// Matches the path without its query string. Requests refused with 401 or never answered are
// counted too.
uint64_t Server::RequestCount(std::string_view pathPrefix) const {
  std::lock_guard lock(impl_->mu);
  uint64_t n = 0;
  for (const auto& r : impl_->records) {
    if (r.Path.rfind(pathPrefix, 0) == 0) ++n;
  }
  return n;
}

std::vector<RequestRecord> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

uint64_t Server::Connections() const { return impl_->connections.load(); }

namespace {

// Fills in a code, reason and message, from which Handle builds a Status body when Body is empty.
Failure StatusFailure(std::string prefix, int code, std::string reason, std::string message,
                      int times, std::vector<std::pair<std::string, std::string>> headers) {
  Failure f;
  f.PathPrefix = std::move(prefix);
  f.Code = code;
  f.Reason = std::move(reason);
  f.Message = std::move(message);
  f.Times = times;
  f.Headers = std::move(headers);
  return f;
}

}  // namespace

Failure Throttled(std::string prefix, int retryAfterSeconds, int times) {
  return StatusFailure(std::move(prefix), 429, "TooManyRequests",
                       "Too many requests, please try again later.", times,
                       {{"Retry-After", std::to_string(retryAfterSeconds)}});
}

Failure Draining(std::string prefix, int times) {
  return StatusFailure(std::move(prefix), 503, "ServiceUnavailable", "apiserver is shutting down",
                       times, {{"Retry-After", "1"}});
}

// The Connection header does more than inform the client: Handle recognises it and really closes
// the connection after the response.
Failure DrainingClosed(std::string prefix, int times) {
  return StatusFailure(std::move(prefix), 429, "TooManyRequests",
                       "Too many requests, please try again later.", times,
                       {{"Retry-After", "5"}, {"Connection", "close"}});
}

Failure EtcdTimeout(std::string prefix, int times) {
  // The API server names the operation and the resource: /apis/<g>/<v>/
  // [namespaces/<ns>/]<plural>[/<name>].
  auto seg = Split(prefix);
  // "/apis/g/v/namespaces/ns/apps/a" starts at 3 and moves to 5 past the namespace, giving
  // resource "apps.g" and, as a name follows, "get". A bare "namespaces/ns" is too short to skip,
  // so it names the namespace itself.
  size_t at = !seg.empty() && seg[0] == "api" ? 2 : 3;
  std::string group = at == 3 && seg.size() > 1 ? seg[1] : "";
  if (seg.size() > at + 2 && seg[at] == "namespaces") at += 2;
  std::string what = "list", resource = "resource";
  // A prefix that stops before the resource keeps the defaults "list" and "resource".
  if (seg.size() > at) {
    resource = group.empty() ? seg[at] : seg[at] + "." + group;
    if (seg.size() > at + 1) what = "get";
  }
  return StatusFailure(std::move(prefix), 500, "ServerTimeout",
                       "The " + what + " operation against " + resource +
                           " could not be completed at this time, please try again.",
                       times, {{"Retry-After", "2"}});
}

// Each user pair becomes a line below user. Values are written without quoting, so they must be
// valid YAML scalars as they stand.
std::string Kubeconfig(const Server& server,
                       const std::vector<std::pair<std::string, std::string>>& user) {
  std::string y;
  y += "apiVersion: v1\nkind: Config\n";
  y += "clusters:\n- name: kubestub\n  cluster:\n";
  y += "    server: " + server.URL() + "\n";
  y += "    certificate-authority-data: " + Base64(server.CAPEM()) + "\n";
  y += "users:\n- name: kubestub-user\n  user:\n";
  for (const auto& [k, v] : user) y += "    " + k + ": " + v + "\n";
  // With no pairs, "user:" alone would be null, so its line is cut off and replaced by an empty
  // map.
  if (user.empty()) y.resize(y.size() - std::string("  user:\n").size()), y += "  user: {}\n";
  y += "contexts:\n- name: kubestub\n  context:\n    cluster: kubestub\n    user: kubestub-user\n";
  y += "current-context: kubestub\n";
  return y;
}

}  // namespace kubestub
