// A serving plugin process as Orvanta talks to it over the Unix socket:
// who may connect, the transport's own services, error codes for calls
// nobody serves, captured standard streams, signals and Shutdown.
#include <grpcpp/client_context.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/plugin/grpc_broker.grpc.pb.h"
#include "internal/plugin/grpc_stdio.grpc.pb.h"
#include "tests/support/transport_e2e.h"
#include "tools/driver/grpc_calls.h"

namespace e2e {
namespace {

using driver::PluginProcess;
using driver::ReflectionVersion;

// Starts a plugin and records a non-fatal failure if that goes wrong. ASSERT macros expand to a
// bare return, which a function with a result can't use, so callers get null and must check the
// pointer before using it. The streamed error text is evaluated only when the expectation fails.
std::unique_ptr<PluginProcess> StartOrDie(driver::Options o) {
  auto p = PluginProcess::Start(std::move(o));
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

// Turns a duration into the absolute time that set_deadline takes. The clock starts here, so call
// it right before the call it bounds.
std::chrono::system_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

struct DialCase {
  const char* name;
  PluginProcess::Dial dial;
  bool accepted;
};
// GoogleTest prints the parameter with this operator. It must stay in the namespace of DialCase to
// be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const DialCase& c) { return os << c.name; }

class AutoMTLSDialTest : public ::testing::TestWithParam<DialCase> {};

TEST_P(AutoMTLSDialTest, OnlyTheClientWithTheAnnouncedCertificateGetsIn) {
  auto o = TestPlugin();
  o.autoMTLS = true;
  auto p = StartOrDie(o);
  ASSERT_TRUE(p);
  // Every dial is expected to yield a channel, the refused ones included; the refusal shows only
  // when a call is made on it.
  auto ch = p->NewChannel(GetParam().dial);
  ASSERT_TRUE(ch) << ch.error().Text();
  auto health = driver::HealthCheck(*ch, "", 3s);
  if (GetParam().accepted) {
    ASSERT_TRUE(health) << health.error().Text();
    EXPECT_EQ(*health, "SERVING");
  } else {
    ASSERT_FALSE(health);
    // Code 14 is UNAVAILABLE: the connection itself failed, as opposed to a handler turning the
    // call down.
    EXPECT_NE(health.error().Text().find("code 14"), std::string::npos) << health.error().Text();
  }
  // The plugin keeps serving Orvanta's own connection either way.
  auto own = driver::HealthCheck(p->Channel(), "");
  ASSERT_TRUE(own) << own.error().Text();
  auto exit = p->ShutdownAndWait();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->code, 0);
}

// The names end up in the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Clients, AutoMTLSDialTest,
    ::testing::Values(
        DialCase{"with_client_cert", PluginProcess::Dial::TLSWithClientCert, true},
        DialCase{"without_client_cert", PluginProcess::Dial::TLSWithoutClientCert, false},
        DialCase{"untrusted_client_cert", PluginProcess::Dial::TLSWithOtherClientCert, false},
        DialCase{"plain_text", PluginProcess::Dial::Plain, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart of the plain_text case above: the same dial must be accepted when the test doesn't
// switch autoMTLS on.
TEST(PlainDialTest, PlainClientIsServed) {
  auto p = StartOrDie(TestPlugin());
  ASSERT_TRUE(p);
  auto ch = p->NewChannel(PluginProcess::Dial::Plain);
  ASSERT_TRUE(ch);
  auto health = driver::HealthCheck(*ch, "plugin");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(*health, "SERVING");
}

class ServingTest : public ::testing::Test {
 protected:
  // Runs before every test of the fixture, so signals or a shutdown in one test can't reach
  // another. A fatal failure here makes GoogleTest skip the test body, which is why the tests use
  // p_ without a null check.
  void SetUp() override {
    auto o = TestPlugin();
    o.env["TESTPLUGIN_LISTER"] = "1";
    p_ = StartOrDie(o);
    ASSERT_TRUE(p_);
  }
  std::unique_ptr<PluginProcess> p_;
};

TEST_F(ServingTest, HealthAnswersServingForOverallAndPlugin) {
  // In the gRPC health protocol the empty name asks about the server as a whole.
  for (const char* svc : {"", "plugin"}) {
    auto st = driver::HealthCheck(p_->Channel(), svc);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(*st, "SERVING") << svc;
  }
  auto other = driver::HealthCheck(p_->Channel(), "something-else");
  ASSERT_FALSE(other);
  // Code 5 is NOT_FOUND: an unknown name must fail the call, not come back as some other serving
  // status.
  EXPECT_NE(other.error().Text().find("code 5"), std::string::npos) << other.error().Text();
}

TEST_F(ServingTest, ReflectionOfBothVersionsListsAndDescribesEveryService) {
  // The comparison is exact, so a service added to the transport has to be added here too.
  // generated.PluginLister is present because SetUp sets TESTPLUGIN_LISTER.
  const std::set<std::string> expected = {
      "grpc.health.v1.Health",
      "grpc.reflection.v1.ServerReflection",
      "grpc.reflection.v1alpha.ServerReflection",
      "plugin.GRPCBroker",
      "plugin.GRPCController",
      "plugin.GRPCStdio",
      "generated.PluginLister",
  };
  for (auto v : {ReflectionVersion::V1, ReflectionVersion::V1Alpha}) {
    SCOPED_TRACE(driver::ReflectionMethod(v));
    auto names = driver::ListServices(p_->Channel(), v);
    ASSERT_TRUE(names) << names.error().Text();
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), expected);
    // Building a set drops duplicates, so a repeated name would pass the comparison above; the
    // length of the raw list gives it away.
    EXPECT_EQ(names->size(), expected.size()) << "no service listed twice";
    for (const auto& svc : expected) {
      auto files = driver::FileContainingSymbol(p_->Channel(), v, svc);
      ASSERT_TRUE(files) << svc << ": " << files.error().Text();
      // Only the first descriptor is examined, so the file declaring the symbol must come ahead of
      // any dependencies.
      const auto& f = (*files)[0];
      bool declares = false;
      // Descriptors hold service names without their package, so "plugin" and "GRPCBroker" are
      // joined to "plugin.GRPCBroker" first. The comparison binds tighter than |=, so one match is
      // enough to leave the flag true.
      for (const auto& s : f.service()) declares |= f.package() + "." + s.name() == svc;
      EXPECT_TRUE(declares) << svc << " not in " << f.name();
    }
    auto missing = driver::FileContainingSymbol(p_->Channel(), v, "no.Such.Symbol");
    EXPECT_FALSE(missing);
  }
}

// The transport's wire contract as reflection hands it to the host.
TEST_F(ServingTest, TransportProtoFilesHaveTheAgreedNamesAndFields) {
  // Field numbers identify fields on the wire, so a changed number breaks peers even if the name
  // stays the same.
  struct FieldCase {
    const char* symbol;
    const char* file;
    const char* message;  // dotted path inside the file, e.g. "ConnInfo.Knock"
    const char* field;
    int number;
  };
  const FieldCase cases[] = {
      {"plugin.GRPCBroker", "internal/plugin/grpc_broker.proto", "ConnInfo", "service_id", 1},
      {"plugin.GRPCBroker", "internal/plugin/grpc_broker.proto", "ConnInfo", "network", 2},
      {"plugin.GRPCBroker", "internal/plugin/grpc_broker.proto", "ConnInfo", "address", 3},
      {"plugin.GRPCBroker", "internal/plugin/grpc_broker.proto", "ConnInfo", "knock", 4},
      {"plugin.GRPCBroker", "internal/plugin/grpc_broker.proto", "ConnInfo.Knock", "knock", 1},
      {"plugin.GRPCBroker", "internal/plugin/grpc_broker.proto", "ConnInfo.Knock", "ack", 2},
      {"plugin.GRPCBroker", "internal/plugin/grpc_broker.proto", "ConnInfo.Knock", "error", 3},
      {"plugin.GRPCStdio", "internal/plugin/grpc_stdio.proto", "StdioData", "channel", 1},
      {"plugin.GRPCStdio", "internal/plugin/grpc_stdio.proto", "StdioData", "data", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    auto files = driver::FileContainingSymbol(p_->Channel(), ReflectionVersion::V1, c.symbol);
    ASSERT_TRUE(files) << files.error().Text();
    const auto& f = (*files)[0];
    EXPECT_EQ(f.name(), c.file);
    EXPECT_EQ(f.package(), "plugin");
    std::string path = c.message;
    const google::protobuf::DescriptorProto* msg = nullptr;
    // "ConnInfo.Knock" gives outer "ConnInfo" here and inner "Knock" below. For "StdioData" find
    // returns npos and substr keeps the whole name. One level of nesting is handled: "A.B.C" would
    // look for a nested message called "B.C".
    std::string outer = path.substr(0, path.find('.'));
    for (const auto& m : f.message_type())
      if (m.name() == outer) msg = &m;
    ASSERT_NE(msg, nullptr);
    if (path.find('.') != std::string::npos) {
      std::string inner = path.substr(path.find('.') + 1);
      const google::protobuf::DescriptorProto* nested = nullptr;
      for (const auto& m : msg->nested_type())
        if (m.name() == inner) nested = &m;
      ASSERT_NE(nested, nullptr);
      msg = nested;
    }
    // Zero is not a valid protobuf field number, so a field that isn't found fails the comparison.
    int number = 0;
    for (const auto& fd : msg->field())
      if (fd.name() == c.field) number = fd.number();
    EXPECT_EQ(number, c.number);
  }
  auto controller =
      driver::FileContainingSymbol(p_->Channel(), ReflectionVersion::V1, "plugin.GRPCController");
  ASSERT_TRUE(controller);
  EXPECT_EQ((*controller)[0].name(), "internal/plugin/grpc_controller.proto");
}

TEST_F(ServingTest, CallsNobodyServesAreUnimplementedWithTheHostsWording) {
  struct Case {
    const char* method;
    const char* message;
  };
  // Two wordings are told apart. A registered service gets "unknown method", and that includes
  // ListAll, because the test plugin registers the generated base service without overriding
  // anything. A service that was not registered, such as generated.RestoreItemAction, is named as
  // a whole.
  const Case cases[] = {
      {"/plugin.GRPCController/Restart",
       "unknown method Restart for service plugin.GRPCController"},
      {"/grpc.health.v1.Health/Nope", "unknown method Nope for service grpc.health.v1.Health"},
      {"/generated.PluginLister/ListAll",
       "unknown method ListAll for service generated.PluginLister"},
      {"/no.such.Service/Call", "unknown service no.such.Service"},
      {"/generated.RestoreItemAction/Execute", "unknown service generated.RestoreItemAction"},
  };
  for (const auto& c : cases) {
    auto r = driver::UnaryCall(p_->Channel(), c.method, "");
    // The result says whether the call could be made at all; the gRPC outcome is in its status and
    // is checked separately.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(r->status.error_message(), c.message);
  }
}

TEST_F(ServingTest, RequestsAboveFourMiBAreRefusedWithResourceExhausted) {
  // A health check of the overall service padded with an unknown bytes
  // field (number 2), so the size is all that differs between the cases.
  auto padded = [](size_t total) {
    std::string body;
    // For a total of 4194304 this gives n = 4194299, and 1 + 4 + n is the total again.
    size_t n = total - 1 - 4;  // tag byte and a four-byte varint length
    // The tag is (2 << 3) | 2: field 2, length-delimited.
    body.push_back(0x12);
    // Writes the length seven bits at a time, lowest first, with the high bit set on all but the
    // last byte: 4194299 becomes FB FF FF 01. The fixed four bytes can hold lengths up to
    // 268435455, so much larger totals need a longer varint.
    for (int i = 0; i < 4; ++i)
      body.push_back(static_cast<char>(((n >> (7 * i)) & 0x7f) | (i < 3 ? 0x80 : 0)));
    body.append(n, 'x');
    return body;
  };
  struct Case {
    size_t size;
    grpc::StatusCode code;
  };
  // The limit is inclusive: exactly 4 MiB passes and a single byte more is refused.
  const Case cases[] = {
      {4 * 1024 * 1024, grpc::StatusCode::OK},
      {4 * 1024 * 1024 + 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : cases) {
    auto r = driver::UnaryCall(p_->Channel(), "/grpc.health.v1.Health/Check", padded(c.size), 20s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status.error_code(), c.code) << c.size << ": " << r->status.error_message();
  }
  // The connection survives the refusal.
  auto st = driver::HealthCheck(p_->Channel(), "plugin");
  EXPECT_TRUE(st);
}

// Reads StdioData messages until `done` says enough (bounded by a deadline).
struct StdioCollector {
  // The texts are joined per stream, while sizes and channels get one entry per message, so equal
  // indexes describe the same message.
  std::string out, err;
  std::vector<size_t> sizes;
  std::vector<int> channels;
  grpc::Status status;

  // Blocks the calling thread. The predicate is tested before each Read, because another Read on a
  // stream that has gone quiet would wait until the deadline.
  template <class Done>
  void Run(const std::shared_ptr<grpc::Channel>& ch, Done done) {
    auto stub = plugin::GRPCStdio::NewStub(ch);
    grpc::ClientContext ctx;
    // When the deadline passes Read returns false, so missing output ends in a failed expectation
    // and not in a hang.
    ctx.set_deadline(In(20s));
    auto reader = stub->StreamStdio(&ctx, google::protobuf::Empty());
    plugin::StdioData d;
    while (!done(*this) && reader->Read(&d)) {
      sizes.push_back(d.data().size());
      // Anything that isn't STDOUT is appended to err, so the raw channel is kept for tests that
      // want to rule out other values.
      channels.push_back(d.channel());
      (d.channel() == plugin::StdioData::STDOUT ? out : err) += d.data();
    }
    // The server may still hold the stream open, and Finish waits for the call to end, so the call
    // is cancelled first. A cancelled status is therefore normal after a successful run.
    ctx.TryCancel();
    status = reader->Finish();
  }
};

TEST(StdioTest, BytesWrittenAfterTheHandshakeAreStreamedOnTheirChannel) {
  auto o = TestPlugin();
  o.env["TESTPLUGIN_STDOUT"] = "to stdout\n";
  o.env["TESTPLUGIN_STDERR"] = "to stderr\n";
  auto p = StartOrDie(o);
  ASSERT_TRUE(p);
  StdioCollector c;
  c.Run(p->Channel(),
        [](const StdioCollector& c) { return c.out == "to stdout\n" && c.err == "to stderr\n"; });
  EXPECT_EQ(c.out, "to stdout\n");
  EXPECT_EQ(c.err, "to stderr\n");
  for (int ch : c.channels) {
    EXPECT_TRUE(ch == plugin::StdioData::STDOUT || ch == plugin::StdioData::STDERR);
  }
  ASSERT_TRUE(p->ShutdownAndWait());
  // Output may still be in flight after the exit, so the comparisons below wait until both streams
  // have ended.
  ASSERT_TRUE(p->WaitForOutputEnd(10s));
  // Captured bytes reach the host only through the stream; the real streams
  // keep just the handshake line and the diagnostics.
  EXPECT_EQ(p->Stdout(), p->handshake().line + "\n");
  EXPECT_EQ(p->Stderr().find("to stderr"), std::string::npos);
  EXPECT_NE(p->Stderr().find("plugin address"), std::string::npos);
}

TEST(StdioTest, LargeOutputArrivesWholeInNonEmptyChunksOfAtMost1024Bytes) {
  // The plugin's write blocks partway until the stream drains the pipe, so this also covers a
  // writer that has to resume. At 1024 bytes at most, it takes at least 69 messages.
  constexpr size_t kBytes = 70000;  // more than a pipe holds
  auto o = TestPlugin();
  o.env["TESTPLUGIN_STDOUT_BYTES"] = std::to_string(kBytes);
  auto p = StartOrDie(o);
  ASSERT_TRUE(p);
  StdioCollector c;
  // Uses >= so that surplus bytes end the loop too; the exact size check then reports them.
  c.Run(p->Channel(), [&](const StdioCollector& c) { return c.out.size() >= kBytes; });
  ASSERT_EQ(c.out.size(), kBytes);
  for (size_t i = 0; i < kBytes; ++i) {
    // A full chunk is 1024 bytes and 1024 % 26 is 10, so a lost or swapped chunk shifts the
    // letters and shows up here.
    ASSERT_EQ(c.out[i], static_cast<char>('a' + i % 26)) << "at " << i;
  }
  for (size_t s : c.sizes) {
    EXPECT_GT(s, 0u);
    EXPECT_LE(s, 1024u);
  }
  EXPECT_TRUE(c.err.empty());
}

TEST_F(ServingTest, InterruptsAreCountedAndIgnored) {
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(p_->Signal(SIGINT));
    // Waits for the count before sending the next signal, since a second SIGINT arriving while one
    // is pending would be merged with it.
    ASSERT_TRUE(p_->WaitForStderr("\"count\":" + std::to_string(n), 10s)) << p_->Stderr();
  }
  auto lines = DiagLines(p_->Stderr(), "plugin received interrupt signal, ignoring");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(Str(l, "@level"), "trace");
  EXPECT_FALSE(p_->exited());
  auto st = driver::HealthCheck(p_->Channel(), "plugin");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*st, "SERVING");
}

TEST_F(ServingTest, TerminateEndsTheProcess) {
  ASSERT_TRUE(p_->Signal(SIGTERM));
  auto exit = p_->Wait(10s);
  ASSERT_TRUE(exit) << exit.error().Text();
  // Unlike SIGINT, SIGTERM must kill the process: it ends by the signal and not through an exit
  // code of its own.
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGTERM);
}

TEST_F(ServingTest, ShutdownCutsOffOpenCallsRemovesTheSocketAndExitsZero) {
  const std::string socket = p_->handshake().address;
  struct stat st {};
  // The socket must exist now, or its absence after the shutdown would prove nothing.
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);

  // An open broker stream stays idle until the host closes it or the
  // server stops.
  auto broker = plugin::GRPCBroker::NewStub(p_->Channel());
  grpc::ClientContext ctx;
  // Must outlast the shutdown, so that the end of the call can be put down to the server and not
  // to this deadline.
  ctx.set_deadline(In(30s));
  auto stream = broker->StartStream(&ctx);
  ASSERT_TRUE(stream->Write(plugin::ConnInfo()));

  auto exit = p_->ShutdownAndWait();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(::stat(socket.c_str(), &st), 0);
  // Reads errno of the stat just above, so no other call may come between them. ENOENT tells a
  // removed socket from one that merely can't be reached.
  EXPECT_EQ(errno, ENOENT);

  plugin::ConnInfo in;
  EXPECT_FALSE(stream->Read(&in));
  // The exact code of a cut-off call is left open; it just must not be the client's own deadline.
  EXPECT_NE(stream->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

}  // namespace
}  // namespace e2e
