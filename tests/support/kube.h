// Helpers shared by the cluster client's tests: temporary directories and
// files, a fake environment for configuration discovery, and the smallest
// kubeconfig. Header-only: the low-level tests link only platform_kube.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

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

}  // namespace kubetest
