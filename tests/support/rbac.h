// The roles in deploy/, for tests that run the programs under them against
// the API stand-in (kubestub::Server::EnforceRoles): each permission a
// ClusterRole grants, the role without one of them, and the API server's
// words for refusing it. A test that runs under the full role and then under
// each reduced one proves the role is enough and that every permission in it
// is needed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/env.h"

namespace rbactest {

inline std::string DeployFile(const std::string& name) {
  return testsupport::SourcePath("deploy/" + name);
}

struct Permission {
  std::string group, resource, verb;
  std::string String() const {
    return verb + " " + (group.empty() ? resource : resource + "." + group);
  }
};

// Every (group, resource, verb) of the resource rules of the ClusterRole in
// roleFile, in the file's order.
inline std::vector<Permission> Permissions(const std::string& roleFile) {
  std::vector<Permission> out;
  const YAML::Node role = YAML::LoadFile(roleFile);
  for (const auto& rule : role["rules"]) {
    for (const auto& g : rule["apiGroups"]) {
      for (const auto& r : rule["resources"]) {
        for (const auto& v : rule["verbs"]) {
          out.push_back({g.as<std::string>(), r.as<std::string>(), v.as<std::string>()});
        }
      }
    }
  }
  return out;
}

// The ClusterRole of roleFile, granting everything it grants but `drop`,
// written to a file in dir; returns its path.
inline std::string WriteWithout(const std::string& roleFile, const Permission& drop,
                                const std::string& dir) {
  YAML::Node role = YAML::LoadFile(roleFile);
  YAML::Node rules(YAML::NodeType::Sequence);
  for (const auto& p : Permissions(roleFile)) {
    if (p.group == drop.group && p.resource == drop.resource && p.verb == drop.verb) continue;
    YAML::Node rule;
    rule["apiGroups"].push_back(p.group);
    rule["resources"].push_back(p.resource);
    rule["verbs"].push_back(p.verb);
    rules.push_back(rule);
  }
  role["rules"] = rules;
  const std::string path = dir + "/without-" + drop.verb + "-" + drop.resource + ".yaml";
  std::ofstream(path) << YAML::Dump(role) << "\n";
  return path;
}

// What the API server's 403 says of a request that needed p.
inline std::string RefusalText(const Permission& p) {
  return "cannot " + p.verb + " resource \"" + p.resource + "\" in API group \"" + p.group + "\"";
}

// A folder for the reduced roles, removed at the end of the test.
class RoleDir {
 public:
  RoleDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rbactest-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~RoleDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rbactest
