// Calls a host makes on a plugin's channel without compiled-in stubs: a raw
// unary call by method path, server reflection in either protocol version,
// and a dynamic call described by reflection (how the demo lists plugins
// without linking the lister's generated code). Every call has a deadline.
#pragma once

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace tools::driver {

namespace errors = platform::errors;

struct RawReply {
  grpc::Status status;
  std::string body;  // the serialised reply; empty when the call failed
};

// Sends `request` (serialised bytes) to `method` ("/pkg.Service/Method") and
// returns the status and reply bytes. Only a client-side failure to run the
// call at all is an error.
errors::Result<RawReply> UnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                                   const std::string& method, const std::string& request,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

enum class ReflectionVersion { V1, V1Alpha };
std::string ReflectionMethod(ReflectionVersion v);

// The services the server lists.
errors::Result<std::vector<std::string>> ListServices(
    const std::shared_ptr<grpc::Channel>& channel, ReflectionVersion v,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The file that defines `symbol` and the files it imports; an error when the
// server answers with an error response.
errors::Result<std::vector<google::protobuf::FileDescriptorProto>> FileContainingSymbol(
    const std::shared_ptr<grpc::Channel>& channel, ReflectionVersion v, const std::string& symbol,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Calls a unary method that reflection describes, with an empty request
// (the only kind the demo needs), and renders the reply as JSON.
errors::Result<std::string> CallEmptyRequestAsJSON(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
    const std::string& method, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// grpc.health.v1.Health/Check of `service`: "SERVING", "NOT_SERVING", ... or
// an error carrying the call's status.
errors::Result<std::string> HealthCheck(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tools::driver
