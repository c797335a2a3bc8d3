// One request and its response on one open connection, HTTP/1.1:
//
//   write the request; read the response head; decide, from the head, where
//   the body goes; read the body (chunked or not, gzip inflated as it
//   arrives) into the sink, or hold it (decoded, bounded) for the caller.
//
//   - Heads may total up to 10 MiB (Go's default limit) with no bound on a
//     single value; past that the response is refused with Go's text
//     "net/http: server response headers exceeded 10485760 bytes; aborted".
//     Only the fields the client uses are kept.
//   - A gzip body whose trailer does not match reads "gzip: invalid
//     checksum", a bad gzip header "gzip: invalid header", corrupt deflate
//     data "flate: corrupt input before offset N", a stream that stops short
//     "unexpected EOF". When the sink fails on bytes of a gzip body, the rest
//     of the body (up to a bound) is still checked, so a corrupt body is
//     reported as corrupt and not as whatever the garbage made the sink say.
//   - The head and the body are read under an idle bound: when no byte has
//     come for that long the read fails as Idle, a connection gone silent.
//   - Nothing throws; every failure is a NetError (net_error.h) that says in
//     which phase it came and whether any byte of the response had arrived,
//     from which the caller decides whether to send the request again.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kube/dial.h"
#include "platform/kube/response_sink.h"

namespace platform::kube {

inline constexpr uint32_t kMaxResponseHeaderBytes = 10 << 20;
// A held body keeps at most this much; the rest is read and dropped.
inline constexpr size_t kMaxHeldBody = 1 << 20;

struct ResponseHead {
  int status = 0;
  std::string contentType;
  std::string contentEncoding;
  std::string location;
  std::optional<std::string> retryAfter;  // the first Retry-After value
  std::vector<std::string> warnings;      // every Warning value, in order
};

enum class BodyTo { Sink, Hold };

struct ExchangeResult {
  enum Kind { Done, SinkFailed, Failed } kind = Failed;
  std::optional<errors::Error> sinkError;  // SinkFailed
  NetError error;                          // Failed
  bool headDone = false;                   // head is valid
  bool sinkBegun = false;                  // sink.Begin was called
  ResponseHead head;
  std::string held;        // BodyTo::Hold: the decoded body (bounded)
  bool keepAlive = false;  // Done: the connection may serve another request
};

using HTTPRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Runs req on c within dl, with no more than `idle` between two bytes of
// the response (nullopt: no such bound). `decompress`: a gzip
// Content-Encoding is inflated. route decides, once the head is read, where
// the body goes; for BodyTo::Sink sink.Begin is called first.
ExchangeResult Exchange(Conn& c, const HTTPRequest& req, bool decompress, ResponseSink& sink,
                        const std::function<BodyTo(const ResponseHead&)>& route,
                        const cancel::Deadline& dl,
                        std::optional<std::chrono::steady_clock::duration> idle);

// What a failed read or write on c in phase p was; answered: some byte of
// the response had arrived.
NetError ReadFailure(Conn& c, const boost::beast::error_code& ec, NetError::Phase p, bool answered,
                     const cancel::Deadline& dl);

}  // namespace platform::kube
