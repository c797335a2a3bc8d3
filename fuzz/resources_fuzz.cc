// Fuzz target for the resource shapes, the value types and the glob matcher.
//
// The first byte picks what the rest of the input feeds:
//   0  a JSON document, decoded as every shape; what decodes must re-encode to
//      a fixed point, and the App scan must agree with the full App decode
//   1  a time text; what parses must write a text that parses to the same
//      second (for years 0000-9999, the range RFC 3339 can spell)
//   2  a duration text; what parses must write a text that parses back to it
//   3  a quantity text; what parses must write a text that parses back to it
//   4  a glob pattern, "\n", a name; matching must not fail, and an escaped
//      ASCII name must match itself
// Nothing may crash or hang. Built with libFuzzer (clang -fsanitize=fuzzer)
// where the compiler can build the tree; with ORVANTA_FUZZ_STANDALONE it gets
// a plain main that replays the files named on its command line (a corpus or
// a crash), for compilers without libFuzzer.
// tests/pkg/resources/random_input_test.cc runs the same checks on bounded
// random inputs in CI.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/resources/resources.h"
#include "pkg/util/collections/includes_excludes.h"
#include "platform/glob/glob.h"
#include "platform/json/json.h"

namespace resources_fuzz {

namespace json = boost::json;
namespace res = pkg::resources;

// A written time whose year RFC 3339 cannot spell (before 0000 or after 9999)
// does not read back; Kubernetes behaves the same, so such a failure is not a
// finding.
inline bool unreadableYear(const std::string& error) {
  const std::string_view marker = "parsing time \"";
  const size_t at = error.find(marker);
  if (at == std::string::npos) return false;
  const std::string_view rest = std::string_view(error).substr(at + marker.size());
  if (!rest.empty() && rest[0] == '-') return true;
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return digits > 4;
}

template <class T>
std::string checkShape(const json::value& doc, std::string_view kind) {
  auto first = res::Decode<T>(doc);
  if (!first) return {};
  const json::object once = res::Encode(*first);
  auto second = res::Decode<T>(json::value(once));
  if (!second) {
    if (unreadableYear(second.error().Text())) return {};
    return std::string(kind) + ": re-decoding the written form failed: " + second.error().Text();
  }
  const json::object twice = res::Encode(*second);
  const std::string a = platform::json::Write(json::value(once));
  const std::string b = platform::json::Write(json::value(twice));
  if (a != b) return std::string(kind) + ": not a fixed point:\n" + a + "\n" + b;
  return {};
}

inline std::string checkJSON(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return {};
  std::string r;
  if (!(r = checkShape<res::Namespace>(*doc, "Namespace")).empty()) return r;
  if (!(r = checkShape<res::PackageInstall>(*doc, "PackageInstall")).empty()) return r;
  if (!(r = checkShape<res::VolumeSnapshot>(*doc, "VolumeSnapshot")).empty()) return r;
  if (!(r = checkShape<res::App>(*doc, "App")).empty()) return r;
  if (!(r = checkShape<res::AppList>(*doc, "AppList")).empty()) return r;
  if (!(r = checkShape<res::ConfigMap>(*doc, "ConfigMap")).empty()) return r;
  if (!(r = checkShape<res::Backup>(*doc, "Backup")).empty()) return r;
  if (const auto* o = doc->if_object()) {
    auto scan = res::ScanApp(*o);
    auto full = res::Decode<res::App>(*o);
    if (scan.has_value() != full.has_value()) return "ScanApp and Decode<App> disagree";
    if (!scan && scan.error().Text() != full.error().Text()) {
      return "ScanApp and Decode<App> give different errors: " + scan.error().Text() + " / " +
             full.error().Text();
    }
    if (scan && full) {
      const std::string label = full->Status.Deploy && full->Status.Deploy->Kapp
                                    ? full->Status.Deploy->Kapp->AssociatedResources.Label
                                    : std::string();
      if (scan->AssociatedLabel != label || scan->Name != full->Metadata.Name ||
          scan->Namespace != full->Metadata.Namespace ||
          scan->HasDeployKapp != (full->Status.Deploy && full->Status.Deploy->Kapp)) {
        return "ScanApp's view differs from the decoded App";
      }
    }
  }
  return {};
}

inline std::string checkTime(std::string_view text) {
  auto t = res::Time::Parse(text);
  if (!t) return {};
  const std::string out = t->Format();
  auto back = res::Time::Parse(out);
  if (!back) return unreadableYear(back.error().Text()) ? "" : "time does not read back: " + out;
  if (back->seconds != t->seconds || back->Format() != out) return "time changed: " + out;
  return {};
}

inline std::string checkDuration(std::string_view text) {
  auto d = res::Duration::Parse(text);
  if (!d) return {};
  auto back = res::Duration::Parse(d->String());
  if (!back || back->nanos != d->nanos) return "duration does not read back: " + d->String();
  return {};
}

inline std::string checkQuantity(std::string_view text) {
  auto q = res::Quantity::Parse(text);
  if (!q) return {};
  auto back = res::Quantity::Parse(q->String());
  if (!back) return "quantity does not read back: " + q->String();
  if (back->String() != q->String()) return "quantity not stable: " + q->String();
  return {};
}

inline std::string checkGlob(std::string_view input) {
  const size_t nl = input.find('\n');
  const std::string_view pattern = input.substr(0, nl);
  const std::string_view name = nl == std::string_view::npos ? "" : input.substr(nl + 1);
  if (auto g = platform::glob::Glob::Compile(pattern)) (void)g->Match(name);
  auto ie = pkg::util::collections::NewIncludesExcludes();
  ie.Includes({pattern}).Excludes({name});
  (void)ie.ShouldInclude(name);

  bool ascii = true;
  std::string escaped;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    escaped += '\\';
    escaped += c;
  }
  if (ascii) {
    auto lit = platform::glob::Glob::Compile(escaped);
    if (!lit || !lit->Match(name)) return "escaped name does not match itself";
    auto star = platform::glob::Glob::Compile("*");
    if (!star->Match(name)) return "* does not match";
  }
  return {};
}

// Empty when every property holds; otherwise what went wrong.
inline std::string Check(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      return checkJSON(payload);
    case 1:
      return checkTime(payload);
    case 2:
      return checkDuration(payload);
    case 3:
      return checkQuantity(payload);
    default:
      return checkGlob(payload);
  }
}

}  // namespace resources_fuzz

#ifndef RESOURCES_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!resources_fuzz::Check(data, size).empty()) std::abort();
  return 0;
}

#ifdef ORVANTA_FUZZ_STANDALONE
#include <fstream>
#include <iostream>
#include <iterator>

int main(int argc, char** argv) {
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string problem =
        resources_fuzz::Check(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (!problem.empty()) {
      std::cerr << argv[i] << ": " << problem << "\n";
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
#endif
#endif
