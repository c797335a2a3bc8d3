// The least a gRPC C++ plugin can do before its handshake line: build and
// start a server with the health and reflection services on a Unix socket,
// print the line, wait. No TLS, no cluster client, no plugin services. transport_bench starts
// it the way it starts the plugin, to show what gRPC alone costs a start.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

int main() {
  const char* dir = std::getenv("PLUGIN_UNIX_SOCKET_DIR");
  std::string path =
      std::string(dir && *dir ? dir : "/tmp") + "/plugin" + std::to_string(std::random_device{}());
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::string line = "1|2|unix|" + path + "|grpc|\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  ::pause();
  ::unlink(path.c_str());
}
