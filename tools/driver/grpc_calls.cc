/*
 * Calls gRPC services whose message types need not be compiled in, by sending and receiving
 * serialized bytes over a generic stub. Every generic call has its own completion queue, waits on
 * it step by step and drains it before returning, so callers see plain blocking functions.
 * Reflection requests share one helper for a single exchange; the descriptors they fetch let a
 * method be called by name and its reply be printed as JSON. The health check alone goes through a
 * generated stub. Failures come back as error results, except that a raw unary call hands a non-OK
 * status to its caller.
 */
#include "tools/driver/grpc_calls.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"

namespace tools::driver {
namespace {

namespace rv1 = grpc::reflection::v1;

// The slice takes its own copy of the bytes, so the string may go away while the write is still
// pending.
grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice s(bytes);
  return grpc::ByteBuffer(&s, 1);
}

// A received message may be spread over several slices, which are joined in order. If the buffer
// can't be dumped the result is empty, the same as for an empty message.
std::string FromBuffer(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Runs the completion queue until `tag` comes back; the call's deadline
// bounds the wait.
bool Await(grpc::CompletionQueue& cq, void* tag) {
  void* got = nullptr;
  bool ok = false;
  // Next blocks until an event arrives and returns false only once the queue is shut down and
  // empty. Events with other tags are dropped, so a caller may have just one operation under way
  // at a time. The returned flag tells whether the operation itself succeeded.
  while (cq.Next(&got, &ok)) {
    if (got == tag) return ok;
  }
  return false;
}

// gRPC wants a queue shut down and emptied before it is destroyed. Nothing may be started on the
// queue after this.
void Drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

// One request and one reply on a reflection stream.
errors::Result<rv1::ServerReflectionResponse> Reflect(const std::shared_ptr<grpc::Channel>& channel,
                                                      ReflectionVersion v,
                                                      const rv1::ServerReflectionRequest& req,
                                                      std::chrono::milliseconds timeout) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::CompletionQueue cq;
  // Both protocol versions use the v1 message types here; only the method path differs.
  auto call = stub.PrepareCall(&ctx, ReflectionMethod(v), &cq);
  // Only the addresses serve as tags, to tell the five steps apart; the values are never read.
  int tags[5];
  grpc::ByteBuffer reply;
  grpc::Status status;
  // The comma operator starts the step and then waits for it. Through the && chain below, a failed
  // step skips the later ones: without a start there is no write, and without a write no read.
  bool started = (call->StartCall(&tags[0]), Await(cq, &tags[0]));
  bool wrote =
      started && (call->Write(ToBuffer(req.SerializeAsString()), &tags[1]), Await(cq, &tags[1]));
  bool read = wrote && (call->Read(&reply, &tags[2]), Await(cq, &tags[2]));
  // Half-closing tells the server that no further request follows, so that it can end the stream.
  // A call that never started has nothing to close.
  if (started) {
    call->WritesDone(&tags[3]);
    Await(cq, &tags[3]);
  }
  // Finish runs even after a failed step, because it is what fills in the status that explains the
  // failure. It writes to a local variable, so its event has to be awaited before returning.
  call->Finish(&status, &tags[4]);
  Await(cq, &tags[4]);
  Drain(cq);
  // Success depends on the reply having been read, not on the final status: a stream that answers
  // and then ends with an error still counts.
  if (!read) {
    return errors::Fail(errors::New("reflection call failed: code %d: %s",
                                    static_cast<int>(status.error_code()), status.error_message()));
  }
  rv1::ServerReflectionResponse resp;
  if (!resp.ParseFromString(FromBuffer(reply))) {
    return errors::Fail(errors::New("reflection reply does not parse"));
  }
  // A server can also refuse inside a well-formed reply, for example for an unknown symbol, while
  // the stream itself works.
  if (resp.has_error_response()) {
    return errors::Fail(errors::New("reflection error %d: %s", resp.error_response().error_code(),
                                    resp.error_response().error_message()));
  }
  return resp;
}

}  // namespace

// An error result means that the call could not be made or completed. A status sent by the server,
// even a failing one, is a normal result, so callers must check out.status before they use the
// body.
errors::Result<RawReply> UnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                                   const std::string& method, const std::string& request,
                                   std::chrono::milliseconds timeout) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, method, ToBuffer(request), &cq);
  if (!call) return errors::Fail(errors::New("cannot prepare call to %s", method));
  call->StartCall();
  grpc::ByteBuffer reply;
  RawReply out;
  int tag;
  call->Finish(&reply, &out.status, &tag);
  bool ok = Await(cq, &tag);
  Drain(cq);
  if (!ok) return errors::Fail(errors::New("call to %s did not complete", method));
  // On any other status the body stays empty.
  if (out.status.ok()) out.body = FromBuffer(reply);
  return out;
}

std::string ReflectionMethod(ReflectionVersion v) {
  return v == ReflectionVersion::V1
             ? "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
             : "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
}

errors::Result<std::vector<std::string>> ListServices(const std::shared_ptr<grpc::Channel>& channel,
                                                      ReflectionVersion v,
                                                      std::chrono::milliseconds timeout) {
  rv1::ServerReflectionRequest req;
  // The request kinds are members of a oneof, so setting this one is what makes it a list request.
  req.set_list_services("");
  auto resp = Reflect(channel, v, req, timeout);
  if (!resp) return errors::Fail(resp.error());
  std::vector<std::string> names;
  for (const auto& s : resp->list_services_response().service()) names.push_back(s.name());
  return names;
}

errors::Result<std::vector<google::protobuf::FileDescriptorProto>> FileContainingSymbol(
    const std::shared_ptr<grpc::Channel>& channel, ReflectionVersion v, const std::string& symbol,
    std::chrono::milliseconds timeout) {
  rv1::ServerReflectionRequest req;
  req.set_file_containing_symbol(symbol);
  auto resp = Reflect(channel, v, req, timeout);
  if (!resp) return errors::Fail(resp.error());
  std::vector<google::protobuf::FileDescriptorProto> files;
  // Each entry is a serialized file descriptor, and a server may send the imported files along
  // with the one asked for. One that doesn't parse fails the whole lookup.
  for (const auto& bytes : resp->file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto f;
    if (!f.ParseFromString(bytes)) {
      return errors::Fail(errors::New("file descriptor for %s does not parse", symbol));
    }
    files.push_back(std::move(f));
  }
  if (files.empty()) return errors::Fail(errors::New("no file descriptor for %s", symbol));
  return files;
}

errors::Result<std::string> CallEmptyRequestAsJSON(const std::shared_ptr<grpc::Channel>& channel,
                                                   const std::string& service,
                                                   const std::string& method,
                                                   std::chrono::milliseconds timeout) {
  // The service is looked up through v1 only, so a server that offers just v1alpha ends here with
  // an error.
  auto files = FileContainingSymbol(channel, ReflectionVersion::V1, service, timeout);
  if (!files) return errors::Fail(files.error());
  google::protobuf::SimpleDescriptorDatabase db;
  for (const auto& f : *files) db.Add(f);
  // The pool builds files from the database when they are looked up, so the order in which they
  // were added doesn't matter. The database must outlive the pool, and the pool the factory and
  // its messages; the order of declaration sees to that.
  google::protobuf::DescriptorPool pool(&db);
  const auto* sd = pool.FindServiceByName(service);
  const auto* md = sd ? sd->FindMethodByName(method) : nullptr;
  // Covers an unknown service, an unknown method and descriptors that can't be built, such as when
  // an import is absent.
  if (md == nullptr) {
    return errors::Fail(errors::New("reflection does not describe %s/%s", service, method));
  }
  google::protobuf::DynamicMessageFactory factory(&pool);
  // New() gives a message with no field set, which is the empty request to send.
  std::unique_ptr<google::protobuf::Message> req(factory.GetPrototype(md->input_type())->New());
  auto raw = UnaryCall(channel, "/" + service + "/" + method, req->SerializeAsString(), timeout);
  if (!raw) return errors::Fail(raw.error());
  if (!raw->status.ok()) {
    return errors::Fail(errors::New("%s/%s: code %d: %s", service, method,
                                    static_cast<int>(raw->status.error_code()),
                                    raw->status.error_message()));
  }
  std::unique_ptr<google::protobuf::Message> resp(factory.GetPrototype(md->output_type())->New());
  if (!resp->ParseFromString(raw->body)) {
    return errors::Fail(errors::New("%s/%s: reply does not parse", service, method));
  }
  std::string json;
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = true;
  // Keeps the names from the proto file, such as "service_name", where JSON output would by
  // default use "serviceName".
  opts.preserve_proto_field_names = true;
  auto st = google::protobuf::util::MessageToJsonString(*resp, &json, opts);
  if (!st.ok()) return errors::Fail(errors::New("rendering reply: %s", std::string(st.message())));
  return json;
}

errors::Result<std::string> HealthCheck(const std::shared_ptr<grpc::Channel>& channel,
                                        const std::string& service,
                                        std::chrono::milliseconds timeout) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status st = stub->Check(&ctx, req, &resp);
  if (!st.ok()) {
    return errors::Fail(errors::New("health check %q: code %d: %s", service,
                                    static_cast<int>(st.error_code()), st.error_message()));
  }
  // Returns the status by name, such as "SERVING". "NOT_SERVING" is a successful result too, so
  // callers have to compare the text.
  return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status());
}

}  // namespace tools::driver
