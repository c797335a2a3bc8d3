#include "platform/kube/exec_credential.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>

#include "platform/json/json.h"
#include "platform/kube/internal.h"
#include "platform/kube/pem.h"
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

errors::Result<std::shared_ptr<const ExecCredentials>> ExecAuthenticator::Get() {
  std::lock_guard lock(mu_);
  if (cached_ && !(expiry_ && std::chrono::system_clock::now() > *expiry_)) return cached_;
  auto creds = Run();
  if (!creds) return creds;
  cached_ = *creds;
  return cached_;
}

void ExecAuthenticator::Unauthorized(const std::shared_ptr<const ExecCredentials>& used) {
  std::lock_guard lock(mu_);
  if (cached_ == used) cached_.reset();
}

errors::Result<std::shared_ptr<const ExecCredentials>> ExecAuthenticator::Run() {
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

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Plain("exec: pipe: " + ErrnoText(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Fail(Plain("exec: fork/exec " + path + ": " + ErrnoText(rc)));
  }
  std::string stdoutText;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stdoutText.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return Fail(Plain("exec: executable " + cfg_.Command + " failed with exit code " +
                      std::to_string(code)));
  }

  auto decoded = ParseExecOutput(stdoutText, cfg_.APIVersion);
  if (!decoded) return Fail(decoded.error());
  expiry_ = decoded->Expiry;
  return decoded->Credentials;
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
