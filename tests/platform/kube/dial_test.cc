// Dialing the API server: a connection comes out verified and with the
// liveness settings that let a request notice a peer that vanished without a
// word (no FIN, no RST) within about 45 s; and a name the resolver never
// answers for holds a request no longer than its deadline or its cancel.
#include "platform/kube/dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/wait.h>

#include <thread>

#include "platform/cancel/canceller.h"
#include "platform/kube/http_client.h"
#include "platform/kube/net_error.h"
#include "tests/support/silent_resolver.h"
#include "tools/kubestub/kubestub.h"

namespace platform::kube {
namespace {

// Dials a local stub server and reads the socket's options back from the kernel, then checks the
// exact error text of dials that must fail, and last sends whole requests for names whose lookup
// gets no reply. StubTarget builds the address for the first two tests, and the failure cases
// alter copies of it. The resolver test runs in a forked child, because it has to enter a private
// mount namespace. The child reports through a pipe as lines of text, and the parent does the
// asserting.
Target StubTarget(const kubestub::Server& s) {
  Target t;
  t.https = true;
  t.hostname = "127.0.0.1";
  t.port = std::to_string(s.Port());
  t.hostHeader = t.hostname + ":" + t.port;
  t.tlsName = t.hostname;
  return t;
}

// The value starts at -1, which no equality check here expects, so an option that was not filled
// in cannot pass for a match.
int IntOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(DialTest, ConnectionsNoticeAVanishedPeer) {
  auto s = kubestub::Server::Start({});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  TLSContextOptions tls;
  tls.caPEM = (*s)->CAPEM();
  Dialer dialer({}, std::make_shared<TLSContexts>(tls));
  Conn c;
  // Dial returns an optional error: empty means success, and the connection itself is filled in
  // through c.
  auto failed = dialer.Dial(c, StubTarget(**s), RequestAuth{}, cancel::Deadline{});
  ASSERT_FALSE(failed.has_value()) << failed->Text();
  ASSERT_TRUE(std::holds_alternative<Tls>(c.stream));
  int fd = std::get<Tls>(c.stream).next_layer().fd();
  EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  int idle = IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  int interval = IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  int count = IntOpt(fd, IPPROTO_TCP, TCP_KEEPCNT);
  // A silent peer is given up after the idle time plus one interval per unanswered probe; 15 s
  // idle with 3 probes 10 s apart would give exactly 45.
  EXPECT_LE(idle + interval * count, 45) << "keep-alive gives up later than 45 s";
  // This option counts in milliseconds, the keep-alive ones in seconds. It covers the case
  // keep-alive does not: sent data that is never acknowledged.
  EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 45000);
  EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(c.target, "https://127.0.0.1:" + std::to_string((*s)->Port()));
}

TEST(DialTest, FailuresReadLikeGos) {
  auto s = kubestub::Server::Start({});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  Target t = StubTarget(**s);
  struct Case {
    std::string name;
    Target target;
    TLSContextOptions tls;
    std::string want;
  };
  // The address still leads to the stub and its case trusts the stub's CA, so the name check is
  // the one step left to fail.
  Target wrongName = t;
  wrongName.tlsName = "elsewhere.example";
  Target closedPort = t;
  // Relies on nothing listening on port 1 of the loopback address.
  closedPort.port = "1";
  closedPort.hostHeader = "127.0.0.1:1";
  const Case cases[] = {
      {"unknown authority",
       t,
       {},
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"wrong name",
       wrongName,
       {.caPEM = (*s)->CAPEM()},
       "tls: failed to verify certificate: x509: certificate is not valid for elsewhere.example"},
      {"refused", closedPort, {}, "dial tcp 127.0.0.1:1: connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer dialer({}, std::make_shared<TLSContexts>(c.tls));
    Conn conn;
    auto failed = dialer.Dial(conn, c.target, RequestAuth{}, cancel::Deadline{});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->Text(), c.want);
  }
}

// Accepts whatever arrives, so an error from Get cannot have come from the sink.
class NullSink : public ResponseSink {
 public:
  errors::Status Begin(long, std::string_view) override { return {}; }
  errors::Status Data(std::string_view) override { return {}; }
  bool Restart() override { return true; }
};

// Runs body in a forked child inside the resolver's private mount namespace
// and returns what it wrote to out, one line per check; the child's own
// failures come back as lines too.
std::vector<std::string> InChild(testsupport::SilentResolver& dns,
                                 const std::function<void(std::string& out)>& body) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  // The child must not return into the test runner. It leaves through _exit, which also skips the
  // exit handlers and the stdio buffers copied from the parent.
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (!dns.EnterPrivateMounts()) {
      out = "cannot enter a private mount namespace\n";
    } else {
      body(out);
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // With the parent's own write end closed, read returns 0 once the child is gone; left open, the
  // loop would sit out the full poll timeout.
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 60000) <= 0) break;  // a hung child is a failure, not a hung test
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  ::kill(pid, SIGKILL);
  // The kill before this wait keeps waitpid from blocking on a hung child. A child that already
  // exited stays a zombie until here, so its pid cannot have been reused.
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  for (size_t at = 0; at < got.size();) {
    // Without a further newline the length wraps to a huge value and substr takes the rest: "a\nb"
    // gives "a" and "b", and a trailing newline adds no empty line.
    size_t nl = got.find('\n', at);
    lines.push_back(got.substr(at, nl - at));
    at = nl == std::string::npos ? got.size() : nl + 1;
  }
  return lines;
}

TEST(ResolverTest, SilentResolverHoldsARequestNoLongerThanItsDeadlineOrItsCancel) {
  auto dns = testsupport::SilentResolver::Start();
  if (!dns) GTEST_SKIP() << "needs root, for port 53 and a mount namespace";
  using Clock = std::chrono::steady_clock;
  // The child writes seven lines: text and milliseconds for the deadline, the same pair for the
  // second request, then whether the query was seen, text and milliseconds for the cancel.
  auto lines = InChild(*dns, [&](std::string& out) {
    // Each call builds a new client that dies with the statement using it, so the requests share
    // no client object.
    auto client = [](const std::string& host) {
      Config c;
      c.Host = "https://" + host + ":6443";
      c.TLS.Insecure = true;
      return std::move(*HTTPClient::New(c));
    };
    auto ms = [](Clock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    NullSink sink;
    // The call's deadline.
    auto start = Clock::now();
    auto st = client("api.silent.test")->Get("/api", sink, std::chrono::milliseconds(500));
    out +=
        (st ? std::string("no error") : st.error().Text()) + "\n" + ms(Clock::now() - start) + "\n";
    // A second request for the same name joins the lookup still in flight.
    start = Clock::now();
    st = client("api.silent.test")->Get("/api", sink, std::chrono::milliseconds(200));
    out += (st ? std::string("no error")
               : std::string(IsDeadlineExceeded(st.error()) ? "deadline" : st.error().Text())) +
           "\n" + ms(Clock::now() - start) + "\n";
    // The call's cancel, once the query has gone out.
    auto canceller = std::make_shared<cancel::Canceller>();
    errors::Status cancelled;
    std::thread caller([&] {
      cancel::Canceller::Scope scope(canceller);
      cancelled = client("other.silent.test")->Get("/api", sink);
    });
    // Waiting for the query makes the cancel land during the lookup, not before the request has
    // begun. The clock restarts afterwards, so this wait is not counted.
    bool asked = dns->WaitQuery("other", std::chrono::seconds(10));
    start = Clock::now();
    canceller->Cancel();
    caller.join();
    out += std::string(asked ? "asked" : "never asked") + "\n" +
           (cancelled ? std::string("no error") : cancelled.error().Text()) + "\n" +
           ms(Clock::now() - start) + "\n";
  });
  // A child that hung or could not enter the namespace gives fewer lines; stopping here also keeps
  // the indexing below in bounds.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "Get \"https://api.silent.test:6443/api\": context deadline exceeded (Client.Timeout "
            "exceeded while awaiting headers)");
  EXPECT_LT(std::stol(lines[1]), 3000) << "the deadline was 500 ms";
  // The lower bound shows that the request really waited for the lookup and did not fail early for
  // another reason.
  EXPECT_GE(std::stol(lines[1]), 500);
  EXPECT_EQ(lines[2], "deadline");
  EXPECT_LT(std::stol(lines[3]), 3000);
  EXPECT_EQ(lines[4], "asked");
  EXPECT_EQ(lines[5], "Get \"https://other.silent.test:6443/api\": context canceled");
  EXPECT_LT(std::stol(lines[6]), 3000) << "cancelled, the call still waited";
}

}  // namespace
}  // namespace platform::kube
