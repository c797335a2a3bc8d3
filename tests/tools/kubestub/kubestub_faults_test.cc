// The stand-in's bad-day failures, seen from a raw HTTPS client: what goes
// over the wire, byte for byte, and how the connection ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/kubestub/kubestub.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves as the request target, the PathPrefix of every failure and the key for RequestCount.
// Requests that add "?limit=500" still count under this path, which the count checks below rely
// on.
constexpr const char* kApps = "/apis/kappctrl.k14s.io/v1alpha1/apps";

std::string Lower(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for a negative char, which
  // a non-ASCII byte can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A parsed response. Headers keep their arrival order, their spelling and any repeats, so a test
// can tell a replaced header from an added one.
struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::vector<size_t> chunkSizes;  // chunked bodies only

  // Every header named name, in order.
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      // Only the received name is lowered, so callers must pass name in lower case: "retry-after"
      // finds "Retry-After", but passing "Retry-After" finds nothing.
      if (Lower(k) == name) out.push_back(v);
    }
    return out;
  }
};

// One TLS connection to the stand-in, HTTP/1.1 by hand. Reads give up after
// a generous bound so a fault shows as a failure, not a hung test.
class Client {
 public:
  // Connects and does the TLS handshake. There is no exception or message on failure, only ok()
  // staying false, so a test must check ok() before Send: after a failed connect ssl_ is still
  // null.
  explicit Client(const kubestub::Server& srv) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    BIO* b = BIO_new_mem_buf(srv.CAPEM().data(), static_cast<int>(srv.CAPEM().size()));
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    // The store takes its own reference to the certificate, so the local one is released just
    // below.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    // With SSL_VERIFY_PEER the handshake fails unless the server's certificate chains to the CA
    // loaded above, so ok() also vouches for the certificate.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Twenty seconds for each receive on the socket, the handshake's included. When it runs out
    // SSL_read fails, and Fill reports that like any other end of input.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.Port());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    ok_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd leaves the descriptor with the caller, so it is closed here separately. There is no
  // SSL_shutdown: the server just sees the connection go away, which is how the trickle test's
  // client leaves.
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
    // OpenSSL's error queue belongs to the thread and SSL_get_error consults it, so an entry left
    // by this client could distort the error the next one reports.
    ERR_clear_error();
  }
  bool ok() const { return ok_; }
  // This and lastErrno() are set only by a read that failed. The errno tells something only when
  // the error is SSL_ERROR_SYSCALL.
  int lastError() const { return err_; }
  int lastErrno() const { return errno_; }
  size_t bytesRead() const { return total_; }

  // Sends no Connection header, so under HTTP/1.1 the connection stays open for another request
  // unless the server closes it.
  bool Send(const std::string& target, bool acceptGzip = false) {
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n";
    if (acceptGzip) req += "Accept-Encoding: gzip\r\n";
    req += "\r\n";
    return SSL_write(ssl_, req.data(), static_cast<int>(req.size())) ==
           static_cast<int>(req.size());
  }

  // Reads the status line and headers and leaves the body unread, so a caller can take an endless
  // body chunk by chunk. A malformed line, or an end before the blank line, gives nullopt.
  std::optional<HttpResponse> ReadHead() {
    HttpResponse r;
    std::string line;
    if (!Line(line) || line.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    // In "HTTP/1.1 200 OK" the code starts at index 9, right after the prefix checked above.
    r.status = std::stoi(line.substr(9, 3));
    while (Line(line)) {
      if (line.empty()) return r;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      // Skips the spaces after the colon: for "Retry-After: 7" the colon is at 11 and the value
      // starts at 13. A header with no value is kept with an empty one.
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    return std::nullopt;
  }

  // The next chunk of a chunked body; an empty one at its end.
  std::optional<std::string> ReadChunk() {
    std::string line;
    if (!Line(line)) return std::nullopt;
    // The size is hexadecimal: a line "1a" means 26 bytes of data, so 28 must be buffered to cover
    // the CRLF after them.
    size_t n = std::stoul(line, nullptr, 16);
    if (!Need(n + 2)) return std::nullopt;
    std::string data = buf_.substr(0, n);
    buf_.erase(0, n + 2);  // for the last chunk, the blank line that ends the trailer
    return data;
  }

  // Reads a whole response, leaving buf_ at the start of the next one. The body must be chunked or
  // have exactly one Content-Length; with neither, or with a repeated length, the result is
  // nullopt. It does not return while a chunked body keeps coming.
  std::optional<HttpResponse> Read() {
    auto r = ReadHead();
    if (!r) return std::nullopt;
    auto te = r->All("transfer-encoding");
    if (!te.empty() && te[0] == "chunked") {
      for (;;) {
        auto c = ReadChunk();
        if (!c) return std::nullopt;
        if (c->empty()) return r;
        r->chunkSizes.push_back(c->size());
        r->body += *c;
      }
    }
    auto cl = r->All("content-length");
    if (cl.size() != 1) return std::nullopt;
    size_t n = std::stoul(cl[0]);
    if (!Need(n)) return std::nullopt;
    r->body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }

  // Reads until the connection ends; true when nothing more arrived.
  bool EndsNow() { return !Fill() && buf_.empty(); }

 private:
  // Blocks for one SSL_read and appends what it got to buf_. False covers a clean close, a reset
  // and a timeout alike; err_ and errno_ tell them apart.
  bool Fill() {
    char tmp[16384];
    // Cleared first so that a value left by an earlier call is not taken for this read's, and
    // saved below before SSL_get_error runs.
    errno = 0;
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) {
      errno_ = errno;
      err_ = SSL_get_error(ssl_, n);
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    total_ += static_cast<size_t>(n);
    return true;
  }
  // Ensures at least n bytes are buffered. Fill may bring more, and the surplus stays in buf_ for
  // the next reader.
  bool Need(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  // Takes one line without its CRLF. If the connection ends first, the partial line stays in buf_,
  // which makes a later EndsNow() false.
  bool Line(std::string& out) {
    size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    out = buf_.substr(0, e);
    buf_.erase(0, e + 2);
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  int err_ = 0, errno_ = 0;
  // Decrypted bytes received over the connection's life; unlike the size of buf_, it does not
  // shrink as they are consumed.
  size_t total_ = 0;
  // Bytes received but not yet consumed. Line, ReadChunk and Read all take from the front, so they
  // must be called in the order of the wire format.
  std::string buf_;
};

// A server holding a single App, or null if it could not start or take the object. Client sends no
// Authorization header, hence Anonymous.
std::unique_ptr<kubestub::Server> StartServer() {
  kubestub::Options opts;
  opts.Anonymous = true;
  auto srv = kubestub::Server::Start(opts);
  if (!srv) return nullptr;
  auto app = boost::json::parse(R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App",
    "metadata":{"name":"web","namespace":"apps","uid":"0b6f","labels":{"kapp.k14s.io/app":"1700000000"}},
    "spec":{"serviceAccountName":"web-sa"},"status":{"friendlyDescription":"Reconcile succeeded"}})");
  if (!(*srv)->Add(app.as_object())) return nullptr;
  return std::move(*srv);
}

// The list as the stand-in serves it without a failure.
std::string RealList(kubestub::Server& srv) {
  // This request is counted by the server too, so a test either reads RequestCount afterwards or
  // includes it in the total. An empty result means failure.
  Client c(srv);
  if (!c.ok() || !c.Send(kApps)) return {};
  auto r = c.Read();
  return r && r->status == 200 ? r->body : std::string();
}

// Limits a failure to one request, whatever count it came with, so that the request after it shows
// the normal behaviour.
kubestub::Failure Once(kubestub::Failure f) {
  f.Times = 1;
  return f;
}

// A gzip stream of "{}" whose CRC-32 is wrong, padded past the size the
// stand-in would compress itself, so a re-compressed body would show.
std::string BadGzip() {
  // The explicit length is needed because the data holds NUL bytes; built from the pointer alone,
  // the string would stop at the first one, after 3 bytes.
  std::string s(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\xde\xad\xbe\xef\x02\x00\x00\x00",
      22);
  s += std::string(200 * 1024, '\0');
  return s;
}

// Each case injects one failure, checks the response it shapes, then sends a second request to see
// that the failure is spent, and last compares the server's own request records.
TEST(KubestubFaults, ResponsesCarryWhatTheFailureSays) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string list = RealList(*srv);
  ASSERT_NE(list, "");
  const std::string warning = "299 - \"extensions/v1beta1 is deprecated\"";
  const std::string location = "/apis/kappctrl.k14s.io/v1alpha1/namespaces/apps/apps";

  struct Case {
    const char* name;
    kubestub::Failure failure;
    std::string target;
    int status;
    Headers headers{};   // every response header with these names, in this order
    std::string body{};  // exact, or with statusReason the Status's message
    std::string statusReason{};
    // Whether the server ends the connection after this response, so that the follow-up request
    // needs a new one.
    bool closes = false;
    long padding = 0;
  };
  // A Code of 0 lets the real list through with the failure's headers added, while leaving Code
  // out gives a 500, as the second case expects.
  const Case cases[] = {
      {"real list plus a warning",
       {.PathPrefix = kApps, .Code = 0, .Headers = {{"Warning", warning}}},
       kApps,
       200,
       {{"Warning", warning}},
       list},
      {"headers in order",
       {.PathPrefix = kApps,
        .Headers = {{"Retry-After", "1"}, {"Warning", warning}, {"X-Trace", "b"}}},
       kApps,
       500,
       {{"Retry-After", "1"}, {"Warning", warning}, {"X-Trace", "b"}},
       "Internal error occurred: injected failure",
       "InternalError"},
      {"connection close replaces the server's own",
       {.PathPrefix = kApps, .Code = 0, .Headers = {{"Connection", "close"}}},
       kApps,
       200,
       {{"Connection", "close"}},
       list,
       "",
       true},
      {"throttled, matched without the query",
       kubestub::Throttled(kApps, 7),
       std::string(kApps) + "?limit=500",
       429,
       {{"Retry-After", "7"}},
       "Too many requests, please try again later.",
       "TooManyRequests"},
      {"draining",
       kubestub::Draining(kApps),
       kApps,
       503,
       {{"Retry-After", "1"}},
       "apiserver is shutting down",
       "ServiceUnavailable"},
      {"draining, then closing",
       kubestub::DrainingClosed(kApps),
       kApps,
       429,
       {{"Retry-After", "5"}, {"Connection", "close"}},
       "Too many requests, please try again later.",
       "TooManyRequests",
       true},
      {"etcd out of reach",
       kubestub::EtcdTimeout(kApps),
       kApps,
       500,
       {{"Retry-After", "2"}},
       "The list operation against apps.kappctrl.k14s.io could not be completed at this time, "
       "please try again.",
       "ServerTimeout"},
      {"header past 64 KiB",
       {.PathPrefix = kApps, .Code = 0, .HeaderBytes = 70000},
       kApps,
       200,
       {},
       list,
       "",
       false,
       70000},
      {"body already encoded",
       {.PathPrefix = kApps, .Code = 200, .Body = BadGzip(), .ContentEncoding = "gzip"},
       kApps,
       200,
       {{"Content-Encoding", "gzip"}},
       BadGzip()},
      {"redirect",
       {.PathPrefix = kApps, .Code = 307, .Headers = {{"Location", location}}},
       kApps,
       307,
       {{"Location", location}, {"Content-Length", "0"}},
       ""},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv->ClearFailures();
    srv->InjectFailure(Once(tc.failure));
    // Taken per case, since the list request and the earlier cases have already raised the count.
    uint64_t before = srv->RequestCount(kApps);

    Client c(*srv);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(tc.target, /*acceptGzip=*/true));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    // Collects the response headers whose names the case lists, so others such as a date are
    // ignored but an extra copy of a listed one fails the comparison. A name listed twice in a
    // case would be collected twice per header, so names must differ within a case.
    Headers named;
    for (const auto& h : r->headers) {
      for (const auto& want : tc.headers) {
        if (Lower(h.first) == Lower(want.first)) named.push_back(h);
      }
    }
    EXPECT_EQ(named, tc.headers);
    if (tc.statusReason.empty()) {
      // EXPECT_TRUE on the comparison keeps a mismatch from printing both bodies, one of which is
      // over 200 KiB.
      EXPECT_TRUE(r->body == tc.body)
          << "body of " << r->body.size() << " bytes, want " << tc.body.size();
    } else {
      auto st = boost::json::parse(r->body).as_object();
      EXPECT_EQ(st.at("kind").as_string(), "Status");
      EXPECT_EQ(st.at("code").as_int64(), tc.status);
      EXPECT_EQ(std::string(st.at("reason").as_string()), tc.statusReason);
      EXPECT_EQ(std::string(st.at("message").as_string()), tc.body);
    }
    auto pad = r->All("x-padding");
    if (tc.padding > 0) {
      ASSERT_EQ(pad.size(), 1u);
      EXPECT_EQ(pad[0], std::string(static_cast<size_t>(tc.padding), 'a'));
    } else {
      EXPECT_TRUE(pad.empty());
    }

    // The failure hit once: the next request, on this connection if it is
    // still open, gets the plain list.
    std::unique_ptr<Client> next;
    Client* again = &c;
    if (tc.closes) {
      EXPECT_TRUE(c.EndsNow());
      // SSL_ERROR_ZERO_RETURN means the server sent TLS's close notification, not that the socket
      // was merely cut.
      EXPECT_EQ(c.lastError(), SSL_ERROR_ZERO_RETURN);
      next = std::make_unique<Client>(*srv);
      ASSERT_TRUE(next->ok());
      again = next.get();
    }
    ASSERT_TRUE(again->Send(tc.target));
    auto plain = again->Read();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, list);
    EXPECT_TRUE(plain->All("warning").empty() && plain->All("retry-after").empty());

    // The failed request and the follow-up; a failed request is counted like any other.
    EXPECT_EQ(srv->RequestCount(kApps), before + 2);
    auto recs = srv->Requests();
    ASSERT_GE(recs.size(), 2u);
    // The follow-up is the last record, so the failed request is the one before it. Its Path has
    // no query, even in the case that sent one.
    EXPECT_EQ(recs[recs.size() - 2].Status, tc.status);
    EXPECT_EQ(recs[recs.size() - 2].Path, kApps);
  }
}

// Both kinds of drop give the client no bytes, and differ only in how the read fails: a reset
// surfaces as a system error, a clean close as the end of the TLS stream.
TEST(KubestubFaults, DroppedConnectionsEndBeforeAnyByte) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  struct Case {
    const char* name;
    kubestub::Failure failure;
    int sslError;
    // Zero means the errno is not checked, as a clean close sets no meaningful one.
    int sysErrno;
  };
  const Case cases[] = {
      {"reset",
       {.PathPrefix = kApps, .Times = 1, .Drop = kubestub::Failure::Drop::Reset},
       SSL_ERROR_SYSCALL,
       ECONNRESET},
      {"clean close",
       {.PathPrefix = kApps, .Times = 1, .Drop = kubestub::Failure::Drop::Close},
       SSL_ERROR_ZERO_RETURN,
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv->InjectFailure(tc.failure);
    uint64_t before = srv->RequestCount(kApps);
    {
      Client c(*srv);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Send(std::string(kApps) + "?limit=500"));
      EXPECT_TRUE(c.EndsNow());
      EXPECT_EQ(c.bytesRead(), 0u);
      EXPECT_EQ(c.lastError(), tc.sslError);
      if (tc.sysErrno != 0) {
        EXPECT_EQ(c.lastErrno(), tc.sysErrno);
      }
    }
    EXPECT_EQ(srv->RequestCount(kApps), before + 1);
    // No response went out, so the record's Status is 0, though the request was read in full,
    // query included.
    EXPECT_EQ(srv->Requests().back().Status, 0);
    EXPECT_EQ(srv->Requests().back().Query, "limit=500");

    Client c(*srv);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(kApps));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(KubestubFaults, TrickleSendsTheListSlowlyUntilTheClientLeaves) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string list = RealList(*srv);
  ASSERT_NE(list, "");
  // The list without its last character, the closing brace, which is what the trickled body must
  // begin with.
  const std::string sent = list.substr(0, list.size() - 1);

  // Times is left out, and the one injection serves both trickled requests in this test.
  kubestub::Failure trickle{.PathPrefix = kApps,
                            .Headers = {{"Warning", "299 - \"slow\""}},
                            .TrickleEvery = std::chrono::milliseconds(1)};
  srv->InjectFailure(trickle);
  {
    Client c(*srv);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(kApps, /*acceptGzip=*/true));
    // Read() would not do here: it returns only at the empty chunk that ends a body, and this body
    // has none.
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->All("transfer-encoding"), std::vector<std::string>{"chunked"});
    EXPECT_EQ(head->All("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(head->All("warning"), std::vector<std::string>{"299 - \"slow\""});
    EXPECT_TRUE(head->All("content-encoding").empty());
    // All of the list but its closing brace, a few bytes per chunk, then
    // only whitespace: a body that is valid so far and never ends.
    std::string body;
    // Goes 32 bytes past the list, which at no more than 8 bytes a chunk takes at least four more
    // chunks, enough to see the filler.
    while (body.size() < sent.size() + 32) {
      auto chunk = c.ReadChunk();
      ASSERT_TRUE(chunk);
      ASSERT_FALSE(chunk->empty()) << "the body ended";
      ASSERT_LE(chunk->size(), 8u);
      body += *chunk;
    }
    EXPECT_EQ(body.substr(0, sent.size()), sent);
    EXPECT_EQ(body.find_first_not_of(' ', sent.size()), std::string::npos);
    EXPECT_TRUE(srv->WaitHeld(1, std::chrono::seconds(10)));
  }
  // The client has gone: the stand-in stops sending.
  EXPECT_TRUE(srv->WaitHeld(0, std::chrono::seconds(10)));
  // One request from RealList and one trickled. The latter is recorded as 200 although its body
  // was never finished.
  ASSERT_EQ(srv->RequestCount(kApps), 2u);
  EXPECT_EQ(srv->Requests().back().Status, 200);

  // A trickle still running does not keep Stop from returning.
  Client c(*srv);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(kApps));
  ASSERT_TRUE(c.ReadHead());
  // Makes sure the response is still being held when Stop is called; otherwise the check would
  // prove nothing.
  ASSERT_TRUE(srv->WaitHeld(1, std::chrono::seconds(10)));
  std::promise<void> stopped;
  auto done = stopped.get_future();
  // Detached so that a Stop that hangs can be reported after ten seconds, where a join would hang
  // with it. The thread refers to this function's locals, so the function must not return before
  // Stop has.
  std::thread([&srv, &stopped] {
    srv->Stop();
    stopped.set_value();
  }).detach();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Stop did not return while a response was trickling";
    std::_Exit(1);  // the stopping thread still uses the server
  }
}

}  // namespace
