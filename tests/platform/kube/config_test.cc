// Configuration discovery and kubeconfig loading: which source wins, how
// files merge, how paths resolve, and the errors users see.
#include "platform/kube/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"
#include "tests/support/kube.h"
#include "tools/kubestub/certs.h"
#include "tools/kubestub/kubestub.h"

namespace platform::kube {
namespace {

using kubetest::Env;
using kubetest::kEmptyConfig;
using kubetest::SimpleKubeconfig;
using kubetest::TempDir;
using ::testing::HasSubstr;

const kubestub::CertificateAuthority& TestCA() {
  static auto ca = kubestub::CertificateAuthority::Generate("test-ca");
  return *ca;
}

// Which source discovery picks, for each arrangement of environment and files.
TEST(DiscoverConfig, PicksSourceInOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // "$D" is replaced by the temp dir
    bool tokenFile;                          // in-cluster token present
    std::map<std::string, std::string> files;
    std::string wantHost;  // empty: want an error
    std::string wantError;
  };
  const std::string inCluster = "https://10.0.0.1:443";
  std::vector<Case> cases = {
      {"nothing at all", {{"HOME", "$D/home"}}, false, {}, "", kEmptyConfig},
      {"KUBECONFIG unset, in-cluster",
       {{"HOME", "$D/home"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"KUBERNETES_SERVICE_PORT", "443"}},
       true,
       {{"home/.kube/config", SimpleKubeconfig("https://home:6443")}},
       inCluster,
       ""},
      {"KUBECONFIG set wins over in-cluster",
       {{"KUBECONFIG", "$D/kc"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"KUBERNETES_SERVICE_PORT", "443"}},
       true,
       {{"kc", SimpleKubeconfig("https://from-file:6443")}},
       "https://from-file:6443",
       ""},
      // The broken home file proves it is never read.
      {"KUBECONFIG empty, in-cluster first",
       {{"KUBECONFIG", ""},
        {"HOME", "$D/home"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"KUBERNETES_SERVICE_PORT", "443"}},
       true,
       {{"home/.kube/config", "clusters: [unclosed"}},
       inCluster,
       ""},
      {"KUBECONFIG names nothing, in-cluster fallback",
       {{"KUBECONFIG", "$D/missing"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"KUBERNETES_SERVICE_PORT", "443"}},
       true,
       {},
       inCluster,
       ""},
      {"KUBECONFIG names nothing, no in-cluster",
       {{"KUBECONFIG", "$D/missing"}},
       false,
       {},
       "",
       kEmptyConfig},
      {"in-cluster host without token file",
       {{"HOME", "$D/home"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"KUBERNETES_SERVICE_PORT", "443"}},
       false,
       {{"home/.kube/config", SimpleKubeconfig("https://home:6443")}},
       "https://home:6443",
       ""},
      {"in-cluster port empty",
       {{"HOME", "$D/home"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"KUBERNETES_SERVICE_PORT", ""}},
       true,
       {},
       "",
       kEmptyConfig},
      {"IPv6 service host bracketed",
       {{"HOME", "$D/home"},
        {"KUBERNETES_SERVICE_HOST", "fd00::1"},
        {"KUBERNETES_SERVICE_PORT", "6443"}},
       true,
       {},
       "https://[fd00::1]:6443",
       ""},
      {"HOME's kubeconfig",
       {{"HOME", "$D/home"}},
       false,
       {{"home/.kube/config", SimpleKubeconfig("https://h:1")}},
       "https://h:1",
       ""},
      {"HOME set but empty reads .kube/config under the working directory",
       {{"HOME", ""}},
       false,
       {},
       "",
       kEmptyConfig},
      // A file that fails to load ends discovery even when in-cluster would work.
      {"malformed kubeconfig is an error",
       {{"KUBECONFIG", "$D/kc"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"KUBERNETES_SERVICE_PORT", "443"}},
       true,
       {{"kc", "clusters: [unclosed"}},
       "",
       "error loading config file \"$D/kc\": error converting YAML to JSON: yaml: line"},
      {"the default (empty) server falls back to in-cluster",
       {{"KUBECONFIG", "$D/kc"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"KUBERNETES_SERVICE_PORT", "443"}},
       true,
       {{"kc", SimpleKubeconfig("http://localhost:8080", "{}")}},
       inCluster,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = dir.Expand(v);
    for (const auto& [rel, content] : c.files) dir.Write(rel, content);
    if (c.tokenFile) dir.Write("serviceaccount/token", "sa-token\n");
    auto cfg = DiscoverConfigWith(Env(env, dir));
    if (c.wantHost.empty()) {
      ASSERT_FALSE(cfg.has_value()) << (*cfg)->Host;
      EXPECT_THAT(cfg.error().Text(), HasSubstr(dir.Expand(c.wantError)));
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ((*cfg)->Host, c.wantHost);
    EXPECT_EQ((*cfg)->QPS, -1) << "no configured rate means no client-side limit";
    if (c.wantHost == inCluster || c.wantHost.find("fd00") != std::string::npos) {
      EXPECT_EQ((*cfg)->BearerTokenFile, dir / "serviceaccount/token");
      EXPECT_EQ((*cfg)->BearerToken, "sa-token\n");
    }
  }
}

// The idle bound of answers is 60 s unless a test shortens it through the
// environment; only a positive whole number of milliseconds counts.
TEST(DiscoverConfig, IdleBoundFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    long wantMs;
  };
  const Case cases[] = {
      {std::nullopt, 60000}, {"300", 300}, {"0", 60000},   {"-5", 60000},
      {"1s", 60000},         {"", 60000},  {"1500", 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    TempDir dir;
    dir.Write("kc", SimpleKubeconfig("https://10.0.0.1:6443"));
    std::map<std::string, std::string> env = {{"KUBECONFIG", dir / "kc"}};
    if (c.value) env[kIdleTimeoutEnv] = *c.value;
    auto cfg = DiscoverConfigWith(Env(env, dir));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ((*cfg)->ResponseIdleTimeout.count(), c.wantMs);
  }
}

TEST(DiscoverConfig, EmptyConfigIsRecognised) {
  TempDir dir;
  auto cfg = DiscoverConfigWith(Env({{"HOME", dir.path()}}, dir));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(), kEmptyConfig);
  EXPECT_TRUE(IsEmptyConfig(cfg.error()));
}

TEST(DiscoverConfig, InClusterCABundleOnlyWhenItParses) {
  for (bool valid : {true, false}) {
    TempDir dir;
    dir.Write("serviceaccount/token", "t");
    dir.Write("serviceaccount/ca.crt", valid ? TestCA().CertPEM() : "not a certificate");
    auto cfg = DiscoverConfigWith(
        Env({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}}, dir));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ((*cfg)->TLS.CAFile, valid ? dir / "serviceaccount/ca.crt" : "");
  }
}

TEST(DiscoverConfig, HomeUnsetUsesUserDatabase) {
  TempDir dir;
  dir.Write("userhome/.kube/config", SimpleKubeconfig("https://userdb:6443"));
  auto opts = Env({}, dir);
  std::string home = dir / "userhome";
  opts.CurrentUserHome = [home] { return errors::Result<std::string>(home); };
  auto cfg = DiscoverConfigWith(opts);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ((*cfg)->Host, "https://userdb:6443");

  opts.CurrentUserHome = [] {
    return errors::Result<std::string>(
        std::unexpected(errors::Errorf("user: unknown userid 4242")));
  };
  cfg = DiscoverConfigWith(opts);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(), "could not get current user: user: unknown userid 4242");
}

TEST(DiscoverConfig, RealUserDatabaseLookup) {
  auto home = UserDatabaseHome();
  ASSERT_TRUE(home.has_value()) << home.error().Text();
  EXPECT_FALSE(home->empty());
}

// What a KUBECONFIG list of several files yields.
TEST(Kubeconfig, MergeRules) {
  TempDir dir;
  // First file: the clusters and users, no current context. Cluster "c" is
  // defined again in the second file with other settings: the first wins
  // whole, so the second file's insecure flag must not leak in.
  dir.Write("a", R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster:
    server: https://first:6443
users:
- name: u
  user:
    token: first-token
)");
  dir.Write("b", R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster:
    server: https://second:6443
    insecure-skip-tls-verify: true
contexts:
- name: ctx
  context:
    cluster: c
    user: u
current-context: ctx
)");
  dir.Write("c", "current-context: other\n");
  auto cfg =
      DiscoverConfigWith(Env({{"KUBECONFIG", dir / "a" + "::" + dir / "missing" + ":" + dir / "b" +
                                                 ":" + dir / "a" + ":" + dir / "c"}},
                             dir));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ((*cfg)->Host, "https://first:6443");
  EXPECT_FALSE((*cfg)->TLS.Insecure);
  EXPECT_EQ((*cfg)->BearerToken, "first-token");
}

TEST(Kubeconfig, RelativePathsResolveAgainstTheirFile) {
  TempDir dir;
  dir.Write("conf/ca.pem", TestCA().CertPEM());
  dir.Write("conf/token", "tok");
  std::string kc = dir.Write("conf/sub/config", R"(clusters:
- name: c
  cluster:
    server: https://x:6443
    certificate-authority: ../ca.pem
users:
- name: u
  user:
    tokenFile: ../token
- name: e
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./bin/plugin
- name: p
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: plugin-on-path
contexts:
- name: ctx
  context: {cluster: c, user: u}
current-context: ctx
)");
  auto f = LoadKubeconfigFiles({kc});
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->Clusters.at("c").CertificateAuthority, dir / "conf/ca.pem");
  EXPECT_EQ(f->AuthInfos.at("u").TokenFile, dir / "conf/token");
  EXPECT_EQ(f->AuthInfos.at("e").Exec->Command, dir / "conf/sub/bin/plugin");
  EXPECT_EQ(f->AuthInfos.at("p").Exec->Command, "plugin-on-path");
  auto cfg = ClientConfigFor(*f);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->TLS.CAFile, dir / "conf/ca.pem");
  EXPECT_EQ(cfg->BearerToken, "tok");
  EXPECT_EQ(cfg->BearerTokenFile, dir / "conf/token");
}

// Files and selections that must fail, with the text users see.
TEST(Kubeconfig, Errors) {
  const std::string pem = kubestub::Base64(TestCA().CertPEM());
  struct Case {
    std::string name;
    std::string file;  // "$D" replaced by the temp dir
    std::string want;
  };
  std::vector<Case> cases = {
      {"certificate authority as data and file",
       "clusters:\n- name: c\n  cluster:\n    server: https://x\n    certificate-authority: "
       "$D/ca.pem\n"
       "    certificate-authority-data: " +
           pem + "\ncontexts:\n- name: x\n  context: {cluster: c}\ncurrent-context: x\n",
       "invalid configuration: certificate-authority-data and certificate-authority are both "
       "specified for c. "
       "certificate-authority-data will override."},
      {"client certificate as data and file",
       "clusters:\n- name: c\n  cluster: {server: https://x}\nusers:\n- name: u\n  user:\n"
       "    client-certificate: $D/ca.pem\n    client-certificate-data: " +
           pem +
           "\n    client-key: $D/ca.pem\ncontexts:\n- name: x\n  context: {cluster: c, user: "
           "u}\ncurrent-context: x\n",
       "invalid configuration: client-cert-data and client-cert are both specified for u. "
       "client-cert-data will "
       "override."},
      {"token and basic auth",
       "clusters:\n- name: c\n  cluster: {server: https://x}\nusers:\n- name: u\n  user: {token: "
       "t, username: a, "
       "password: b}\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n",
       "invalid configuration: more than one authentication method found for u; found [token "
       "basicAuth], only one "
       "is allowed"},
      {"missing certificate authority file",
       "clusters:\n- name: c\n  cluster: {server: https://x, certificate-authority: $D/nope.pem}\n"
       "contexts:\n- name: x\n  context: {cluster: c}\ncurrent-context: x\n",
       "invalid configuration: unable to read certificate-authority $D/nope.pem for c due to open "
       "$D/nope.pem: no "
       "such file or directory"},
      {"current context missing",
       "clusters:\n- name: c\n  cluster: {server: https://x}\ncurrent-context: nope\n",
       "invalid configuration: [context was not found for specified context: nope, cluster has no "
       "server defined]"},
      {"cluster without server",
       "clusters:\n- name: c\n  cluster: {insecure-skip-tls-verify: true}\ncontexts:\n- name: x\n  "
       "context: "
       "{cluster: c}\ncurrent-context: x\n",
       "invalid configuration: no server found for cluster \"c\""},
      {"exec v1 without interactiveMode",
       "clusters:\n- name: c\n  cluster: {server: https://x}\nusers:\n- name: u\n  user:\n    "
       "exec:\n"
       "      apiVersion: client.authentication.k8s.io/v1\n      command: p\ncontexts:\n- name: "
       "x\n  context: "
       "{cluster: c, user: u}\ncurrent-context: x\n",
       "invalid configuration: interactiveMode must be specified for u to use exec authentication "
       "plugin"},
      {"proxy-url with an unsupported scheme",
       "clusters:\n- name: c\n  cluster: {server: https://x, proxy-url: "
       "'ftp://user:pw@proxy:21'}\ncontexts:\n- "
       "name: x\n  context: {cluster: c}\ncurrent-context: x\n",
       "invalid configuration: invalid 'proxy-url' \"ftp://user:xxxxx@proxy:21\" for cluster "
       "\"c\": unsupported "
       "scheme \"ftp\", must be http, https, or socks5"},
      {"duplicate names in one file",
       "users:\n- name: u\n  user: {token: secret-one}\n- name: u\n  user: {token: secret-two}\n",
       "error loading config file \"$D/kc\": error converting *[]NamedAuthInfo into "
       "*map[string]*api.AuthInfo: "
       "duplicate name \"u\" in list"},
      {"bad base64",
       "clusters:\n- name: c\n  cluster: {server: https://x, certificate-authority-data: '!!!!'}\n",
       "error loading config file \"$D/kc\": illegal base64 data at input byte 0"},
      {"a list where a map belongs", "clusters: {c: 1}\n",
       "error loading config file \"$D/kc\": json: cannot unmarshal object into Go struct field "
       "Config.clusters"},
      {"an entry that is a list", "clusters: [[1]]\n",
       "error loading config file \"$D/kc\": json: cannot unmarshal array into Go struct field "
       "Config.clusters of "
       "type v1.NamedCluster"},
      {"a name that is a map", "users:\n- name: {a: b}\n",
       "error loading config file \"$D/kc\": json: cannot unmarshal object into Go struct field "
       "NamedAuthInfo.name"},
      {"another kind", "apiVersion: v1\nkind: Pod\n",
       "error loading config file \"$D/kc\": no kind \"Pod\" is registered for version \"v1\""},
      {"context pointing at a missing cluster is empty",
       "contexts:\n- name: x\n  context: {cluster: gone}\n"
       "current-context: x\n",
       kEmptyConfig},
      {"empty file is empty", "", kEmptyConfig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("ca.pem", TestCA().CertPEM());
    dir.Write("kc", dir.Expand(c.file));
    auto cfg = DiscoverConfigWith(Env({{"KUBECONFIG", dir / "kc"}}, dir));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().Text(), HasSubstr(dir.Expand(c.want)));
    EXPECT_THAT(cfg.error().Text(), ::testing::Not(HasSubstr("secret-")))
        << "credentials leaked into an error";
  }
}

TEST(Kubeconfig, UnreadableFileIsAnError) {
  TempDir dir;
  std::filesystem::create_directories(dir / "kc");
  auto cfg = DiscoverConfigWith(Env({{"KUBECONFIG", dir / "kc"}}, dir));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(), "error loading config file \"" + dir / "kc" + "\": read " +
                                    dir / "kc" + ": is a directory");
}

// Credentials are only used with an https server; the fields land where the
// transport expects them.
TEST(Kubeconfig, CredentialFields) {
  TempDir dir;
  std::string kc = R"(clusters:
- name: secure
  cluster:
    server: https://api.example.com:6443/prefix/?q=1#frag
    tls-server-name: kubernetes.default.svc
    proxy-url: socks5://proxy:1080
    extensions:
    - name: client.authentication.k8s.io/exec
      extension: {audience: cluster-a}
- name: plain
  cluster: {server: http://api.example.com:8080}
users:
- name: u
  user:
    username: alice
    password: wonderland
    as: bob
    as-groups: [devs, ops]
- name: e
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: get-token
      args: [--cluster, a]
      env: [{name: FOO, value: bar}]
      provideClusterInfo: true
contexts:
- name: s
  context: {cluster: secure, user: u}
- name: p
  context: {cluster: plain, user: u}
- name: e
  context: {cluster: secure, user: e}
current-context: CTX
)";
  auto load = [&](const std::string& ctx) {
    std::string text = kc;
    text.replace(text.find("CTX"), 3, ctx);
    dir.Write("kc", text);
    return DiscoverConfigWith(Env({{"KUBECONFIG", dir / "kc"}}, dir));
  };
  auto s = load("s");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->Host, "https://api.example.com:6443/prefix/");
  EXPECT_EQ((*s)->Username, "alice");
  EXPECT_EQ((*s)->Password, "wonderland");
  EXPECT_EQ((*s)->Impersonate.UserName, "bob");
  EXPECT_EQ((*s)->Impersonate.Groups, (std::vector<std::string>{"devs", "ops"}));
  EXPECT_EQ((*s)->TLS.ServerName, "kubernetes.default.svc");
  EXPECT_EQ((*s)->ProxyURL, "socks5://proxy:1080");

  auto p = load("p");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ((*p)->Host, "http://api.example.com:8080");
  EXPECT_TRUE((*p)->Username.empty()) << "credentials must not go to a plain-http server";

  auto e = load("e");
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  ASSERT_TRUE((*e)->ExecProvider.has_value());
  const auto& x = *(*e)->ExecProvider;
  EXPECT_EQ(x.Command, "get-token");
  EXPECT_EQ(x.Args, (std::vector<std::string>{"--cluster", "a"}));
  EXPECT_EQ(x.Env, (std::vector<ExecEnvVar>{{"FOO", "bar"}}));
  EXPECT_EQ(x.InteractiveMode, "IfAvailable") << "v1beta1 defaults the interactive mode";
  EXPECT_TRUE(x.ProvideClusterInfo);
  ASSERT_TRUE(x.ClusterConfig.has_value());
  EXPECT_EQ(boost::json::serialize(*x.ClusterConfig), R"({"audience":"cluster-a"})");
}

// Failures that client-go reports when the client is built, not at discovery.
TEST(ClientNew, RejectsBadTransportSettings) {
  TempDir dir;
  auto other = kubestub::CertificateAuthority::Generate("other");
  ASSERT_TRUE(other.has_value());
  auto a = TestCA().IssueClient("a", {});
  auto b = other->IssueClient("b", {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  dir.Write("empty-token", "  \n");

  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::string want;
  };
  std::vector<Case> cases = {
      {"CA with insecure",
       [&](Config& c) {
         c.TLS.CAData = TestCA().CertPEM();
         c.TLS.Insecure = true;
       },
       "specifying a root certificates file with the insecure flag is not allowed"},
      {"CA that does not parse", [](Config& c) { c.TLS.CAData = "garbage"; },
       "unable to load root certificates: unable to parse bytes as PEM block"},
      {"key of another certificate",
       [&](Config& c) {
         c.TLS.CertData = a->CertPEM;
         c.TLS.KeyData = b->KeyPEM;
       },
       "tls: private key does not match public key"},
      {"certificate file missing",
       [&](Config& c) {
         c.TLS.CertFile = dir / "nope.crt";
         c.TLS.KeyData = a->KeyPEM;
       },
       "open " + dir / "nope.crt" + ": no such file or directory"},
      {"token and basic auth",
       [](Config& c) {
         c.BearerToken = "t";
         c.Username = "u";
       },
       "username/password or bearer token may be set, but not both"},
      {"empty token file", [&](Config& c) { c.BearerTokenFile = dir / "empty-token"; },
       "read empty token from file \"" + dir / "empty-token" + "\""},
      {"auth provider",
       [](Config& c) {
         c.AuthProvider = AuthProviderConfig{"oidc", {{"id-token", "secret-x"}}};
       },
       "no Auth Provider found for name \"oidc\""},
      {"exec with an unknown version",
       [](Config& c) {
         c.ExecProvider.emplace();
         c.ExecProvider->Command = "x";
         c.ExecProvider->APIVersion = "client.authentication.k8s.io/v2";
       },
       "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v2\""},
  };
  auto scheme = std::make_shared<Scheme>();
  ASSERT_TRUE(kubetest::AddTestGroupVersions(*scheme).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Host = "https://127.0.0.1:1";
    c.set(cfg);
    auto client = Client::New(std::make_shared<const Config>(cfg), scheme);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace platform::kube
