#include "platform/kube/exchange.h"

#include <openssl/err.h>
#include <zlib.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http.hpp>
#include <cstring>

#include "platform/kube/internal.h"

namespace platform::kube {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

// Inflated bytes handed on at a time.
constexpr size_t kBodyChunk = 32 << 10;
// Warning values kept per response (they are logged, not parsed further).
constexpr size_t kMaxWarningBytes = 64 << 10;
// After the sink failed on a gzip body, at most this much more of it is
// read to check the stream.
constexpr size_t kMaxVerifyAfterSinkError = 8 << 20;

// Inflates a gzip body as it arrives, with Go's texts for a bad stream.
class Gunzip {
 public:
  Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() {
    if (ok_) inflateEnd(&z_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Feeds compressed bytes; out receives what they inflate to and may say
  // stop (false). Returns the text of a corrupt stream, or nullopt.
  template <class Out>
  std::optional<std::string> Feed(std::string_view in, Out&& out) {
    if (!ok_) return "gzip: cannot initialise zlib";
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[kBodyChunk];
    while (z_.avail_in > 0 && !ended_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t n = sizeof buf - z_.avail_out;
      if (n > 0 && !out(std::string_view(buf, n))) return std::nullopt;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return ErrorText();
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::string("gzip: ") + (z_.msg ? z_.msg : "inflate failed");
      }
    }
    return std::nullopt;
  }
  bool Ended() const { return ended_; }

 private:
  std::string ErrorText() const {
    std::string_view msg = z_.msg ? z_.msg : "";
    if (msg == "incorrect data check" || msg == "incorrect length check")
      return "gzip: invalid checksum";
    if (z_.total_in < 10 || msg == "incorrect header check" ||
        msg == "unknown compression method" || msg == "unknown header flags set" ||
        msg == "header crc mismatch") {
      return "gzip: invalid header";
    }
    // The offset within the deflate data, after the ten-byte gzip header.
    return "flate: corrupt input before offset " + std::to_string(z_.total_in - 10);
  }

  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

// A response parser that keeps only the head fields the client uses and
// hands each piece of body (chunk framing removed) to `body` as it is
// parsed, straight from the read buffer. No field value has a size limit of
// its own; the head as a whole is bounded by header_limit.
class ResponseReader : public http::basic_parser<false> {
 public:
  ResponseHead head;
  std::function<bool(std::string_view)> body;  // false: stop reading
  bool stopped = false;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code& ec) override {
    ec = http::error::bad_method;  // never called for a response parser
  }
  void on_response_impl(int code, beast::string_view, int, beast::error_code& ec) override {
    ec = {};
    head.status = code;
  }
  void on_field_impl(http::field f, beast::string_view, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    switch (f) {
      case http::field::content_type:
        if (head.contentType.empty()) head.contentType = value;
        break;
      case http::field::content_encoding:
        if (head.contentEncoding.empty()) head.contentEncoding = value;
        break;
      case http::field::location:
        if (head.location.empty()) head.location = value;
        break;
      case http::field::retry_after:
        if (!head.retryAfter) head.retryAfter = std::string(value);
        break;
      case http::field::warning:
        if (warningBytes_ + value.size() <= kMaxWarningBytes) {
          warningBytes_ += value.size();
          head.warnings.emplace_back(value);
        }
        break;
      default:
        break;
    }
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  size_t on_body_impl(beast::string_view b, beast::error_code& ec) override {
    return Deliver(b, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code& ec) override {
    return Deliver(b, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  size_t Deliver(beast::string_view b, beast::error_code& ec) {
    ec = {};
    if (!body(std::string_view(b.data(), b.size()))) {
      stopped = true;
      ec = http::error::body_limit;  // ends the read; the caller knows why
      return 0;
    }
    return b.size();
  }

  size_t warningBytes_ = 0;
};

using Phase = NetError::Phase;
using Kind = NetError::Kind;

template <class S>
ExchangeResult Run(Conn& c, S& s, const HTTPRequest& req, bool decompress, ResponseSink& sink,
                   const std::function<BodyTo(const ResponseHead&)>& route,
                   const cancel::Deadline& dl, std::optional<Clock::duration> idle) {
  ExchangeResult a;
  c.waits.until = dl;
  c.waits.StartIdle(idle);
  struct EndIdle {
    Waits& w;
    ~EndIdle() { w.StartIdle(std::nullopt); }
  } endIdle{c.waits};
  beast::error_code ec;
  http::write(s, req, ec);
  if (ec) {
    if (ec.category() == boost::system::system_category()) {
      a.error = NetError::Errno(ec.value(), Phase::Request,
                                "write tcp " + c.local + "->" + c.peer + ": write");
    } else {
      a.error = ReadFailure(c, ec, Phase::Request, false, dl);
    }
    return a;
  }
  ResponseReader p;
  p.header_limit(kMaxResponseHeaderBytes);
  p.body_limit(boost::none);
  http::read_header(s, c.buffer, p, ec);
  if (ec) {
    a.error = ReadFailure(c, ec, Phase::Head, p.got_some() || c.buffer.size() > 0, dl);
    return a;
  }
  a.headDone = true;
  a.head = std::move(p.head);
  const ResponseHead& head = a.head;
  bool gzip = decompress && beast::iequals(head.contentEncoding, "gzip");
  BodyTo to = route(head);
  if (to == BodyTo::Sink) {
    a.sinkBegun = true;
    if (auto st = sink.Begin(head.status, head.contentType); !st) {
      a.kind = ExchangeResult::SinkFailed;
      a.sinkError = st.error();
      return a;
    }
  }
  std::optional<Gunzip> gz;
  if (gzip) gz.emplace();
  std::optional<errors::Error> sinkErr;
  std::optional<std::string> gzErr;
  size_t afterSinkError = 0;
  auto deliver = [&](std::string_view chunk) {
    if (sinkErr) return true;  // only checking the stream now
    if (to == BodyTo::Hold) {
      if (a.held.size() < kMaxHeldBody)
        a.held.append(chunk.substr(0, kMaxHeldBody - a.held.size()));
      return true;
    }
    if (auto st = sink.Data(chunk); !st) {
      sinkErr = st.error();
      return gz.has_value();  // a gzip body is still checked
    }
    return true;
  };
  p.body = [&](std::string_view piece) {
    if (!gz) return deliver(piece);
    if (sinkErr) {
      afterSinkError += piece.size();
      if (afterSinkError > kMaxVerifyAfterSinkError) return false;
    }
    gzErr = gz->Feed(piece, deliver);
    if (gzErr) return false;
    return !sinkErr || !gz->Ended();
  };
  if (!p.is_done()) http::read(s, c.buffer, p, ec);
  if (gzErr) {
    a.error = NetError::Of(Kind::Corrupt, Phase::Body, *gzErr);
    a.error.answered = true;
    return a;
  }
  if (sinkErr) {
    // The stream checked out as far as it was read (or was not gzip): the
    // sink's own error stands.
    a.kind = ExchangeResult::SinkFailed;
    a.sinkError = *sinkErr;
    return a;
  }
  if (ec) {
    a.error = ReadFailure(c, ec, Phase::Body, true, dl);
    return a;
  }
  if (gz && !gz->Ended()) {
    // The HTTP body is whole: the server sent a gzip stream that stops short.
    a.error = NetError::Of(Kind::Corrupt, Phase::Body, "unexpected EOF");
    a.error.answered = true;
    return a;
  }
  a.kind = ExchangeResult::Done;
  a.keepAlive = p.keep_alive();
  return a;
}

}  // namespace

NetError ReadFailure(Conn& c, const beast::error_code& ec, Phase phase, bool answered,
                     const cancel::Deadline& dl) {
  NetError e = NetError::Of(Kind::Other, phase, "");
  e.answered = answered;
  const std::string op = "read tcp " + c.local + "->" + c.peer;
  if (ec == asio::error::operation_aborted) return NetError::Canceled(phase);
  if (ec == beast::error::timeout) {
    if (dl.Passed())
      return NetError::DeadlineExceeded(phase == Phase::Body ? Phase::Body : Phase::Head);
    e.kind = c.waits.idled ? Kind::Idle : Kind::Timeout;
    if (e.kind == Kind::Idle && phase == Phase::Head && !answered) {
      e.detail = "net/http: timeout awaiting response headers";
    } else {
      e.op = op;
    }
    return e;
  }
  if (ec == http::error::end_of_stream) {
    e.kind = Kind::EOF_;
    return e;
  }
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == ssl::error::stream_truncated) {
    e.kind = Kind::EOF_;
    e.answered = answered || c.buffer.size() > 0;
    return e;
  }
  if (ec == http::error::header_limit) {
    e.kind = Kind::Protocol;
    e.detail = "net/http: server response headers exceeded " +
               std::to_string(kMaxResponseHeaderBytes) + " bytes; aborted";
    return e;
  }
  if (ec.category() == boost::system::system_category()) {
    NetError sys = NetError::Errno(ec.value(), phase, op + ": read");
    sys.answered = answered;
    return sys;
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    ERR_clear_error();
    e.kind = Kind::TLS;
    e.detail = TLSErrorText(ec);
    return e;
  }
  e.detail = ec.message();
  return e;
}

ExchangeResult Exchange(Conn& c, const HTTPRequest& req, bool decompress, ResponseSink& sink,
                        const std::function<BodyTo(const ResponseHead&)>& route,
                        const cancel::Deadline& dl, std::optional<Clock::duration> idle) {
  return std::visit(
      [&](auto& s) -> ExchangeResult {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
          ExchangeResult none;
          none.error =
              NetError::Of(NetError::Kind::Other, NetError::Phase::Request, "no connection");
          return none;
        } else {
          return Run(c, s, req, decompress, sink, route, dl, idle);
        }
      },
      c.stream);
}

}  // namespace platform::kube
