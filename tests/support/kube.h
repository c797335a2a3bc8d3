// Helpers shared by the cluster client's tests: temporary directories and
// files, a fake environment for configuration discovery, and the smallest
// kubeconfig. Header-only: the low-level tests link only platform_kube.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kube/client.h"
#include "platform/kube/cluster_client.h"
#include "platform/kube/config.h"

namespace kubetest {

// Kubernetes' built-in group versions and the two custom groups the tests
// read (kappctrl.k14s.io and packaging.carvel.dev, v1alpha1).
inline platform::errors::Status AddTestGroupVersions(platform::kube::Scheme& scheme) {
  if (auto st = platform::kube::AddBuiltinGroupVersions(scheme); !st) return st;
  if (auto st = scheme.AddGroupVersion("kappctrl.k14s.io", "v1alpha1"); !st) return st;
  return scheme.AddGroupVersion("packaging.carvel.dev", "v1alpha1");
}

// What discovery answers when no source has a configuration.
inline constexpr const char* kEmptyConfig =
    "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
    "environment variable";

// A kubeconfig of one cluster at `server`, one user with `user` as its
// settings, and a current context joining the two.
inline std::string SimpleKubeconfig(const std::string& server,
                                    const std::string& user = "token: file-token") {
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + server +
         "\nusers:\n- name: u\n  user:\n    " + user +
         "\ncontexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\ncurrent-context: "
         "ctx\n";
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kubetest-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // `s` with every "$D" replaced by the directory's path.
  std::string Expand(std::string s) const {
    for (size_t p; (p = s.find("$D")) != std::string::npos;) s.replace(p, 2, path_);
    return s;
  }

  // Writes rel (creating directories) and returns its absolute path.
  std::string Write(const std::string& rel, const std::string& content,
                    bool executable = false) const {
    std::string full = path_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (executable) ::chmod(full.c_str(), 0755);
    return full;
  }

 private:
  std::string path_;
};

// A discovery environment: variables present in the map are set (possibly
// empty); in-cluster files live in the given directory.
inline platform::kube::DiscoveryOptions Env(std::map<std::string, std::string> vars,
                                            const TempDir& dir) {
  platform::kube::DiscoveryOptions o;
  o.LookupEnv = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  o.InCluster.TokenFile = dir / "serviceaccount/token";
  o.InCluster.CAFile = dir / "serviceaccount/ca.crt";
  o.CurrentUserHome = [] {
    return platform::errors::Result<std::string>(std::string("/nonexistent-home"));
  };
  return o;
}

// Waits, at most `bound`, for process pid (any process, not only a child of
// this one) to end: true once it has, or when it is gone altogether.
inline bool WaitForExit(pid_t pid, std::chrono::milliseconds bound) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return rc == 1;
}

// Whether any process, running or not yet reaped, is in process group pgid.
inline bool GroupExists(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// The contents of the files in dir whose names start with prefix, in name
// order, once there are at least n of them (waiting at most `bound`, woken by
// inotify as files are written or moved there); fewer when time ran out.
// Writers should move each file into place whole.
inline std::vector<std::string> WaitForFiles(const std::string& dir, const std::string& prefix,
                                             size_t n, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + bound;
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd >= 0) ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  std::vector<std::string> found;
  for (;;) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    found.clear();
    for (const auto& name : names) {
      std::ifstream in(dir + "/" + name);
      std::stringstream ss;
      ss << in.rdbuf();
      found.push_back(ss.str());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (found.size() >= n || left.count() <= 0 || fd < 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return found;
}

// An exec credential plugin that takes its time. It starts a child of its
// own, records both process ids in the file "run.<pid>" of $KT_DIR ("<pid>
// <child>"), and then never answers; with KT_MODE=hold it prints
// $KT_DIR/output once $KT_DIR/release exists, leaving its child running.
inline std::string WriteSlowExecPlugin(const TempDir& dir) {
  return dir.Write("slow-credentials.sh",
                   "#!/bin/sh\n"
                   "sleep 1000 &\n"
                   "echo \"$$ $!\" > \"$KT_DIR/tmp.$$\" && mv \"$KT_DIR/tmp.$$\" "
                   "\"$KT_DIR/run.$$\"\n"
                   "if [ \"$KT_MODE\" = hold ]; then\n"
                   "  while [ ! -e \"$KT_DIR/release\" ]; do sleep 0.02; done\n"
                   "  cat \"$KT_DIR/output\"\n"
                   "  exit 0\n"
                   "fi\n"
                   "wait\n",
                   true);
}

// One run of that plugin: its process id (also its group's) and its child's.
struct ExecRun {
  pid_t leader = 0, child = 0;
};

// The runs of that plugin in dir so far, once there are at least n (waiting
// at most 10 s).
inline std::vector<ExecRun> ExecRuns(const TempDir& dir, size_t n) {
  std::vector<ExecRun> out;
  for (const auto& text : WaitForFiles(dir.path(), "run.", n, std::chrono::seconds(10))) {
    ExecRun r;
    std::istringstream(text) >> r.leader >> r.child;
    out.push_back(r);
  }
  return out;
}

}  // namespace kubetest
