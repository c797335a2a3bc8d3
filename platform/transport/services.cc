/*
 * Implements the gRPC services a plugin server offers beside its own: broker, shutdown control,
 * stdio streaming, reflection and the answer to unknown calls. The list of registered services is
 * filled in by a builder plugin once the server has started, and reflection and the fallback then
 * read it through a shared, mutex-guarded ServiceNames. A shutdown call replies first and then
 * raises a StopSignal, which releases whichever thread is blocked in Wait. The streaming handlers
 * loop until the peer closes, a write fails or their source ends.
 */
#include "platform/transport/services.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_initializer.h>

#include <algorithm>
#include <set>

#include "platform/fmt/fmt.h"

namespace platform::transport {
namespace {

namespace rv1 = grpc::reflection::v1;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Copies the names of the registered services out of gRPC's server initializer. It shares
// ownership of the list, so the list stays valid however long the builder keeps the plugin.
class ServiceListPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(std::shared_ptr<ServiceNames> names) : names_(std::move(names)) {}
  std::string name() override { return "orvanta_service_list"; }
  void InitServer(grpc::ServerInitializer*) override {}
  // Runs after the server has started, when every service (the default
  // health service included) is on the list.
  void Finish(grpc::ServerInitializer* si) override {
    if (const auto* list = si->GetServiceList()) names_->Set(*list);
  }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<ServiceNames> names_;
};

// Adds `file` and, depth first, every file it imports that this response
// does not hold yet.
void AddFile(const FileDescriptor* file, rv1::FileDescriptorResponse* resp,
             std::set<std::string>* seen) {
  // The name is recorded before the imports are followed, so a file reached by two routes is sent
  // once. If a imports b and c, and both import d, the order is a, b, d, c.
  if (!seen->insert(file->name()).second) return;
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  resp->add_file_descriptor_proto(proto.SerializeAsString());
  for (int i = 0; i < file->dependency_count(); ++i) AddFile(file->dependency(i), resp, seen);
}

// The response's payload is a protobuf oneof, so setting the error replaces any other answer
// already placed in it.
void SetError(rv1::ServerReflectionResponse* resp, grpc::StatusCode code, const char* msg) {
  resp->mutable_error_response()->set_error_code(static_cast<int32_t>(code));
  resp->mutable_error_response()->set_error_message(msg);
}

// Fills in one reflection reply: the request is echoed back, then exactly one kind of answer or an
// error is set. A failed lookup is reported inside the reply rather than as the call's status, so
// the stream stays usable for further requests.
void Answer(const rv1::ServerReflectionRequest& req, const ServiceNames& names,
            rv1::ServerReflectionResponse* resp) {
  // The generated pool holds the descriptors of the .proto files compiled into this process; types
  // known only to the peer are not found.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  resp->set_valid_host(req.host());
  *resp->mutable_original_request() = req;
  // Starts empty for every request, so each file answer carries all its imports, even those an
  // earlier reply on the same stream already sent.
  std::set<std::string> seen;
  switch (req.message_request_case()) {
    case rv1::ServerReflectionRequest::kFileByFilename: {
      const FileDescriptor* f = pool->FindFileByName(req.file_by_filename());
      if (f == nullptr) return SetError(resp, grpc::StatusCode::NOT_FOUND, "File not found.");
      AddFile(f, resp->mutable_file_descriptor_response(), &seen);
      return;
    }
    case rv1::ServerReflectionRequest::kFileContainingSymbol: {
      const FileDescriptor* f = pool->FindFileContainingSymbol(req.file_containing_symbol());
      if (f == nullptr) return SetError(resp, grpc::StatusCode::NOT_FOUND, "Symbol not found.");
      AddFile(f, resp->mutable_file_descriptor_response(), &seen);
      return;
    }
    case rv1::ServerReflectionRequest::kFileContainingExtension: {
      const auto& ext = req.file_containing_extension();
      const auto* type = pool->FindMessageTypeByName(ext.containing_type());
      if (type == nullptr) return SetError(resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
      const auto* field = pool->FindExtensionByNumber(type, ext.extension_number());
      if (field == nullptr) {
        return SetError(resp, grpc::StatusCode::NOT_FOUND, "Extension not found.");
      }
      // This is the file that declares the extension, which may differ from the file of the
      // message it extends.
      AddFile(field->file(), resp->mutable_file_descriptor_response(), &seen);
      return;
    }
    case rv1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const auto* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
      if (type == nullptr) return SetError(resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
      std::vector<const google::protobuf::FieldDescriptor*> exts;
      pool->FindAllExtensions(type, &exts);
      auto* out = resp->mutable_all_extension_numbers_response();
      out->set_base_type_name(type->full_name());
      for (const auto* e : exts) out->add_extension_number(e->number());
      return;
    }
    case rv1::ServerReflectionRequest::kListServices: {
      auto list = names.Get();
      // The list is empty until the builder plugin has stored it, so a request arriving before
      // that gets this error.
      if (list.empty()) {
        return SetError(resp, grpc::StatusCode::NOT_FOUND, "Services not found.");
      }
      auto* out = resp->mutable_list_services_response();
      for (const auto& n : list) out->add_service()->set_name(n);
      return;
    }
    // Also reached when the request sets none of the alternatives.
    default:
      return SetError(resp, grpc::StatusCode::UNIMPLEMENTED,
                      "The name of the requested method is not supported.");
  }
}

// Answers the shutdown call and asks the server to stop only once the call is over. The
// constructor finishes the call with an OK status and the default, empty response. The object owns
// itself: gRPC calls OnDone last, and the reactor is deleted there, so stop_ has to be used before
// the delete.
class ShutdownReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit ShutdownReactor(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {
    Finish(grpc::Status::OK);
  }
  // The reply has left by now, so stopping the server cannot swallow it.
  void OnDone() override {
    stop_->Request();
    delete this;
  }
  void OnCancel() override {}

 private:
  std::shared_ptr<StopSignal> stop_;
};

// Ends a call with a fixed status without reading any of its messages, then deletes itself when
// gRPC is done with it.
class UnknownCallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit UnknownCallReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

void ServiceNames::Set(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mu_);
  names_ = std::move(names);
}

// Returns a copy, so callers can iterate over it without holding the lock while Set replaces the
// list.
std::vector<std::string> ServiceNames::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return names_;
}

bool ServiceNames::Contains(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

void ServiceListOption::UpdatePlugins(
    std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) {
  plugins->push_back(std::make_unique<ServiceListPlugin>(names_));
}

// The flag stays set after the notification, so a Wait that starts later returns at once and
// repeated requests do no harm.
void StopSignal::Request() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

void StopSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate guards against spurious wakeups and against a request made before the wait
  // began.
  cv_.wait(lock, [&] { return stop_; });
}

grpc::Status BrokerService::StartStream(
    grpc::ServerContext*, grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  // Nothing here dials or accepts brokered connections; whatever the host
  // sends is read and dropped until it closes the stream.
  plugin::ConnInfo info;
  // Read returns false once the host has closed its side or the call has broken, and that ends the
  // call.
  while (stream->Read(&info)) {
  }
  return grpc::Status::OK;
}

grpc::ServerUnaryReactor* ControllerService::Shutdown(grpc::CallbackServerContext*,
                                                      const plugin::Empty*, plugin::Empty*) {
  return new ShutdownReactor(stop_);
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                                       grpc::ServerWriter<plugin::StdioData>* writer) {
  for (;;) {
    // The callback lets the wait for output notice that the host has cancelled the call. No chunk
    // means there is nothing further to send, and the stream ends normally.
    auto chunk = capture_->Next([ctx] { return ctx->IsCancelled(); });
    if (!chunk) return grpc::Status::OK;
    plugin::StdioData data;
    data.set_channel(chunk->channel == StdioCapture::Channel::Stdout ? plugin::StdioData::STDOUT
                                                                     : plugin::StdioData::STDERR);
    data.set_data(std::move(chunk->data));
    // A failed write means the stream is broken, so no later chunk could be delivered.
    if (!writer->Write(data)) return grpc::Status::OK;
  }
}

grpc::Status ReflectionV1Service::ServerReflectionInfo(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<rv1::ServerReflectionResponse, rv1::ServerReflectionRequest>* stream) {
  rv1::ServerReflectionRequest req;
  // Requests are handled strictly one at a time, so replies go out in the order the requests came
  // in.
  while (stream->Read(&req)) {
    rv1::ServerReflectionResponse resp;
    Answer(req, *names_, &resp);
    if (!stream->Write(resp)) break;
  }
  return grpc::Status::OK;
}

// Explains why a method path could not be served; the status is UNIMPLEMENTED in each case and
// only the text differs. For "/pkg.Svc/Do" the service is "pkg.Svc" and the method "Do": if that
// service is registered, the method is reported as unknown, otherwise the service is.
grpc::Status FallbackService::UnknownCall(const std::string& method, const ServiceNames& names) {
  std::string_view sm = method;
  if (!sm.empty() && sm.front() == '/') sm.remove_prefix(1);
  // Splitting at the last slash keeps any earlier ones in the service name: "/a/b/Do" gives "a/b"
  // and "Do". With no slash left, as in "/Do", the name is malformed and is quoted as it was
  // received.
  size_t pos = sm.rfind('/');
  if (pos == std::string_view::npos) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        fmt::Sprintf("malformed method name: %q", method));
  }
  std::string service(sm.substr(0, pos));
  std::string name(sm.substr(pos + 1));
  if (names.Contains(service)) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        fmt::Sprintf("unknown method %v for service %v", name, service));
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::Sprintf("unknown service %v", service));
}

grpc::ServerGenericBidiReactor* FallbackService::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  // The names are looked up per call, so the answer reflects the list as it stands at that moment.
  // The reactor frees itself, so nothing here keeps the pointer.
  return new UnknownCallReactor(UnknownCall(ctx->method(), *names_));
}

}  // namespace platform::transport
