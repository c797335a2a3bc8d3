/*
 * Checks how errors and thrown values turn into gRPC statuses and back. A stack recorded by an
 * error travels as a protobuf message in the status details, after any other details, while a
 * plain error gets none. An error that already holds a gRPC status keeps its code, and a thrown
 * value caught by Guard is answered as ABORTED through HandlePanic. Small helpers unpack the
 * details and look at single frames, and the last test repeats the main cases over a real call.
 */
#include "pkg/plugin/framework/common/rpc_errors.h"

#include <google/protobuf/any.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "PluginLister.grpc.pb.h"

namespace pkg::plugin::framework::common {
namespace {

using platform::errors::Error;

// Details are told apart by type URL: the part after the slash is the full protobuf name of the
// message.
constexpr char kStackURL[] = "type.googleapis.com/generated.Stack";

// The google.rpc.Status a status carries in its details trailer; checks that
// its code and message equal the call's.
google::rpc::Status Details(const grpc::Status& s) {
  // Empty details parse successfully as a default status with code 0, so for a failed call without
  // details the code comparison below reports the mismatch.
  google::rpc::Status st;
  EXPECT_TRUE(st.ParseFromString(s.error_details()));
  EXPECT_EQ(st.code(), static_cast<int>(s.error_code()));
  EXPECT_EQ(st.message(), s.error_message());
  return st;
}

// Unpacks the last detail, which is where a stack has to be. GoogleTest's ASSERT macros work only
// in functions returning void, so this one records the failure and returns an empty stack; callers
// check frames_size before they read a frame.
generated::Stack LastStack(const google::rpc::Status& st) {
  generated::Stack stack;
  EXPECT_GT(st.details_size(), 0);
  if (st.details_size() == 0) return stack;
  const auto& any = st.details(st.details_size() - 1);
  EXPECT_EQ(any.type_url(), kStackURL);
  EXPECT_TRUE(any.UnpackTo(&stack));
  return stack;
}

// Counts the stack details at any position, which shows that a stack is neither missing nor added
// twice.
int stackCount(const google::rpc::Status& st) {
  int n = 0;
  for (const auto& d : st.details()) n += d.type_url() == kStackURL;
  return n;
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// The frame is HandlePanic's own code, not a compiler-split part of it.
bool isHandlePanic(const generated::StackFrame& f) {
  return f.function().starts_with("pkg::plugin::framework::common::HandlePanic(") &&
         !contains(f.function(), "clone") &&
         f.file() == "pkg/plugin/framework/common/rpc_errors.cc" && f.line() > 0;
}

// Must not be inlined: the tests look for the functions in recorded frames, and an inlined call
// may have no frame of its own.
[[gnu::noinline]] Error lowerError() { return platform::errors::New("connection refused"); }

// Set by getAssociatedAppID on each call and compared with the line in its top frame. It holds a
// useful value only after that function has run.
int wrapLine = 0;
[[gnu::noinline]] Error getAssociatedAppID() {
  // The Wrap call must stay on the line directly after this one, because __LINE__ + 1 is the line
  // the frame is expected to report.
  wrapLine = __LINE__ + 1;
  return platform::errors::Wrap(lowerError(), "unable to get associated App ID");
}

TEST(ErrorStackTest, OnlyTheErrorsOwnStackCounts) {
  EXPECT_FALSE(ErrorStack(platform::errors::Errorf("plain")).has_value());
  // A plain error made from a stacked one's text has no stack of its own.
  EXPECT_FALSE(ErrorStack(platform::errors::Errorf("outer: %v", lowerError())).has_value());

  // Both lowerError and the wrapping record a stack. The outer one is used, so the first frame is
  // getAssociatedAppID and the second is the test that called it.
  auto stack = ErrorStack(getAssociatedAppID());
  ASSERT_TRUE(stack.has_value());
  ASSERT_GT(stack->frames_size(), 1);
  EXPECT_TRUE(contains(stack->frames(0).function(), "getAssociatedAppID"))
      << stack->frames(0).function();
  EXPECT_EQ(stack->frames(0).file(), "tests/pkg/plugin/framework/common/rpc_errors_test.cc");
  EXPECT_EQ(stack->frames(0).line(), wrapLine);
  EXPECT_TRUE(contains(stack->frames(1).function(), "ErrorStackTest"))
      << stack->frames(1).function();
}

// Recurses n times and creates the error at the bottom, so deep(40) has 41 of its own frames on
// the stack.
[[gnu::noinline]] Error deep(int n) {
  if (n == 0) return platform::errors::New("deep");
  Error e = deep(n - 1);
  asm volatile("" ::: "memory");  // keep the recursion a real call chain
  return e;
}

TEST(ErrorStackTest, AtMost32Frames) {
  // With 41 frames of deep, the limit of 32 cuts off within the recursion. Frames are kept from
  // the innermost outwards, so neither the test body nor anything above it appears.
  auto stack = ErrorStack(deep(40));
  ASSERT_TRUE(stack.has_value());
  EXPECT_EQ(stack->frames_size(), 32);
  for (const auto& f : stack->frames()) EXPECT_TRUE(contains(f.function(), "deep")) << f.function();
}

TEST(NewGRPCErrorTest, PlainErrorHasNoDetails) {
  auto s = NewGRPCError(platform::errors::Errorf("no kind in %s", "item"));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "no kind in item");
  // No details means an empty trailer, not a serialized status with an empty list.
  EXPECT_EQ(s.error_details(), "");
}

TEST(NewGRPCErrorTest, WrappedErrorCarriesStackOfTheWrapping) {
  auto s = NewGRPCError(getAssociatedAppID());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "unable to get associated App ID: connection refused");
  auto st = Details(s);
  EXPECT_EQ(st.details_size(), 1);
  auto stack = LastStack(st);
  ASSERT_GT(stack.frames_size(), 0);
  EXPECT_TRUE(contains(stack.frames(0).function(), "getAssociatedAppID"));
}

TEST(NewGRPCErrorTest, ExtraDetailsComeBeforeTheStack) {
  // Any protobuf message can serve as an extra detail; this one is easy to tell from a stack by
  // its type URL.
  generated::ResourceIdentifier extra;
  extra.set_resource("secrets");
  auto s = NewGRPCErrorWithCode(lowerError(), grpc::StatusCode::INVALID_ARGUMENT, {&extra});
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  auto st = Details(s);
  ASSERT_EQ(st.details_size(), 2);
  EXPECT_EQ(st.details(0).type_url(), "type.googleapis.com/generated.ResourceIdentifier");
  EXPECT_EQ(LastStack(st).frames_size() > 0, true);
}

// Builds an error directly from a status that already has one detail. It records no stack, so a
// stack found later must come from wrapping it.
Error notFoundWithDetail() {
  google::rpc::Status st;
  st.set_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
  st.set_message("app missing");
  generated::ResourceIdentifier id;
  id.set_name("my-app");
  st.add_details()->PackFrom(id);
  return Error(std::make_shared<GRPCStatusError>(st));
}

TEST(NewGRPCErrorTest, StatusErrorIsTakenUnchanged) {
  auto plain = NewGRPCError(NewStatusError(grpc::StatusCode::NOT_FOUND, "app missing"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(plain.error_message(), "app missing");
  // A status error without details also stays without them: no stack is added on the way.
  EXPECT_EQ(plain.error_details(), "");

  auto withDetail = NewGRPCError(notFoundWithDetail());
  EXPECT_EQ(withDetail.error_code(), grpc::StatusCode::NOT_FOUND);
  auto st = Details(withDetail);
  ASSERT_EQ(st.details_size(), 1);
  // The single detail is the original one, so conversion did not append a stack.
  EXPECT_EQ(stackCount(st), 0);
}

// Wrapping changes the message but not the code. The status message is the whole wrapped text,
// including the "rpc error" part, and the stack of the wrapping is appended after the original
// detail. That makes two details, with the test body as the first frame because Wrap is called
// here.
TEST(NewGRPCErrorTest, WrappedStatusKeepsItsCodeAndDetails) {
  auto err = platform::errors::Wrap(notFoundWithDetail(), "error getting App");
  EXPECT_EQ(err.Text(), "error getting App: rpc error: code = NotFound desc = app missing");
  auto s = NewGRPCError(err);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), err.Text());
  auto st = Details(s);
  ASSERT_EQ(st.details_size(), 2);
  EXPECT_EQ(st.details(0).type_url(), "type.googleapis.com/generated.ResourceIdentifier");
  auto stack = LastStack(st);
  ASSERT_GT(stack.frames_size(), 0);
  EXPECT_TRUE(contains(stack.frames(0).function(), "WrappedStatusKeepsItsCodeAndDetails"));
}

TEST(NewGRPCErrorTest, OkCodeCannotCarryDetails) {
  // A plain error, one with a stack and a status error all give the same answer. The plain one has
  // nothing to attach, so the OK code alone is enough for the refusal, and the caller gets UNKNOWN
  // instead of a success.
  for (const Error& err :
       {platform::errors::Errorf("x"), lowerError(), NewStatusError(grpc::StatusCode::OK, "y")}) {
    auto s = NewGRPCErrorWithCode(err, grpc::StatusCode::OK);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(),
              "error adding details to the gRPC error: no error details for status with code OK");
    EXPECT_EQ(s.error_details(), "");
  }
}

TEST(GRPCStatusErrorTest, RoundTripsAStatusWithDetails) {
  auto original = NewGRPCError(getAssociatedAppID());
  // The status becomes an error node that can be found again with As. Its text gains the code name
  // in front, and the stack detail is still in its proto.
  auto err = StatusToError(original);
  const auto* node = err.As<GRPCStatusError>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(err.Text(),
            "rpc error: code = Unknown desc = unable to get associated App ID: connection refused");
  EXPECT_EQ(node->Proto().details_size(), 1);
  // A number without a known name is printed as Code(42), not rejected.
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
  EXPECT_EQ(CodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
}

// Runs a throwing body through Guard and returns the answer.
template <class F>
grpc::Status guarded(F throwing) {
  // The explicit return type lets the lambda end with OK. That line is reached only if the body
  // does not throw, and the ABORTED checks of the callers then fail.
  return Guard([&]() -> grpc::Status {
    throwing();
    return grpc::Status::OK;
  });
}

// A type that is neither an exception, a string nor a number, so the message can only describe it
// by its type.
struct Opaque {
  int x;
};

// A null argument means that nothing was thrown, and the result is then empty instead of an
// ABORTED status.
TEST(HandlePanicTest, NoPanicNoError) { EXPECT_FALSE(HandlePanic(nullptr).has_value()); }

TEST(HandlePanicTest, ThrownValuesBecomeAbortedWithTheirPrintedForm) {
  struct Case {
    std::function<void()> body;
    std::string message;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("index out of range"); },
       "plugin panicked: index out of range"},
      {[] { throw std::logic_error("bad <state>"); }, "plugin panicked: bad <state>"},
      {[] { throw std::string("text value"); }, "plugin panicked: text value"},
      {[] { throw "literal"; }, "plugin panicked: literal"},
      {[] { throw 42; }, "plugin panicked: 42"},
      {[] { throw Opaque{1}; }, ""},  // checked by prefix below
  };
  for (const auto& c : cases) {
    auto s = guarded(c.body);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::ABORTED);
    // An empty message marks the Opaque case, whose exact text is left open: it needs the prefix
    // and the type name somewhere after it.
    if (c.message.empty()) {
      EXPECT_TRUE(s.error_message().starts_with("plugin panicked: ")) << s.error_message();
      EXPECT_TRUE(contains(s.error_message(), "Opaque")) << s.error_message();
    } else {
      EXPECT_EQ(s.error_message(), c.message);
    }
    // These values bring no stack, so one is taken while the panic is handled and its first frame
    // is HandlePanic itself.
    auto stack = LastStack(Details(s));
    ASSERT_GT(stack.frames_size(), 0);
    EXPECT_TRUE(isHandlePanic(stack.frames(0))) << stack.frames(0).DebugString();
    EXPECT_EQ(stackCount(Details(s)), 1);
  }
}

TEST(HandlePanicTest, PanicWithStackedErrorKeepsTextAndStack) {
  // The error inside brings its own text and stack, and both are used as they are: no "plugin
  // panicked" prefix, and the frames point to where the error was wrapped, not to where it was
  // caught.
  auto s = guarded([] { throw PanicError{getAssociatedAppID()}; });
  EXPECT_EQ(s.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(s.error_message(), "unable to get associated App ID: connection refused");
  auto stack = LastStack(Details(s));
  ASSERT_GT(stack.frames_size(), 0);
  EXPECT_TRUE(contains(stack.frames(0).function(), "getAssociatedAppID"));
  EXPECT_EQ(stack.frames(0).line(), wrapLine);
}

TEST(HandlePanicTest, PanicWithPlainErrorGetsPrefixAndDump) {
  // Errorf records no stack, so the message gets the prefix and a printed trace. The status still
  // carries a stack detail, which starts at HandlePanic as it does for other thrown values.
  auto s = guarded([] { throw PanicError{platform::errors::Errorf("nil map")}; });
  EXPECT_EQ(s.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_TRUE(s.error_message().starts_with("plugin panicked: nil map, stack trace: "))
      << s.error_message();
  EXPECT_TRUE(contains(s.error_message(), "HandlePanic")) << s.error_message();
  auto stack = LastStack(Details(s));
  ASSERT_GT(stack.frames_size(), 0);
  EXPECT_TRUE(isHandlePanic(stack.frames(0))) << stack.frames(0).DebugString();
}

// Without a throw, Guard returns the status of the body unchanged, so a returned error keeps
// UNKNOWN and does not become ABORTED.
TEST(GuardTest, PassesThroughWhatTheBodyAnswers) {
  auto ok = Guard([] { return grpc::Status::OK; });
  EXPECT_TRUE(ok.ok());
  auto err = Guard([] { return NewGRPCError(platform::errors::Errorf("returned")); });
  EXPECT_EQ(err.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(err.error_message(), "returned");
}

// A service whose method answers with whatever the test sets, so the status
// is checked after it crossed a real gRPC call.
class ScriptedService final : public generated::PluginLister::Service {
 public:
  // Has to be set before each call, since the handler runs whatever it finds here.
  std::function<grpc::Status()> answer;
  grpc::Status ListPlugins(grpc::ServerContext*, const generated::Empty*,
                           generated::ListPluginsResponse*) override {
    // Guard sits inside the handler, so a throwing answer becomes a status before it reaches gRPC.
    return Guard([&] { return answer(); });
  }
};

TEST(WireTest, StatusAndStackDetailCrossTheCall) {
  ScriptedService svc;
  grpc::ServerBuilder builder;
  builder.RegisterService(&svc);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // The builder adds no listening port; the stub reaches the server through an in-process channel.
  auto stub = generated::PluginLister::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  struct Case {
    std::function<grpc::Status()> answer;
    grpc::StatusCode code;
    std::string message;
    bool stack;
  };
  const Case cases[] = {
      {[] { return NewGRPCError(getAssociatedAppID()); }, grpc::StatusCode::UNKNOWN,
       "unable to get associated App ID: connection refused", true},
      {[] { return NewGRPCError(platform::errors::Errorf("plain")); }, grpc::StatusCode::UNKNOWN,
       "plain", false},
      {[]() -> grpc::Status { throw std::runtime_error("boom"); }, grpc::StatusCode::ABORTED,
       "plugin panicked: boom", true},
  };
  for (const auto& c : cases) {
    // The calls are synchronous, so the handler has finished with the previous answer before it is
    // replaced.
    svc.answer = c.answer;
    // A ClientContext serves one call only, so each case makes its own.
    grpc::ClientContext ctx;
    generated::ListPluginsResponse resp;
    auto s = stub->ListPlugins(&ctx, generated::Empty(), &resp);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    if (c.stack) {
      auto st = Details(s);
      EXPECT_EQ(stackCount(st), 1);
      EXPECT_GT(LastStack(st).frames_size(), 0);
    } else {
      // A plain error arrives with an empty trailer, which shows that the transport adds no
      // details either.
      EXPECT_EQ(s.error_details(), "");
    }
  }
  // Ends the server while svc still exists, as the server holds only a pointer to the service.
  server->Shutdown();
}

}  // namespace
}  // namespace pkg::plugin::framework::common
