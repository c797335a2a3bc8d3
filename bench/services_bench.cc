// Plugin services: a restore Execute over the socket against an empty health
// Check on the same channel, and the in-process item decode + canonical
// encode. Budgets: Execute with a 3 KB item <= 1.5x Check (<= 1.2x with a
// minimal item); decode + encode of 3 KB <= 10 us.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "PluginLister.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/plugin/framework/common/item_codec.h"
#include "tests/support/env.h"
#include "tools/driver/plugin_driver.h"

namespace {

// About 3 KB: a PackageInstall with the metadata a live object carries.
std::string item3KB(const std::string& name) {
  // Six managedFields entries make up much of the size. They differ only in the last digit of
  // their time, 10:00:00Z to 10:00:05Z, and the comma precedes each but the first.
  std::string managed;
  for (int i = 0; i < 6; ++i) {
    managed +=
        std::string(i ? "," : "") +
        R"({"apiVersion":"packaging.carvel.dev/v1alpha1","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":)"
        R"({"f:annotations":{".":{},"f:kapp.k14s.io/identity":{}}},"f:spec":{".":{},"f:packageRef":{}}},)"
        R"("manager":"kapp","operation":"Update","time":"2024-05-01T10:00:0)" +
        std::to_string(i) + R"(Z"})";
  }
  // The name goes into the JSON unescaped, so it must not hold quotes or backslashes. The callers
  // pass plain words.
  return R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","metadata":{"name":")" +
         name +
         R"(","namespace":"apps","uid":"5b0c2f8e-1c7a-4d53-9f0e-0c8b1d2a3e4f","resourceVersion":"123456",)"
         R"("generation":3,"creationTimestamp":"2024-05-01T10:00:00Z","labels":{"app":"cert-manager",)"
         R"("kapp.k14s.io/app":"1714557600123456789"},"annotations":{"kapp.k14s.io/identity":)"
         R"("v1;apps/packaging.carvel.dev/PackageInstall/cert-manager;packaging.carvel.dev/v1alpha1"},)"
         R"("managedFields":[)" +
         managed +
         R"(]},"spec":{"serviceAccountName":"cert-manager-sa","packageRef":{"refName":"cert-manager.community.example.com",)"
         R"("versionSelection":{"constraints":">=1.12.0 <2.0.0","prereleases":{}}},"values":[{"secretRef":{"name":)"
         R"("cert-manager-values"}}],"syncPeriod":"10m0s"},"status":{"conditions":[{"type":"ReconcileSucceeded",)"
         R"("status":"True","message":"","reason":""}],"observedGeneration":3,"version":"1.12.2",)"
         R"("lastAttemptedVersion":"1.12.2","friendlyDescription":"Reconcile succeeded","usefulErrorMessage":""}})";
}

// Starts the plugin process on first use and shares it, so the benchmarks that use the socket run
// against one warm process and channel. The static initializer runs once. Since release() gives up
// ownership and nothing deletes the object, no destructor stops the process at exit; main does
// that with an explicit call.
tools::driver::PluginProcess* process() {
  static tools::driver::PluginProcess* p = [] {
    tools::driver::Options opts;
    opts.binary = testsupport::EnvPath("ORVANTA_SERVICES_TESTPLUGINS");
    auto started = tools::driver::PluginProcess::Start(std::move(opts));
    if (!started) {
      std::cerr << "starting the test plugins: " << started.error().Text() << "\n";
      // Without the process no socket benchmark can run, so the whole program ends here instead of
      // skipping them one by one.
      std::exit(1);
    }
    return started->release();
  }();
  return p;
}

void BM_HealthCheck(benchmark::State& state) {
  auto stub = grpc::health::v1::Health::NewStub(process()->Channel());
  // Left empty: in the gRPC health protocol an empty service name asks about the server as a
  // whole.
  grpc::health::v1::HealthCheckRequest req;
  grpc::health::v1::HealthCheckResponse resp;
  for (auto _ : state) {
    // A ClientContext serves a single call and must not be reused, so each iteration makes its
    // own. Stub, request and response are kept across calls.
    grpc::ClientContext ctx;
    auto s = stub->Check(&ctx, req, &resp);
    if (!s.ok()) state.SkipWithError(s.error_message().c_str());
  }
}
// Real time, because the work happens in another process and the CPU time of this thread would
// leave out the wait for it.
BENCHMARK(BM_HealthCheck)->UseRealTime();

// Timed body for both item sizes. The request is filled once, before the loop, so an iteration
// covers sending it, the plugin's work and reading the reply.
void executeRestore(benchmark::State& state, const std::string& item) {
  auto stub = generated::RestoreItemAction::NewStub(process()->Channel());
  generated::RestoreItemActionExecuteRequest req;
  req.set_plugin("test.dev/ria");
  req.set_item(item);
  // The item travels twice, as the current and as the backed-up object, so a 3 KB item makes a
  // request of about 6 KB. The byte rate below counts it once.
  req.set_itemfrombackup(item);
  req.set_restore(R"({"kind":"Restore","spec":{"backupName":"b1"}})");
  generated::RestoreItemActionExecuteResponse resp;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto s = stub->Execute(&ctx, req, &resp);
    if (!s.ok()) state.SkipWithError(s.error_message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * item.size());
}

void BM_ExecuteRestore3KB(benchmark::State& state) {
  executeRestore(state, item3KB("passthrough"));
}
BENCHMARK(BM_ExecuteRestore3KB)->UseRealTime();

void BM_ExecuteRestoreMinimal(benchmark::State& state) {
  // Carries the same name as the 3 KB item, which leaves kind and size as the differences between
  // the two runs.
  executeRestore(state, R"({"kind":"ConfigMap","metadata":{"name":"passthrough"}})");
}
BENCHMARK(BM_ExecuteRestoreMinimal)->UseRealTime();

void BM_DecodeEncode3KB(benchmark::State& state) {
  const std::string text = item3KB("update");
  for (auto _ : state) {
    auto item = pkg::plugin::framework::common::DecodeItem(text);
    if (!item) state.SkipWithError(item.error().Text().c_str());
    // Encoding takes the item by move, so nothing is left to encode a second time; that is why the
    // decode sits inside the loop.
    auto out = pkg::plugin::framework::common::EncodeItem(std::move(*item));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_DecodeEncode3KB);

// Reference: the JSON library's own parse and (unsorted) serialize.
void BM_BoostRoundTrip3KB(benchmark::State& state) {
  // The same text as in BM_DecodeEncode3KB, so the gap between the two is what DecodeItem and
  // EncodeItem add to plain parsing and serializing.
  const std::string text = item3KB("update");
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    auto out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_BoostRoundTrip3KB);

// Reference: a trivial method of another synchronous service on the channel.
void BM_ListPlugins(benchmark::State& state) {
  auto stub = generated::PluginLister::NewStub(process()->Channel());
  generated::Empty req;
  generated::ListPluginsResponse resp;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto s = stub->ListPlugins(&ctx, req, &resp);
    if (!s.ok()) state.SkipWithError(s.error_message().c_str());
  }
}
BENCHMARK(BM_ListPlugins)->UseRealTime();

}  // namespace

// Written out in place of BENCHMARK_MAIN because the shared plugin process has to be stopped after
// the last benchmark, and its exit has to count in the result.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Three outcomes fail the run: the shutdown call itself fails, the process did not end by a
  // normal exit, or it exited with a code other than 0. The order matters, since st may be read
  // only once it is known to hold a value. If a filter picked only in-process benchmarks, this
  // call is the first use and starts the process just to stop it.
  if (auto st = process()->ShutdownAndWait(); !st || !st->exited || st->code != 0) {
    std::cerr << "test plugins did not shut down cleanly\n";
    return 1;
  }
  return 0;
}
