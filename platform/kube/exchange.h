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
//   - Nothing throws; every failure is a text, and whether it is safe to send
//     the request again (nothing of the response arrived and the failure is
//     a reset, an EOF or a timed-out peer) is part of the result.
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
  std::string text;                        // Failed: Go's text, without `Get "url": `
  // Failed before any byte of the response arrived, with a reset, an EOF or
  // a peer that timed out: the request may be sent again.
  bool retryable = false;
  bool headDone = false;  // head is valid
  ResponseHead head;
  std::string held;        // BodyTo::Hold: the decoded body (bounded)
  bool keepAlive = false;  // Done: the connection may serve another request
};

using HTTPRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Runs req on c. `decompress`: a gzip Content-Encoding is inflated. route
// decides, once the head is read, where the body goes; for BodyTo::Sink
// sink.Begin is called first.
ExchangeResult Exchange(Conn& c, const HTTPRequest& req, bool decompress, ResponseSink& sink,
                        const std::function<BodyTo(const ResponseHead&)>& route,
                        const Deadline& dl);

// Go's text for a failed read or write on c.
std::string ReadFailureText(Conn& c, const boost::beast::error_code& ec, bool gotResponse,
                            const Deadline& dl);

}  // namespace platform::kube
