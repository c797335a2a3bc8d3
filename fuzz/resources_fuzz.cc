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
// Nothing may crash or hang. `make fuzz` builds it with clang-19 and libFuzzer
// (fuzz/CMakeLists.txt); with ORVANTA_FUZZ_STANDALONE (the g++ sanitizer
// build) it gets a plain main instead: it replays the files named on
// its command line (a corpus or a crash), or with --random runs random inputs
// for a while (see main below).
// tests/pkg/resources/random_input_test.cc runs the same checks on bounded
// random inputs in CI.
#include <cstdint>
#include <cstdio>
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
      const auto& owners = full->Metadata.OwnerReferences;
      const std::string ownerKind = owners.empty() ? std::string() : owners.front().Kind;
      const std::string ownerName = owners.empty() ? std::string() : owners.front().Name;
      if (scan->AssociatedLabel != label || scan->Name != full->Metadata.Name ||
          scan->FirstOwnerKind != ownerKind || scan->FirstOwnerName != ownerName ||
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
  const std::string problem = resources_fuzz::Check(data, size);
  if (!problem.empty()) {
    // libFuzzer saves the input; the text says which property broke.
    std::fprintf(stderr, "resources_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}

#ifdef ORVANTA_FUZZ_STANDALONE
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <vector>

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool report(const std::string& input, const std::string& problem) {
  if (problem.empty()) return true;
  std::cerr << "problem: " << problem << "\ninput (mode " << int(uint8_t(input[0]) % 5)
            << "): " << input.substr(1) << "\n";
  return false;
}

// Random inputs for `seconds`: byte-level mutations of the seed documents
// (mode 0) and random texts over each value type's alphabet (modes 1-4).
int randomRun(int seconds, uint64_t seed, const std::vector<std::string>& seeds) {
  std::mt19937_64 rng(seed);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* const kAlphabets[] = {"", "0123456789-+:.,TZz",
                                           "0123456789.-+hmsun\xC2\xB5"
                                           "d",
                                           "0123456789.-+eEinumkKMGTP ",
                                           "ab*?[]{},!-\\z\xC3\xA9\n"};
  static const char* const kTokens[] = {"null", "0",  "1.5",     "\"\"",
                                        "[]",   "{}", "\"10m\"", "\"1Gi\"",
                                        "true", "-1", "1e400",   "\"2024-05-01T10:00:00Z\""};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long n = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++n;
    const size_t mode = seeds.empty() ? 1 + below(4) : below(5);
    std::string in(1, char(mode));
    if (mode == 0) {
      std::string t = seeds[below(seeds.size())];
      for (size_t k = 1 + below(6); k > 0 && !t.empty(); --k) {
        const size_t at = below(t.size());
        switch (below(4)) {
          case 0:
            t[at] = char(below(256));
            break;
          case 1:
            t.erase(at, 1 + below(6));
            break;
          case 2: {
            const std::string& src = seeds[below(seeds.size())];
            t.insert(at, src.substr(below(src.size()), below(40)));
            break;
          }
          default:
            t.insert(at, kTokens[below(std::size(kTokens))]);
        }
      }
      in += t;
    } else {
      const std::string_view a = kAlphabets[mode];
      for (size_t l = below(40); l > 0; --l) {
        in.push_back(below(10) == 0 ? char(below(256)) : a[below(a.size())]);
      }
    }
    if (!report(in,
                resources_fuzz::Check(reinterpret_cast<const uint8_t*>(in.data()), in.size()))) {
      return 1;
    }
  }
  std::cout << n << " random inputs, no problem\n";
  return 0;
}

}  // namespace

// resources_fuzz FILE|FOLDER...              replays each file as one input
// resources_fuzz --random SECONDS SEED [SEED_DOCUMENT...]
int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--random") == 0) {
    std::vector<std::string> seeds;
    for (int i = 4; i < argc; ++i) seeds.push_back(readFile(argv[i]));
    return randomRun(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), seeds);
  }
  // Files, or every file of a folder (a corpus).
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::filesystem::is_directory(argv[i])) {
      for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
        if (e.is_regular_file()) files.push_back(e.path().string());
      }
    } else {
      files.push_back(argv[i]);
    }
  }
  int failures = 0;
  for (const auto& f : files) {
    const std::string data = readFile(f.c_str());
    const std::string problem =
        resources_fuzz::Check(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (!problem.empty()) {
      std::cerr << f << ": " << problem << "\n";
      ++failures;
    }
  }
  std::cout << files.size() << " inputs replayed\n";
  return failures == 0 ? 0 : 1;
}
#endif
#endif
