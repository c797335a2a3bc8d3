// Server, proxy and redirect URLs: what their parts read as, how a redirect's
// Location resolves, and that a percent-encoded proxy password reaches an
// authenticating proxy decoded, as Go sends it.
#include "platform/kube/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/client.h"
#include "platform/kube/cluster_client.h"
#include "tests/support/kube.h"
#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"
#include "tools/kubestub/proxy.h"

namespace platform::kube {
namespace {

using kubetest::Env;
using kubetest::TempDir;
using ::testing::HasSubstr;

const GroupVersionKind kApp{"kappctrl.k14s.io", "v1alpha1", "App"};

TEST(ParseURLTest, PartsAsGoReadsThem) {
  struct Case {
    std::string in;
    std::string scheme, user, password, host, hostname, port, path, query;
    bool hasUser = false, hasPassword = false;
  };
  const Case cases[] = {
      {"http://alice:p%40ss@proxy:3128", "http", "alice", "p@ss", "proxy:3128", "proxy", "3128", "",
       "", true, true},
      // A bare "@" in the password: the authority's last one ends the userinfo.
      {"http://alice:p@ss@proxy:3128", "http", "alice", "p@ss", "proxy:3128", "proxy", "3128", "",
       "", true, true},
      {"socks5://%E2%82%AC%3A:x%2Fy@h", "socks5", "\xE2\x82\xAC:", "x/y", "h", "h", "", "", "",
       true, true},
      {"https://bob@h", "https", "bob", "", "h", "h", "", "", "", true, false},
      {"HTTPS://Api.Example.com:6443/prefix/a%20b?x=1#frag", "https", "", "",
       "Api.Example.com:6443", "Api.Example.com", "6443", "/prefix/a%20b", "x=1"},
      {"https://[::1]:6443/x", "https", "", "", "[::1]:6443", "::1", "6443", "/x", ""},
      {"http://h:", "http", "", "", "h:", "h", "", "", ""},
      // No "://": no scheme and no host, for the callers to put one in front.
      {"localhost:6443", "", "", "", "", "", "", "localhost:6443", ""},
      {"127.0.0.1:6443", "", "", "", "", "", "", "127.0.0.1:6443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->User, c.user);
    EXPECT_EQ(u->Password, c.password);
    EXPECT_EQ(u->HasUser, c.hasUser);
    EXPECT_EQ(u->HasPassword, c.hasPassword);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname, c.hostname);
    EXPECT_EQ(u->Port, c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
  }
  // The userinfo goes back as it was written.
  EXPECT_EQ(ParseURL("http://alice:p%40ss@proxy:3128")->UserInfoPart(), "alice:p%40ss@");
  EXPECT_EQ(ParseURL("http://alice:p@ss@proxy:3128")->UserInfoPart(), "alice:p%40ss@");
  EXPECT_EQ(ParseURL("https://h")->PortOrDefault(), "443");
  EXPECT_EQ(ParseURL("socks5://h")->PortOrDefault(), "1080");

  for (const std::string bad : {"http://h:12a/", "http://h:1:2", "http://[::1", "http://[a:b]:1",
                                "http://a b/", "https://h/a b", "http://h/%zz", "http://a%zz/"}) {
    EXPECT_EQ(ParseURL(bad), std::nullopt) << bad;
  }
}

// The parts a followed redirect uses.
std::string Target(const URL& u) { return u.Scheme + "://" + u.Host + u.Path + "?" + u.RawQuery; }

// RFC 3986 section 5.4's examples, and the forms a Location takes.
TEST(ResolveReferenceTest, RFC3986) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
      {"//g", "http://g"},          {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},  {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},       {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},     {"../..", "http://a/"},
      {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},      {"g.", "http://a/b/c/g."},
      {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"https://other:8443/x/../y?z", "https://other:8443/y?z"},
      {"/../..", "http://a/"},      {"../../../../g/../h", "http://a/h"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto got = ResolveReference(base, ref);
    ASSERT_TRUE(got.has_value());
    auto expected = ParseURL(want);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(Target(*got), Target(*expected));
  }
  EXPECT_EQ(ResolveReference(base, "http://h:12a/"), std::nullopt);
  EXPECT_EQ(ResolveReference(base, "a b"), std::nullopt);
}

class URLClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubestub::Options o;
    o.Tokens = {{"good-token", "alice"}};
    auto s = kubestub::Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
    ASSERT_TRUE(server->Add(kubestub::SyntheticApp("ns1", "my-app", "my-app-id")));
    scheme = std::make_shared<Scheme>();
    ASSERT_TRUE(kubetest::AddTestGroupVersions(*scheme));
  }

  // A client from a kubeconfig whose cluster has this proxy-url.
  errors::Result<std::shared_ptr<Client>> ThroughProxy(const std::string& proxyURL) {
    dir.Write("ca.crt", server->CAPEM());
    dir.Write("kc", "clusters:\n- name: c\n  cluster:\n    server: " + server->URL() +
                        "\n    certificate-authority: ca.crt\n    proxy-url: '" + proxyURL +
                        "'\nusers:\n- name: u\n  user:\n    token: good-token\ncontexts:\n- name: "
                        "x\n  context: {cluster: c, user: u}\ncurrent-context: x\n");
    auto cfg = DiscoverConfigWith(Env({{"KUBECONFIG", dir / "kc"}}, dir));
    if (!cfg) return errors::Fail(cfg.error());
    EXPECT_EQ((*cfg)->ProxyURL, proxyURL);
    return Client::New(*cfg, scheme);
  }

  TempDir dir;
  std::unique_ptr<kubestub::Server> server;
  std::shared_ptr<Scheme> scheme;
};

// The proxy accepts only "alice:p@ss", as the bytes of its Basic or SOCKS5
// credentials. The client must send the password decoded: "%40" is "@".
TEST_F(URLClientTest, ProxyCredentialsArePercentDecoded) {
  for (bool socks : {false, true}) {
    auto proxy = kubestub::ConnectProxy::Start(false, "alice:p@ss");
    ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
    const std::string hostPort = (*proxy)->URL().substr(7);
    const std::string scheme = socks ? "socks5://" : "http://";
    struct Case {
      std::string userinfo;
      std::string refusedAs;  // what the proxy saw, when it refused
    };
    const Case cases[] = {
        {"alice:p%40ss@", ""},
        {"alice:p@ss@", ""},
        // Decoded once only: the proxy is sent "alice:p%40ss" and refuses it.
        {"alice:p%2540ss@", "alice:p%40ss"},
        {"alice:wrong@", "alice:wrong"},
        {"", ""},
    };
    for (const auto& c : cases) {
      const std::string url = scheme + c.userinfo + hostPort;
      SCOPED_TRACE(url);
      auto client = ThroughProxy(url);
      ASSERT_TRUE(client.has_value()) << client.error().Text();
      const size_t refusedBefore = (*proxy)->Refused().size();
      auto got = (*client)->Get(kApp, "ns1", "my-app");
      if (c.userinfo.empty() || !c.refusedAs.empty()) {
        ASSERT_FALSE(got.has_value());
        if (!socks) {
          EXPECT_THAT(got.error().Text(), HasSubstr("Proxy Authentication Required"));
        }
        auto refused = (*proxy)->Refused();
        ASSERT_EQ(refused.size(), refusedBefore + 1);
        EXPECT_EQ(refused.back(), c.refusedAs);
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(got->at("metadata").at("name"), "my-app");
        EXPECT_EQ((*proxy)->Refused().size(), refusedBefore);
      }
    }
    EXPECT_EQ((*proxy)->Targets(),
              std::vector<std::string>(2, "127.0.0.1:" + std::to_string(server->Port())));
  }
}

// A Location relative to the request, or with dot segments, is resolved
// before it is followed: the server sees the clean path.
TEST_F(URLClientTest, RedirectLocationsResolveAsRFC3986) {
  const std::string apps = "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns1/apps/";
  const std::string want = apps + "my-app";
  const std::string locations[] = {
      "my-app",
      "./my-app",
      "../apps/my-app",
      "../../ns1/apps/./my-app",
      "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns2/../ns1/apps/my-app",
      "//127.0.0.1:" + std::to_string(server->Port()) + "/apis/./kappctrl.k14s.io/v1alpha1/" +
          "namespaces/ns1/apps/x/../my-app",
      server->URL() + "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns1/apps/a/b/../../my-app",
  };
  Config c;
  c.Host = server->URL();
  c.TLS.CAData = server->CAPEM();
  c.BearerToken = "good-token";
  c.QPS = -1;
  auto client = Client::New(std::make_shared<const Config>(c), scheme);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  for (const auto& loc : locations) {
    SCOPED_TRACE(loc);
    server->ClearFailures();
    server->ClearRequests();
    kubestub::Failure f;
    f.PathPrefix = apps + "moved";
    f.Times = 1;
    f.Code = 302;
    f.Headers = {{"Location", loc}};
    server->InjectFailure(f);
    auto got = (*client)->Get(kApp, "ns1", "moved");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->at("metadata").at("name"), "my-app");
    auto reqs = server->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().Path, want);
    EXPECT_EQ(reqs.back().Auth, "token");
  }
}

}  // namespace
}  // namespace platform::kube
