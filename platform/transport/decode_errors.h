// How the server answers a request that does not parse as its method's
// message. gRPC C++ answers such a call itself: UNIMPLEMENTED with no text for
// a callback method (which a host reads as "no such method"), INTERNAL with
// no text for the others. The host's own servers answer INTERNAL with
// "grpc: error unmarshalling request: <cause>", and so does every server
// built with DecodeErrorInterceptors.
//
// The cause is what protobuf's parser says when it says anything (it names
// a string field that holds invalid UTF-8), else Go's
// "proto: cannot parse invalid wire-format data".
//
// Only methods whose request gRPC decodes are covered, and only the one
// request of a unary or server-streaming call: methods that take raw bytes
// (gRPC's own health service) decode and answer for themselves, and a
// message that does not parse in the middle of a stream ends the stream as
// the client closing it would. Statuses other than those gRPC gives a request
// that did not parse (a request over the size limit, say) pass unchanged.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <vector>

namespace platform::transport {

// The interceptor factories to hand to
// grpc::ServerBuilder::experimental().SetInterceptorCreators.
std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
DecodeErrorInterceptors();

}  // namespace platform::transport
