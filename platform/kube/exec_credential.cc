#include "platform/kube/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>

#include "platform/cancel/canceller.h"
#include "platform/json/json.h"
#include "platform/kube/internal.h"
#include "platform/kube/pem.h"
#include "platform/util/process_groups.h"
#include "platform/util/rfc3339.h"

extern char** environ;

namespace platform::kube {
namespace {

using errors::Fail;

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kV1beta1 = "client.authentication.k8s.io/v1beta1";

// expirationTimestamp: RFC 3339 as Go reads it (platform/util/rfc3339.h).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto parsed = util::ParseRFC3339(s);
  if (!parsed) return std::nullopt;
  const int64_t secs = parsed->seconds;
  const long long nanos = parsed->nanos;
  // The clock's nanosecond count spans 1677 to 2262. A later expiry is
  // "never" for all practical purposes, an earlier one long past: both are
  // kept at the clock's ends rather than overflowing it.
  using std::chrono::system_clock;
  const auto maxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  if (secs >= maxSecs) return system_clock::time_point::max();
  if (secs <= -maxSecs) return system_clock::time_point::min();
  return system_clock::from_time_t(secs) +
         std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos));
}

// Go's exec.LookPath against this process's PATH.
std::optional<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return full;
    i = j + 1;
  }
  return std::nullopt;
}

// "60s", or "250ms" for a limit that is not whole seconds.
std::string LimitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A running plugin: the leader of a process group of its own, with the read
// end of its standard output.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int pidfd = -1;  // -1: a kernel without pidfds (before 5.3); the exit is polled
  bool tracked = false;
};

errors::Result<Child> Spawn(const std::string& path, char** argv, char** envp) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Plain("exec: pipe: " + ErrnoText(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Its own group, so that it ends with whatever it started; and the
  // termination signals unblocked, as they are blocked here.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  Child c;
  int rc;
  {
    util::SpawnGuard guard;
    rc = ::posix_spawn(&c.pid, path.c_str(), &fa, &attr, argv, envp);
    if (rc == 0) c.tracked = util::TrackProcessGroup(c.pid);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Fail(Plain("exec: fork/exec " + path + ": " + ErrnoText(rc)));
  }
  c.out = out[0];
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks extern "C".
  c.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
  return c;
}

enum class Outcome { Exited, TimedOut, Abandoned };

// Reads the child's output until it has exited and its output has ended,
// `deadline` has passed, or `wake` says that nobody waits any more.
Outcome Await(Child& c, int wake, std::chrono::steady_clock::time_point deadline,
              std::string& output) {
  bool exited = false;
  char buf[8192];
  for (;;) {
    if (exited && c.out < 0) return Outcome::Exited;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Outcome::TimedOut;
    int timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    if (!exited && c.pidfd < 0) timeout = std::min(timeout, 20);
    pollfd fds[3];
    int n = 0, outAt = -1, pidAt = -1;
    if (c.out >= 0) fds[outAt = n++] = {c.out, POLLIN, 0};
    if (!exited && c.pidfd >= 0) fds[pidAt = n++] = {c.pidfd, POLLIN, 0};
    const int wakeAt = n++;
    fds[wakeAt] = {wake, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      return Outcome::Abandoned;
    }
    if (fds[wakeAt].revents != 0) return Outcome::Abandoned;
    if (outAt >= 0 && fds[outAt].revents != 0) {
      ssize_t got = ::read(c.out, buf, sizeof buf);
      if (got > 0) {
        output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(c.out);
        c.out = -1;
      }
    }
    if (pidAt >= 0 && fds[pidAt].revents != 0) exited = true;
    if (!exited && c.pidfd < 0) {
      siginfo_t si{};
      exited = ::waitid(P_PID, static_cast<id_t>(c.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               si.si_pid == c.pid;
    }
    // The leader is gone but what it started still holds its output open:
    // that ends with it. The leader is not reaped yet, so the group's id is
    // still the leader's.
    if (exited && c.out >= 0) ::kill(-c.pid, SIGKILL);
  }
}

// Kills what is left of the child's group, reaps it, and returns the
// leader's wait status.
int End(Child& c) {
  ::kill(-c.pid, SIGKILL);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(c.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // ECHILD: an exit path got to it first, and killed it.
  if (r < 0) status = SIGKILL;
  util::ReapProcessGroup(c.pid, std::chrono::milliseconds(100));
  if (c.tracked) util::UntrackProcessGroup(c.pid);
  if (c.out >= 0) ::close(c.out);
  if (c.pidfd >= 0) ::close(c.pidfd);
  return status;
}

}  // namespace

errors::Result<std::unique_ptr<ExecAuthenticator>> ExecAuthenticator::New(
    const ExecConfig& cfg, std::optional<boost::json::object> cluster) {
  if (cfg.APIVersion != kV1 && cfg.APIVersion != kV1beta1) {
    return Fail(Plain("exec plugin: invalid apiVersion " + fmt::Quote(cfg.APIVersion)));
  }
  std::unique_ptr<ExecAuthenticator> a(new ExecAuthenticator());
  a->cfg_ = cfg;
  // Key order as client-go writes the input object.
  boost::json::object spec;
  if (cluster) spec["cluster"] = std::move(*cluster);
  spec["interactive"] = false;
  boost::json::object info;
  info["kind"] = "ExecCredential";
  info["apiVersion"] = cfg.APIVersion;
  info["spec"] = std::move(spec);
  a->execInfo_ = boost::json::serialize(info);
  return a;
}

// One run of the plugin. The fields below `wake` are guarded by the
// authenticator's lock.
struct ExecAuthenticator::Run {
  int wake = -1;  // an eventfd: written when no call waits any more
  std::thread thread;
  int waiters = 0;
  bool done = false;
  std::optional<errors::Result<ExecOutput>> result;

  ~Run() {
    if (wake >= 0) ::close(wake);
  }
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
};

ExecAuthenticator::~ExecAuthenticator() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    runs = std::move(runs_);
    for (auto& r : runs) r->Wake();
  }
  for (auto& r : runs) {
    if (r->thread.joinable()) r->thread.join();
  }
}

errors::Result<std::shared_ptr<const ExecCredentials>> ExecAuthenticator::Get(
    const cancel::Deadline& until) {
  std::unique_lock lock(mu_);
  if (cached_ && !(expiry_ && std::chrono::system_clock::now() > *expiry_)) return cached_;
  std::shared_ptr<Run> r = run_;
  if (!r) {
    // Threads of runs that have ended are joined here, so they never pile up.
    std::erase_if(runs_, [](const std::shared_ptr<Run>& old) {
      if (!old->done) return false;
      old->thread.join();
      return true;
    });
    r = std::make_shared<Run>();
    r->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->wake < 0) return Fail(Plain("exec: eventfd: " + ErrnoText(errno)));
    try {
      r->thread = std::thread([this, r] { Drive(r); });
    } catch (const std::system_error& e) {
      return Fail(Plain("exec: starting a thread for executable " + cfg_.Command + ": " +
                        ErrnoText(e.code().value())));
    }
    run_ = r;
    runs_.push_back(r);
  }
  ++r->waiters;
  cancel::WaitEnd end = cancel::WaitUntil(lock, done_, until, [&] { return r->done; });
  --r->waiters;
  if (end == cancel::WaitEnd::Ready) {
    if (!*r->result) return Fail(r->result->error());
    return (*r->result)->Credentials;
  }
  if (r->waiters == 0) {
    // Nobody wants its answer any more: the run is killed, and the next call
    // starts afresh.
    r->Wake();
    if (run_ == r) run_.reset();
  }
  return Fail(
      Plain("exec: waiting for executable " + cfg_.Command + ": " +
            (end == cancel::WaitEnd::TimedOut ? "context deadline exceeded" : "context canceled")));
}

void ExecAuthenticator::Unauthorized(const std::shared_ptr<const ExecCredentials>& used) {
  std::lock_guard lock(mu_);
  if (cached_ == used) cached_.reset();
}

int ExecAuthenticator::Waiting() const {
  std::lock_guard lock(mu_);
  return run_ ? run_->waiters : 0;
}

void ExecAuthenticator::Drive(const std::shared_ptr<Run>& r) {
  // The exit paths' signal handlers wait for runs to be reaped; they must not
  // run on the thread that reaps.
  util::BlockTerminationSignals();
  errors::Result<ExecOutput> result = Execute(*r);
  std::lock_guard lock(mu_);
  if (result) {
    cached_ = result->Credentials;
    expiry_ = result->Expiry;
  }
  r->result = std::move(result);
  r->done = true;
  if (run_ == r) run_.reset();
  done_.notify_all();
}

errors::Result<ExecOutput> ExecAuthenticator::Execute(Run& run) {
  const auto deadline = std::chrono::steady_clock::now() + cfg_.RunLimit;
  if (cfg_.InteractiveMode == "Always") {
    return Fail(
        Plain("exec plugin cannot support interactive mode: standard input is not a terminal"));
  }
  std::string path = cfg_.Command;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) {
      std::string msg =
          "exec: executable " + cfg_.Command +
          " not found\n\nIt looks like you are trying to use a client-go credential plugin that is "
          "not "
          "installed.\n\nTo learn more about this feature, consult the documentation available "
          "at:\n"
          "      https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
          "#client-go-credential-plugins";
      if (!cfg_.InstallHint.empty()) msg += "\n\n" + cfg_.InstallHint;
      return Fail(Plain(msg));
    }
    path = *found;
  }

  // Environment: ours, then the configured entries, then the input object;
  // a later entry replaces an earlier one of the same name.
  std::vector<std::string> env;
  std::map<std::string, size_t> index;
  auto put = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    auto it = index.find(name);
    if (it != index.end()) {
      env[it->second] = std::move(entry);
    } else {
      index[name] = env.size();
      env.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& v : cfg_.Env) put(v.Name + "=" + v.Value);
  put("KUBERNETES_EXEC_INFO=" + execInfo_);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvs;
  argvs.push_back(cfg_.Command);
  for (const auto& a : cfg_.Args) argvs.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto child = Spawn(path, argv.data(), envp.data());
  if (!child) return Fail(child.error());
  std::string stdoutText;
  const Outcome outcome = Await(*child, run.wake, deadline, stdoutText);
  const int status = End(*child);

  if (outcome == Outcome::Abandoned) {
    return Fail(Plain("exec: executable " + cfg_.Command + " was stopped: no call waits for it"));
  }
  if (outcome == Outcome::TimedOut) {
    return Fail(Plain("exec: executable " + cfg_.Command + " did not answer within " +
                      LimitText(cfg_.RunLimit)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return Fail(Plain("exec: executable " + cfg_.Command + " failed with exit code " +
                      std::to_string(code)));
  }
  return ParseExecOutput(stdoutText, cfg_.APIVersion);
}

errors::Result<ExecOutput> ParseExecOutput(std::string_view stdoutText,
                                           std::string_view configuredAPIVersion) {
  // The output is never quoted in an error: it holds the credential.
  auto parsed = json::Parse(stdoutText);
  if (!parsed) return Fail(WrapPlain(parsed.error(), "decoding stdout"));
  if (!parsed->is_object()) {
    return Fail(Plain(
        "decoding stdout: couldn't get version/kind; json parse error: json: cannot unmarshal " +
        std::string(json::KindName(*parsed)) + " into Go value of type struct"));
  }
  const auto& obj = parsed->get_object();
  auto str = [&](const boost::json::object& o, std::string_view k) -> std::string {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string kind = str(obj, "kind");
  std::string apiVersion = str(obj, "apiVersion");
  if (kind.empty())
    return Fail(Plain("decoding stdout: Object 'Kind' is missing in exec plugin output"));
  if (apiVersion != kV1 && apiVersion != kV1beta1) {
    return Fail(Plain("decoding stdout: no kind " + fmt::Quote(kind) +
                      " is registered for version " + fmt::Quote(apiVersion) +
                      " in scheme \"pkg/client/auth/exec/exec.go:62\""));
  }
  if (kind != "ExecCredential") {
    return Fail(Plain("decoding stdout: no kind " + fmt::Quote(kind) +
                      " is registered for version " + fmt::Quote(apiVersion) +
                      " in scheme \"pkg/client/auth/exec/exec.go:62\""));
  }
  if (apiVersion != configuredAPIVersion) {
    return Fail(Plain("exec plugin is configured to use API version " +
                      std::string(configuredAPIVersion) + ", plugin returned version " +
                      apiVersion));
  }
  auto* st = obj.if_contains("status");
  if (st == nullptr || !st->is_object())
    return Fail(Plain("exec plugin didn't return a status field"));
  const auto& so = st->get_object();
  auto creds = std::make_shared<ExecCredentials>();
  creds->Token = str(so, "token");
  creds->CertPEM = str(so, "clientCertificateData");
  creds->KeyPEM = str(so, "clientKeyData");
  if (creds->Token.empty() && creds->CertPEM.empty() && creds->KeyPEM.empty()) {
    return Fail(Plain("exec plugin didn't return a token or cert/key pair"));
  }
  if (creds->CertPEM.empty() != creds->KeyPEM.empty()) {
    return Fail(Plain("exec plugin returned only certificate or key, not both"));
  }
  ExecOutput out;
  if (auto* exp = so.if_contains("expirationTimestamp"); exp && exp->is_string()) {
    auto t = ParseRFC3339(std::string(exp->get_string()));
    if (!t) return Fail(Plain("decoding stdout: invalid expirationTimestamp"));
    out.Expiry = *t;
  }
  if (!creds->CertPEM.empty()) {
    auto ok = CheckKeyPair(creds->CertPEM, creds->KeyPEM);
    if (!ok) return Fail(WrapPlain(ok.error(), "failed parsing client key/certificate"));
  }
  out.Credentials = std::move(creds);
  return out;
}

}  // namespace platform::kube
