// Where unary service methods run. gRPC hands callback methods to a small,
// fixed set of its own threads (two on a two-core machine), and an action may
// block for seconds on the cluster: were every call to run there, a few slow
// calls would stall all the others. So one call at a time runs on the gRPC
// thread that received it, which spares it the hand-off, and any call that
// arrives while that slot is taken goes to a pool of ours. The pool never
// makes a call wait for another: when every worker is busy it starts one
// more, and workers left idle for a minute end (two always stay). However
// long the borrowed call blocks, gRPC keeps its other threads.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <functional>
#include <utility>

#include "pkg/plugin/framework/common/rpc_errors.h"

namespace pkg::plugin::framework::common {

// Runs task on a pool worker. If no worker can be started, and none exists,
// the task runs on the calling thread.
void SubmitCall(std::move_only_function<void()> task);

// Runs task on the calling thread when no other call is running on a
// borrowed thread, else on a pool worker (SubmitCall).
void RunCall(std::move_only_function<void()> task);

// The callback form of a unary method: body (returning grpc::Status) runs
// under Guard, through RunCall, and its status finishes the call. body must
// own what it uses (capture by value): it may run after the method returned.
template <class F>
grpc::ServerUnaryReactor* RunUnary(grpc::CallbackServerContext* ctx, F&& body) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  RunCall([reactor, body = std::forward<F>(body)]() mutable { reactor->Finish(Guard(body)); });
  return reactor;
}

}  // namespace pkg::plugin::framework::common
