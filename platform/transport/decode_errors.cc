#include "platform/transport/decode_errors.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>
#include <utility>

namespace platform::transport {
namespace {

namespace pb = google::protobuf;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

constexpr char kPrefix[] = "grpc: error unmarshalling request: ";
constexpr char kWireFormat[] = "proto: cannot parse invalid wire-format data";

// protobuf says why it refused bytes only in its log, and only for a string
// field with invalid UTF-8. gRPC parses a call's request on the thread that
// set the call up, between making the call's interceptors and running them
// the first time; over that stretch the thread keeps the complaint for the
// answer rather than letting it reach standard error.
thread_local bool tListening = false;
thread_local std::string tComplaint;
pb::LogHandler* gPreviousLogHandler = nullptr;

void LogHandler(pb::LogLevel level, const char* file, int line, const std::string& message) {
  if (tListening && level == pb::LOGLEVEL_ERROR) {
    if (tComplaint.empty()) tComplaint = message;
    return;
  }
  if (gPreviousLogHandler != nullptr) gPreviousLogHandler(level, file, line, message);
}

// protobuf's complaint, without the advice to the proto's author that
// follows it.
std::string Cause(std::string complaint) {
  if (complaint.empty()) return kWireFormat;
  if (size_t end = complaint.find(". "); end != std::string::npos) complaint.resize(end);
  while (!complaint.empty() && (complaint.back() == ' ' || complaint.back() == '.')) {
    complaint.pop_back();
  }
  return complaint;
}

class DecodeErrorInterceptor final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    if (tListening) {
      tListening = false;
      complaint_ = std::exchange(tComplaint, {});
    }
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        m->GetRecvMessage() == nullptr) {
      undecodable_ = true;
    }
    if (undecodable_ && m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::StatusCode code = m->GetSendStatus().error_code();
      if (code == grpc::StatusCode::UNIMPLEMENTED || code == grpc::StatusCode::INTERNAL) {
        m->ModifySendStatus(
            grpc::Status(grpc::StatusCode::INTERNAL, kPrefix + Cause(std::move(complaint_))));
      }
    }
    m->Proceed();
  }

 private:
  bool undecodable_ = false;
  std::string complaint_;
};

class DecodeErrorInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // Streams from the client read their messages later, one by one.
    if (info->type() != ServerRpcInfo::Type::UNARY &&
        info->type() != ServerRpcInfo::Type::SERVER_STREAMING) {
      return nullptr;
    }
    tListening = true;
    tComplaint.clear();
    return new DecodeErrorInterceptor;
  }
};

}  // namespace

std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
DecodeErrorInterceptors() {
  static std::once_flag once;
  // Set before any server runs: protobuf's handler is not safe to swap while
  // other threads log.
  std::call_once(once, [] { gPreviousLogHandler = pb::SetLogHandler(&LogHandler); });
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> out;
  out.push_back(std::make_unique<DecodeErrorInterceptorFactory>());
  return out;
}

}  // namespace platform::transport
