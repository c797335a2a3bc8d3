// RuntimeWarmUp starts gRPC on a thread of its own; destroying it must wait
// for that start and give back its reference, or a process that ends before
// serving would exit with gRPC half started (or never shut it down).
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include "platform/transport/transport.h"

namespace {

using platform::transport::RuntimeWarmUp;

TEST(RuntimeWarmUpTest, DestroyingItWaitsAndReleasesGrpc) {
  ASSERT_FALSE(grpc_is_initialized());
  for (int i = 0; i < 3; ++i) {
    { RuntimeWarmUp warm; }
    EXPECT_FALSE(grpc_is_initialized()) << "round " << i;
  }
}

TEST(RuntimeWarmUpTest, GrpcIsUsableWhileItRunsAndAfterItEnds) {
  std::shared_ptr<grpc::ServerCredentials> creds;
  {
    RuntimeWarmUp warm;
    // Taking credentials initialises gRPC too; it must not race the
    // background start.
    creds = grpc::InsecureServerCredentials();
    ASSERT_NE(creds, nullptr);
    EXPECT_TRUE(grpc_is_initialized());
  }
  // The credentials hold their own reference.
  EXPECT_TRUE(grpc_is_initialized());
  creds.reset();
  EXPECT_FALSE(grpc_is_initialized());
}

}  // namespace
