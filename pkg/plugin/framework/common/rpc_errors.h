// How failures inside a plugin service reach the host: as a gRPC status whose
// code is Unknown for a returned error and Aborted for a panic, whose message
// is the error's text, and whose details (sent in "grpc-status-details-bin" as
// a google.rpc.Status with the same code and message) end with at most one
// generated.Stack packed in google.protobuf.Any, listing where the error was
// made or last wrapped, innermost first.
//
// Every method of every action service runs its whole body under Guard, and
// passes every error it answers with through NewGRPCError:
//
//   grpc::Status Execute(...) override {
//     return common::Guard([&]() -> grpc::Status {
//       auto h = base_.GetHandler(req->plugin());
//       if (!h) return common::NewGRPCError(h.error());
//       ...
//     });
//   }
#pragma once

#include <cxxabi.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Shared.pb.h"
#include "google/rpc/status.pb.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::framework::common {

// An error that is a gRPC status: code, message and the details it already
// has. Its text is "rpc error: code = <Code> desc = <message>", the form the
// host's own status errors print in; an error that wraps one keeps its code
// when it is turned into a status.
class GRPCStatusError : public platform::errors::ErrorNode {
 public:
  explicit GRPCStatusError(google::rpc::Status status) : status_(std::move(status)) {}
  // Reads the details of s back from its serialized google.rpc.Status.
  explicit GRPCStatusError(const grpc::Status& s);

  std::string Text() const override;
  grpc::StatusCode Code() const { return static_cast<grpc::StatusCode>(status_.code()); }
  const std::string& Message() const { return status_.message(); }
  const google::rpc::Status& Proto() const { return status_; }

 private:
  google::rpc::Status status_;
};

// A status error with no details (for plugins and tests).
platform::errors::Error NewStatusError(grpc::StatusCode code, std::string msg);
// The error form of a status (keeps its details).
platform::errors::Error StatusToError(const grpc::Status& s);

// Go's name of a code: "OK", "Canceled", "Unknown", ..., "Code(<n>)" beyond.
std::string CodeName(grpc::StatusCode code);

// The error's own stack as a generated.Stack; nothing when the error itself
// (not a cause) carries no stack.
std::optional<generated::Stack> ErrorStack(const platform::errors::Error& err);

// The status to answer with: the error's own status if it is one; a copy of
// the status it wraps, with the error's full text as message; else a new
// status with the given code and the error's text. The extra details and the
// error's Stack (if any) are appended after the status's own details. A
// status with code OK cannot carry details: the answer is then Unknown,
// "error adding details to the gRPC error: no error details for status with
// code OK".
grpc::Status NewGRPCErrorWithCode(
    const platform::errors::Error& err, grpc::StatusCode code,
    const std::vector<const google::protobuf::Message*>& details = {});

// NewGRPCErrorWithCode with code Unknown and no extra details.
grpc::Status NewGRPCError(const platform::errors::Error& err);

// What code throws to panic with an error value. An error with a stack is
// answered as it is; one without gets "plugin panicked: <text>, stack trace:
// <dump>".
struct PanicError {
  platform::errors::Error err;
};

// The answer to a caught panic, as a status error (code Aborted), or nothing
// when p is null. A std::exception gives "plugin panicked: <what()>", a thrown
// value that is no exception "plugin panicked: <its printed form>"; both carry
// a Stack whose first frame is HandlePanic. A thrown PanicError or
// platform::errors::Error follows the rules of PanicError.
std::optional<platform::errors::Error> HandlePanic(std::exception_ptr p);

// The status Guard answers with for a caught exception.
grpc::Status PanicStatus(std::exception_ptr p);

// Runs body (which returns grpc::Status). Anything it throws is a panic:
// answered through HandlePanic with code Aborted, and the process goes on.
template <class F>
grpc::Status Guard(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    return PanicStatus(std::current_exception());
  }
}

}  // namespace pkg::plugin::framework::common
