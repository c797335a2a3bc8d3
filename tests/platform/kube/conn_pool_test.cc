// The idle-connection pool: a connection goes back only to requests for the
// same target with the same client certificate, the most recently used
// first, and the pool never holds more than 64.
#include "platform/kube/conn_pool.h"

#include <gtest/gtest.h>

namespace platform::kube {
namespace {

// Drives ConnPool through Put and Take alone, with connections that are never dialed. Each one
// carries the two fields a lookup is matched on, target and execCreds, and a peer string that
// serves here as a label. The tests read the label back from what Take returns to tell which
// connection came out. A null result means no match, and it also ends the loop that drains the
// pool.
std::unique_ptr<Conn> NewConn(std::string target,
                              std::shared_ptr<const ExecCredentials> cert = nullptr,
                              std::string peer = "") {
  auto c = std::make_unique<Conn>();
  c->target = std::move(target);
  c->execCreds = std::move(cert);
  c->peer = std::move(peer);
  return c;
}

TEST(ConnPoolTest, HandsBackOnlyMatchingConnections) {
  auto certA = std::make_shared<const ExecCredentials>(ExecCredentials{"", "cert-a", "key-a"});
  auto certB = std::make_shared<const ExecCredentials>(ExecCredentials{"", "cert-b", "key-b"});
  ConnPool pool;
  pool.Put(NewConn("https://a:443", nullptr, "plain"));
  pool.Put(NewConn("https://a:443", certA, "with-a"));
  pool.Put(NewConn("https://b:443", nullptr, "other-host"));

  // certB equals neither certA nor null, so no pooled connection to this target qualifies. Both
  // misses must leave the pool intact for the takes below.
  EXPECT_EQ(pool.Take("https://a:443", certB), nullptr) << "another certificate";
  EXPECT_EQ(pool.Take("http://a:443", nullptr), nullptr) << "another scheme";
  auto withA = pool.Take("https://a:443", certA);
  ASSERT_NE(withA, nullptr);
  EXPECT_EQ(withA->peer, "with-a");
  auto plain = pool.Take("https://a:443", nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->peer, "plain");
  EXPECT_EQ(pool.Take("https://a:443", nullptr), nullptr) << "each connection is handed out once";
  auto other = pool.Take("https://b:443", nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->peer, "other-host");
}

TEST(ConnPoolTest, MostRecentFirstAndBounded) {
  ConnPool pool;
  // 70 puts against a limit of 64 push out labels 0 to 5, so draining newest first yields 69 down
  // to 6.
  for (int i = 0; i < 70; ++i) pool.Put(NewConn("https://a:443", nullptr, std::to_string(i)));
  std::vector<std::string> got;
  while (auto c = pool.Take("https://a:443", nullptr)) got.push_back(c->peer);
  ASSERT_EQ(got.size(), 64u) << "the oldest are dropped past 64";
  EXPECT_EQ(got.front(), "69");
  EXPECT_EQ(got.back(), "6");
}

}  // namespace
}  // namespace platform::kube
