/*
 * Runs object store plugins behind gRPC's synchronous API, where a handler returns its final
 * status, so the lambdas may refer to the handler's locals. Calls with a single request go through
 * Sync, which is given the plugin name. PutObject learns that name only from its first message, so
 * it does the guard and the lookup itself. Uploads are pulled by the plugin through putObjectBody;
 * downloads are pushed by a loop in GetObject that reads the plugin's stream and writes messages.
 */
#include "pkg/plugin/framework/object_store.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/common/wire_convert.h"

namespace pkg::plugin::framework {

namespace errors = platform::errors;

namespace {

// The sync API reports a failed receive or send only as "false"; a cancelled
// call is the one failure it lets us tell apart.
errors::Error streamError(grpc::ServerContext* ctx, std::string_view endOfStream) {
  // Tested first, because cancellation also makes reads and writes return false. endOfStream is
  // the text for the remaining cases: "EOF" from PutObject, "transport is closing" from GetObject.
  if (ctx->IsCancelled()) return errors::Errorf("context canceled");
  return errors::Errorf("%s", endOfStream);
}

// The object body of a PutObject call as a byte stream: the first message's
// body, then each later message's body until the client ends the stream.
// A read fills the whole buffer unless the stream ends first.
class putObjectBody final : public orvanta::objectstore::Reader {
 public:
  // PutObject has already taken the first message off the stream, so its body must be passed in or
  // the object would lose its start. ctx and reader are borrowed and must outlive this object.
  putObjectBody(grpc::ServerContext* ctx, grpc::ServerReader<::generated::PutObjectRequest>* reader,
                std::string first)
      : ctx_(ctx), reader_(reader), chunk_(std::move(first)) {}

  // Copies from chunk_ and fetches another message whenever the chunk is used up. With bodies of 5
  // and 3 bytes and a 6-byte buf, the first call returns 6 bytes (5 and 1), the second returns the
  // last 2 without the end flag, and the third returns 0 with it.
  [[gnu::noinline]] errors::Result<orvanta::objectstore::ReadResult> Read(
      std::span<char> buf) override {
    // A failure is sticky: later calls repeat the stored error and leave the stream alone.
    if (failure_) return errors::Fail(*failure_);
    size_t n = 0;
    while (n < buf.size()) {
      if (pos_ < chunk_.size()) {
        size_t take = std::min(buf.size() - n, chunk_.size() - pos_);
        std::memcpy(buf.data() + n, chunk_.data() + pos_, take);
        n += take;
        pos_ += take;
        continue;
      }
      if (ended_) break;
      ::generated::PutObjectRequest msg;
      if (!reader_->Read(&msg)) {
        // Without this check a cancelled upload would look like a complete, shorter object to the
        // plugin.
        if (ctx_->IsCancelled()) {
          failure_ = errors::WithStack(streamError(ctx_, "EOF"));
          return errors::Fail(*failure_);
        }
        ended_ = true;
        break;
      }
      // Only the body of a later message is used. An empty body leaves nothing to copy, so the
      // loop simply reads the next message.
      chunk_ = std::move(*msg.mutable_body());
      pos_ = 0;
    }
    // The end is flagged only when no bytes are returned, so the last bytes arrive as an ordinary
    // read. An empty buf before the end gives 0 bytes without the flag.
    return orvanta::objectstore::ReadResult{n, n == 0 && ended_};
  }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerReader<::generated::PutObjectRequest>* reader_;
  std::string chunk_;
  size_t pos_ = 0;
  bool ended_ = false;
  std::optional<errors::Error> failure_;
};

// Closes the plugin's stream on every way out of GetObject, a panic included.
struct closeOnExit {
  // Borrowed from stream in GetObject, which is declared earlier and therefore destroyed after
  // this struct has called Close.
  orvanta::objectstore::ReadCloser* r;
  // The result of Close is dropped, since a destructor cannot return it.
  ~closeOnExit() { (void)r->Close(); }
};

}  // namespace

grpc::Status ObjectStoreGRPCServer::Init(grpc::ServerContext*,
                                         const ::generated::ObjectStoreInitRequest* req,
                                         ::generated::Empty*) {
  return Sync(
      req->plugin(), [&](const auto& impl) __attribute__((noinline))->grpc::Status {
        // Protobuf maps have no defined iteration order; the copy gives the plugin one sorted by
        // key.
        std::map<std::string, std::string> config(req->config().begin(), req->config().end());
        if (auto st = impl->Init(config); !st) return common::NewGRPCError(st.error());
        return grpc::Status::OK;
      });
}

grpc::Status ObjectStoreGRPCServer::PutObject(
    grpc::ServerContext* ctx, grpc::ServerReader<::generated::PutObjectRequest>* reader,
    ::generated::Empty*) {
  return common::Guard([&]() __attribute__((noinline))->grpc::Status {
    ::generated::PutObjectRequest first;
    // A client that ends the stream without sending a message gets an "EOF" error, as there is no
    // plugin name to work with.
    if (!reader->Read(&first))
      return common::NewGRPCError(errors::WithStack(streamError(ctx, "EOF")));
    // Looked up before the body is built, so a failed lookup is answered without reading the rest
    // of the upload.
    auto impl = getImpl(first.plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    // Moves only the body out of first; its bucket and key are still needed for the next call.
    putObjectBody body(ctx, reader, std::move(*first.mutable_body()));
    if (auto st = (*impl)->PutObject(first.bucket(), first.key(), body); !st) {
      return common::NewGRPCError(st.error());
    }
    // The sync API sends the reply after we return; a failed send is the
    // transport's to report.
    return grpc::Status::OK;
  });
}

grpc::Status ObjectStoreGRPCServer::ObjectExists(grpc::ServerContext*,
                                                 const ::generated::ObjectExistsRequest* req,
                                                 ::generated::ObjectExistsResponse* resp) {
  return Sync(
      req->plugin(), [&](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto exists = impl->ObjectExists(req->bucket(), req->key());
        // A failed check becomes an error status, so a false answer means the plugin itself
        // reported the object as absent.
        if (!exists) return common::NewGRPCError(exists.error());
        resp->set_exists(*exists);
        return grpc::Status::OK;
      });
}

grpc::Status ObjectStoreGRPCServer::GetObject(grpc::ServerContext* ctx,
                                              const ::generated::GetObjectRequest* req,
                                              grpc::ServerWriter<::generated::Bytes>* writer) {
  return Sync(
      req->plugin(), [&](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto stream = impl->GetObject(req->bucket(), req->key());
        if (!stream) return common::NewGRPCError(stream.error());
        if (!*stream) {
          // Success without a stream is a broken plugin: answered as the panic it
          // would be in a plugin that read from nothing.
          return common::PanicStatus(std::make_exception_ptr(
              std::runtime_error("object store returned no object stream")));
        }
        // Must follow the null check, because the destructor calls Close through this pointer.
        closeOnExit closer{stream->get()};

        std::vector<char> buf(kByteChunkSize);
        ::generated::Bytes msg;
        // A 40000-byte object whose stream fills the buffer whenever it can goes out as messages
        // of 16384, 16384 and 7232 bytes; the next read returns 0 and ends the call.
        for (;;) {
          auto r = (*stream)->Read(std::span<char>(buf.data(), buf.size()));
          if (!r) return common::NewGRPCError(errors::WithStack(r.error()));
          // The count alone ends the download, so a plugin's stream may return 0 bytes only at its
          // end.
          if (r->n == 0) return grpc::Status::OK;
          // The cap keeps a plugin that reports more bytes than it had room for from causing a
          // read past buf.
          msg.set_data(buf.data(), std::min(r->n, buf.size()));
          // After a failed write nothing more can be sent, so the loop stops reading from the
          // plugin.
          if (!writer->Write(msg)) {
            return common::NewGRPCError(
                errors::WithStack(streamError(ctx, "transport is closing")));
          }
        }
      });
}

grpc::Status ObjectStoreGRPCServer::ListCommonPrefixes(
    grpc::ServerContext*, const ::generated::ListCommonPrefixesRequest* req,
    ::generated::ListCommonPrefixesResponse* resp) {
  return Sync(
      req->plugin(), [&](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto prefixes = impl->ListCommonPrefixes(req->bucket(), req->prefix(), req->delimiter());
        if (!prefixes) return common::NewGRPCError(prefixes.error());
        // The strings can be moved because prefixes is local to this call. An empty result is a
        // success with an empty list.
        for (auto& p : *prefixes) resp->add_prefixes(std::move(p));
        return grpc::Status::OK;
      });
}

grpc::Status ObjectStoreGRPCServer::ListObjects(grpc::ServerContext*,
                                                const ::generated::ListObjectsRequest* req,
                                                ::generated::ListObjectsResponse* resp) {
  return Sync(
      req->plugin(), [&](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto keys = impl->ListObjects(req->bucket(), req->prefix());
        if (!keys) return common::NewGRPCError(keys.error());
        for (auto& k : *keys) resp->add_keys(std::move(k));
        return grpc::Status::OK;
      });
}

grpc::Status ObjectStoreGRPCServer::DeleteObject(grpc::ServerContext*,
                                                 const ::generated::DeleteObjectRequest* req,
                                                 ::generated::Empty*) {
  return Sync(
      req->plugin(), [&](const auto& impl) __attribute__((noinline))->grpc::Status {
        // No existence check comes first, so the outcome for a missing key is whatever the plugin
        // returns.
        if (auto st = impl->DeleteObject(req->bucket(), req->key()); !st)
          return common::NewGRPCError(st.error());
        return grpc::Status::OK;
      });
}

grpc::Status ObjectStoreGRPCServer::CreateSignedURL(grpc::ServerContext*,
                                                    const ::generated::CreateSignedURLRequest* req,
                                                    ::generated::CreateSignedURLResponse* resp) {
  return Sync(
      req->plugin(), [&](const auto& impl) __attribute__((noinline))->grpc::Status {
        // ttl goes to the plugin just as the request carries it, so client and plugin must agree
        // on its unit.
        auto url = impl->CreateSignedURL(req->bucket(), req->key(), req->ttl());
        if (!url) return common::NewGRPCError(url.error());
        resp->set_url(std::move(*url));
        return grpc::Status::OK;
      });
}

}  // namespace pkg::plugin::framework
