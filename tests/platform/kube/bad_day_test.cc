// The cluster client on a control plane's bad day, against the local API
// stand-in playing each fault: throttling and draining answers with
// Retry-After, connections reset or closed before any answer, bodies cut
// short or gone silent (read again from the start), huge and Warning
// headers, redirects, broken gzip, and calls cancelled while they wait or
// while a body trickles in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/cancel/canceller.h"
#include "platform/kube/api_errors.h"
#include "platform/kube/client.h"
#include "platform/kube/http_client.h"
#include "platform/kube/log.h"
#include "platform/kube/net_error.h"
#include "tests/support/kube.h"
#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"

namespace platform::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const GroupVersionKind kApp{"kappctrl.k14s.io", "v1alpha1", "App"};
const std::string kAppsPath = "/apis/kappctrl.k14s.io/v1alpha1/apps";
const std::string kMyAppPath = "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns1/apps/my-app";

TEST(RetryAfterTest, OnlyIntegerRetryAfterOnThrottlingOrServerErrors) {
  struct Case {
    int status;
    std::optional<std::string> header;
    std::optional<long> want;
  };
  const Case cases[] = {
      {429, "1", 1},
      {503, "5", 5},
      {500, "2", 2},
      {504, " 3 ", 3},
      {429, "+4", 4},
      {429, "-1", 0},
      {429, "0", 0},
      {404, "1", {}},
      {400, "1", {}},
      {301, "1", {}},
      {429, std::nullopt, {}},
      {503, "1.5", {}},
      {503, "Fri, 31 Dec 1999 23:59:59 GMT", {}},
      {503, "", {}},
      {503, "12x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.header.value_or("<none>"));
    EXPECT_EQ(RetryAfterSeconds(c.status, c.header), c.want);
  }
}

TEST(WarningHeaderTest, Code299TextsAreTakenOut) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"(299 - "extensions/v1beta1 Ingress is deprecated")",
       {"extensions/v1beta1 Ingress is deprecated"}},
      {R"(299 - "a", 299 - "b")", {"a", "b"}},
      {R"(299 kube-apiserver "with \"quotes\" and \\")", {R"(with "quotes" and \)"}},
      {R"(299 - "dated" "Sat, 25 Aug 2012 23:34:45 GMT", 299 - "next")", {"dated", "next"}},
      {R"(199 - "miscellaneous")", {}},
      {R"(299 - "")", {}},
      {R"(299 - "kept", garbage)", {"kept"}},
      {R"(299 - "unterminated)", {}},
      {"not a warning", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseWarningTexts(c.value), c.want);
  }
}

// Gzip of text; corrupt flips a byte at the given distance from the end.
std::string Gzip(const std::string& text, std::optional<size_t> corruptFromEnd = std::nullopt,
                 int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (corruptFromEnd) out[out.size() - *corruptFromEnd] ^= 0x5a;
  return out;
}

// Lines the client logs, collected for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    SetLogFunc([this](LogLevel l, std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l, std::string(m));
    });
  }
  ~LogCapture() { SetLogFunc(nullptr); }
  std::vector<std::pair<LogLevel, std::string>> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(LogLevel l, const std::string& text) {
    int n = 0;
    for (const auto& [lv, m] : Lines()) n += lv == l && m == text;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

class BadDayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubestub::Options o;
    o.Tokens = {{"good-token", "alice"}};
    o.GzipThreshold = -1;
    auto s = kubestub::Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(
          server->Add(kubestub::SyntheticApp("bulk", "app-" + std::to_string(i), "id", 2000)));
    }
    ASSERT_TRUE(server->Add(kubestub::SyntheticApp("ns1", "my-app", "my-app-id")));
    scheme = std::make_shared<Scheme>();
    ASSERT_TRUE(kubetest::AddTestGroupVersions(*scheme));
  }

  std::shared_ptr<Client> NewClient(std::chrono::milliseconds idle = Config{}.ResponseIdleTimeout) {
    Config c;
    c.Host = server->URL();
    c.TLS.CAData = server->CAPEM();
    c.BearerToken = "good-token";
    c.QPS = -1;
    c.ResponseIdleTimeout = idle;
    auto client = Client::New(std::make_shared<const Config>(c), scheme);
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return *client;
  }

  std::unique_ptr<kubestub::Server> server;
  std::shared_ptr<Scheme> scheme;
};

enum class Read { Get, List };

kubestub::Failure Fault(std::string prefix, int times) {
  kubestub::Failure f;
  f.PathPrefix = std::move(prefix);
  f.Times = times;
  return f;
}

// Each row: what the server does to requests below a path, what the client
// makes of it, how many requests reach that path, and the least time the
// client must have waited (its Retry-After or the 1 s before a transport
// retry). A fresh client per row, with discovery done first, so a row's
// first request runs on a kept-alive connection.
TEST_F(BadDayTest, RetriesAsTheGoClientDoes) {
  struct Row {
    std::string name;
    std::vector<kubestub::Failure> faults;
    Read read;
    std::string wantError;  // empty: success
    uint64_t wantRequests;
    std::chrono::milliseconds minWait{0};
    bool closeIdle = false;  // the server drops the kept-alive connection first
  };
  auto reset = Fault(kAppsPath, 1);
  reset.Drop = kubestub::Failure::Drop::Reset;
  auto closed = Fault(kMyAppPath, 1);
  closed.Drop = kubestub::Failure::Drop::Close;
  auto resetTwice = Fault(kMyAppPath, 2);
  resetTwice.Drop = kubestub::Failure::Drop::Reset;
  auto plain500 = Fault(kMyAppPath, 1);
  plain500.Message = "Internal error occurred: etcd down";
  auto dateRetryAfter = kubestub::Throttled(kMyAppPath, 1, 1);
  dateRetryAfter.Headers = {{"Retry-After", "Fri, 31 Dec 1999 23:59:59 GMT"}};
  auto cutShort = Fault(kAppsPath, 1);
  cutShort.TruncateAfter = 20000;
  std::vector<Row> rows = {
      {"429 with Retry-After, once",
       {kubestub::Throttled(kAppsPath, 1, 1)},
       Read::List,
       "",
       2,
       std::chrono::seconds(1)},
      {"503 of a draining server",
       {kubestub::Draining(kMyAppPath, 1)},
       Read::Get,
       "",
       2,
       std::chrono::seconds(1)},
      {"draining: 503, then 429 closing the connection",
       {kubestub::Draining(kMyAppPath, 1), kubestub::DrainingClosed(kMyAppPath, 1)},
       Read::Get,
       "",
       3,
       std::chrono::seconds(6)},
      {"500 ServerTimeout of an etcd out of reach",
       {kubestub::EtcdTimeout(kAppsPath, 1)},
       Read::List,
       "",
       2,
       std::chrono::seconds(2)},
      {"throttled on every try: ten retries, then the last answer",
       {kubestub::Throttled(kMyAppPath, 0, -1)},
       Read::Get,
       "Too many requests, please try again later.",
       11},
      {"500 without Retry-After fails at once",
       {plain500},
       Read::Get,
       "Internal error occurred: etcd down",
       1},
      {"Retry-After that is a date is not an integer",
       {dateRetryAfter},
       Read::Get,
       "Too many requests, please try again later.",
       1},
      // On a kept-alive connection the request is sent again at once on a
      // new one; a second failure there waits 1 s.
      {"reset before any response byte on a kept-alive connection", {reset}, Read::List, "", 2},
      {"EOF before any response byte on a kept-alive connection", {closed}, Read::Get, "", 2},
      {"reset on a kept-alive and then on a new connection",
       {resetTwice},
       Read::Get,
       "",
       3,
       std::chrono::seconds(1)},
      {"reset on a new connection", {reset}, Read::List, "", 2, std::chrono::seconds(1), true},
      // Items were handed on and this caller gave no way to take them back.
      {"body cut short, without a restart hook, is not read again",
       {cutShort},
       Read::List,
       "unexpected EOF",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server->ClearFailures();
    auto client = NewClient();
    ASSERT_TRUE(
        client->Get(kApp, "ns1", "my-app").has_value());  // discovery, and a kept-alive connection
    if (row.closeIdle) server->CloseConnections();
    server->ClearRequests();
    for (const auto& f : row.faults) server->InjectFailure(f);
    auto start = Clock::now();
    errors::Status st;
    std::string path;
    if (row.read == Read::Get) {
      auto got = client->Get(kApp, "ns1", "my-app");
      st = got ? errors::Status{} : errors::Status(std::unexpected(got.error()));
      path = kMyAppPath;
    } else {
      size_t items = 0;
      st = client->List(kApp, "", [&](const boost::json::object&) -> errors::Status {
        ++items;
        return {};
      });
      if (st) {
        EXPECT_EQ(items, 41u) << "a retried list hands on each item once";
      }
      path = kAppsPath;
    }
    auto waited = Clock::now() - start;
    if (row.wantError.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().Text(), HasSubstr(row.wantError));
    }
    EXPECT_EQ(server->RequestCount(path), row.wantRequests);
    EXPECT_GE(waited, row.minWait);
  }
}

// An API server restarting mid-answer: the list is read again from the
// start after 1 s, the caller is told to drop what it gathered, and what it
// ends with is the whole list, each item once. A silent answer counts as cut
// once the idle bound (shortened here) has passed without a byte.
TEST_F(BadDayTest, CutAnswersAreReadAgainFromTheStart) {
  struct Row {
    std::string name;
    kubestub::Failure fault;
    Read read;
    int wantRestarts;  // items had come before the cut
  };
  auto at = [](std::string path, auto set) {
    auto f = Fault(std::move(path), 1);
    f.Code = 0;
    set(f);
    return f;
  };
  const Row rows[] = {
      {"list reset at half its body",
       at(kAppsPath,
          [](auto& f) {
            f.TruncateAfter = kubestub::Failure::kHalf;
            f.CutWith = kubestub::Failure::Cut::Reset;
          }),
       Read::List, 1},
      {"list closed at half its body",
       at(kAppsPath, [](auto& f) { f.TruncateAfter = kubestub::Failure::kHalf; }), Read::List, 1},
      {"list stalled at half its body",
       at(kAppsPath,
          [](auto& f) {
            f.Hold = true;
            f.HoldAfter = kubestub::Failure::kHalf;
          }),
       Read::List, 1},
      {"list whose head never comes", at(kAppsPath, [](auto& f) { f.Hold = true; }), Read::List, 0},
      {"object whose head never comes", at(kMyAppPath, [](auto& f) { f.Hold = true; }), Read::Get,
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    server->ClearFailures();
    auto client = NewClient(std::chrono::milliseconds(300));
    ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
    server->ClearRequests();
    server->InjectFailure(row.fault);
    auto start = Clock::now();
    std::string path = kMyAppPath;
    if (row.read == Read::Get) {
      auto got = client->Get(kApp, "ns1", "my-app");
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->at("metadata").as_object().at("name").as_string(), "my-app");
    } else {
      path = kAppsPath;
      std::vector<std::string> names;
      int restarts = 0;
      auto st = client->List(
          kApp, "",
          [&](const boost::json::object& o) -> errors::Status {
            names.emplace_back(o.at("metadata").as_object().at("name").as_string());
            return {};
          },
          [&] {
            ++restarts;
            names.clear();
          });
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(restarts, row.wantRestarts);
      EXPECT_EQ(names.size(), 41u);
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    }
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(server->RequestCount(path), 2u);
    int retries = 0;
    for (const auto& [level, text] : log.Lines()) {
      if (text.find("retrying request after 1s") == std::string::npos) continue;
      EXPECT_EQ(level, LogLevel::Debug);
      ++retries;
    }
    EXPECT_EQ(retries, 1);
  }
}

// A list cut on every try: ten more tries, one second apart, then the cut
// is the error, in today's words.
TEST_F(BadDayTest, ListCutOnEveryTryFailsAfterTheLastTry) {
  LogCapture log;
  auto client = NewClient();
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  server->ClearRequests();
  auto f = Fault(kAppsPath, -1);
  f.Code = 0;
  f.TruncateAfter = kubestub::Failure::kHalf;
  server->InjectFailure(f);
  int restarts = 0;
  auto st = client->List(
      kApp, "", [](const boost::json::object&) { return errors::Status{}; }, [&] { ++restarts; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Get \"" + server->URL() + kAppsPath + "\": unexpected EOF");
  auto* te = st.error().As<TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Net().kind, NetError::Kind::EOF_);
  EXPECT_EQ(te->Net().phase, NetError::Phase::Body);
  EXPECT_TRUE(te->Net().answered);
  EXPECT_EQ(server->RequestCount(kAppsPath), 11u);
  EXPECT_EQ(restarts, 10);
  int retries = 0;
  for (const auto& [level, text] : log.Lines()) {
    retries += level == LogLevel::Debug &&
               text.find("unexpected EOF (retry " + std::to_string(retries + 1) + " of 10)") !=
                   std::string::npos;
  }
  EXPECT_EQ(retries, 10);
}

// What the typed errors say, for the failures whose texts the table above
// and the client tests check.
TEST_F(BadDayTest, FailuresCarryTheirKind) {
  auto client = NewClient();
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  // Refused: the stand-in is gone and its port closed.
  Config c;
  c.Host = "https://127.0.0.1:1";
  c.TLS.CAData = server->CAPEM();
  auto refused = Client::New(std::make_shared<const Config>(c), scheme);
  ASSERT_TRUE(refused.has_value());
  auto got = (*refused)->Get(kApp, "ns1", "my-app");
  ASSERT_FALSE(got.has_value());
  auto* te = got.error().As<TransportError>();
  ASSERT_NE(te, nullptr) << got.error().Text();
  EXPECT_EQ(te->Net().kind, NetError::Kind::Refused);
  EXPECT_EQ(te->Net().err, ECONNREFUSED);
  EXPECT_EQ(te->Net().phase, NetError::Phase::Dial);
  EXPECT_FALSE(te->Net().answered);
  EXPECT_THAT(got.error().Text(), HasSubstr("dial tcp 127.0.0.1:1: connect: connection refused"));
  EXPECT_FALSE(IsCanceled(got.error()));
}

// A failing answer from the server's Status is still the caller's error with
// today's shape: reason and code come through after the retries ran out.
TEST_F(BadDayTest, LastAnswerKeepsItsStatus) {
  auto client = NewClient();
  server->InjectFailure(kubestub::Throttled(kMyAppPath, 0, -1));
  auto got = client->Get(kApp, "ns1", "my-app");
  ASSERT_FALSE(got.has_value());
  auto* st = got.error().As<APIStatusError>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Code(), 429);
  EXPECT_EQ(st->Reason(), "TooManyRequests");
}

TEST_F(BadDayTest, RetriesAreLoggedAtDebugOnly) {
  LogCapture log;
  auto client = NewClient();
  server->InjectFailure(kubestub::Throttled(kMyAppPath, 0, 2));
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  int debug = 0;
  for (const auto& [level, text] : log.Lines()) {
    EXPECT_EQ(level, LogLevel::Debug) << text;
    if (text.find("retrying request after 0s") != std::string::npos) ++debug;
  }
  EXPECT_EQ(debug, 2);
}

TEST_F(BadDayTest, HeadersOfAnySizeUpToGosLimit) {
  auto client = NewClient();
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  struct Case {
    long bytes;
    std::string wantError;
  };
  const Case cases[] = {
      {70000, ""},
      {4 << 20, ""},
      {11 << 20, "net/http: server response headers exceeded 10485760 bytes; aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto f = Fault(kMyAppPath, 1);
    f.Code = 0;
    f.HeaderBytes = c.bytes;
    server->InjectFailure(f);
    auto got = client->Get(kApp, "ns1", "my-app");
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.wantError));
    }
  }
}

TEST_F(BadDayTest, WarningsAreLoggedOncePerText) {
  LogCapture log;
  auto client = NewClient();
  auto f = Fault(kMyAppPath, -1);
  f.Code = 0;
  f.Headers = {{"Warning", R"(299 - "kappctrl.k14s.io/v1alpha1 App is deprecated")"},
               {"Warning", R"(299 - "second text")"}};
  server->InjectFailure(f);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  EXPECT_EQ(log.Count(LogLevel::Warning, "Warning: kappctrl.k14s.io/v1alpha1 App is deprecated"),
            1);
  EXPECT_EQ(log.Count(LogLevel::Warning, "Warning: second text"), 1);
}

TEST_F(BadDayTest, RedirectsAreFollowed) {
  auto client = NewClient();
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  const std::string moved = "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns1/apps/moved";
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    server->ClearFailures();
    server->ClearRequests();
    auto f = Fault(moved, 1);
    f.Code = code;
    f.Headers = {{"Location", kMyAppPath}};
    server->InjectFailure(f);
    auto got = client->Get(kApp, "ns1", "moved");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->at("metadata").as_object().at("name").as_string(), "my-app");
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Path, kMyAppPath);
    EXPECT_EQ(reqs[1].Auth, "token") << "the same host keeps the credentials";
  }
  // A redirect to itself, for ever.
  server->ClearFailures();
  auto loop = Fault(moved, -1);
  loop.Code = 302;
  loop.Headers = {{"Location", server->URL() + moved}};
  server->InjectFailure(loop);
  auto got = client->Get(kApp, "ns1", "moved");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("stopped after 10 redirects"));
}

TEST_F(BadDayTest, CredentialsStayWithTheirHost) {
  kubestub::Options o;
  o.Anonymous = true;
  auto other = kubestub::Server::Start(o);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  ASSERT_TRUE((*other)->Add(kubestub::SyntheticApp("ns1", "elsewhere", "x")));
  // Discovery at the first server; the object lives at the second, on
  // "localhost" rather than 127.0.0.1. Both use throw-away CAs: skip
  // verification for this one.
  Config c;
  c.Host = server->URL();
  c.TLS.Insecure = true;
  c.BearerToken = "good-token";
  c.QPS = -1;
  auto client = Client::New(std::make_shared<const Config>(c), scheme);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto f = Fault("/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns1/apps/elsewhere", 1);
  f.Code = 307;
  f.Headers = {{"Location", "https://localhost:" + std::to_string((*other)->Port()) +
                                "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns1/apps/elsewhere"}};
  server->InjectFailure(f);
  auto got = (*client)->Get(kApp, "ns1", "elsewhere");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto reqs = (*other)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Auth, "anonymous") << "the token must not go to another host";
}

TEST_F(BadDayTest, BrokenGzipIsReportedAsSuch) {
  auto client = NewClient();
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  std::string app = boost::json::serialize(kubestub::SyntheticApp("ns1", "my-app", "my-app-id"));
  std::string list =
      R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"AppList","metadata":{},"items":[)";
  for (int i = 0; i < 50; ++i)
    list += (i ? "," : "") +
            boost::json::serialize(kubestub::SyntheticApp("b", "a" + std::to_string(i), "x", 500));
  list += "]}";
  std::string corruptMiddle = Gzip(list);
  for (size_t i = 40; i < 60; ++i) corruptMiddle[corruptMiddle.size() / 2 + i] ^= 0xff;
  // Stored, not compressed: the list's bytes stand as they are after the
  // ten-byte gzip header and the five-byte header of the first stored block,
  // so a byte changed there reaches the list decoder as garbage, and only the
  // trailer's checksum says the stream is bad.
  std::string storedGarbage = Gzip(list, std::nullopt, 0);
  storedGarbage[10 + 5 + list.find('[')] = 'X';
  std::string badBlock = Gzip(app);
  badBlock[10] = 0x07;  // the first deflate block: final, of the reserved type 3
  struct Case {
    std::string name, path, body, want;
  };
  const Case cases[] = {
      {"object with a bad checksum", kMyAppPath, Gzip(app, 8), "gzip: invalid checksum"},
      {"object with a bad length", kMyAppPath, Gzip(app, 2), "gzip: invalid checksum"},
      {"object with a bad header", kMyAppPath, "not gzip at all", "gzip: invalid header"},
      {"list with a bad checksum", kAppsPath, Gzip(list, 8), "gzip: invalid checksum"},
      // Garbage inflated from the damaged middle reaches the list decoder
      // first; the stream's own failure is still what is reported.
      {"list corrupt in the middle", kAppsPath, corruptMiddle, "gzip: invalid checksum"},
      {"object with a bad deflate block", kMyAppPath, badBlock,
       "flate: corrupt input before offset"},
      {"list whose garbage fails the decoder before the checksum is read", kAppsPath, storedGarbage,
       "gzip: invalid checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Fault(c.path, 1);
    f.Code = 200;
    f.Body = c.body;
    f.ContentEncoding = "gzip";
    server->InjectFailure(f);
    errors::Status st;
    if (c.path == kMyAppPath) {
      auto got = client->Get(kApp, "ns1", "my-app");
      st = got ? errors::Status{} : errors::Status(std::unexpected(got.error()));
    } else {
      st = client->List(kApp, "", [](const boost::json::object&) { return errors::Status{}; });
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr("invalid character")));
  }
}

// Cancelled the way the plugin's calls are: the canceller polls a flag (the
// gRPC context's IsCancelled), nobody calls Cancel().
struct PolledCall {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<cancel::Canceller> canceller = std::make_shared<cancel::Canceller>();
  PolledCall() {
    canceller->SetPoll([this] { return cancelled.load(); });
  }
};

TEST_F(BadDayTest, CancelEndsTheWaitBeforeARetry) {
  auto client = NewClient();
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  server->ClearRequests();
  server->InjectFailure(kubestub::Throttled(kMyAppPath, 30, -1));
  PolledCall call;
  errors::Result<boost::json::object> got;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    cancel::Canceller::Scope scope(call.canceller);
    got = client->Get(kApp, "ns1", "my-app");
    done = true;
  });
  for (int i = 0; i < 2000 && server->RequestCount(kMyAppPath) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server->RequestCount(kMyAppPath), 1u);
  call.cancelled = true;
  caller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "Get \"" + server->URL() + kMyAppPath + "\": context canceled");
  EXPECT_TRUE(IsCanceled(got.error()));
  EXPECT_EQ(server->RequestCount(kMyAppPath), 1u);
}

TEST_F(BadDayTest, CancelEndsAListThatKeepsTrickling) {
  auto client = NewClient();
  ASSERT_TRUE(client->Get(kApp, "ns1", "my-app").has_value());
  auto f = Fault(kAppsPath, 1);
  f.Code = 0;
  f.TrickleEvery = std::chrono::milliseconds(20);  // well under the 100 ms poll
  server->InjectFailure(f);
  PolledCall call;
  errors::Status st;
  std::thread caller([&] {
    cancel::Canceller::Scope scope(call.canceller);
    st = client->List(kApp, "", [](const boost::json::object&) { return errors::Status{}; });
  });
  ASSERT_TRUE(server->WaitHeld(1, std::chrono::seconds(30)));
  call.cancelled = true;
  caller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Get \"" + server->URL() + kAppsPath + "\": context canceled");
  EXPECT_TRUE(server->WaitHeld(0, std::chrono::seconds(30)))
      << "the trickling connection was not closed";
}

TEST(SleepForTest, EndsWhenTheCancellerFires) {
  auto canceller = std::make_shared<cancel::Canceller>();
  std::atomic<bool> flag{false};
  canceller->SetPoll([&] { return flag.load(); });
  bool slept = true;
  std::thread t([&] {
    cancel::Canceller::Scope scope(canceller);
    slept = cancel::SleepFor(std::chrono::minutes(5));
  });
  flag = true;
  t.join();
  EXPECT_FALSE(slept);
  EXPECT_TRUE(canceller->Cancelled());
  // Outside any scope it is a plain sleep; under a fired canceller it ends at once.
  EXPECT_TRUE(cancel::SleepFor(std::chrono::milliseconds(1)));
  cancel::Canceller::Scope scope(canceller);
  EXPECT_FALSE(cancel::SleepFor(std::chrono::minutes(5)));
}

}  // namespace
}  // namespace platform::kube
