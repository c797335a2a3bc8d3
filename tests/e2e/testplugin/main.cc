// A plugin program for the transport's end-to-end tests: served by the same
// transport as the real plugin, with no plugins unless asked. Its environment
// tells it what to do once serving has begun:
//
//   TESTPLUGIN_STDOUT / TESTPLUGIN_STDERR   text to write to fd 1 / fd 2
//   TESTPLUGIN_STDOUT_BYTES=N               N bytes of a known pattern to fd 1
//   TESTPLUGIN_LISTER=1                     carry a generated.PluginLister
//                                           service whose methods are unset
//   TESTPLUGIN_FAIL_PLUGIN=1                carry a plugin whose registration
//                                           fails
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "PluginLister.grpc.pb.h"
#include "platform/transport/transport.h"

namespace {

namespace transport = platform::transport;
namespace errors = platform::errors;

class ListerPlugin : public transport::GRPCPlugin {
 public:
  errors::Status GRPCServer(grpc::ServerBuilder& builder) override {
    builder.RegisterService(&service_);
    return {};
  }

 private:
  generated::PluginLister::Service service_;
};

class FailingPlugin : public transport::GRPCPlugin {
 public:
  errors::Status GRPCServer(grpc::ServerBuilder&) override {
    return errors::Fail(errors::New("test plugin refuses to register"));
  }
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace

// The pattern TESTPLUGIN_STDOUT_BYTES writes: byte i is 'a' + i % 26.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

int main() {
  transport::ServeConfig config;
  config.Handshake = {2, "ORVANTA_PLUGIN", "hello"};
  if (!Env("TESTPLUGIN_LISTER").empty())
    config.Plugins["PluginLister"] = std::make_shared<ListerPlugin>();
  if (!Env("TESTPLUGIN_FAIL_PLUGIN").empty())
    config.Plugins["Failing"] = std::make_shared<FailingPlugin>();
  config.OnServing = [] {
    // Writes block until someone streams them, so they run on their own
    // thread and never hold up Shutdown.
    std::thread([] {
      std::string out = Env("TESTPLUGIN_STDOUT");
      if (std::string n = Env("TESTPLUGIN_STDOUT_BYTES"); !n.empty()) out += Pattern(std::stoul(n));
      if (!out.empty()) WriteAll(1, out);
      if (std::string err = Env("TESTPLUGIN_STDERR"); !err.empty()) WriteAll(2, err);
    }).detach();
  };
  return transport::Serve(config);
}
