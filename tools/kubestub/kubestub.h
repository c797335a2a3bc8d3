// A local stand-in of the Kubernetes API server, for tests, benchmarks and
// the demo. It speaks real HTTPS (HTTP/1.1, TLS 1.2+, a throw-away CA made at
// start) on 127.0.0.1 and answers with the API server's shapes:
//
//   GET /api, /apis, /api/v1, /apis/<group>/<version>   discovery documents
//   GET …/namespaces/<ns>/<resource>/<name>              one object
//   GET …/<resource>, …/namespaces/<ns>/<resource>       a list, streamed in
//                                                        chunks, sorted by
//                                                        namespace and name
//
// Bodies over 128 KiB are gzip-compressed for clients that accept it, as the
// API server does (Options::GzipThreshold).
//
// Failures are Status objects of the real shape (404 `apps.kappctrl.k14s.io
// "x" not found`, 401 "Unauthorized", 403 "… is forbidden: User …", 500).
// Authentication: bearer tokens, basic auth, or a client certificate signed
// by the client CA (common name = user); unauthenticated requests get 401
// unless anonymous access is on. Tests can make any request fail (a status,
// a raw body, a list cut off mid-way, a dropped connection, a redirect, a
// response that never ends, extra or huge headers), forbid users, enforce
// RBAC roles read from YAML manifests, and count requests and connections.
//
// Thread-safe; each connection is served on its own thread.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/util/text.h"
#include "tools/kubestub/certs.h"

namespace kubestub {

struct Resource {
  std::string Group;  // "" for core
  std::string Version;
  std::string Kind;
  std::string Plural;
  bool Namespaced = true;
  std::string GroupVersion() const { return Group.empty() ? Version : Group + "/" + Version; }
};

// Core configmaps, secrets, serviceaccounts, namespaces, pods;
// customresourcedefinitions; kapp-controller's apps; packaging.carvel.dev's
// packageinstalls and packagerepositories; data.packaging.carvel.dev's
// packages and packagemetadatas.
std::vector<Resource> DefaultResources();

struct Options {
  std::string Address = "127.0.0.1";
  uint16_t Port = 0;  // 0: any free port
  bool Anonymous = false;
  std::map<std::string, std::string> Tokens;  // bearer token -> user
  std::map<std::string, std::string> Basic;   // user -> password
  std::vector<Resource> Resources;            // empty: DefaultResources()
  // Bodies larger than this many bytes are gzip-compressed for clients that
  // accept it (the API server's threshold); 0: every body; -1: never.
  long GzipThreshold = 128 * 1024;
};

// A planned failure for requests whose path (without query) starts with
// PathPrefix. Code 0: the real route's response, changed only by the fields
// below that touch a response (Headers, HeaderBytes, ContentEncoding). Body
// empty: a Status built from Code, Reason and Message, except for a 3xx,
// which then has no body at all (a redirect carries its Location in
// Headers). TruncateAfter >= 0 (lists only): the real list is sent, chunked,
// and the connection closed after that many bytes of it.
//
// The shapes real API servers send when they are in trouble (see the helpers
// below):
//   - API Priority and Fairness rejecting: 429, Retry-After: N (1-32),
//     reason TooManyRequests, "Too many requests, please try again later.";
//   - an API server draining for shutdown: 503 ServiceUnavailable "apiserver
//     is shutting down" with Retry-After: 1, later 429 with Retry-After: 5
//     and Connection: close;
//   - etcd out of reach: 500 ServerTimeout with Retry-After: 2.
struct Failure {
  std::string PathPrefix{};
  int Code = 500;
  std::string Reason = "InternalError";
  std::string Message = "Internal error occurred: injected failure";
  std::string Body{};
  std::string ContentType = "application/json";
  long TruncateAfter = -1;
  // How a list cut by TruncateAfter ends, as an API server that restarts
  // mid-answer ends it: Close (close_notify, then FIN: "unexpected EOF") or
  // Reset (a TCP RST: "connection reset by peer").
  enum class Cut { Close, Reset } CutWith = Cut::Close;
  // Hold: the server stops answering, as a paused or hung API server does,
  // until the client closes the connection or the stand-in stops. With
  // HoldAfter >= 0 a list sends that many bytes of its body first; otherwise
  // nothing of the response is sent.
  bool Hold = false;
  long HoldAfter = -1;
  // TruncateAfter or HoldAfter of kHalf: half of the list's body, whatever
  // its length (of a body sent uncompressed).
  static constexpr long kHalf = -2;
  int Times = -1;  // how many requests it hits; -1: all

  // Extra header lines, sent in this order after the server's own. A
  // "Connection: close" among them ends the connection after the response
  // and replaces the server's own Connection header.
  std::vector<std::pair<std::string, std::string>> Headers{};
  // The connection ends before any byte of the response: Reset with a TCP
  // RST (no TLS close_notify), Close cleanly (close_notify, then FIN). The
  // request is recorded with Status 0. Comes before every other field. The
  // member hides its type: `Failure::Drop::Reset` names a value, and
  // `decltype(Failure::Drop)` the type.
  enum class Drop { None, Reset, Close } Drop = Drop::None;
  // > 0: one more header, "X-Padding: aaa…", whose value is this many bytes.
  long HeaderBytes = 0;
  // > 0: the real route's status and a chunked, never compressed body, a
  // few bytes every TrickleEvery: all of the body but its last byte, then
  // one space at a time, until the client closes the connection or the
  // stand-in stops. Counts as held while it lasts (Server::WaitHeld).
  std::chrono::milliseconds TrickleEvery{0};
  // Non-empty: sent as Content-Encoding, the body exactly as given (the
  // server compresses nothing), e.g. a gzip stream with a bad checksum.
  std::string ContentEncoding{};
};

// Failures shaped as the real servers' above, for requests below prefix;
// times as Failure::Times.
Failure Throttled(std::string prefix, int retryAfterSeconds = 1, int times = -1);
// The 503 a draining API server sends first.
Failure Draining(std::string prefix, int times = -1);
// The 429 it sends once it no longer takes requests; closes the connection.
Failure DrainingClosed(std::string prefix, int times = -1);
Failure EtcdTimeout(std::string prefix, int times = -1);

struct RequestRecord {
  std::string Method, Path, Query, User;
  std::string Auth;  // "token", "basic", "cert", "anonymous", "" (rejected)
  int Status = 0;
  bool AcceptGzip = false;  // the request sent Accept-Encoding: gzip
};

class Server {
 public:
  static platform::errors::Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  void Stop();

  std::string URL() const;  // "https://127.0.0.1:<port>"
  uint16_t Port() const;
  // Verifies the server's certificate.
  const std::string& CAPEM() const;
  // Signs client certificates the server accepts.
  const CertificateAuthority& ClientCA() const;
  platform::errors::Result<KeyPair> IssueClientCert(const std::string& user,
                                                    const std::vector<std::string>& groups = {});

  // Objects are served by their apiVersion, kind, namespace and name; adding
  // one again replaces it.
  platform::errors::Status Add(const boost::json::object& obj);
  // Every *.json file below dir: an object or a list of them ("items").
  platform::errors::Status LoadDirectory(const std::string& dir);
  void Remove(std::string_view apiVersion, std::string_view kind, std::string_view ns,
              std::string_view name);

  // Users, tokens and authorization can change while serving.
  void AddToken(const std::string& token, const std::string& user);
  void RemoveToken(const std::string& token);
  void Forbid(const std::string& user);
  // Only one resource (its plural, "secrets"), gets and lists alike.
  void Forbid(const std::string& user, const std::string& resource);
  // From now on, answers only what the roles and bindings of these YAML
  // files (and a cluster's default discovery roles) allow each user, and
  // every other request with the API server's 403 (tools/kubestub/rbac.h);
  // Requests() keeps the refused ones with Status 403.
  platform::errors::Status EnforceRoles(const std::vector<std::string>& yamlFiles);

  void InjectFailure(Failure f);
  void ClearFailures();

  // Requests whose path starts with prefix ("" for all).
  uint64_t RequestCount(std::string_view pathPrefix = "") const;
  std::vector<RequestRecord> Requests() const;
  void ClearRequests();
  // TCP connections accepted so far.
  uint64_t Connections() const;
  // Closes every open connection without a word, as a server does to idle
  // kept-alive connections.
  void CloseConnections();
  // Waits until exactly n requests are being held (Failure::Hold, or a
  // response trickling, Failure::TrickleEvery); false if that did not happen
  // within timeout.
  bool WaitHeld(int n, std::chrono::milliseconds timeout);

 private:
  Server() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A kubeconfig (YAML) for server with the given user entries, e.g.
// {{"token", "abc"}} or {{"client-certificate-data", base64}}; values are
// written as given.
std::string Kubeconfig(const Server& server,
                       const std::vector<std::pair<std::string, std::string>>& user);

// Standard Base64 with padding, the form of kubeconfig "-data" fields.
inline std::string Base64(std::string_view data) { return platform::util::Base64Encode(data); }

}  // namespace kubestub
