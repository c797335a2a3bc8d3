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
#include <memory>
#include <utility>

#include "pkg/plugin/framework/common/rpc_errors.h"
#include "platform/cancel/canceller.h"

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
//
// The body runs under a canceller that fires once gRPC has cancelled the
// call (the host's deadline passed, the host went away, or the server is
// shutting down), so a cluster request the body waits on is aborted and its
// thread is free again. The canceller polls the context (IsCancelled is safe
// from any thread) rather than waiting for OnCancel: a body on the gRPC
// thread runs before the reactor is handed back, where OnCancel cannot reach
// it, and a reactor of our own would cost every call thread hand-offs that
// the default reactor avoids.
template <class F>
grpc::ServerUnaryReactor* RunUnary(grpc::CallbackServerContext* ctx, F&& body) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  RunCall([ctx, reactor, body = std::forward<F>(body)]() mutable {
    auto canceller = std::make_shared<platform::cancel::Canceller>();
    canceller->SetPoll([ctx] { return ctx->IsCancelled(); });
    grpc::Status st;
    {
      platform::cancel::Canceller::Scope scope(canceller);
      st = Guard(body);
    }
    canceller->SetPoll(nullptr);  // the context is not ours once finished
    reactor->Finish(st);
  });
  return reactor;
}

}  // namespace pkg::plugin::framework::common
