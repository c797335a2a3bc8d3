// What the service of every plugin kind shares: the kind's registry, the one
// lookup of a named plugin as the kind's interface (getImpl), and the opening
// of every method (look the plugin up, answer a failed lookup at once).
//
// A method body receives the plugin and returns the call's status:
//
//   return Unary(ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))
//                                        -> grpc::Status { ... impl->Execute(...) ... });
//
// Bodies stay noinline lambdas inside their method, so an error that records
// its stack there names the method (for example "...GRPCServer::Execute").
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/plugin/framework/common/call_pool.h"
#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/common/server_mux.h"
#include "pkg/plugin/framework/common/wire_convert.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::framework::common {

template <class Action>
class PluginService {
 public:
  // notA completes the lookup's type error "<type> is not <notA>", for
  // instance "a backup item action".
  PluginService(std::shared_ptr<common::ServerMux> mux, std::string_view notA)
      : mux_(std::move(mux)), notA_(notA) {}

  // The plugin registered under name in this kind's registry. A name that is
  // not registered, or a factory that fails, gives the registry's error
  // unchanged; a plugin without the kind's operations gives "%T is not ...",
  // with a stack that starts here.
  [[gnu::noinline]] platform::errors::Result<std::shared_ptr<Action>> getImpl(
      const std::string& name) {
    auto h = mux_->GetHandler(name);
    if (!h) return platform::errors::Fail(h.error());
    auto impl = std::dynamic_pointer_cast<Action>(*h);
    if (!impl) {
      return platform::errors::Fail(
          platform::errors::New("%s is not %s", PluginTypeName(**h), notA_));
    }
    return impl;
  }

 protected:
  // A callback unary method: under RunUnary (panic guard, call pool,
  // cancellation), look plugin up and run body with it. plugin must stay
  // valid until the call finishes (a field of the request does).
  template <class F>
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* ctx, const std::string& plugin,
                                  F body) {
    return common::RunUnary(ctx, [this, &plugin, body = std::move(body)]() mutable -> grpc::Status {
      auto impl = getImpl(plugin);
      if (!impl) return common::NewGRPCError(impl.error());
      return body(*impl);
    });
  }

  // AppliesTo of every action kind: the action's selector goes into the
  // reply's ResourceSelector (always present); its error goes back unchanged.
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* AppliesToMethod(grpc::CallbackServerContext* ctx, const Req* req,
                                            Resp* resp) {
    return Unary(ctx, req->plugin(), [resp](const auto& impl) -> grpc::Status {
      auto sel = impl->AppliesTo();
      if (!sel) return common::NewGRPCError(sel.error());
      ToProto(*sel, resp->mutable_resourceselector());
      return grpc::Status::OK;
    });
  }

  // The same as Unary for a method of the synchronous API, on the calling
  // thread.
  template <class F>
  grpc::Status Sync(const std::string& plugin, F body) {
    return common::Guard([&]() -> grpc::Status {
      auto impl = getImpl(plugin);
      if (!impl) return common::NewGRPCError(impl.error());
      return body(*impl);
    });
  }

 private:
  std::shared_ptr<common::ServerMux> mux_;
  std::string notA_;
};

}  // namespace pkg::plugin::framework::common
