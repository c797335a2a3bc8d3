// Where unary service methods run. gRPC hands callback methods to a small,
// fixed set of its own threads; an action may block for seconds on the
// cluster, so method bodies go to a pool of ours instead. The pool never
// makes a call wait for another: when every worker is busy it starts one more,
// and workers left idle for a minute end (two always stay). The call finishes
// from the worker, without waiting for the reply to be written.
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

// The callback form of a unary method: body (returning grpc::Status) runs
// under Guard on a pool worker, and its status finishes the call. body must
// own what it uses (capture by value): it runs after the method has returned.
template <class F>
grpc::ServerUnaryReactor* RunUnary(grpc::CallbackServerContext* ctx, F&& body) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  SubmitCall([reactor, body = std::forward<F>(body)]() mutable { reactor->Finish(Guard(body)); });
  return reactor;
}

}  // namespace pkg::plugin::framework::common
