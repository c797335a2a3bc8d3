// The cluster client against the local API stand-in over real TLS: every
// kind of credential, verification, errors as users see them, the streaming
// list, caching, connection reuse and concurrent use.
#include "platform/kube/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/cancel/canceller.h"
#include "platform/json/json.h"
#include "platform/kube/api_errors.h"
#include "platform/kube/cluster_client.h"
#include "platform/kube/http_client.h"
#include "platform/kube/url.h"
#include "tests/support/env.h"
#include "tests/support/kube.h"
#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"
#include "tools/kubestub/proxy.h"

namespace platform::kube {
namespace {

using kubetest::Env;
using kubetest::TempDir;
using ::testing::HasSubstr;

// App and PackageInstall live in named groups, whose paths begin with /apis/ followed by group and
// version. ConfigMap has the empty core group and is found under /api/v1 instead. That is why the
// expected error texts below change shape with the kind a test reads.
const GroupVersionKind kApp{"kappctrl.k14s.io", "v1alpha1", "App"};
const GroupVersionKind kPackageInstall{"packaging.carvel.dev", "v1alpha1", "PackageInstall"};
const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

// A planned failure; fields left out keep the stand-in's defaults.
kubestub::Failure Failing(std::string path, int code, std::string reason, std::string message,
                          std::string body = "", std::string contentType = "application/json") {
  // With an empty body the test server answers with a Status built from the reason and message. A
  // body given here is sent in its place, with the content type beside it, which is how the cases
  // for plain text, HTML and broken JSON are made.
  kubestub::Failure f;
  f.PathPrefix = std::move(path);
  f.Code = code;
  f.Reason = std::move(reason);
  f.Message = std::move(message);
  f.Body = std::move(body);
  f.ContentType = std::move(contentType);
  return f;
}

// Cuts the response off after the given amount, leaving code, reason and body at their defaults.
// The request itself is therefore a normal one, and what the client sees is a good answer that
// stops too soon.
kubestub::Failure Truncating(std::string path, long after) {
  kubestub::Failure f;
  f.PathPrefix = std::move(path);
  f.TruncateAfter = after;
  return f;
}

// Boost.JSON's at(), as_object() and as_string() throw when a key is missing or has another type,
// so a malformed object ends the test with an exception and is not mistaken for an empty name.
std::string Name(const boost::json::object& o) {
  return std::string(o.at("metadata").as_object().at("name").as_string());
}

// GoogleTest builds a new fixture for each test, so request and connection counts start at zero
// and nothing injected or added leaks from one test into the next. Clients made inside a test body
// are locals and are gone before the fixture's server is.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubestub::Options o;
    // The two maps are keyed differently: a token leads to its user, while a basic entry is a user
    // name followed by its password. Good-token therefore shows up as alice, and bob with
    // secret-pw as bob.
    o.Tokens = {{"good-token", "alice"}};
    o.Basic = {{"bob", "secret-pw"}};
    auto s = kubestub::Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
    // One App, one PackageInstall and one ConfigMap are present in every test that uses this
    // server. List tests have to count them in: 300 added apps give 301 results, 50 give 51.
    ASSERT_TRUE(server->Add(kubestub::SyntheticApp("ns1", "my-app", "my-app-id")));
    ASSERT_TRUE(server->Add(kubestub::SyntheticPackageInstall("ns1", "my-app")));
    ASSERT_TRUE(server->Add(kubestub::SyntheticConfigMap("ns1", "my-app.app", {{"spec", "x"}})));
    // The scheme is shared by the clients that New makes. A test that needs further group versions
    // copies it first, so that the fixture's own scheme stays as set up here.
    scheme = std::make_shared<Scheme>();
    ASSERT_TRUE(kubetest::AddTestGroupVersions(*scheme));
  }

  Config Base() const {
    Config c;
    // The address and the certificate authority belong together, because the server's certificate
    // is signed by its own authority. A test that points Host at a second server has to replace
    // CAData as well.
    c.Host = server->URL();
    c.TLS.CAData = server->CAPEM();
    c.QPS = -1;
    return c;
  }
  Config WithToken(const std::string& t = "good-token") const {
    Config c = Base();
    c.BearerToken = t;
    return c;
  }
  // The config is copied into the shared pointer, so changing the caller's Config afterwards has
  // no effect on a client already made.
  std::shared_ptr<Client> New(const Config& c) {
    auto client = Client::New(std::make_shared<const Config>(c), scheme);
    // A fatal assertion cannot be used in a function that returns a value, hence the plain
    // expectation and the null result on failure. GoogleTest evaluates the streamed text only when
    // the check fails, so error() is not called on a result that holds a client.
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return client ? *client : nullptr;
  }

  std::unique_ptr<kubestub::Server> server;
  std::shared_ptr<Scheme> scheme;
};

// Every way of presenting credentials reaches the server and is accepted as
// the expected user.
TEST_F(ClientTest, EachCredentialKindAuthenticates) {
  TempDir dir;
  auto cert = server->IssueClientCert("carol", {"admins"});
  ASSERT_TRUE(cert.has_value());
  dir.Write("tls.crt", cert->CertPEM);
  dir.Write("tls.key", cert->KeyPEM);
  // The trailing newline is deliberate: token files commonly end in one, and the server accepts
  // the token only if the newline is not sent as part of it. The service account token below has
  // the same ending.
  dir.Write("token", "good-token\n");
  dir.Write("ca.crt", server->CAPEM());
  dir.Write("serviceaccount/token", "good-token\n");
  dir.Write("serviceaccount/ca.crt", server->CAPEM());
  // The two exec-*.json files are ready-made plugin replies. The script below prints whichever
  // file its first argument names, so a single plugin can deliver a token in one case and a
  // certificate with its key in another.
  dir.Write(
      "exec-token.json",
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"good-token"}})");
  boost::json::object certOut{
      {"apiVersion", "client.authentication.k8s.io/v1beta1"},
      {"kind", "ExecCredential"},
      {"status", boost::json::object{{"clientCertificateData", cert->CertPEM},
                                     {"clientKeyData", cert->KeyPEM}}}};
  dir.Write("exec-cert.json", boost::json::serialize(certOut));
  dir.Write("plugin.sh", "#!/bin/sh\ncat \"$1\"\n", true);

  struct Case {
    std::string name;
    std::string user;  // the kubeconfig user entry; "" means in-cluster
    std::string wantUser, wantAuth;
  };
  // The user strings are YAML fragments pasted in after four spaces of indentation. Further lines
  // must bring their own: four spaces for a sibling key such as password, six for the keys nested
  // under exec. A wrong count would change the structure of the kubeconfig or make it invalid.
  std::vector<Case> cases = {
      {"token", "token: good-token", "alice", "token"},
      {"token file (relative)", "tokenFile: token", "alice", "token"},
      {"basic auth", "username: bob\n    password: secret-pw", "bob", "basic"},
      {"client certificate data",
       "client-certificate-data: " + kubestub::Base64(cert->CertPEM) +
           "\n    client-key-data: " + kubestub::Base64(cert->KeyPEM),
       "carol", "cert"},
      {"client certificate files",
       "client-certificate: tls.crt\n    client-key: " + dir / "tls.key", "carol", "cert"},
      {"exec plugin token (v1)",
       "exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: ./plugin.sh\n     "
       " args: ["
       "exec-token.json]\n      interactiveMode: Never",
       "alice", "token"},
      {"exec plugin certificate (v1beta1)",
       "exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n      command: " +
           dir / "plugin.sh" + "\n      args: [exec-cert.json]",
       "carol", "cert"},
      {"in-cluster service account", "", "alice", "token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case ends by checking all recorded requests, so those of the previous case, made as
    // another user, must be gone first.
    server->ClearRequests();
    errors::Result<std::shared_ptr<const Config>> cfg;
    if (c.user.empty()) {
      // With no KUBECONFIG in this environment, discovery has to fall back to the service host and
      // port plus the token and ca.crt under serviceaccount in the temp directory.
      cfg = DiscoverConfigWith(Env({{"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
                                    {"KUBERNETES_SERVICE_PORT", std::to_string(server->Port())}},
                                   dir));
    } else {
      // The file is rewritten for each case. Relative names in it, such as ca.crt, token and
      // ./plugin.sh, have to be resolved against the directory that holds kc, since that is where
      // those files were written.
      std::string kc =
          "clusters:\n- name: c\n  cluster:\n    server: " + server->URL() +
          "\n    certificate-authority: ca.crt\nusers:\n- name: u\n  user:\n    " + c.user +
          "\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n";
      dir.Write("kc", kc);
      cfg = DiscoverConfigWith(Env({{"KUBECONFIG", dir / "kc"}}, dir));
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    // The exec plugin runs in the test's working directory; its argument is
    // relative to the temp dir.
    Config adjusted = **cfg;
    // The discovered config is const, so the change is made on a copy. The argument list is
    // replaced by a single absolute path, which is enough because the plugin reads just its first
    // argument.
    if (adjusted.ExecProvider) adjusted.ExecProvider->Args = {dir / adjusted.ExecProvider->Args[0]};
    auto client = Client::New(std::make_shared<const Config>(adjusted), scheme);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto cm = (*client)->Get(kConfigMap, "ns1", "my-app.app");
    ASSERT_TRUE(cm.has_value()) << cm.error().Text();
    EXPECT_EQ(Name(*cm), "my-app.app");
    auto reqs = server->Requests();
    ASSERT_FALSE(reqs.empty());
    // One Get produces a discovery request as well as the read itself, and both must carry the
    // credential. Checking the whole list catches a client that authenticates one and forgets the
    // other.
    for (const auto& r : reqs) {
      EXPECT_EQ(r.User, c.wantUser) << r.Path;
      EXPECT_EQ(r.Auth, c.wantAuth) << r.Path;
    }
  }
}

// Connections are checked as well as requests, because a client that dialled early without asking
// for anything would leave the request count at zero.
TEST_F(ClientTest, CreatingTheClientSendsNothing) {
  auto c = New(WithToken());
  ASSERT_TRUE(c);
  EXPECT_EQ(server->RequestCount(), 0u);
  EXPECT_EQ(server->Connections(), 0u);
}

TEST_F(ClientTest, TokenFileWinsOverTheTokenItWasReadAs) {
  TempDir dir;
  Config c = Base();
  // This token is unknown to the server, so the read can succeed only if the content of the file
  // is what gets sent.
  c.BearerToken = "stale-token";
  c.BearerTokenFile = dir.Write("token", "good-token\n");
  auto client = New(c);
  auto app = client->Get(kApp, "ns1", "my-app");
  ASSERT_TRUE(app.has_value()) << app.error().Text();
}

TEST_F(ClientTest, TLSVerification) {
  // An unrelated authority: its certificate is well formed but did not sign the server's, so the
  // first case fails on trust and not on parsing.
  auto other = kubestub::CertificateAuthority::Generate("someone-else");
  ASSERT_TRUE(other.has_value());
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::string wantError;  // empty: succeeds
  };
  // Each case starts from a working config and changes what it needs. The insecure case also
  // removes the authority, so its success can come only from skipping verification. The
  // tls-server-name cases change the name checked against the certificate while Host, and so the
  // address dialled, stays the same.
  std::vector<Case> cases = {
      {"wrong CA", [&](Config& c) { c.TLS.CAData = other->CertPEM(); },
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"no CA: system roots do not know the stand-in", [](Config& c) { c.TLS.CAData.clear(); },
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"insecure skips verification",
       [](Config& c) {
         c.TLS.CAData.clear();
         c.TLS.Insecure = true;
       },
       ""},
      {"tls-server-name the certificate holds",
       [](Config& c) { c.TLS.ServerName = "kubernetes.default.svc"; }, ""},
      {"tls-server-name the certificate lacks",
       [](Config& c) { c.TLS.ServerName = "wrong.example.com"; },
       "tls: failed to verify certificate: x509: certificate is not valid for wrong.example.com"},
      {"localhost name",
       [&](Config& c) { c.Host = "https://localhost:" + std::to_string(server->Port()); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = WithToken();
    c.set(cfg);
    auto client = New(cfg);
    auto got = client->Get(kConfigMap, "ns1", "my-app.app");
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.wantError));
      // The handshake fails on the very first request, which is the discovery of the core group.
      // That is why the error names /api/v1 with its timeout and not the path of the ConfigMap.
      EXPECT_THAT(got.error().Text(), HasSubstr("Get \"" + cfg.Host + "/api/v1?timeout=32s\": "));
    }
  }
}

TEST_F(ClientTest, ServerDownFailsTheReadNotTheClient) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
  // reads back which. Since the socket is closed without ever listening, connecting to that port
  // is refused at once.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);  // nothing listens there now

  Config cfg = WithToken();
  cfg.Host = "https://127.0.0.1:" + std::to_string(port);
  auto client = New(cfg);
  ASSERT_TRUE(client);
  auto got = client->Get(kApp, "ns1", "my-app");
  ASSERT_FALSE(got.has_value());
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // The exact text pins down the layers from the outside in: the discovery step, the group version
  // being discovered, the request with its URL, and last the failed dial. The client was created
  // without complaint, so an unreachable server shows up at the first read.
  EXPECT_EQ(
      got.error().Text(),
      "failed to get API group resources: unable to retrieve the complete list of server APIs: "
      "kappctrl.k14s.io/v1alpha1: Get \"https://" +
          addr +
          "/apis/kappctrl.k14s.io/v1alpha1?timeout=32s\": "
          "dial tcp " +
          addr + ": connect: connection refused");
}

// API failures as the actions see them: the server's Status message, or a
// generic text for a body that is not a Status; reason and code kept.
TEST_F(ClientTest, StatusErrors) {
  auto client = New(WithToken());
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());  // discovery done
  const std::string path = "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns1/apps/my-app";
  struct Case {
    std::string name;
    std::optional<kubestub::Failure> failure;
    std::string object;
    std::string wantText, wantReason;
    int wantCode;
    bool notFound;
  };
  // A Status body supplies its message unchanged. For other bodies the text comes from the code,
  // followed by verb, resource and name: the 500 quotes the body with its newline trimmed, while
  // the 403 uses the body itself as the text. These failures give an empty reason, so NotFound,
  // InternalError and the rest must be derived from the code as well.
  std::vector<Case> cases = {
      {"missing object", std::nullopt, "nope", "apps.kappctrl.k14s.io \"nope\" not found",
       "NotFound", 404, true},
      {"401 Status", Failing(path, 401, "Unauthorized", "Unauthorized"), "my-app", "Unauthorized",
       "Unauthorized", 401, false},
      {"500 Status", Failing(path, 500, "InternalError", "Internal error occurred: etcd down"),
       "my-app", "Internal error occurred: etcd down", "InternalError", 500, false},
      {"404 plain text", Failing(path, 404, "", "", "404 page not found", "text/plain"), "my-app",
       "the server could not find the requested resource (get apps.kappctrl.k14s.io my-app)",
       "NotFound", 404, true},
      {"500 plain text", Failing(path, 500, "", "", "boom\n", "text/plain; charset=utf-8"),
       "my-app",
       "an error on the server (\"boom\") has prevented the request from succeeding (get "
       "apps.kappctrl.k14s.io "
       "my-app)",
       "InternalError", 500, false},
      {"503 JSON that is no Status", Failing(path, 503, "", "", R"({"oops":true})"), "my-app",
       "the server is currently unable to handle the request (get apps.kappctrl.k14s.io my-app)",
       "ServiceUnavailable", 503, false},
      {"403 HTML", Failing(path, 403, "", "", "<html>denied</html>", "text/html"), "my-app",
       "<html>denied</html> (get apps.kappctrl.k14s.io my-app)", "Forbidden", 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure from the previous case could still be active and would answer this one, since
    // Failing sets no limit on its use. The missing-object case injects nothing and relies on the
    // server's own reply.
    server->ClearFailures();
    if (c.failure) server->InjectFailure(*c.failure);
    auto got = client->Get(kApp, "ns1", c.object);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.wantText);
    // As looks for the typed error inside the general one and gives null when there is none, so
    // the pointer has to be checked before reason and code are read.
    auto* st = got.error().As<APIStatusError>();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->Reason(), c.wantReason);
    EXPECT_EQ(st->Code(), c.wantCode);
    // The plain-text 404 counts as not found just like a real Status, because its reason is filled
    // in from the code.
    EXPECT_EQ(IsNotFound(got.error()), c.notFound);
    EXPECT_FALSE(got.error().HasStack()) << "client errors are plain values; callers add stacks";
  }
}

TEST_F(ClientTest, ForbiddenAndCoreGroupTexts) {
  auto client = New(WithToken());
  auto cm = client->Get(kConfigMap, "ns1", "gone");
  ASSERT_FALSE(cm.has_value());
  // A core resource is named without a group suffix, as configmaps, whereas an App appears as
  // apps.kappctrl.k14s.io.
  EXPECT_EQ(cm.error().Text(), "configmaps \"gone\" not found");
  EXPECT_TRUE(IsNotFound(cm.error()));

  // This client has so far discovered just the core group, so the next call still has to discover
  // the App group. The expected text has no discovery prefix, which means that Forbid refuses the
  // objects but leaves discovery open to alice.
  server->Forbid("alice");
  auto app = client->Get(kApp, "ns1", "my-app");
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Text(),
            "apps.kappctrl.k14s.io \"my-app\" is forbidden: User \"alice\" cannot get resource "
            "\"apps\" in API group "
            "\"kappctrl.k14s.io\" in the namespace \"ns1\"");
  EXPECT_FALSE(IsNotFound(app.error()));
  // An empty namespace lists across all namespaces, and the refusal therefore speaks of the
  // cluster scope where the Get above names ns1.
  auto list = client->List(kApp, "", [](const boost::json::object&) { return errors::Status{}; });
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(),
            "apps.kappctrl.k14s.io is forbidden: User \"alice\" cannot list resource \"apps\" in "
            "API group "
            "\"kappctrl.k14s.io\" at the cluster scope");
}

TEST_F(ClientTest, WrongCredentialsAreUnauthorized) {
  auto client = New(WithToken("bad-token"));
  auto got = client->Get(kApp, "ns1", "my-app");
  ASSERT_FALSE(got.has_value());
  // The bad token is refused at discovery, the first request sent, so the message is wrapped in
  // the discovery prefix. The typed error must still be reachable through that wrapping for the
  // code check below to work.
  EXPECT_EQ(
      got.error().Text(),
      "failed to get API group resources: unable to retrieve the complete list of server APIs: "
      "kappctrl.k14s.io/v1alpha1: Unauthorized");
  auto* st = got.error().As<APIStatusError>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Code(), 401);
  // Error texts end up in front of users, so the credential must not be repeated in them.
  EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("bad-token")));
}

TEST_F(ClientTest, KindsTheServerDoesNotServe) {
  // Works on a copy so that the extra version does not reach the fixture's scheme. Registering
  // v1alpha2 gets the request past the local scheme check, and the answer then depends on what the
  // server serves.
  auto s = std::make_shared<Scheme>(*scheme);
  ASSERT_TRUE(s->AddGroupVersion("kappctrl.k14s.io", "v1alpha2"));
  auto client = Client::New(std::make_shared<const Config>(WithToken()), s);
  ASSERT_TRUE(client.has_value());
  struct Case {
    GroupVersionKind gvk;
    std::string want;
  };
  // The first case asks for a version the server lacks, the second for an unknown kind in a
  // version it has. Both must read as no match and not as not found, so that callers can tell a
  // missing API from a missing object.
  for (const auto& c : std::vector<Case>{
           {{"kappctrl.k14s.io", "v1alpha2", "App"},
            "no matches for kind \"App\" in version \"kappctrl.k14s.io/v1alpha2\""},
           {{"kappctrl.k14s.io", "v1alpha1", "Widget"},
            "no matches for kind \"Widget\" in version \"kappctrl.k14s.io/v1alpha1\""}}) {
    auto got = (*client)->Get(c.gvk, "ns1", "x");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(IsNoMatch(got.error()));
    EXPECT_FALSE(IsNotFound(got.error()));
  }
  // Not registered at all: refused before any request.
  server->ClearRequests();
  // The scheme alone decides this one. The request log was emptied just before because the two
  // cases above did talk to the server.
  auto got = (*client)->Get({"snapshot.storage.k8s.io", "v1", "VolumeSnapshot"}, "ns1", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("no kind \"VolumeSnapshot\" is registered for version "
                                            "\"snapshot.storage.k8s.io/v1\""));
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(ClientTest, DiscoveryOncePerGroupVersion) {
  auto client = New(WithToken());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
    ASSERT_TRUE(client->List(kApp, "", [](const boost::json::object&) { return errors::Status{}; })
                    .has_value());
    ASSERT_TRUE(client->Get(kPackageInstall, "ns1", "my-app").has_value());
  }
  size_t kapp = 0, pkg = 0;
  for (const auto& r : server->Requests()) {
    // The comparison is on the whole path, so reads and lists below the group version are not
    // counted. Each match adds 1. Nine calls over three rounds must leave exactly one discovery
    // for each of the two groups.
    kapp += r.Path == "/apis/kappctrl.k14s.io/v1alpha1";
    pkg += r.Path == "/apis/packaging.carvel.dev/v1alpha1";
  }
  EXPECT_EQ(kapp, 1u);
  EXPECT_EQ(pkg, 1u);
}

TEST_F(ClientTest, DiscoveryFailureIsNotCached) {
  auto client = New(WithToken());
  auto f = Failing("/apis/kappctrl.k14s.io/v1alpha1", 503, "ServiceUnavailable",
                   "the server is currently unable to handle the request");
  // This path is also the beginning of every App object's path, so the failure must be used up by
  // the first discovery. The second Get then has to discover again, and it would fail if the first
  // error had been remembered.
  f.Times = 1;
  server->InjectFailure(f);
  auto first = client->Get(kApp, "ns1", "my-app");
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().Text(),
              HasSubstr("kappctrl.k14s.io/v1alpha1: the server is currently unable"));
  EXPECT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
}

TEST_F(ClientTest, ListStreamsEveryItemInServerOrder) {
  std::vector<std::string> want;
  // Apps are dealt out over ns-0 to ns-6, so the order of creation differs from the order of
  // serving. For example, i = 8 becomes app-1008 in ns-1, after app-1007 in ns-0 but before
  // app-1002 in ns-2.
  for (int i = 0; i < 300; ++i) {
    std::string ns = "ns-" + std::to_string(i % 7);
    std::string name = "app-" + std::to_string(1000 + i);
    ASSERT_TRUE(server->Add(kubestub::SyntheticApp(ns, name, name, 2000 + 37 * (i % 50))));
  }
  // The stand-in serves in namespace/name order, as the API server's storage does.
  auto client = New(WithToken());
  std::vector<std::pair<std::string, std::string>> got;
  auto st = client->List(kApp, "", [&](const boost::json::object& o) -> errors::Status {
    const auto& md = o.at("metadata").as_object();
    got.emplace_back(std::string(md.at("namespace").as_string()),
                     std::string(md.at("name").as_string()));
    EXPECT_EQ(o.at("kind").as_string(), "App");
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // The 300 apps added here plus the one from the fixture. Pairs compare by namespace and then by
  // name, so the sort check below covers both levels.
  ASSERT_EQ(got.size(), 301u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));

  // One namespace only.
  size_t inNs1 = 0;
  // The generated namespaces are spelled with a dash, as in ns-1, so ns1 holds just the fixture's
  // app.
  st = client->List(kApp, "ns1", [&](const boost::json::object& o) -> errors::Status {
    EXPECT_EQ(o.at("metadata").as_object().at("namespace").as_string(), "ns1");
    ++inNs1;
    return {};
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(inNs1, 1u);
}

TEST_F(ClientTest, CoreListItemsGetKindAndVersion) {
  auto client = New(WithToken());
  int n = 0;
  // Kubernetes lists of built-in types commonly leave kind and apiVersion out of the items, yet
  // callbacks may rely on both being there. For the core group the version is plain v1 with no
  // group in front. The counter makes sure that the callback, and so its checks, really ran.
  auto st = client->List(kConfigMap, "", [&](const boost::json::object& o) -> errors::Status {
    EXPECT_EQ(o.at("kind").as_string(), "ConfigMap");
    EXPECT_EQ(o.at("apiVersion").as_string(), "v1");
    ++n;
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(n, 1);
}

TEST_F(ClientTest, BrokenListsAreErrors) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(server->Add(kubestub::SyntheticApp("bulk", "a" + std::to_string(i), "x", 4096)));
  }
  auto client = New(WithToken());
  // Gets discovery out of the way, so that the failures below strike the list request itself and
  // the error text carries no discovery prefix.
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  const std::string path = "/apis/kappctrl.k14s.io/v1alpha1/apps";
  struct Case {
    std::string name;
    kubestub::Failure failure;
    std::string want;
  };
  // The cases break the list at different depths: in the transport, at the end of the JSON, inside
  // it, in the type of items, in an empty body and in the content type. Each has its own wording,
  // so a cut connection is not reported as bad JSON.
  std::vector<Case> cases = {
      {"connection cut mid-list", Truncating(path, 3000),
       "Get \"" + server->URL() + path + "\": unexpected EOF"},
      {"body ends early", Failing(path, 200, "", "", R"({"items":[{"a":1},{"b":)"),
       "unexpected end of JSON input"},
      {"syntax error", Failing(path, 200, "", "", R"({"items":[{"a":1} {"b":2}]})"),
       "invalid character '{'"},
      {"items not an array", Failing(path, 200, "", "", R"({"items":"none"})"),
       "json: cannot unmarshal string into Go struct field .items"},
      {"blank body", Failing(path, 200, "", "", " \n"), "unexpected end of JSON input"},
      {"not JSON at all", Failing(path, 200, "", "", "<html/>", "text/html"),
       "serializer for text/html doesn't exist"},
  };
  // Taken by value because Times is set on the copy. Limiting the failure to one use also means
  // that the last case leaves nothing behind to disturb the closing list.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearFailures();
    c.failure.Times = 1;
    server->InjectFailure(c.failure);
    size_t items = 0;
    auto st = client->List(kApp, "", [&](const boost::json::object&) -> errors::Status {
      ++items;
      return {};
    });
    ASSERT_FALSE(st.has_value()) << "after " << items << " items";
    EXPECT_THAT(st.error().Text(), HasSubstr(c.want));
    // Items are handed over while the body is still being read, so some may have arrived before
    // the error. A caller must not take them for the whole list, which here would be 200 added
    // apps plus the fixture's one.
    EXPECT_LT(items, 201u);
  }
  // The client still works afterwards.
  size_t items = 0;
  ASSERT_TRUE(client->List(kApp, "", [&](const boost::json::object&) -> errors::Status {
    ++items;
    return {};
  }));
  EXPECT_EQ(items, 201u);
}

TEST_F(ClientTest, CallbackErrorStopsTheList) {
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(server->Add(kubestub::SyntheticApp("bulk", "a" + std::to_string(i), "x")));
  auto client = New(WithToken());
  int seen = 0;
  auto st = client->List(kApp, "", [&](const boost::json::object&) -> errors::Status {
    // The error is returned for the third item of 101. List must stop there, shown by seen staying
    // at 3, and must pass the callback's own error back without adding any text.
    if (++seen == 3) return std::unexpected(errors::Errorf("found what I wanted"));
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "found what I wanted");
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
}

TEST_F(ClientTest, ConnectionsAreReused) {
  auto client = New(WithToken());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  // Twenty reads and the discovery before them share one connection. That requires each response
  // to be read to its end before the connection is used again.
  EXPECT_EQ(server->Connections(), 1u);
}

// A kept-alive connection the server closed while it was idle is noticed by
// the next request, which is sent again on a new connection.
TEST_F(ClientTest, RequestOnAConnectionTheServerClosedIsRetried) {
  auto client = New(WithToken());
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  ASSERT_EQ(server->Connections(), 1u);
  // Each round drops the open connection and expects exactly one new one, so the total equals the
  // round number: 2, 3 and 4. The caller sees no error in between.
  for (int round = 2; round <= 4; ++round) {
    server->CloseConnections();
    auto app = client->Get(kApp, "ns1", "my-app");
    ASSERT_TRUE(app.has_value()) << app.error().Text();
    EXPECT_EQ(server->Connections(), static_cast<uint64_t>(round));
  }
}

// A list given up half-way leaves its connection unread: it is closed, and
// the next request gets a connection of its own.
TEST_F(ClientTest, HalfReadConnectionIsNotReused) {
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(server->Add(kubestub::SyntheticApp("bulk", "a" + std::to_string(i), "x", 4096)));
  auto client = New(WithToken());
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  ASSERT_EQ(server->Connections(), 1u);
  // The callback refuses the very first item, which leaves nearly all of a list of 301 apps
  // unread. Were the connection used again, the next response would begin with the rest of this
  // list.
  auto st = client->List(kApp, "", [](const boost::json::object&) -> errors::Status {
    return std::unexpected(errors::Errorf("enough"));
  });
  ASSERT_FALSE(st.has_value());
  auto app = client->Get(kApp, "ns1", "my-app");
  ASSERT_TRUE(app.has_value()) << app.error().Text();
  EXPECT_EQ(server->Connections(), 2u);
}

// The client asks for gzip unless compression is off, and a compressed body
// reads the same as a plain one, whole or streamed.
TEST_F(ClientTest, GzipBodiesAreDecoded) {
  // A second server with its own address and authority, hence the three overridden fields in each
  // config below. It holds none of the fixture's objects, so its list has 200 entries and not 201.
  kubestub::Options o;
  o.Tokens = {{"good-token", "alice"}};
  o.GzipThreshold = 0;  // compress every body
  auto gz = kubestub::Server::Start(o);
  ASSERT_TRUE(gz.has_value()) << gz.error().Text();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE((*gz)->Add(kubestub::SyntheticApp("ns-" + std::to_string(i % 3),
                                                  "app-" + std::to_string(i), "id", 3000)));
  }
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "compression disabled" : "compression on");
    (*gz)->ClearRequests();
    Config c = Base();
    c.Host = (*gz)->URL();
    c.TLS.CAData = (*gz)->CAPEM();
    c.BearerToken = "good-token";
    c.DisableCompression = disable;
    auto client = New(c);
    auto app = client->Get(kApp, "ns-1", "app-1");
    ASSERT_TRUE(app.has_value()) << app.error().Text();
    EXPECT_EQ(Name(*app), "app-1");
    std::vector<std::string> names;
    auto st = client->List(kApp, "", [&](const boost::json::object& o) -> errors::Status {
      names.push_back(Name(o));
      return {};
    });
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(names.size(), 200u);
    auto reqs = (*gz)->Requests();
    ASSERT_FALSE(reqs.empty());
    // With compression on, discovery, read and list must each ask for gzip; with it disabled, none
    // of them may.
    for (const auto& r : reqs) EXPECT_EQ(r.AcceptGzip, !disable) << r.Path;
  }
  // A compressed list cut off mid-way is a truncated body, not a short list.
  Config c = Base();
  c.Host = (*gz)->URL();
  c.TLS.CAData = (*gz)->CAPEM();
  c.BearerToken = "good-token";
  auto client = New(c);
  // Discovery is done before the failure is injected, so the cut falls on the list and the exact
  // error text below can be expected.
  ASSERT_TRUE(client->Get(kApp, "ns-1", "app-1").has_value());
  auto f = Truncating("/apis/kappctrl.k14s.io/v1alpha1/apps", 2000);
  f.Times = 1;
  (*gz)->InjectFailure(f);
  auto st = client->List(kApp, "", [](const boost::json::object&) { return errors::Status{}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "Get \"" + (*gz)->URL() + "/apis/kappctrl.k14s.io/v1alpha1/apps\": unexpected EOF");
}

// A TCP listener that accepts connections and never says a word.
class SilentServer {
 public:
  // The kernel completes connections on a listening socket even before accept is called. A client
  // can therefore connect and then wait in the TLS handshake without any further action here.
  // Binding to port 0 and reading the port back gives each instance a free one.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The accepted sockets stay open until now. Closing one earlier would give the client an end of
  // connection where the tests need silence.
  ~SilentServer() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Blocks until the next connection arrives.
  void Accept() { accepted_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// Accept is not called and no canceller is in play, so the client's own handshake limit is what
// ends the wait. The test takes as long as that limit.
TEST_F(ClientTest, TLSHandshakeIsBounded) {
  SilentServer silent;
  Config cfg = WithToken();
  cfg.Host = silent.URL();
  auto client = New(cfg);
  auto got = client->Get(kConfigMap, "ns1", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(),
              HasSubstr("Get \"" + silent.URL() +
                        "/api/v1?timeout=32s\": net/http: TLS handshake timeout"));
}

// Cancel from another thread ends a request that is waiting on the server,
// and every later request under the same canceller fails before it starts.
TEST_F(ClientTest, CancelAbortsARequestInFlight) {
  SilentServer silent;
  Config cfg = WithToken();
  cfg.Host = silent.URL();
  auto client = New(cfg);
  auto canceller = std::make_shared<cancel::Canceller>();
  // Written by the caller thread and read here after join, which orders the two accesses, so no
  // lock is needed.
  errors::Result<boost::json::object> got;
  std::thread caller([&] {
    // The scope has to be opened in the thread that makes the request, since it applies to the
    // thread it is created in. The main thread opens one of its own further down for the same
    // reason.
    cancel::Canceller::Scope scope(canceller);
    got = client->Get(kConfigMap, "ns1", "x");
  });
  silent.Accept();  // the request is now waiting for the server's TLS hello
  // Accept has returned, so the connection exists and the request has begun. Cancelling sooner
  // could hit a request that had not started, which is the separate case tested next.
  canceller->Cancel();
  caller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("/api/v1?timeout=32s\": context canceled"));

  cancel::Canceller::Scope scope(canceller);
  auto again = client->Get(kConfigMap, "ns1", "x");
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Text(), HasSubstr("context canceled"));
  auto other = New(WithToken());
  auto app = other->Get(kApp, "ns1", "my-app");
  ASSERT_FALSE(app.has_value()) << "a cancelled scope covers every client";
  // The second client talks to the fixture's server and would have needed discovery first. A count
  // of zero shows that it was stopped before sending even that.
  EXPECT_EQ(server->RequestCount(), 0u);
}

// The same for a list the server stopped sending half-way: the connection is
// closed, which the server sees.
TEST_F(ClientTest, CancelAbortsAListTheServerStoppedSending) {
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(server->Add(kubestub::SyntheticApp("bulk", "a" + std::to_string(i), "x", 4096)));
  auto client = New(WithToken());
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  kubestub::Failure hold;
  hold.PathPrefix = "/apis/kappctrl.k14s.io/v1alpha1/apps";
  // The server sends part of the list, then stops while keeping the connection open. To the client
  // this looks like a slow server and not like a cut, so without the cancel it would go on
  // waiting.
  hold.Hold = true;
  hold.HoldAfter = 5000;
  hold.Times = 1;
  server->InjectFailure(hold);
  auto canceller = std::make_shared<cancel::Canceller>();
  errors::Status st;
  size_t items = 0;
  std::thread caller([&] {
    cancel::Canceller::Scope scope(canceller);
    st = client->List(kApp, "", [&](const boost::json::object&) -> errors::Status {
      ++items;
      return {};
    });
  });
  // Waits until one response is being held, so the cancel is sure to arrive with the list half
  // sent. Waiting for zero further down is the reverse: the held response ends when the server
  // sees the client's connection close.
  ASSERT_TRUE(server->WaitHeld(1, std::chrono::seconds(30)));
  canceller->Cancel();
  caller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "Get \"" + server->URL() + "/apis/kappctrl.k14s.io/v1alpha1/apps\": context canceled");
  EXPECT_LT(items, 101u);
  EXPECT_TRUE(server->WaitHeld(0, std::chrono::seconds(30)))
      << "the held connection was not closed";
  // The client goes on working for requests outside the cancelled scope.
  EXPECT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
}

TEST_F(ClientTest, SystemRootsComeFromSSLCertFile) {
  TempDir dir;
  std::string bundle = dir.Write("roots.pem", server->CAPEM());
  Config cfg = WithToken();
  cfg.TLS.CAData.clear();
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  // The variable covers both building the client and the read, so it does not matter at which of
  // the two the roots are loaded. It is removed before the result is asserted, because a failed
  // assertion leaves the test at once and would carry the setting into later tests.
  auto got = New(cfg)->Get(kApp, "ns1", "my-app");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
}

TEST_F(ClientTest, IPv6LiteralHost) {
  kubestub::Options o;
  o.Address = "::1";
  o.Tokens = {{"good-token", "alice"}};
  auto v6 = kubestub::Server::Start(o);
  // Machines without an IPv6 loopback cannot start this server, which says nothing about the
  // client, so the test is skipped and not failed.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().Text();
  ASSERT_TRUE((*v6)->Add(kubestub::SyntheticApp("ns1", "my-app", "my-app-id")));
  Config c = WithToken();
  c.Host = (*v6)->URL();
  c.TLS.CAData = (*v6)->CAPEM();
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port. The rfind call
  // with position 0 tests for a prefix. The check ensures that the read below really goes through
  // a bracketed host.
  ASSERT_EQ(c.Host.rfind("https://[::1]:", 0), 0u);
  auto got = New(c)->Get(kApp, "ns1", "my-app");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
}

TEST_F(ClientTest, ManyThreadsThroughOneClient) {
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(server->Add(kubestub::SyntheticApp("bulk", "a" + std::to_string(i), "x")));
  auto client = New(WithToken());
  constexpr int kThreads = 12, kRounds = 15;
  // Workers add up failures in atomics and the main thread judges them after the joins. The count
  // of finished rounds, 12 times 15 or 180, shows that every round ran to its end.
  std::atomic<int> failures{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto app = client->Get(kApp, "ns1", "my-app");
        if (!app || Name(*app) != "my-app") ++failures;
        // Each thread asks for a name of its own, so an answer delivered to the wrong thread has a
        // chance to show, and the error must still be a proper not found.
        auto missing = client->Get(kPackageInstall, "ns1", "nope-" + std::to_string(t));
        if (missing || !IsNotFound(missing.error())) ++failures;
        size_t n = 0;
        auto st = client->List(kApp, "", [&](const boost::json::object&) -> errors::Status {
          ++n;
          return {};
        });
        if (!st || n != 51) ++failures;
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kRounds);
  // A thread has at most one request under way at a time, so twelve threads need no more than
  // twelve connections. A larger number would mean that idle ones were not being picked up again.
  EXPECT_LE(server->Connections(), static_cast<uint64_t>(kThreads));
}

TEST_F(ClientTest, ProxySettings) {
  auto proxy = kubestub::ConnectProxy::Start();
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
  std::string target = "127.0.0.1:" + std::to_string(server->Port());

  Config viaProxy = WithToken();
  viaProxy.ProxyURL = (*proxy)->URL();
  ASSERT_TRUE(New(viaProxy)->Get(kApp, "ns1", "my-app").has_value());
  // The proxy records the address it was asked to connect to. Finding the server's own host and
  // port there proves that the read went through the proxy.
  EXPECT_EQ((*proxy)->Targets(), std::vector<std::string>{target});

  // SOCKS5, with and without a username; the proxy is asked for the target.
  for (std::string url :
       {(*proxy)->SocksURL(), "socks5://user:pw@" + (*proxy)->SocksURL().substr(9)}) {
    SCOPED_TRACE(url);
    Config viaSocks = WithToken();
    viaSocks.ProxyURL = url;
    auto got = New(viaSocks)->Get(kApp, "ns1", "my-app");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ((*proxy)->Targets().back(), target);
  }
  // One target from the HTTP proxy and two from the SOCKS rounds, as each client opened a single
  // connection. They are cleared next so that the loopback check further down can expect an empty
  // list.
  ASSERT_EQ((*proxy)->Targets().size(), 3u);
  (*proxy)->ClearTargets();

  // An https proxy: TLS to the proxy, verified against the system roots, and
  // the server's TLS inside it.
  auto tlsProxy = kubestub::ConnectProxy::Start(true);
  ASSERT_TRUE(tlsProxy.has_value()) << tlsProxy.error().Text();
  TempDir dir;
  // This bundle holds the proxy's authority alone, while the server's stays in the config's
  // CAData. The read succeeds only if each of the two handshakes is verified against its own
  // source.
  std::string roots = dir.Write("roots.pem", (*tlsProxy)->CAPEM());
  Config viaTLSProxy = WithToken();
  viaTLSProxy.ProxyURL = (*tlsProxy)->URL();
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  auto viaTLS = New(viaTLSProxy)->Get(kApp, "ns1", "my-app");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(viaTLS.has_value()) << viaTLS.error().Text();
  EXPECT_EQ((*tlsProxy)->Targets(), std::vector<std::string>{target});

  // The environment's proxy is never used for a loopback server.
  ::setenv("HTTPS_PROXY", (*proxy)->URL().c_str(), 1);
  auto client = New(WithToken());
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  EXPECT_TRUE((*proxy)->Targets().empty());

  // A proxy that is down is named in the error.
  Config deadProxy = WithToken();
  deadProxy.ProxyURL = "http://127.0.0.1:1";
  auto got = New(deadProxy)->Get(kApp, "ns1", "my-app");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(),
              HasSubstr("proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused"));
}

TEST(NoProxyTest, EntriesMatchAsGoReadsThem) {
  struct Case {
    std::string list, host, port;
    bool want;
  };
  // A bare domain covers itself and its subdomains; a leading dot or star-dot covers subdomains,
  // and with the dot the domain itself does not match. An entry with a port applies to that port
  // alone. Address ranges match literal addresses, not names. Spaces around entries and letter
  // case make no difference. The notexample.com case shows that a match must begin at a dot, not
  // in the middle of a label.
  std::vector<Case> cases = {
      {"", "api.example.com", "443", false},
      {"*", "api.example.com", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "api.example.com", "443", true},
      {" other.org , EXAMPLE.com ", "Api.Example.Com", "443", true},
      {"example.com:6443", "api.example.com", "6443", true},
      {"example.com:6443", "api.example.com", "443", false},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"192.168.1.10", "192.168.1.10", "443", true},
      {"192.168.1.10", "192.168.1.11", "443", false},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"[::1]:6443", "::1", "6443", true},
      {"[::1]:6443", "::1", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.want)
        << c.list << " / " << c.host << ":" << c.port;
  }
}

TEST_F(ClientTest, FixtureDirectoryIsServed) {
  ASSERT_TRUE(server->LoadDirectory(testsupport::SourcePath("tools/kubestub/fixtures")));
  auto client = New(WithToken());
  auto pkgi = client->Get(kPackageInstall, "tkg-system", "cert-manager");
  ASSERT_TRUE(pkgi.has_value()) << pkgi.error().Text();
  EXPECT_EQ(pkgi->at("spec").as_object().at("serviceAccountName").as_string(),
            "cert-manager-tkg-system-sa");
  auto cm = client->Get(kConfigMap, "tkg-system", "cert-manager.app");
  ASSERT_TRUE(cm.has_value()) << cm.error().Text();
  // A Namespace is not itself inside a namespace, so the namespace argument is empty.
  auto ns = client->Get({"", "v1", "Namespace"}, "", "cert-manager");
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  std::vector<std::string> labels;
  ASSERT_TRUE(client->List(kApp, "", [&](const boost::json::object& o) -> errors::Status {
    // Only the last key may be absent: if_contains gives null then, and an empty string is
    // recorded. The keys above it are read with at(), which throws, so every listed app, the
    // fixture's included, must have them.
    auto* label = o.at("status")
                      .as_object()
                      .at("deploy")
                      .as_object()
                      .at("kapp")
                      .as_object()
                      .at("associatedResources")
                      .as_object()
                      .if_contains("label");
    labels.push_back(label ? std::string(label->as_string()) : "");
    return {};
  }));
  EXPECT_THAT(labels, ::testing::Contains("kapp.k14s.io/app=1709288130123456789"));
}

TEST_F(ClientTest, ServerPathPrefixIsKept) {
  // A server behind a path prefix is not something the stand-in serves: the
  // request path proves the prefix is kept.
  Config c = WithToken();
  c.Host = server->URL() + "/k8s/clusters/c-1";
  auto got = New(c)->Get(kApp, "ns1", "my-app");
  ASSERT_FALSE(got.has_value());
  auto reqs = server->Requests();
  ASSERT_FALSE(reqs.empty());
  // Discovery is the request that fails here, so its path is the last one recorded. The prefix
  // from Host must stand in front of /apis and not be replaced by it.
  EXPECT_EQ(reqs.back().Path, "/k8s/clusters/c-1/apis/kappctrl.k14s.io/v1alpha1");
}

}  // namespace
}  // namespace platform::kube
