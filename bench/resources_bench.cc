// Resource shapes: the App list scan of the namespace backup action and the
// typed re-encoding of a PackageInstall item.
//
//   BM_AppListScan/N        N realistic Apps (about 4 KB each) fed in 16 KB
//                           chunks through the cluster client's list decoder,
//                           every App type-checked by ScanApp, the matching App
//                           decoded; bytes/s is list text per second. Counters:
//                           heap_peak_over_base (bytes allocated above the
//                           level before the scan, at its highest) and
//                           largest_app (bytes of the largest App's text).
//   BM_AppListParseOnly/N   the same list, parsed but not scanned: the share
//                           of the time that is JSON parsing.
//   BM_ScanApp              ScanApp alone on one parsed App.
//   BM_DecodeApp            the full App decode of one parsed App.
//   BM_PackageInstallReencode  decode, annotate, encode of a 3 KB item.
//   BM_PackageInstallTextRoundTrip  the same from text to canonical text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "pkg/resources/resources.h"
#include "platform/json/json.h"
#include "platform/kube/list_decoder.h"

namespace {

namespace json = boost::json;
namespace res = pkg::resources;

// Returns one App as JSON text built by concatenation. Just id, name and ns depend on i; uids,
// times and images are the same in each App. For i = 100 the name is app-100, the namespace team-3
// (100 % 97) and the label ends in 1714557600000000100. The text is never checked here, so an edit
// that unbalances a brace or quote shows up later, where the text is parsed.
std::string makeApp(int i) {
  // A 64-bit value, since it does not fit in 32 bits. Adding i gives each App of a list its own
  // label, which the scan needs to match exactly one of them. appList repeats this formula for the
  // last App, so change both together.
  const std::string id = std::to_string(1714557600000000000LL + i);
  const std::string name = "app-" + std::to_string(i);
  const std::string ns = "team-" + std::to_string(i % 97);
  std::string stdout_text;
  for (int k = 0; k < 14; ++k) {
    // The doubled backslash puts the two characters \n in the text, which JSON reads as an escaped
    // line break. A raw line break inside a JSON string would not parse. It also leaves escapes
    // for the parser to undo, two in each of the 14 rounds.
    stdout_text += "Namespace  Name  Kind  Age  Op  Op st.  Wait to  Rs  Ri\\n" + ns +
                   "  deployment-" + std::to_string(k) +
                   "  Deployment  -  create  -  reconcile  -  -\\n";
  }
  return R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","metadata":{"annotations":)"
         R"({"kapp.k14s.io/identity":"v1;)" +
         ns + R"(/kappctrl.k14s.io/App/)" + name +
         R"(;kappctrl.k14s.io/v1alpha1","packaging.carvel.dev/package-ref-name":"pkg.example.com"},)"
         R"("creationTimestamp":"2024-05-01T10:00:00Z","finalizers":["finalizers.kapp-ctrl.k14s.io/delete"],)"
         R"("generation":2,"managedFields":[{"apiVersion":"kappctrl.k14s.io/v1alpha1","fieldsType":"FieldsV1",)"
         R"("fieldsV1":{"f:metadata":{"f:annotations":{".":{},"f:packaging.carvel.dev/package-ref-name":{}},)"
         R"("f:finalizers":{".":{},"v:\"finalizers.kapp-ctrl.k14s.io/delete\"":{}},"f:ownerReferences":)"
         R"({".":{},"k:{\"uid\":\"9a8b7c6d\"}":{}}},"f:spec":{".":{},"f:cluster":{},"f:deploy":{},"f:fetch":{},)"
         R"("f:noopDelete":{},"f:paused":{},"f:serviceAccountName":{},"f:syncPeriod":{},"f:template":{}}},)"
         R"("manager":"kapp-controller","operation":"Update","time":"2024-05-01T10:00:00Z"},)"
         R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","fieldsType":"FieldsV1","fieldsV1":{"f:status":{".":{},)"
         R"("f:conditions":{},"f:consecutiveReconcileSuccesses":{},"f:deploy":{".":{},"f:exitCode":{},)"
         R"("f:finished":{},"f:kapp":{".":{},"f:associatedResources":{}},"f:startedAt":{},"f:stdout":{},)"
         R"("f:updatedAt":{}},"f:fetch":{},"f:friendlyDescription":{},"f:inspect":{},"f:observedGeneration":{},)"
         R"("f:template":{}}},"manager":"kapp-controller","operation":"Update","subresource":"status",)"
         R"("time":"2024-05-01T10:02:13.123456Z"}],"name":")" +
         name + R"(","namespace":")" + ns +
         R"(","ownerReferences":[{"apiVersion":"packaging.carvel.dev/v1alpha1","blockOwnerDeletion":true,)"
         R"("controller":true,"kind":"PackageInstall","name":")" +
         name +
         R"(","uid":"9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d"}],"resourceVersion":"51240",)"
         R"("uid":"11111111-2222-4333-8444-555555555555"},"spec":{"cluster":null,"deploy":[{"kapp":)"
         R"({"rawOptions":["--wait-timeout=5m","--kube-api-qps=20","--kube-api-burst=30"]}}],"fetch":)"
         R"([{"imgpkgBundle":{"image":"registry.example.com/packages/pkg@sha256:0123456789abcdef",)"
         R"("secretRef":{"name":"registry-creds"}}}],"noopDelete":false,"paused":false,)"
         R"("serviceAccountName":"pkg-sa","syncPeriod":"10m0s","template":[{"ytt":{"paths":["config/"],)"
         R"("valuesFrom":[{"secretRef":{"name":")" +
         name + R"(-values"}},{"configMapRef":{"name":")" + name +
         R"(-config"}}]}},{"kbld":{"paths":["-",".imgpkg/images.yml"]}}]},"status":)"
         R"({"conditions":[{"message":"","status":"True","type":"ReconcileSucceeded"}],)"
         R"("consecutiveReconcileSuccesses":42,"deploy":{"exitCode":0,"finished":true,"kapp":)"
         R"({"associatedResources":{"groupKinds":[{"group":"apps","kind":"Deployment"},)"
         R"({"group":"","kind":"Service"},{"group":"","kind":"ConfigMap"}],"label":"kapp.k14s.io/app=)" +
         id + R"(","namespaces":[")" + ns +
         R"("]}},"startedAt":"2024-05-01T10:02:00Z","stdout":")" + stdout_text +
         R"(","updatedAt":"2024-05-01T10:02:13Z"},"fetch":{"exitCode":0,"startedAt":"2024-05-01T10:01:58Z",)"
         R"("stdout":"resolved image registry.example.com/packages/pkg","updatedAt":"2024-05-01T10:01:59Z"},)"
         R"("friendlyDescription":"Reconcile succeeded","observedGeneration":2,"template":{"exitCode":0,)"
         R"("stderr":"resolve | final: registry.example.com/packages/pkg@sha256:0123456789abcdef",)"
         R"("updatedAt":"2024-05-01T10:02:00Z"}}})";
}

// A generated list with the facts the benchmarks need about it: largestApp is reported as a
// counter, and lastLabel is the label the scan looks for.
struct AppList {
  std::string text;
  size_t largestApp = 0;
  std::string lastLabel;
};

// Builds the list for n once and keeps it for the life of the program, since the library may call
// a benchmark function several times while it settles the iteration count. The returned reference
// stays valid when other sizes are added, because std::map does not move its nodes. The cache has
// no lock, so it must be used from one thread.
const AppList& appList(int n) {
  static std::map<int, AppList> cache;
  auto [it, fresh] = cache.try_emplace(n);
  if (fresh) {
    AppList& l = it->second;
    l.text = R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","items":[)";
    for (int i = 0; i < n; ++i) {
      // The comma goes before each App but the first, so the array has no trailing comma, which
      // strict JSON rejects.
      if (i) l.text += ',';
      const std::string app = makeApp(i);
      l.largestApp = std::max(l.largestApp, app.size());
      l.text += app;
    }
    l.text += R"(],"kind":"AppList","metadata":{"resourceVersion":"99999"}})";
    // The label of the App with index n - 1: for n = 1000 it ends in 0999. With the match in last
    // place, a scan has to check the whole list before it finds it. For n = 0 no App carries this
    // label.
    l.lastLabel = "kapp.k14s.io/app=" + std::to_string(1714557600000000000LL + n - 1);
  }
  return it->second;
}

// Adds two glibc figures: uordblks covers blocks carved from the arenas, hblkhd the blocks that
// malloc maps on their own. Large buffers usually land in the second, so leaving it out would hide
// them.
size_t heapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// Shared body of the two list benchmarks. With scan false the callback returns before ScanApp but
// still counts items and samples the heap, so the difference between the two times is the scan
// plus one full decode.
void scanList(benchmark::State& state, bool scan) {
  // Fetched before the timed loop, so building the text is not timed and its memory is already
  // part of base.
  const AppList& list = appList(int(state.range(0)));
  constexpr size_t kChunk = 16 * 1024;
  // Declared outside the loop, so it keeps the highest sample over all iterations of this run.
  size_t peak = 0;
  for (auto _ : state) {
    // Taken before the decoder exists, so whatever the decoder and the found App hold counts
    // towards the peak.
    const size_t base = heapInUse();
    std::optional<res::App> found;
    size_t items = 0;
    platform::kube::ListDecoder decoder(
        [&](const json::object& item) -> platform::errors::Status {
          ++items;
          // The heap is sampled at every 256th item to keep the statistics call out of most
          // callbacks. For 1000 Apps that means items 256, 512 and 768, with one more sample after
          // Finish. A list shorter than 256 has only that last one.
          if (items % 256 == 0) peak = std::max(peak, heapInUse() - base);
          if (!scan) return {};
          auto view = res::ScanApp(item);
          // A scan or decode error is handed back to the decoder as the callback's status rather
          // than dropped.
          if (!view) return platform::errors::Fail(view.error());
          // The cheap view decides whether the costly typed decode runs. The label is compared
          // only for an App with a kapp deploy, and !found keeps the first match, so at most one
          // App per pass is fully decoded.
          if (!found && view->HasDeployKapp && view->AssociatedLabel == list.lastLabel) {
            auto app = res::Decode<res::App>(item);
            if (!app) return platform::errors::Fail(app.error());
            found = std::move(*app);
          }
          return {};
        },
        "kappctrl.k14s.io/v1alpha1", "App");
    // Chunks are cut by size alone, so an App may be split across two or more of them. substr
    // shortens the last one: a text of 40000 bytes goes in as 16384, 16384 and 7232.
    for (size_t off = 0; off < list.text.size(); off += kChunk) {
      if (!decoder.Write(std::string_view(list.text).substr(off, kChunk))) {
        state.SkipWithError("list write failed");
        return;
      }
    }
    // Called once, after the last Write, so that a list which ends too early can be reported.
    if (!decoder.Finish()) {
      state.SkipWithError("list finish failed");
      return;
    }
    // Sampled while the decoder and found are still alive; after the loop body their memory would
    // be gone from the figure.
    peak = std::max(peak, heapInUse() - base);
    // Guards the measurement: without a match the full decode never ran, and the time would not
    // stand for the action's scan.
    if (scan && !found) {
      state.SkipWithError("no App matched");
      return;
    }
    benchmark::DoNotOptimize(found);
  }
  // Each iteration reads the whole text once, so the total is iterations times its size; the
  // library divides it by the time.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(list.text.size()));
  state.counters["heap_peak_over_base"] = double(peak);
  state.counters["largest_app"] = double(list.largestApp);
  state.counters["list_bytes"] = double(list.text.size());
}

void BM_AppListScan(benchmark::State& state) { scanList(state, true); }
void BM_AppListParseOnly(benchmark::State& state) { scanList(state, false); }
// Two sizes a factor of ten apart show whether the heap peak grows with the list or stays level.
BENCHMARK(BM_AppListScan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppListParseOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ScanApp(benchmark::State& state) {
  // Parsed once outside the loop, so only ScanApp is timed. The result is dereferenced unchecked,
  // which relies on makeApp giving valid JSON.
  const json::value app = *platform::json::Parse(makeApp(7));
  for (auto _ : state) benchmark::DoNotOptimize(res::ScanApp(app.as_object()));
}
BENCHMARK(BM_ScanApp);

void BM_DecodeApp(benchmark::State& state) {
  // The same App 7 as in BM_ScanApp, so the two times compare directly: the partial view against
  // the full decode.
  const json::value app = *platform::json::Parse(makeApp(7));
  for (auto _ : state) benchmark::DoNotOptimize(res::Decode<res::App>(app.as_object()));
}
BENCHMARK(BM_DecodeApp);

// A PackageInstall of about 3 KB as a cluster returns it.
std::string packageInstallText() {
  // Fourteen filler annotations, with values of "value-" and 60 equal letters, a to n. An entry
  // takes 96 bytes, or 97 from index 10 on, so together they add 10 * 96 + 4 * 97 = 1348 bytes.
  // Each ends in a comma because the fixed annotation follows them.
  std::string annotations;
  for (int i = 0; i < 14; ++i) {
    annotations += R"("example.com/annotation-)" + std::to_string(i) + R"(":"value-)" +
                   std::string(60, char('a' + i)) + R"(",)";
  }
  // Mixes shapes the typed decode must handle: an empty object (prereleases), empty strings
  // (message, usefulErrorMessage), and one secretRef with a key beside one without.
  return R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","metadata":{)"
         R"("annotations":{)" +
         annotations +
         R"("packaging.carvel.dev/package-ServiceAccount":"cert-manager-sa"},)"
         R"("creationTimestamp":"2024-05-01T10:00:00Z","finalizers":)"
         R"(["finalizers.packageinstall.packaging.carvel.dev/delete"],"generation":3,"managedFields":[)"
         R"({"apiVersion":"packaging.carvel.dev/v1alpha1","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":)"
         R"({"f:annotations":{".":{},"f:packaging.carvel.dev/package-ServiceAccount":{}}},"f:spec":{".":{},)"
         R"("f:packageRef":{".":{},"f:refName":{},"f:versionSelection":{".":{},"f:constraints":{}}},)"
         R"("f:serviceAccountName":{},"f:syncPeriod":{},"f:values":{}}},"manager":"kctrl","operation":"Update",)"
         R"("time":"2024-05-01T10:00:00Z"},{"apiVersion":"packaging.carvel.dev/v1alpha1","fieldsType":)"
         R"("FieldsV1","fieldsV1":{"f:status":{".":{},"f:conditions":{},"f:friendlyDescription":{},)"
         R"("f:lastAttemptedVersion":{},"f:observedGeneration":{},"f:version":{}}},"manager":)"
         R"("kapp-controller","operation":"Update","subresource":"status","time":"2024-05-01T10:02:13Z"}],)"
         R"("name":"cert-manager","namespace":"carvel-packages","resourceVersion":"51234",)"
         R"("uid":"9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d"},"spec":{"packageRef":{"refName":)"
         R"("cert-manager.community.example.com","versionSelection":{"constraints":">=1.11.0",)"
         R"("prereleases":{}}},"serviceAccountName":"cert-manager-sa","syncPeriod":"10m","values":[)"
         R"({"secretRef":{"name":"cert-manager-values","key":"values.yaml"}},)"
         R"({"secretRef":{"name":"cert-manager-overlays"}}]},"status":{"conditions":[{"message":"",)"
         R"("status":"True","type":"ReconcileSucceeded"}],"friendlyDescription":"Reconcile succeeded",)"
         R"("lastAttemptedVersion":"1.11.1","observedGeneration":3,"version":"1.11.1",)"
         R"("usefulErrorMessage":""}})";
}

void BM_PackageInstallReencode(benchmark::State& state) {
  const std::string text = packageInstallText();
  // Parsed outside the loop: the timing starts from a JSON tree and ends at one, with no text
  // involved.
  const json::value item = *platform::json::Parse(text);
  for (auto _ : state) {
    // Decoded anew in each iteration because the next line changes the result; item itself stays
    // as it was.
    auto pi = res::Decode<res::PackageInstall>(item.as_object());
    // The item has no annotation of this name, so this adds one: 15 become 16, and the encoded
    // object is larger than the input.
    pi->Metadata.Annotations["backup.orvanta.io/must-include-additional-items"] = "true";
    benchmark::DoNotOptimize(res::Encode(*pi));
  }
  state.counters["item_bytes"] = double(text.size());
}
BENCHMARK(BM_PackageInstallReencode);

// The same with the encoded object in a monotonic arena, as a service that
// writes the reply and drops the object can do.
void BM_PackageInstallReencodeArena(benchmark::State& state) {
  const std::string text = packageInstallText();
  const json::value item = *platform::json::Parse(text);
  for (auto _ : state) {
    // A new arena per iteration, declared before anything that uses it. It releases its memory
    // only when destroyed, so one kept across iterations would grow without end. The encoded
    // object is a temporary that dies within its own statement, before the arena does, as it must.
    json::monotonic_resource arena;
    auto pi = res::Decode<res::PackageInstall>(item.as_object());
    pi->Metadata.Annotations["backup.orvanta.io/must-include-additional-items"] = "true";
    // Only the encoded object uses the arena; the typed decode above is not given it. The gap to
    // BM_PackageInstallReencode is thus the allocation cost of the encode side.
    benchmark::DoNotOptimize(res::Encode(*pi, &arena));
  }
  state.counters["item_bytes"] = double(text.size());
}
BENCHMARK(BM_PackageInstallReencodeArena);

void BM_PackageInstallTextRoundTrip(benchmark::State& state) {
  const std::string text = packageInstallText();
  for (auto _ : state) {
    // Parsing belongs to the timed work here. The four benchmarks that follow time parse, decode,
    // encode and write on their own, to show where this total goes.
    auto item = platform::json::Parse(text);
    auto pi = res::Decode<res::PackageInstall>(*item);
    pi->Metadata.Annotations["backup.orvanta.io/must-include-additional-items"] = "true";
    benchmark::DoNotOptimize(platform::json::Write(json::value(res::Encode(*pi))));
  }
  state.counters["item_bytes"] = double(text.size());
}
BENCHMARK(BM_PackageInstallTextRoundTrip);

void BM_PackageInstallParse(benchmark::State& state) {
  const std::string text = packageInstallText();
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::Parse(text));
}
BENCHMARK(BM_PackageInstallParse);

void BM_PackageInstallDecode(benchmark::State& state) {
  const json::value item = *platform::json::Parse(packageInstallText());
  for (auto _ : state) benchmark::DoNotOptimize(res::Decode<res::PackageInstall>(item.as_object()));
}
BENCHMARK(BM_PackageInstallDecode);

void BM_PackageInstallEncode(benchmark::State& state) {
  const json::value item = *platform::json::Parse(packageInstallText());
  // Decoded once and const: without the added annotation, each iteration encodes the same object.
  const auto pi = *res::Decode<res::PackageInstall>(item.as_object());
  for (auto _ : state) benchmark::DoNotOptimize(res::Encode(pi));
}
BENCHMARK(BM_PackageInstallEncode);

void BM_PackageInstallWrite(benchmark::State& state) {
  const json::value item = *platform::json::Parse(packageInstallText());
  // Writes the parsed item itself, not a re-encoded one, so the typed layer has no part in this
  // time.
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::Write(item));
}
BENCHMARK(BM_PackageInstallWrite);

}  // namespace

BENCHMARK_MAIN();
