/*
 * Turns errors and caught exceptions into gRPC statuses, and statuses back into errors. A returned
 * error goes through NewGRPCError, which settles code and message and packs the error's stack as a
 * detail. A thrown value goes from PanicStatus to HandlePanic, which classifies it, makes sure it
 * has a stack and turns it into a status error. PanicStatus hands that to NewGRPCError again,
 * which finds a status already there and keeps its code and details instead of answering Unknown.
 */
#include "pkg/plugin/framework/common/rpc_errors.h"

#include <cxxabi.h>
#include <google/protobuf/any.pb.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "pkg/util/logging/logger.h"
#include "platform/fmt/fmt.h"

namespace pkg::plugin::framework::common {

using platform::errors::Error;

GRPCStatusError::GRPCStatusError(const grpc::Status& s) {
  // The details hold a whole serialized google.rpc.Status, so a successful parse fills in code and
  // message too. Empty or unreadable bytes fall through to a status without details.
  if (!s.error_details().empty() && status_.ParseFromString(s.error_details())) {
    // The call's code and message are what the peer sees; keep them even if
    // the details disagree.
    status_.set_code(static_cast<int32_t>(s.error_code()));
    status_.set_message(s.error_message());
    return;
  }
  // A failed parse can leave the message partly filled, so it is emptied before the code and
  // message are set.
  status_.Clear();
  status_.set_code(static_cast<int32_t>(s.error_code()));
  status_.set_message(s.error_message());
}

std::string GRPCStatusError::Text() const {
  return platform::fmt::Sprintf("rpc error: code = %s desc = %s", CodeName(Code()),
                                status_.message());
}

std::string CodeName(grpc::StatusCode code) {
  // Indexed by the numeric gRPC code, so the order is fixed: 0 is OK, 5 NotFound, 16
  // Unauthenticated. Codes outside the table, such as 17 or -1, print as "Code(17)" and
  // "Code(-1)".
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return platform::fmt::Sprintf("Code(%d)", n);
}

Error NewStatusError(grpc::StatusCode code, std::string msg) {
  google::rpc::Status st;
  st.set_code(static_cast<int32_t>(code));
  st.set_message(std::move(msg));
  return Error(std::make_shared<GRPCStatusError>(std::move(st)));
}

Error StatusToError(const grpc::Status& s) { return Error(std::make_shared<GRPCStatusError>(s)); }

std::optional<generated::Stack> ErrorStack(const Error& err) {
  if (!err.HasStack()) return std::nullopt;
  generated::Stack stack;
  for (const auto& frame : err.StackTrace()) {
    auto loc = pkg::util::logging::GetFrameLocationInfo(frame);
    auto* f = stack.add_frames();
    f->set_function(std::move(loc.function));
    f->set_file(std::move(loc.file));
    f->set_line(static_cast<int32_t>(loc.line));
  }
  return stack;
}

grpc::Status NewGRPCErrorWithCode(const Error& err, grpc::StatusCode code,
                                  const std::vector<const google::protobuf::Message*>& details) {
  google::rpc::Status st;
  // An error that is itself a status must be tried first and keeps its bare message. Taking
  // err.Text() for it would put the "rpc error: code = ..." prefix into the message, and the peer
  // would print that prefix twice.
  if (const auto* own = dynamic_cast<const GRPCStatusError*>(&err.Node())) {
    st = own->Proto();
  } else if (const auto* wrapped = err.As<GRPCStatusError>()) {
    st = wrapped->Proto();
    // The code and details come from the inner status, but the message is the outer error's text,
    // so context added by wrapping still reaches the peer. The code argument is ignored here, as
    // in the branch above.
    st.set_message(err.Text());
  } else {
    st.set_code(static_cast<int32_t>(code));
    st.set_message(err.Text());
  }

  // Code OK can come from a status error holding OK or from the code argument; both stop here,
  // before details are packed.
  if (st.code() == static_cast<int32_t>(grpc::StatusCode::OK)) {
    // An OK status carries no details, so the failure would read as success.
    return grpc::Status(
        grpc::StatusCode::UNKNOWN,
        "error adding details to the gRPC error: no error details for status with code OK");
  }
  for (const auto* d : details) {
    if (d != nullptr) st.add_details()->PackFrom(*d);
  }
  if (auto stack = ErrorStack(err)) st.add_details()->PackFrom(*stack);

  auto statusCode = static_cast<grpc::StatusCode>(st.code());
  // The binary payload is sent only when there are details. It repeats code and message because
  // the GRPCStatusError constructor parses it as a complete status.
  if (st.details_size() == 0) return grpc::Status(statusCode, st.message());
  return grpc::Status(statusCode, st.message(), st.SerializeAsString());
}

grpc::Status NewGRPCError(const Error& err) {
  return NewGRPCErrorWithCode(err, grpc::StatusCode::UNKNOWN);
}

namespace {

// The printed form of a thrown value that is no std::exception.
std::string printedForm() {
  // Rethrows the exception being handled, so this may only be called from inside a catch handler;
  // elsewhere the bare throw ends the process. Handlers do not apply integer promotions, hence a
  // clause per integer type: a thrown 42 prints "42", while a thrown short matches none of them
  // and prints its type name in parentheses.
  try {
    throw;
  } catch (const char* s) {
    // A thrown pointer may be null, and a std::string must not be built from that.
    return s ? s : "<nil>";
  } catch (const std::string& s) {
    return s;
  } catch (std::string_view s) {
    return std::string(s);
  } catch (bool b) {
    return b ? "true" : "false";
  } catch (int v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (unsigned long long v) {
    return std::to_string(v);
  } catch (double v) {
    return platform::fmt::FormatDouble(v);
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    if (t == nullptr) return "unknown panic";
    return "(" + platform::fmt::detail::TypeName(*t) + ")";
  }
}

Error asStatusError(const grpc::Status& s) { return StatusToError(s); }

// Classifies a panic's value: a thrown error, or else the value's printed
// form. Kept apart from HandlePanic because everything after a rethrow is
// reachable only through a handler, which the compiler moves into a cold
// clone; HandlePanic's own stack capture must stay in its ordinary code.
[[gnu::noinline]] void classifyPanic(std::exception_ptr p, std::optional<Error>& panicErr,
                                     std::string& text) {
  // Fills either panicErr or text. HandlePanic tests panicErr and not text, so an exception whose
  // what() is empty is still reported as a panic.
  try {
    std::rethrow_exception(p);
  } catch (const PanicError& pe) {
    panicErr = pe.err;
  } catch (const Error& e) {
    panicErr = e;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = printedForm();
  }
}

}  // namespace

// Needs a frame of its own, so that the stacks captured below can start with it. When Guard's
// handler gets here the throwing frames are already unwound, so those stacks show where the panic
// was caught, not where it was thrown.
[[gnu::noinline]] std::optional<Error> HandlePanic(std::exception_ptr p) {
  if (!p) return std::nullopt;
  std::optional<Error> panicErr;
  std::string text;
  classifyPanic(std::move(p), panicErr, text);

  Error err = platform::errors::MakePlain("");
  if (!panicErr) {
    err = platform::errors::MakeNew(platform::fmt::Sprintf("plugin panicked: %v", text),
                                    platform::errors::Capture(0));
  } else if (panicErr->HasStack()) {
    // Left unwrapped because ErrorStack reads only the outermost error's stack: a wrapper made
    // here would send this handler's frames in place of those the error recorded.
    err = *panicErr;
  } else {
    // The error is flattened to text, so a status inside it no longer sets the code: a thrown
    // NotFound status error without a stack is answered with Aborted.
    auto withDump = platform::errors::MakeNew(
        platform::fmt::Sprintf("%v, stack trace: %s", *panicErr, platform::errors::StackDump()),
        platform::errors::Capture(0));
    err = platform::errors::MakeWrap(std::move(withDump), "plugin panicked",
                                     platform::errors::Capture(0));
  }
  // Aborted is the fallback code; an error with a stack that wraps a status keeps that status's
  // code.
  return asStatusError(NewGRPCErrorWithCode(err, grpc::StatusCode::ABORTED));
}

[[gnu::noinline]] grpc::Status PanicStatus(std::exception_ptr p) {
  auto err = HandlePanic(std::move(p));
  if (!err) return grpc::Status::OK;
  return NewGRPCError(*err);
}

}  // namespace pkg::plugin::framework::common
