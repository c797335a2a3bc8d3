// Exec credential plugins: what the plugin is given, what it may answer, how
// long its answer is kept, and the errors users see. The plugin is a small
// shell script whose answer each test writes to a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/cancel/canceller.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"
#include "platform/kube/cluster_client.h"
#include "platform/kube/exec_credential.h"
#include "platform/util/process_groups.h"
#include "tests/support/kube.h"
#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"

namespace platform::kube {
namespace {

using kubetest::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs a real client against a local stub API server, with a shell script as the credential
// plugin. A test sets the script's answer with Answer, sends a request through a client built from
// Base, and judges by the result, by the files the script leaves in the temporary directory and by
// Runs, which counts its starts. The stub is given one bearer token, t1, so a request with another
// is refused. ExecRunTest swaps in a slower script and mostly calls ExecAuthenticator directly, to
// see how calls share a run and what ends it.
const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
constexpr const char* kV1 = "client.authentication.k8s.io/v1";
constexpr const char* kV1beta1 = "client.authentication.k8s.io/v1beta1";

// A file that does not exist reads as an empty string, so Runs returns 0 when the plugin has never
// been started.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gtest builds a new fixture for each test, so the server, the directory and the run count start
// fresh; cases looped inside one test share them.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubestub::Options o;
    o.Tokens = {{"t1", "alice"}};
    auto s = kubestub::Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
    ASSERT_TRUE(server->Add(kubestub::SyntheticConfigMap("ns1", "cm", {{"k", "v"}})));
    scheme = std::make_shared<Scheme>();
    ASSERT_TRUE(kubetest::AddTestGroupVersions(*scheme));
    // The script records its start before anything else, so a failing run is counted too. It then
    // saves its input and KT_X, and a non-empty KT_EXIT ends it before it prints an answer. printf
    // '%s' adds no newline, which lets the tests compare the saved files exactly.
    plugin = dir.Write("plugin.sh",
                       "#!/bin/sh\n"
                       "echo run >> \"$KT_DIR/count\"\n"
                       "printf '%s' \"$KUBERNETES_EXEC_INFO\" > \"$KT_DIR/info\"\n"
                       "printf '%s' \"$KT_X\" > \"$KT_DIR/x\"\n"
                       "if [ -n \"$KT_EXIT\" ]; then exit \"$KT_EXIT\"; fi\n"
                       "cat \"$KT_DIR/output\"\n",
                       true);
  }

  Config Base(const std::string& apiVersion = kV1) {
    Config c;
    c.Host = server->URL();
    c.TLS.CAData = server->CAPEM();
    c.QPS = -1;
    ExecConfig x;
    x.Command = plugin;
    x.APIVersion = apiVersion;
    x.InteractiveMode = "Never";
    // The script finds its files through KT_DIR alone; without it, paths such as "$KT_DIR/count"
    // would point at the root directory.
    x.Env = {{"KT_DIR", dir.path()}};
    c.ExecProvider = x;
    return c;
  }

  // Sets what the script prints from its next run on; credentials a client already holds stay as
  // they are. With withStatus false the field is left out altogether, which gives a different
  // error from an empty status object.
  void Answer(const std::string& apiVersion, const boost::json::object& status,
              bool withStatus = true) {
    boost::json::object o{{"apiVersion", apiVersion}, {"kind", "ExecCredential"}};
    if (withStatus) o["status"] = status;
    dir.Write("output", boost::json::serialize(o));
  }

  // Each start appends one line to the file, so the newlines are the runs. Emptying the file
  // resets the count.
  int Runs() {
    std::string s = Read(dir / "count");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void; a failed
  // creation is recorded and comes back as null.
  std::shared_ptr<Client> New(const Config& c) {
    auto client = Client::New(std::make_shared<const Config>(c), scheme);
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return client ? *client : nullptr;
  }

  TempDir dir;
  std::string plugin;
  std::unique_ptr<kubestub::Server> server;
  std::shared_ptr<Scheme> scheme;
};

TEST_F(ExecTest, PluginInputAndEnvironment) {
  Answer(kV1, {{"token", "t1"}});
  ::setenv("KT_X", "from-process", 1);
  Config c = Base();
  // The same variable is now set in the process and in the configuration, so the value the script
  // saves shows which of them wins.
  c.ExecProvider->Env.push_back({"KT_X", "from-config"});
  auto got = New(c)->Get(kConfigMap, "ns1", "cm");
  ::unsetenv("KT_X");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Comparing the whole text also checks the key order and that no cluster details are sent unless
  // ProvideClusterInfo asks for them.
  EXPECT_EQ(
      Read(dir / "info"),
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","spec":{"interactive":false}})");
  EXPECT_EQ(Read(dir / "x"), "from-config");

  // With the cluster's details.
  c = Base(kV1beta1);
  Answer(kV1beta1, {{"token", "t1"}});
  c.ExecProvider->ProvideClusterInfo = true;
  c.ExecProvider->ClusterConfig = boost::json::object{{"audience", "a"}};
  c.TLS.ServerName = "localhost";
  // A new client holds no credentials yet, so the script runs again and overwrites the saved
  // input.
  got = New(c)->Get(kConfigMap, "ns1", "cm");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto info = json::ParseObject(Read(dir / "info"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->at("apiVersion").as_string(), kV1beta1);
  const auto& cluster = info->at("spec").as_object().at("cluster").as_object();
  EXPECT_EQ(cluster.at("server").as_string(), server->URL());
  EXPECT_EQ(cluster.at("tls-server-name").as_string(), "localhost");
  // The PEM text as a whole is encoded once more in base64, as in a kubeconfig.
  EXPECT_EQ(cluster.at("certificate-authority-data").as_string(),
            kubestub::Base64(server->CAPEM()));
  EXPECT_EQ(json::Write(cluster.at("config")), R"({"audience":"a"})");
  EXPECT_EQ(info->at("spec").as_object().at("interactive"), false);
}

TEST_F(ExecTest, BadAnswers) {
  auto cert = server->IssueClientCert("carol");
  ASSERT_TRUE(cert.has_value());
  // All cases write the same output file, so arrange has to run right before its own case's
  // request, not while the table is built.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no status", [&] { Answer(kV1, {}, false); }, "exec plugin didn't return a status field"},
      {"empty status", [&] { Answer(kV1, {}); },
       "exec plugin didn't return a token or cert/key pair"},
      {"certificate without key",
       [&] {
         Answer(kV1, {{"clientCertificateData", cert->CertPEM}});
       },
       "exec plugin returned only certificate or key, not both"},
      {"key that is not a key",
       [&] {
         // The certificate is a real one from the stub, so the key is the only thing left to
         // refuse.
         Answer(kV1,
                {{"clientCertificateData", cert->CertPEM}, {"clientKeyData", "secret-garbage"}});
       },
       "failed parsing client key/certificate: tls: failed to find any PEM data in key input"},
      {"other version",
       [&] {
         Answer(kV1beta1, {{"token", "t1"}});
       },
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version "
       "client.authentication.k8s.io/v1beta1"},
      {"not JSON", [&] { dir.Write("output", "token: secret-abc"); },
       "decoding stdout: invalid character 't'"},
      {"no kind",
       [&] {
         dir.Write(
             "output",
             R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"secret-abc"}})");
       },
       "decoding stdout: Object 'Kind' is missing"},
      {"plugin fails",
       [&] {
         Answer(kV1, {{"token", "t1"}});
       },
       "exec: executable " + plugin + " failed with exit code 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Config cfg = Base();
    // The answer for this case is valid; the exit code alone makes the run fail. It goes in
    // through the environment because the script reads KT_EXIT.
    if (c.name == "plugin fails") cfg.ExecProvider->Env.push_back({"KT_EXIT", "3"});
    auto got = New(cfg)->Get(kConfigMap, "ns1", "cm");
    ASSERT_FALSE(got.has_value());
    // The failing URL is the discovery request, which a new client sends first; without
    // credentials the read of the ConfigMap is never reached.
    EXPECT_THAT(got.error().Text(),
                HasSubstr("Get \"" + server->URL() +
                          "/api/v1?timeout=32s\": getting credentials: " + c.want));
    // The made-up tokens and the garbage key start with "secret-", so an error that quoted them
    // would show it. The text for the non-JSON answer gives only the first character.
    EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("secret-")))
        << "the plugin's output leaked";
  }
}

TEST_F(ExecTest, PluginNotInstalled) {
  Config c = Base();
  c.ExecProvider->Command = "no-such-credential-plugin";
  c.ExecProvider->InstallHint = "install it with: brew install thing";
  auto got = New(c)->Get(kConfigMap, "ns1", "cm");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(),
              HasSubstr("getting credentials: exec: executable no-such-credential-plugin not "
                        "found\n\nIt looks like you "
                        "are trying to use a client-go credential plugin that is not installed."));
  // The configured hint comes after the general advice, set off by a blank line.
  EXPECT_THAT(got.error().Text(), HasSubstr("\n\ninstall it with: brew install thing"));
}

TEST_F(ExecTest, InteractiveOnlyPluginsCannotRun) {
  Answer(kV1, {{"token", "t1"}});
  Config c = Base();
  c.ExecProvider->InteractiveMode = "Always";
  auto got = New(c)->Get(kConfigMap, "ns1", "cm");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(
      got.error().Text(),
      HasSubstr("exec plugin cannot support interactive mode: standard input is not a terminal"));
  // A usable answer was ready, so zero runs shows that the mode is refused before the script is
  // started.
  EXPECT_EQ(Runs(), 0);
}

TEST_F(ExecTest, CredentialsKeptUntilTheyExpire) {
  auto cert = server->IssueClientCert("carol");
  ASSERT_TRUE(cert.has_value());
  struct Case {
    std::string name;
    boost::json::object status;
    // True when the answer is already out of date as it arrives, so that no later request may
    // reuse it.
    bool runEveryRequest;
  };
  // The certificate case carries no token: the stub has to accept the request on the client
  // certificate alone, and a pair without an expiry is kept like a token without one.
  std::vector<Case> cases = {
      {"token without expiry", {{"token", "t1"}}, false},
      {"token expiring later",
       {{"token", "t1"}, {"expirationTimestamp", "2999-01-01T00:00:00Z"}},
       false},
      {"token already expired",
       {{"token", "t1"}, {"expirationTimestamp", "2001-02-03T04:05:06.789+02:00"}},
       true},
      {"token expired before the clock's range",
       {{"token", "t1"}, {"expirationTimestamp", "1390-01-02T03:04:05Z"}},
       true},
      {"token expiring after the clock's range",
       {{"token", "t1"}, {"expirationTimestamp", "9999-12-31T23:59:59Z"}},
       false},
      {"certificate without expiry",
       {{"clientCertificateData", cert->CertPEM}, {"clientKeyData", cert->KeyPEM}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory and the server serve all cases, so both counts are cleared; the new client
    // below brings an empty credential cache.
    dir.Write("count", "");
    server->ClearRequests();
    Answer(kV1, c.status);
    auto client = New(Base());
    // The reads succeed with an expired token as well: the expiry only decides whether the client
    // keeps the answer, and the stub accepts t1 regardless.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Get(kConfigMap, "ns1", "cm").has_value());
    int requests = static_cast<int>(server->RequestCount());
    EXPECT_EQ(requests, 4);  // discovery and three reads
    // For an expired token four requests mean four runs; otherwise the run made for discovery also
    // serves the three reads.
    EXPECT_EQ(Runs(), c.runEveryRequest ? requests : 1);
  }
}

// A run that fails after the cached credentials expired must not make them
// good again: every request runs the plugin until one run succeeds.
TEST_F(ExecTest, AFailedRunDoesNotReviveExpiredCredentials) {
  Answer(kV1, {{"token", "t1"}, {"expirationTimestamp", "2001-01-01T00:00:00Z"}});
  auto client = New(Base());
  ASSERT_TRUE(client->Get(kConfigMap, "ns1", "cm").has_value());
  // This answer has a token too, but its expiry cannot be read, so the run counts as failed and
  // nothing from it may be used.
  Answer(kV1, {{"token", "t2"}, {"expirationTimestamp", "not a time"}});
  // The second round matters most: the first failure must not have renewed the old token for the
  // request after it.
  for (int i = 0; i < 2; ++i) {
    auto got = client->Get(kConfigMap, "ns1", "cm");
    ASSERT_FALSE(got.has_value()) << "request " << i << " went out with the expired token";
    EXPECT_THAT(got.error().Text(), HasSubstr("decoding stdout: invalid expirationTimestamp"));
  }
  EXPECT_EQ(Runs(), 4);  // discovery and the read, each with an expired token; then two failed runs
}

// The output decoder alone: what it makes of expiry times at and beyond the
// ends of the clock's range, and which outputs it refuses.
TEST(ParseExecOutput, ExpiryAndRefusals) {
  using std::chrono::system_clock;
  // The version asked for is fixed at kV1, and the parameter changes only what the output claims,
  // so another value produces a mismatch.
  auto out = [](boost::json::object status, std::string apiVersion = std::string(kV1)) {
    boost::json::object o{
        {"kind", "ExecCredential"}, {"apiVersion", apiVersion}, {"status", std::move(status)}};
    return ParseExecOutput(boost::json::serialize(o), kV1);
  };
  struct Case {
    std::string stamp;
    std::optional<system_clock::time_point> want;
  };
  // A 64-bit nanosecond clock covers roughly the years 1677 to 2262. Times beyond it have to stop
  // at the nearest end; if they wrapped around, the year 9999 could look long past. In the last
  // case 01:00 at offset +01:00 is midnight UTC, the epoch itself.
  const std::vector<Case> expiries = {
      {"1390-01-02T03:04:05Z", system_clock::time_point::min()},
      {"1677-01-01T00:00:00Z", system_clock::time_point::min()},
      {"9999-12-31T23:59:59Z", system_clock::time_point::max()},
      {"1970-01-01T00:00:01.5Z", system_clock::time_point(std::chrono::milliseconds(1500))},
      {"1970-01-01T01:00:00+01:00", system_clock::time_point()},
  };
  for (const auto& c : expiries) {
    SCOPED_TRACE(c.stamp);
    auto got = out({{"token", "t"}, {"expirationTimestamp", c.stamp}});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Expiry, c.want);
    EXPECT_EQ(got->Credentials->Token, "t");
  }
  struct Refusal {
    boost::json::object status;
    std::string apiVersion, want;
  };
  const std::vector<Refusal> refusals = {
      {{{"token", "secret-1"}, {"expirationTimestamp", "2001-13-01T00:00:00Z"}},
       std::string(kV1),
       "decoding stdout: invalid expirationTimestamp"},
      {{}, std::string(kV1), "exec plugin didn't return a token or cert/key pair"},
      {{{"clientKeyData", "k"}},
       std::string(kV1),
       "exec plugin returned only certificate or key, not both"},
      {{{"token", "secret-1"}},
       "client.authentication.k8s.io/v1beta1",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version "
       "client.authentication.k8s.io/v1beta1"},
  };
  for (const auto& r : refusals) {
    auto got = out(r.status, r.apiVersion);
    ASSERT_FALSE(got.has_value()) << r.want;
    // Equality with the full text also rules out that a token from the output has slipped into the
    // message.
    EXPECT_EQ(got.error().Text(), r.want);
  }
}

TEST_F(ExecTest, UnauthorizedMakesTheNextRequestRunThePluginAgain) {
  Answer(kV1, {{"token", "revoked"}});
  auto client = New(Base());
  auto first = client->Get(kConfigMap, "ns1", "cm");
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().Text(), HasSubstr("Unauthorized"));
  EXPECT_EQ(Runs(), 1);
  // The first answer had no expiry and would have been kept, so a second run can only be due to
  // the refusal. The refused call itself fails with its one run; the new token serves the next
  // call.
  Answer(kV1, {{"token", "t1"}});
  auto second = client->Get(kConfigMap, "ns1", "cm");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(Runs(), 2);
}

TEST_F(ExecTest, StaticCredentialsWinOverThePlugin) {
  Answer(kV1, {{"token", "t1"}});
  Config c = Base();
  // The plugin would have supplied the same token, so the read succeeds either way and only the
  // run count tells which source was used.
  c.BearerToken = "t1";
  ASSERT_TRUE(New(c)->Get(kConfigMap, "ns1", "cm").has_value());
  EXPECT_EQ(Runs(), 0);
}

// Runs that take their time (kubetest::WriteSlowExecPlugin). This process
// adopts orphans, as the plugin process does, so a run's whole group is
// reaped here.
class ExecRunTest : public ExecTest {
 protected:
  using RunPids = kubetest::ExecRun;

  void SetUp() override {
    ExecTest::SetUp();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    slow = kubetest::WriteSlowExecPlugin(dir);
  }
  // The setting belongs to the whole process and would outlast the fixture, so it is switched off
  // for the tests that follow.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Starts from Base, so KT_DIR is already set. KT_MODE picks the behaviour: "hang" is for runs
  // that have to be ended from outside, "hold" for runs that answer once the test has written the
  // file "release".
  ExecConfig Slow(const std::string& mode) {
    ExecConfig x = *Base().ExecProvider;
    x.Command = slow;
    x.Env.push_back({"KT_MODE", mode});
    return x;
  }

  // Goes around the client and the server, so one Get is one request for credentials, with no
  // discovery before it.
  std::unique_ptr<ExecAuthenticator> Authenticator(const ExecConfig& x) {
    auto a = ExecAuthenticator::New(x, std::nullopt);
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    return a ? std::move(*a) : nullptr;
  }

  // Hides the base fixture's Runs(): here the tests get the process ids of the runs and check how
  // many there are before they index.
  std::vector<RunPids> Runs(size_t n) { return kubetest::ExecRuns(dir, n); }

  // Every process of the run has ended and its group has been reaped.
  void ExpectGone(const RunPids& r) {
    // The leader's pid doubles as the id of its process group, which is why the last check takes
    // it again.
    EXPECT_TRUE(kubetest::WaitForExit(r.leader, 10s)) << "the plugin " << r.leader << " still runs";
    EXPECT_TRUE(kubetest::WaitForExit(r.child, 10s)) << "its child " << r.child << " still runs";
    EXPECT_TRUE(WaitReaped(r.leader)) << "group " << r.leader << " was not reaped";
  }

  // The group's last member is reaped as its run ends; the run's thread may
  // still be at it when its caller has its answer.
  bool WaitReaped(pid_t pgid) {
    // A group exists as long as it has a member, zombies included, so the end of both processes
    // does not yet prove that they were reaped.
    for (auto end = std::chrono::steady_clock::now() + 10s; kubetest::GroupExists(pgid);) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Waits until `a` has n calls waiting for its run.
  bool WaitWaiting(const ExecAuthenticator& a, int n) {
    // The count has to match exactly, so waiting for 2 also requires that the earlier call is
    // still there. Tests use this instead of a fixed sleep to know that a call has joined the run.
    for (auto end = std::chrono::steady_clock::now() + 10s; a.Waiting() != n;) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::string slow;
};

// A plugin that never answers holds no call past its deadline (the host's
// deadline reaches a call as its canceller's poll), and once no call waits
// for it, it is killed with everything it started.
TEST_F(ExecRunTest, AHungPluginHoldsNoCallPastItsDeadline) {
  Config c = Base();
  c.ExecProvider = Slow("hang");
  auto client = New(c);
  auto canceller = std::make_shared<cancel::Canceller>();
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  // The poll turns true 300 ms from the start and stays so. As the deadline arrives through the
  // canceller, the error reads "context canceled" and not "deadline exceeded".
  canceller->SetPoll([deadline] { return std::chrono::steady_clock::now() >= deadline; });
  // A Result needs a value before the thread assigns it; "unset" would show up in the text check
  // if the call never did.
  errors::Result<boost::json::object> got = errors::Fail(errors::Errorf("unset"));
  std::thread call([&] {
    cancel::Canceller::Scope scope(canceller);
    got = client->Get(kConfigMap, "ns1", "cm");
  });
  call.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("getting credentials: exec: waiting for executable " +
                                            slow + ": context canceled"));
  // Nobody released the script, so its end has to follow from its only waiting call having left.
  auto runs = Runs(1);
  ASSERT_EQ(runs.size(), 1u);
  ExpectGone(runs[0]);
}

// However many calls need credentials at once, the plugin runs once, and
// every one of them gets its answer.
TEST_F(ExecRunTest, ConcurrentCallsShareOneRun) {
  constexpr int kCalls = 8;
  Answer(kV1, {{"token", "t1"}});
  auto a = Authenticator(Slow("hold"));
  // The vector has its full size before the threads start, so each writes its own element without
  // a lock, and the results are read only after the joins.
  std::vector<errors::Result<std::shared_ptr<const ExecCredentials>>> results(
      kCalls, errors::Fail(errors::Errorf("unset")));
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) calls.emplace_back([&, i] { results[i] = a->Get(); });
  // The answer is held back until all eight calls wait. A call that came after it could be served
  // from the cache and would prove nothing about sharing.
  ASSERT_TRUE(WaitWaiting(*a, kCalls));
  auto runs = Runs(1);
  dir.Write("release", "");
  for (auto& t : calls) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)->Token, "t1");
    // This compares the shared pointers, not the contents: every caller must hold the very same
    // object.
    EXPECT_EQ(*r, *results[0]) << "one answer for all";
  }
  EXPECT_EQ(Runs(1).size(), 1u) << "the plugin ran more than once";
  ASSERT_EQ(runs.size(), 1u);
  ExpectGone(runs[0]);  // the child it left running went with it
}

// A call whose deadline comes, or whose call is cancelled, stops waiting
// with its own error; the run goes on for the call still waiting.
TEST_F(ExecRunTest, ACallThatEndsFirstLeavesTheRunToTheOthers) {
  Answer(kV1, {{"token", "t1"}});
  auto a = Authenticator(Slow("hold"));
  errors::Result<std::shared_ptr<const ExecCredentials>> patient =
      errors::Fail(errors::Errorf("unset"));
  std::thread waiting([&] { patient = a->Get(); });
  // The patient call has to be waiting before the others come, so that the run they join is the
  // one it started.
  ASSERT_TRUE(WaitWaiting(*a, 1));
  auto runs = Runs(1);
  ASSERT_EQ(runs.size(), 1u);

  // Runs on the test's own thread and gives up after about 200 ms, while the script is still held.
  auto hasty = a->Get(cancel::Deadline::In(200ms));
  ASSERT_FALSE(hasty.has_value());
  EXPECT_EQ(hasty.error().Text(),
            "exec: waiting for executable " + slow + ": context deadline exceeded");

  auto canceller = std::make_shared<cancel::Canceller>();
  errors::Result<std::shared_ptr<const ExecCredentials>> cancelled =
      errors::Fail(errors::Errorf("unset"));
  std::thread cancelling([&] {
    cancel::Canceller::Scope scope(canceller);
    cancelled = a->Get();
  });
  // Two are the patient call and this one, as the hasty call has left the count. Cancelling
  // earlier could hit a call that is not waiting yet.
  ASSERT_TRUE(WaitWaiting(*a, 2));
  canceller->Cancel();
  cancelling.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Text(),
            "exec: waiting for executable " + slow + ": context canceled");

  // A zero wait only asks whether the leader has ended by now. It has to come before the release,
  // after which the script may finish by itself.
  EXPECT_FALSE(kubetest::WaitForExit(runs[0].leader, 0ms)) << "the run was stopped";
  dir.Write("release", "");
  waiting.join();
  ASSERT_TRUE(patient.has_value()) << patient.error().Text();
  EXPECT_EQ((*patient)->Token, "t1");
  EXPECT_EQ(Runs(1).size(), 1u);
  ExpectGone(runs[0]);
}

// A run has a limit of its own, whatever its callers allow.
TEST_F(ExecRunTest, ARunPastItsLimitIsKilled) {
  ExecConfig x = Slow("hang");
  // Get below is given no deadline and the script never answers, so this limit alone can end the
  // run; its value also appears in the error text.
  x.RunLimit = 300ms;
  auto a = Authenticator(x);
  auto got = a->Get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "exec: executable " + slow + " did not answer within 300ms");
  auto runs = Runs(1);
  ASSERT_EQ(runs.size(), 1u);
  ExpectGone(runs[0]);
}

// The process's exit paths end the runs under way; their callers learn it
// at once, with the text of a plugin killed by a signal.
TEST_F(ExecRunTest, ExitPathsEndTheRunsUnderWay) {
  auto a = Authenticator(Slow("hang"));
  errors::Result<std::shared_ptr<const ExecCredentials>> got =
      errors::Fail(errors::Errorf("unset"));
  std::thread call([&] { got = a->Get(); });
  // The run has to be seen first: with no group under way, the call below would have nothing to
  // end.
  auto runs = Runs(1);
  ASSERT_EQ(runs.size(), 1u);
  util::EndProcessGroups(300ms);
  call.join();
  ASSERT_FALSE(got.has_value());
  // A process killed by a signal has no exit code of its own, and Go reports -1 in its place.
  EXPECT_EQ(got.error().Text(), "exec: executable " + slow + " failed with exit code -1");
  ExpectGone(runs[0]);
}

}  // namespace
}  // namespace platform::kube
