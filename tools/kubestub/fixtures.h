// Realistic objects for tests, benchmarks and the demo: kapp-controller Apps
// and PackageInstalls as a cluster holds them (managed fields, owner
// references, status with deploy output).
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <string>

namespace kubestub {

// An App of about `approxBytes` bytes of JSON (the deploy output is padded to
// reach it), owned by the PackageInstall of the same name, whose kapp
// associated-resources label is "kapp.k14s.io/app=<labelValue>".
boost::json::object SyntheticApp(const std::string& ns, const std::string& name,
                                 const std::string& labelValue, size_t approxBytes = 4096);

// The PackageInstall that owns SyntheticApp(ns, name, …).
boost::json::object SyntheticPackageInstall(const std::string& ns, const std::string& name);

// A ConfigMap with the given data entries.
boost::json::object SyntheticConfigMap(const std::string& ns, const std::string& name,
                                       const boost::json::object& data);

}  // namespace kubestub
