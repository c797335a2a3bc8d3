// Shared by the services' end-to-end tests: starting the test-plugins program
// as Orvanta does, a fixture that serves a whole suite from one such process,
// reading a failed call's status details, and items.
#pragma once

#include <google/protobuf/any.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared.pb.h"
#include "google/rpc/status.pb.h"
#include "tests/support/env.h"
#include "tools/driver/plugin_driver.h"

namespace services_e2e {

using tools::driver::PluginProcess;

inline std::unique_ptr<PluginProcess> StartTestPlugins(bool empty = false) {
  tools::driver::Options opts;
  opts.binary = testsupport::EnvPath("ORVANTA_SERVICES_TESTPLUGINS");
  if (empty) opts.env["SERVICES_TESTPLUGINS_EMPTY"] = "1";
  auto p = PluginProcess::Start(std::move(opts));
  if (!p) {
    ADD_FAILURE() << "starting the test plugins: " << p.error().Text();
    return nullptr;
  }
  return std::move(*p);
}

// One test-plugins process (every plugin registered) for a whole test suite.
// It must still be serving after each test (an action's Name is never called,
// the test plugins abort there, and no panic takes the process down) and end
// with status 0. A fixture that makes stubs in its own SetUp calls this one
// first, under ASSERT_NO_FATAL_FAILURE.
class TestPluginsSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() { proc_ = StartTestPlugins().release(); }
  static void TearDownTestSuite() {
    if (proc_ != nullptr) {
      auto st = proc_->ShutdownAndWait();
      EXPECT_TRUE(st && st->exited && st->code == 0);
    }
    delete proc_;
    proc_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(proc_, nullptr); }
  void TearDown() override {
    if (proc_ != nullptr) {
      EXPECT_FALSE(proc_->exited()) << proc_->Stderr();
    }
  }
  static std::shared_ptr<grpc::Channel> ch() { return proc_->Channel(); }

  inline static PluginProcess* proc_ = nullptr;
};

// A client context with a deadline, so that no call can hang a test.
inline std::unique_ptr<grpc::ClientContext> Ctx() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return c;
}

// What a failed call carried in "grpc-status-details-bin".
struct Details {
  bool present = false;
  google::rpc::Status status;
  std::vector<generated::Stack> stacks;
  int others = 0;         // details that are not a Stack
  bool stackLast = true;  // every Stack comes after every other detail
};

inline Details ReadDetails(const grpc::Status& s) {
  Details d;
  if (s.error_details().empty()) return d;
  d.present = true;
  EXPECT_TRUE(d.status.ParseFromString(s.error_details()));
  for (const auto& any : d.status.details()) {
    if (any.type_url() == "type.googleapis.com/generated.Stack") {
      generated::Stack st;
      EXPECT_TRUE(any.UnpackTo(&st));
      d.stacks.push_back(st);
    } else {
      ++d.others;
      if (!d.stacks.empty()) d.stackLast = false;
    }
  }
  return d;
}

// Checks a failed call's status as the host reads it: code, message, and the
// detail's first frame (the place the host reports the error at). An empty
// `firstFunction` means no Stack may be sent.
inline void ExpectFailure(const grpc::Status& s, grpc::StatusCode code, const std::string& message,
                          const std::string& firstFunction, bool messageIsPrefix = false) {
  EXPECT_EQ(s.error_code(), code) << s.error_message();
  if (messageIsPrefix) {
    EXPECT_TRUE(s.error_message().starts_with(message)) << s.error_message();
  } else {
    EXPECT_EQ(s.error_message(), message);
  }
  Details d = ReadDetails(s);
  if (d.present) {
    // Newer hosts turn a mismatch between the two into Internal.
    EXPECT_EQ(d.status.code(), static_cast<int>(s.error_code()));
    EXPECT_EQ(d.status.message(), s.error_message());
  }
  if (firstFunction.empty()) {
    EXPECT_TRUE(d.stacks.empty()) << "unexpected Stack detail, first frame "
                                  << d.stacks[0].frames(0).function();
    return;
  }
  ASSERT_EQ(d.stacks.size(), 1u) << s.error_message();
  EXPECT_TRUE(d.stackLast);
  ASSERT_GT(d.stacks[0].frames_size(), 0);
  EXPECT_LE(d.stacks[0].frames_size(), 32);
  EXPECT_NE(d.stacks[0].frames(0).function().find(firstFunction), std::string::npos)
      << "first frame: " << d.stacks[0].frames(0).function() << " (" << d.stacks[0].frames(0).file()
      << ":" << d.stacks[0].frames(0).line() << ")";
}

// An item whose metadata.name tells the test plugins what to do.
inline std::string Item(const std::string& mode, const std::string& kind = "ConfigMap") {
  return R"({"apiVersion":"v1","kind":")" + kind + R"(","metadata":{"name":")" + mode +
         R"(","namespace":"ns"}})";
}

inline std::string NotFound(const std::string& kind, const std::string& name) {
  return kind + " plugin: " + name + " was not found or has an invalid name format";
}

}  // namespace services_e2e
