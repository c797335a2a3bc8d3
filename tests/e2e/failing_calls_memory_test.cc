// Many backup calls failing at once, against the real plugin binary. Each
// failure renders its error's stack (function, file, line per frame) on the
// gRPC thread that serves the call; symbolising must share one bounded
// symbolizer across those threads, so the plugin's memory stays near its idle
// size instead of growing with every thread that meets an error.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Shared.pb.h"
#include "google/rpc/status.pb.h"
#include "tests/support/actions_e2e.h"
#include "tools/kubestub/fixtures.h"

namespace actions_e2e {
namespace {

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// The first frame of the call's stack detail, or an empty frame.
generated::StackFrame FirstFrame(const grpc::Status& st) {
  google::rpc::Status rs;
  if (!rs.ParseFromString(st.error_details())) return {};
  for (const auto& any : rs.details()) {
    generated::Stack stack;
    if (any.UnpackTo(&stack) && stack.frames_size() > 0) return stack.frames(0);
  }
  return {};
}

TEST(FailingCallsMemoryTest, SixtyFourConcurrentFailuresShareOneSymbolizer) {
  auto cl = Cluster::Start();
  ASSERT_NE(cl, nullptr);
  // Every request to the API answers 500.
  cl->api->InjectFailure(kubestub::Failure{.PathPrefix = ""});
  const std::string item = platform::json::Write(kubestub::SyntheticPackageInstall("ns", "p"));
  // Discovery is the first request to fail.
  const std::string want =
      "unable to get associated App ID: failed to get API group resources: unable to retrieve the "
      "complete "
      "list of server APIs: kappctrl.k14s.io/v1alpha1: Internal error occurred: injected failure";

  constexpr int kCalls = 64;
  std::vector<grpc::Status> results(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      v2::ExecuteResponse resp;
      results[i] = cl->Backup(kPackageInstallAction, item, R"({"spec":{}})", &resp);
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(results[i].error_message(), want);
    // The stack is symbolised: the error was made in the action's own code,
    // named by its repository-relative path and a real line.
    auto f = FirstFrame(results[i]);
    EXPECT_TRUE(f.file().starts_with("pkg/")) << f.file();
    EXPECT_GT(f.line(), 0);
    EXPECT_NE(f.function(), "unknown");
  }

  long peakKB = tools::driver::ProcessStatusKB(cl->plugin->pid(), "VmHWM");
  ASSERT_GT(peakKB, 0);
  if (UnderAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident; peak " << peakKB / 1024
                 << " MB";
  }
  // Measured: about 25 MB for the release binary after 640 such calls, 64
  // at a time (bench/RESULTS.md). A symbolizer per thread loaded the binary's
  // debug information once for each of them, some 45 MB apiece: 2 GB.
  EXPECT_LT(peakKB, 150 * 1024) << "plugin peak resident memory";
}

}  // namespace
}  // namespace actions_e2e
