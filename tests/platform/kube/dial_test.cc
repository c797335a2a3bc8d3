// Dialing the API server: a connection comes out verified and with the
// liveness settings that let a request notice a peer that vanished without a
// word (no FIN, no RST) within about 45 s.
#include "platform/kube/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "tools/kubestub/kubestub.h"

namespace platform::kube {
namespace {

Target StubTarget(const kubestub::Server& s) {
  Target t;
  t.https = true;
  t.hostname = "127.0.0.1";
  t.port = std::to_string(s.Port());
  t.hostHeader = t.hostname + ":" + t.port;
  t.tlsName = t.hostname;
  return t;
}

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
  auto failed = dialer.Dial(c, StubTarget(**s), RequestAuth{}, cancel::Deadline{});
  ASSERT_FALSE(failed.has_value()) << failed->Text();
  ASSERT_TRUE(std::holds_alternative<Tls>(c.stream));
  int fd = std::get<Tls>(c.stream).next_layer().fd();
  EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  int idle = IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  int interval = IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  int count = IntOpt(fd, IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_LE(idle + interval * count, 45) << "keep-alive gives up later than 45 s";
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
  Target wrongName = t;
  wrongName.tlsName = "elsewhere.example";
  Target closedPort = t;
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

}  // namespace
}  // namespace platform::kube
