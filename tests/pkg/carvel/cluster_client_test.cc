// The process's cluster client: the start-up failure line and the scheme of
// the five group-version sets.
#include "pkg/carvel/cluster_client.h"

#include <gtest/gtest.h>

#include "tests/support/kube.h"

namespace pkg::carvel {
namespace {

using kubetest::Env;
using kubetest::kEmptyConfig;
using kubetest::SimpleKubeconfig;
using kubetest::TempDir;
using platform::kube::Scheme;

// Nothing has been written to the HOME directory and KUBECONFIG is absent, so creation fails. The
// error is the fixed prefix followed by kEmptyConfig.
TEST(ClusterClient, FailureLineAndRate) {
  TempDir dir;
  auto c = NewClusterClientWith(Env({{"HOME", dir.path()}}, dir));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(),
            std::string("ERROR: Failed creating kubernetes client: ") + kEmptyConfig);

  // No server is started for this address, so creation has to succeed from the file alone, without
  // an answer from the cluster.
  dir.Write("kc", SimpleKubeconfig("https://127.0.0.1:1"));
  c = NewClusterClientWith(Env({{"KUBECONFIG", dir / "kc"}}, dir));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->ClientConfig()->QPS, -1);
}

TEST(ClusterClient, SchemeRegistersTheFiveSetsInOrder) {
  Scheme s;
  ASSERT_TRUE(AddToScheme(s).has_value());
  auto gvs = s.GroupVersions();
  // The iterator arithmetic below needs at least four entries. Only the front and the last four
  // are pinned, so further group-versions registered between them do not fail the test.
  ASSERT_GE(gvs.size(), 5u);
  EXPECT_EQ(gvs.front(), "v1");
  std::vector<std::string> tail(gvs.end() - 4, gvs.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"apiextensions.k8s.io/v1beta1",
                                            "apiextensions.k8s.io/v1", "kappctrl.k14s.io/v1alpha1",
                                            "packaging.carvel.dev/v1alpha1"}));
  EXPECT_FALSE(s.Has("snapshot.storage.k8s.io", "v1"));
  EXPECT_FALSE(s.Has("data.packaging.carvel.dev", "v1alpha1"));
}

}  // namespace
}  // namespace pkg::carvel
