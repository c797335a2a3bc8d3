// Where a test or benchmark finds the source tree's fixtures and the programs
// its build made. CTest sets these variables on every test, and
// scripts/bench.sh sets them for the benchmarks, from one list in
// cmake/Tests.cmake (the build folder's test-env.sh holds it for a hand run).
// No path of the clone is compiled in, so a fresh clone's compilations hit the
// compiler cache. Read them in a test or benchmark, not at static
// initialisation: the listing of a test program runs without them.
//   ORVANTA_SOURCE_DIR            the repository root
//   ORVANTA_PLUGIN_BINARY         orvanta-plugin-carvel of this build
//   ORVANTA_INSPECT_BINARY        orvanta-carvel-inspect of this build
//   ORVANTA_RELEASE_PLUGIN        the static release plugin (build-release)
//   ORVANTA_TESTPLUGIN            the transport's test plugin (tools/driver)
//   ORVANTA_SERVICES_TESTPLUGINS  the services' test plugins (tools/testplugins)
//   ORVANTA_GRPC_FLOOR_SERVER     the bare gRPC server (bench/grpc_floor_server.cc)
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

// The value of the variable `name`. Unset or empty ends the process with a
// message saying what is missing: nothing a test would then do means anything.
inline std::string EnvPath(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr,
                 "%s is not set: run through ctest, or source test-env.sh from the build "
                 "folder first (cmake/Tests.cmake)\n",
                 name);
    std::exit(2);
  }
  return v;
}

// A path under the repository root.
inline std::string SourcePath(const std::string& relative) {
  return EnvPath("ORVANTA_SOURCE_DIR") + "/" + relative;
}

}  // namespace testsupport
