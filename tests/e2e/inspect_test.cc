// orvanta-carvel-inspect run as an operator runs it, against the API
// stand-in: a healthy PackageInstall, one whose App config map is missing,
// one whose values secret is missing, a labelled and an unlabelled
// namespace, and reads the user may not make. Text and JSON output, and the
// exit status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "tests/support/env.h"
#include "tests/support/rbac.h"
#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// The child wrote through a duplicate of fd that shares its file offset, so the offset stands at
// the end of the output. Without the seek to 0 the first read would return nothing.
std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  // Appends exactly n bytes, as buf is not terminated; end of file (0) and a read error (-1) both
  // end the loop with what was gathered so far.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  return s;
}

// Runs the tool with args and the given environment only, standard output
// and error to files; returns its exit status (-1 if it did not exit).
ToolRun Inspect(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Memory files, unlike pipes, take output of any length with no reader, so the parent can wait
  // first and read later without a deadlock. The close-on-exec flag drops these descriptors at
  // execve, while the dup2 copies at 1 and 2 do not carry it and stay open.
  const int out = ::memfd_create("out", MFD_CLOEXEC), err = ::memfd_create("err", MFD_CLOEXEC);
  const std::string binary = testsupport::EnvPath("ORVANTA_INSPECT_BINARY");
  // The pointers borrow from binary, args and env, which all live until execve has copied them.
  // Both arrays are built before the fork because a child of a process with several threads must
  // not allocate memory.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child makes system calls only. If execve fails it leaves with 127, as a shell reports a
  // command it cannot run, and _exit keeps it from flushing stdio buffers or running exit handlers
  // inherited from the test.
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Standard input is empty, so the tool cannot wait for the terminal or consume the test
    // runner's input.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ToolRun r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Death by a signal becomes -1, which matches none of the statuses 0, 1 and 2 that the tests
  // expect. The output is read after the wait, when the child can write no more.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  ::close(out);
  ::close(err);
  return r;
}

// Builds an object of metadata alone, enough where its existence or its labels are what counts.
boost::json::object Named(std::string apiVersion, std::string kind, std::string ns,
                          std::string name) {
  boost::json::object md{{"name", name}};
  // A cluster-scoped object such as a Namespace must have no namespace key, so an empty ns leaves
  // it out.
  if (!ns.empty()) md["namespace"] = ns;
  return {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", std::move(md)}};
}

// GoogleTest makes a new fixture for each test, so refusals, injected failures and roles set by
// one test end with its server. The server holds three PackageInstalls and two namespaces, one of
// them labelled; `all` therefore checks four objects, as the unlabelled namespace is not listed.
class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubestub::Options o;
    // The token in the kubeconfig authenticates as user "ops", the name that Forbid needs.
    o.Tokens = {{"ops-token", "ops"}};
    auto api = kubestub::Server::Start(o);
    ASSERT_TRUE(api.has_value()) << api.error().Text();
    api_ = std::move(*api);
    // mkdtemp writes the chosen name over the X's, so it needs a writable array rather than a
    // string literal.
    char dir[] = "/tmp/orvanta-inspect-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    kubeconfig_ = dir_ + "/config";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the tool reads it.
    std::ofstream(kubeconfig_) << kubestub::Kubeconfig(*api_, {{"token", "ops-token"}});

    // healthy: everything the PackageInstall names is there.
    AddPackage("healthy", "1700000001", {"-values", "-registry"}, {"-overlays", ".app"});
    // nocm: no App config map, which the action itself reads.
    AddPackage("nocm", "1700000002", {"-values", "-registry"}, {"-overlays"});
    // novalues: the values secret is missing; the backup still lists it.
    AddPackage("novalues", "1700000003", {"-registry"}, {"-overlays", ".app"});
    // The namespace the healthy package deployed into, and one of nobody's.
    auto labelled = Named("v1", "Namespace", "", "healthy-ns");
    // The value is the label given to the healthy package's App above, which is how the tool gets
    // from this namespace to apps/healthy.
    labelled["metadata"].as_object()["labels"] =
        boost::json::object{{"kapp.k14s.io/app", "1700000001"}};
    ASSERT_TRUE(api_->Add(labelled));
    ASSERT_TRUE(api_->Add(Named("v1", "Namespace", "", "plain")));
  }
  // Runs even when SetUp stopped early; dir_ is then still empty and nothing is removed. The error
  // code overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Adds the App, the PackageInstall and the service account under fixed names, then one object
  // per suffix: "healthy" with ".app" gives the config map healthy.app. Leaving a suffix out is
  // how a package is made incomplete.
  void AddPackage(const std::string& name, const std::string& label,
                  const std::vector<std::string>& secrets,
                  const std::vector<std::string>& configMaps) {
    ASSERT_TRUE(api_->Add(kubestub::SyntheticApp("apps", name, label)));
    ASSERT_TRUE(api_->Add(kubestub::SyntheticPackageInstall("apps", name)));
    ASSERT_TRUE(api_->Add(Named("v1", "ServiceAccount", "apps", name + "-sa")));
    for (const auto& s : secrets) ASSERT_TRUE(api_->Add(Named("v1", "Secret", "apps", name + s)));
    for (const auto& c : configMaps)
      ASSERT_TRUE(api_->Add(kubestub::SyntheticConfigMap("apps", name + c, {})));
  }

  ToolRun Tool(std::vector<std::string> args) {
    // This is the whole environment of the tool, so a KUBECONFIG or log level set for the test
    // runner cannot change the result.
    return Inspect(args, {"KUBECONFIG=" + kubeconfig_, "PATH=/usr/bin:/bin", "TERM=dumb"});
  }

  // Output that is not a JSON object is recorded as a failure together with its text, and the
  // caller goes on with an empty object.
  boost::json::object JSON(const ToolRun& r) {
    auto v = platform::json::Parse(r.out);
    EXPECT_TRUE(v && v->is_object()) << r.out;
    return v && v->is_object() ? v->get_object() : boost::json::object{};
  }

  std::unique_ptr<kubestub::Server> api_;
  std::string dir_, kubeconfig_;
};

TEST_F(InspectTest, HealthyPackageInstallText) {
  auto r = Tool({"packageinstall", "apps/healthy"});
  // The exit status has three grades in these tests: 0 when the backup would succeed, 1 when an
  // object would fail, 2 when the tool could not do the check at all, as with bad usage or an
  // unreadable object.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("packageinstall apps/healthy: ok\n"));
  EXPECT_THAT(
      r.out,
      HasSubstr("  sets annotation backup.orvanta.io/must-include-additional-items=\"true\"\n"));
  // Items are counted as the backup lists them, repeats included: the values secret is named
  // twice, so it makes two of the seven.
  EXPECT_THAT(r.out, HasSubstr("  additional items (7):\n"));
  EXPECT_THAT(r.out, HasSubstr("    configmaps             apps/healthy.app       present\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("missing")));
  // Standard output is a memory file here, not a terminal; "\033[" opens an ANSI colour sequence.
  EXPECT_THAT(r.out, Not(HasSubstr("\033["))) << "colour only on a terminal";
}

// The cases also vary how the output flag is spelled and whether it stands before or after the
// command.
TEST_F(InspectTest, ReportsAsJSON) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string result;
    // Empty for a report that passes through or fails, which has no items to show.
    std::vector<std::string> states;  // of the additional items, in order
  };
  const std::vector<Case> cases = {
      {{"packageinstall", "apps/healthy", "-o", "json"},
       0,
       "ok",
       {"present", "present", "present", "present", "present", "present", "present"}},
      // The values secret is named twice (values and fetch), missing both times.
      {{"-o=json", "packageinstall", "apps/novalues"},
       0,
       "ok",
       {"present", "present", "missing", "present", "missing", "present", "present"}},
      {{"--output", "json", "namespace", "healthy-ns"}, 0, "ok", {"present"}},
      {{"namespace", "plain", "-o", "json"}, 0, "passthrough", {}},
      {{"packageinstall", "apps/nocm", "-o", "json"}, 1, "fail", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    auto o = JSON(r);
    EXPECT_EQ(o["result"], boost::json::value(c.result)) << r.out;
    std::vector<std::string> states;
    // if_contains gives null for an absent key, so a report without the list compares equal to an
    // empty one.
    if (auto* items = o.if_contains("additionalItems")) {
      for (const auto& i : items->as_array()) states.emplace_back(i.at("state").as_string());
    }
    EXPECT_EQ(states, c.states) << r.out;
  }
}

// Tells three outcomes apart: an object whose backup would fail is reported on standard output
// with status 1, missing referenced items leave the status at 0, and a PackageInstall that cannot
// be read is an error on standard error with status 2.
TEST_F(InspectTest, FailuresNameTheObjectAndTheCause) {
  auto nocm = Tool({"packageinstall", "apps/nocm"});
  EXPECT_EQ(nocm.status, 1);
  EXPECT_THAT(nocm.out, HasSubstr("packageinstall apps/nocm: would fail\n  error: "));
  EXPECT_THAT(nocm.out, HasSubstr("configmaps \"nocm.app\" not found"));

  auto missing = Tool({"packageinstall", "apps/novalues"});
  EXPECT_EQ(missing.status, 0);
  // One secret is absent, but it is referenced twice and so counted twice.
  EXPECT_THAT(missing.out, HasSubstr("ok, 2 referenced items missing"));
  EXPECT_THAT(missing.out,
              HasSubstr("    secrets                apps/novalues-values    missing (referenced "
                        "but not in the cluster; the backup still lists it)\n"));

  auto absent = Tool({"packageinstall", "apps/nothere"});
  EXPECT_EQ(absent.status, 2);
  EXPECT_THAT(absent.err, HasSubstr("reading packageinstall apps/nothere: "));
  EXPECT_THAT(absent.err, HasSubstr("\"nothere\" not found"));
}

// Reads the user may not make: the error names the verb and the resource.
TEST_F(InspectTest, ForbiddenReads) {
  api_->Forbid("ops", "secrets");
  auto secrets = Tool({"packageinstall", "apps/healthy", "-o", "json"});
  EXPECT_EQ(secrets.status, 0) << "the backup names secrets without reading them";
  auto o = JSON(secrets);
  // Counted because the loop alone would also pass on a list with no secrets in it. The three are
  // the registry secret and the values secret twice.
  int forbidden = 0;
  for (const auto& i : o["additionalItems"].as_array()) {
    if (i.at("resource") == "secrets") {
      EXPECT_EQ(i.at("state"), "forbidden");
      EXPECT_THAT(std::string(i.at("detail").as_string()),
                  HasSubstr("cannot get resource \"secrets\""));
      ++forbidden;
    }
  }
  EXPECT_EQ(forbidden, 3);

  // Here the refused read is one the namespace action itself needs, so the report is a failure
  // with status 1, unlike the secrets above, which the backup only names.
  api_->Forbid("ops", "packageinstalls");
  auto ns = Tool({"namespace", "healthy-ns", "-o", "json"});
  EXPECT_EQ(ns.status, 1);
  auto n = JSON(ns);
  EXPECT_EQ(n["result"], "fail");
  EXPECT_EQ(n["reason"], "Forbidden");
  EXPECT_THAT(std::string(n["error"].as_string()),
              HasSubstr("cannot get resource \"packageinstalls\""));

  // Without the list there is nothing to check, so the command ends with status 2 and no report.
  // The verb in the message is now "list" instead of "get".
  auto all = Tool({"all"});
  EXPECT_EQ(all.status, 2);
  EXPECT_THAT(all.err, HasSubstr("listing packageinstalls.packaging.carvel.dev: "));
  EXPECT_THAT(all.err, HasSubstr("cannot list resource \"packageinstalls\""));
}

TEST_F(InspectTest, AllReadsTheAppListOnce) {
  api_->ClearRequests();
  auto r = Tool({"all"});
  EXPECT_EQ(r.status, 1) << "apps/nocm would fail";
  EXPECT_THAT(r.out, HasSubstr("KIND            OBJECT         RESULT\n"));
  // The column padding is part of the expected text: each column is as wide as its longest entry,
  // here apps/novalues.
  EXPECT_THAT(r.out, HasSubstr("packageinstall  apps/healthy   ok (7 additional items)\n"));
  EXPECT_THAT(r.out, HasSubstr("packageinstall  apps/nocm      would fail: error getting "
                               "associated App ConfigMap for App apps/nocm: "));
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "packageinstall  apps/novalues  ok (7 additional items), 2 referenced items missing\n"));
  EXPECT_THAT(r.out, HasSubstr("namespace       healthy-ns     ok (1 additional item)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("plain")));
  // The three PackageInstalls and healthy-ns make 4. The last figure overlaps the others:
  // apps/novalues is among the 3 ok and is also the 1 with missing items, so only ok and failed
  // add up to the total.
  EXPECT_THAT(r.out, HasSubstr("4 checked: 3 ok, 1 would fail, 1 with referenced items missing\n"));
  // Progress goes to standard error, which leaves standard output fit for a parser.
  EXPECT_THAT(r.err, HasSubstr("checking 4/4"));
  // Only the cluster-wide list matches this path; a read of a single App goes below
  // .../namespaces/ and is not counted.
  EXPECT_EQ(api_->RequestCount("/apis/kappctrl.k14s.io/v1alpha1/apps"), 1u);

  // With the item checks off, the missing secret of apps/novalues goes unnoticed and
  // withMissingItems falls from 1 to 0. apps/nocm still fails, because the action reads that
  // config map itself.
  auto j = Tool({"all", "-o", "json", "--no-item-checks"});
  EXPECT_EQ(j.status, 1);
  auto o = JSON(j);
  EXPECT_EQ(platform::json::Write(o["summary"]),
            R"({"checked":4,"failed":1,"ok":3,"withMissingItems":0})");
  EXPECT_EQ(o["results"].as_array().size(), 4u);
}

// The PackageInstall and namespace lists, each cut half way on its first
// try: both are read again from the start, and `all` checks every object
// once, as on a good day.
TEST_F(InspectTest, AllThroughListsCutHalfWay) {
  const std::string lists[] = {"/apis/packaging.carvel.dev/v1alpha1/packageinstalls",
                               "/api/v1/namespaces"};
  // Request counts go by path prefix: the namespace list's also counts the
  // reads below it.
  api_->ClearRequests();
  // An undisturbed run gives the output and the request counts that the disturbed run is measured
  // against; the assertion after it makes sure this baseline is a full report.
  const std::string good = Tool({"all", "--no-item-checks"}).out;
  ASSERT_THAT(good, HasSubstr("4 checked"));
  std::vector<uint64_t> goodCounts;
  for (const auto& path : lists) goodCounts.push_back(api_->RequestCount(path));
  for (const auto& path : lists) {
    kubestub::Failure f;
    f.PathPrefix = path;
    f.Code = 0;
    // The failure strikes once for each list, so the second try gets the whole answer.
    f.Times = 1;
    f.TruncateAfter = kubestub::Failure::kHalf;
    f.CutWith = kubestub::Failure::Cut::Reset;
    api_->InjectFailure(f);
  }
  api_->ClearRequests();
  auto r = Tool({"all", "--no-item-checks"});
  EXPECT_EQ(r.status, 1) << r.err;
  // Equal output shows that objects from the half that did arrive were not checked twice. The
  // status of 1 comes from apps/nocm, as on an undisturbed run.
  EXPECT_EQ(r.out, good);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(api_->RequestCount(lists[i]), goodCounts[i] + 1) << lists[i];
}

// -v and ORVANTA_CARVEL_LOG_LEVEL: the actions' and the cluster client's log
// lines on standard error. Without either, none; with both, the more detailed
// level.
TEST_F(InspectTest, LogLevel) {
  struct Case {
    bool verbose;
    std::string level;  // "-": unset
    bool info, debug;
  };
  // "error" together with -v still gives debug lines, since -v is the more detailed of the two,
  // and "Trace" shows that case does not matter. An empty value acts like an unset one.
  const std::vector<Case> cases = {
      {false, "-", false, false},     {false, "", false, false},    {true, "-", true, true},
      {false, "INFO", true, false},   {false, "Trace", true, true}, {true, "error", true, true},
      {false, "error", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.verbose ? "-v, level " : "level ") + c.level);
    // The PackageInstall's first read is throttled: the retry is a debug line.
    api_->InjectFailure(kubestub::Throttled(
        "/apis/packaging.carvel.dev/v1alpha1/namespaces/apps/packageinstalls/healthy", 1, 1));
    std::vector<std::string> args = {"packageinstall", "apps/healthy"};
    if (c.verbose) args.insert(args.begin(), "-v");
    // Calls Inspect directly, because Tool's fixed environment has no room for the log level.
    std::vector<std::string> env = {"KUBECONFIG=" + kubeconfig_, "PATH=/usr/bin:/bin"};
    if (c.level != "-") env.push_back("ORVANTA_CARVEL_LOG_LEVEL=" + c.level);
    auto r = Inspect(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // Compares presence with the expectation, so a line that appears when it should not fails the
    // case as well.
    EXPECT_EQ(r.err.find(R"("@message":"Executing PackageInstall BackupItemAction")") !=
                  std::string::npos,
              c.info)
        << r.err;
    EXPECT_EQ(r.err.find(R"("level":"debug")") != std::string::npos, c.debug) << r.err;
    EXPECT_EQ(r.err.find(R"("@message":"retrying request after 1s: )") != std::string::npos,
              c.debug)
        << r.err;
    // No throttle is left over for the next case, which injects its own.
    api_->ClearFailures();
  }
  // A bad level stops the tool before any checking: status 2, nothing on standard output, and one
  // line naming the accepted levels.
  auto bad = Inspect({"all"}, {"KUBECONFIG=" + kubeconfig_, "ORVANTA_CARVEL_LOG_LEVEL=loud"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "orvanta-carvel-inspect: invalid ORVANTA_CARVEL_LOG_LEVEL: unknown log level \"loud\" "
            "(trace, debug, info, warning, error, fatal or panic)\n");
}

// The tool's ClusterRole in deploy/ with its example binding: `all`,
// `namespace` and `packageinstall` run under exactly that role with no
// request refused, and without any one permission of it some output names
// the API server's refusal.
TEST_F(InspectTest, UnderItsRole) {
  const std::string role = rbactest::DeployFile("orvanta-carvel-inspect-clusterrole.yaml");
  const std::string binding =
      rbactest::DeployFile("orvanta-carvel-inspect-clusterrolebinding.yaml");
  // The subject of the example binding.
  const std::string user = "carvel-inspector";
  // Moves the existing token to the user named in the binding, so the kubeconfig needs no change.
  api_->AddToken("ops-token", user);
  // Joins both output streams of all three commands, since a refusal may show up in any of them.
  // apps/novalues is used so that the path for a missing item runs too.
  auto runAll = [&] {
    std::string text;
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-o", "json", "all"},
                                               {"-o", "json", "namespace", "healthy-ns"},
                                               {"-o", "json", "packageinstall", "apps/novalues"}}) {
      auto r = Tool(args);
      text += r.out + r.err;
    }
    // JSON output escapes the quotes of the API server's texts.
    for (size_t at; (at = text.find("\\\"")) != std::string::npos;) text.erase(at, 1);
    return text;
  };
  // Reads the refusals from the server's own record, which also shows one that the tool did not
  // report.
  auto refused = [&] {
    std::vector<std::string> out;
    for (const auto& r : api_->Requests()) {
      if (r.Status == 403) out.push_back(r.Method + " " + r.Path);
    }
    return out;
  };

  ASSERT_TRUE(api_->EnforceRoles({role, binding}));
  auto all = Tool({"-o", "json", "all"});
  EXPECT_EQ(all.status, 1) << "nocm would fail: " << all.err;
  EXPECT_EQ(
      JSON(all)["summary"].as_object(),
      (boost::json::object{{"checked", 4}, {"failed", 1}, {"ok", 3}, {"withMissingItems", 1}}));
  EXPECT_EQ(Tool({"namespace", "healthy-ns"}).status, 0);
  EXPECT_EQ(Tool({"packageinstall", "apps/healthy"}).status, 0);
  EXPECT_THAT(runAll(), Not(HasSubstr("forbidden")));
  EXPECT_EQ(refused(), std::vector<std::string>{}) << "requests the role does not allow";

  // The exact count makes a permission added to or dropped from the role file show up here, and
  // keeps the loop below from passing on an empty list.
  const auto perms = rbactest::Permissions(role);
  ASSERT_EQ(perms.size(), 9u);
  rbactest::RoleDir dir;
  for (const auto& p : perms) {
    SCOPED_TRACE("without " + p.String());
    // Each round enforces the role less one permission. The requests are cleared after that, so
    // refused() speaks for this round alone.
    ASSERT_TRUE(api_->EnforceRoles({rbactest::WriteWithout(role, p, dir.path()), binding}));
    api_->ClearRequests();
    EXPECT_THAT(runAll(),
                HasSubstr("is forbidden: User \"" + user + "\" " + rbactest::RefusalText(p)));
    EXPECT_NE(refused(), std::vector<std::string>{});
  }
}

TEST_F(InspectTest, ContextAndUsage) {
  // A kubeconfig whose current context points at a closed port; --context
  // picks the stand-in's.
  std::string cfg = kubestub::Kubeconfig(*api_, {{"token", "ops-token"}});
  // Changes the first match only. The assertion catches a kubeconfig whose layout has changed,
  // which would otherwise leave the text unedited and the later checks meaningless.
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = cfg.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    cfg.replace(at, from.size(), to);
  };
  replace("clusters:\n", "clusters:\n- name: dead\n  cluster:\n    server: https://127.0.0.1:1\n");
  replace("contexts:\n",
          "contexts:\n- name: dead\n  context:\n    cluster: dead\n    user: kubestub-user\n");
  replace("current-context: kubestub\n", "current-context: dead\n");
  std::ofstream(dir_ + "/two") << cfg;
  // KUBECONFIG is absent and HOME is the test's own directory, so --kubeconfig is the one source
  // of configuration and no file of the user running the test is picked up.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_};
  // Failing on the dead address shows that the current context is used when no --context is given;
  // otherwise the success of the next run would prove nothing.
  auto dead = Inspect({"--kubeconfig", dir_ + "/two", "namespace", "plain"}, env);
  EXPECT_EQ(dead.status, 2);
  EXPECT_THAT(dead.err, HasSubstr("127.0.0.1:1"));
  auto picked = Inspect(
      {"--kubeconfig=" + dir_ + "/two", "--context", "kubestub", "namespace", "plain"}, env);
  EXPECT_EQ(picked.status, 0) << picked.err;
  EXPECT_THAT(picked.out, HasSubstr("namespace plain: passes through"));
  // An unknown context is an error and does not fall back to the current one.
  auto unknown =
      Inspect({"--kubeconfig", dir_ + "/two", "--context=nope", "namespace", "plain"}, env);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("context was not found for specified context: nope"));

  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty string means that stream is not checked, not that it must be empty.
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "", "no command"},
      {{"--help"}, 0, "Usage:\n  orvanta-carvel-inspect [flags] namespace NAME", ""},
      {{"all", "--help"}, 0, "Checks every PackageInstall", ""},
      {{"packageinstall", "-h"}, 0, "orvanta-carvel-inspect packageinstall NAMESPACE/NAME", ""},
      {{"packageinstall", "healthy"},
       2,
       "",
       "packageinstall: want NAMESPACE/NAME, got \"healthy\""},
      {{"namespace"}, 2, "", "namespace: missing arguments"},
      {{"all", "extra"}, 2, "", "all: too many arguments"},
      {{"-o", "yaml", "all"}, 2, "", "unknown output format \"yaml\""},
      {{"--frobnicate", "all"}, 2, "", "unknown flag --frobnicate"},
      {{"delete", "x"}, 2, "", "unknown command \"delete\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Tool(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.out.empty()) EXPECT_THAT(r.out, HasSubstr(c.out));
    if (!c.err.empty()) EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

}  // namespace
