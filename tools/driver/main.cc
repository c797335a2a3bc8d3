// orvanta-driver: starts a plugin binary the way Orvanta does and shows what
// the host sees: the handshake line, the health answers, the services that
// reflection lists and the plugin list; then shuts the plugin down.
//
//   orvanta-driver [--mtls] [--log] <plugin-binary> [args...]
//
// --mtls turns on automatic mutual TLS; --log prints what the plugin wrote
// to its standard error. Exits 0 when the plugin started, answered and ended
// with status 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/driver/grpc_calls.h"
#include "tools/driver/plugin_driver.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: orvanta-driver [--mtls] [--log] <plugin-binary> [args...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tools::driver;
  Options opts;
  bool showLog = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--mtls") == 0) {
      opts.autoMTLS = true;
    } else if (std::strcmp(argv[i], "--log") == 0) {
      showLog = true;
    } else {
      return Usage();
    }
  }
  if (i >= argc) return Usage();
  opts.binary = argv[i++];
  for (; i < argc; ++i) opts.args.emplace_back(argv[i]);

  auto started = PluginProcess::Start(opts);
  if (!started) {
    std::fprintf(stderr, "failed to start plugin: %s\n", started.error().Text().c_str());
    return 1;
  }
  PluginProcess& p = **started;
  const Handshake& h = p.handshake();
  std::printf("handshake: %s\n", h.line.c_str());
  std::printf("  core protocol %d, app protocol %d, %s %s, %s, mTLS %s%s\n", h.coreVersion,
              h.appVersion, h.network.c_str(), h.address.c_str(), h.protocol.c_str(),
              h.serverCertDER.empty() ? "off" : "on",
              h.multiplex ? (", multiplex " + *h.multiplex).c_str() : "");

  for (const char* svc : {"", "plugin"}) {
    auto st = HealthCheck(p.Channel(), svc);
    std::printf("health %-9s %s\n", ("\"" + std::string(svc) + "\":").c_str(),
                st ? st->c_str() : st.error().Text().c_str());
  }

  if (auto names = ListServices(p.Channel(), ReflectionVersion::V1); names) {
    std::printf("services:\n");
    for (const auto& n : *names) std::printf("  %s\n", n.c_str());
  } else {
    std::printf("services: %s\n", names.error().Text().c_str());
  }

  auto plugins = CallEmptyRequestAsJSON(p.Channel(), "generated.PluginLister", "ListPlugins");
  std::printf("plugins: %s\n", plugins ? plugins->c_str() : plugins.error().Text().c_str());

  auto exit = p.ShutdownAndWait();
  int rc = 0;
  if (!exit) {
    std::printf("shutdown: %s\n", exit.error().Text().c_str());
    rc = 1;
  } else {
    std::printf("shutdown: %s\n", exit->String().c_str());
    if (!exit->exited || exit->code != 0) rc = 1;
  }
  if (showLog) {
    p.WaitForOutputEnd(std::chrono::seconds(5));
    std::printf("plugin stderr:\n%s", p.Stderr().c_str());
  }
  return rc;
}
