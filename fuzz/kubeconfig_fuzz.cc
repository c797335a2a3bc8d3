// Fuzz target for kubeconfig files: parsing a file's text, merging two
// files, and turning the current context into client settings. Nothing is
// read from disk: the texts come from the input, and a token file named in
// them is dropped before the settings are made.
//
// Input: two kubeconfig texts separated by the first "\n---\n" (the second
// may be absent). Properties:
//   - parsing never crashes, and an empty text is an empty configuration;
//   - the merge keeps every name of both files, and each entry is the
//     first file's when both name it (by its origin);
//   - the current context is the first file's, or the second's when the
//     first sets none;
//   - the client settings of the merge are made or refused, never a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/kube/kubeconfig.h"

namespace {

namespace kc = platform::kube;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kubeconfig_fuzz: %s\n", what.c_str());
  std::abort();
}

template <class Map>
void checkMerged(const char* what, const Map& first, const Map& second, const Map& merged) {
  if (merged.size() > first.size() + second.size())
    fail(std::string(what) + ": the merge invented entries");
  for (const auto& [name, entry] : second) {
    if (!merged.contains(name)) fail(std::string(what) + " " + name + " lost in the merge");
  }
  for (const auto& [name, entry] : first) {
    auto it = merged.find(name);
    if (it == merged.end()) fail(std::string(what) + " " + name + " lost in the merge");
    if (it->second.LocationOfOrigin != entry.LocationOfOrigin) {
      fail(std::string(what) + " " + name + ": the second file's entry won");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t sep = in.find("\n---\n");
  const std::string_view a = in.substr(0, sep);
  const std::string_view b =
      sep == std::string_view::npos ? std::string_view() : in.substr(sep + 5);

  auto fa = kc::ParseKubeconfig(a, "/fuzz/a/config");
  auto fb = kc::ParseKubeconfig(b, "/fuzz/b/config");
  if (b.empty()) {
    if (!fb) fail("an empty text did not parse: " + fb.error().Text());
    if (!fb->Clusters.empty() || !fb->AuthInfos.empty() || !fb->Contexts.empty() ||
        !fb->CurrentContext.empty()) {
      fail("an empty text gave entries");
    }
  }
  if (!fa || !fb) return 0;

  kc::Kubeconfig merged = kc::MergeKubeconfigs({*fa, *fb});
  checkMerged("cluster", fa->Clusters, fb->Clusters, merged.Clusters);
  checkMerged("user", fa->AuthInfos, fb->AuthInfos, merged.AuthInfos);
  checkMerged("context", fa->Contexts, fb->Contexts, merged.Contexts);
  const std::string& want = fa->CurrentContext.empty() ? fb->CurrentContext : fa->CurrentContext;
  if (merged.CurrentContext != want)
    fail("current-context " + merged.CurrentContext + ", want " + want);

  for (auto& [_, user] : merged.AuthInfos) user.TokenFile.clear();  // no file reads
  auto cfg = kc::ClientConfigFor(merged);
  if (!cfg && cfg.error().Text().empty()) fail("a refused configuration without a reason");
  return 0;
}

#ifdef ORVANTA_FUZZ_STANDALONE
#include "fuzz/replay_main.h"
#endif
