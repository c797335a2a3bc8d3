// Bounded random inputs through the fuzz target's checks: mutated realistic
// objects for the shapes, random texts for the value types and the glob
// matcher. Seeds are fixed, so a failure reproduces.
#define RESOURCES_FUZZ_NO_MAIN
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "fuzz/resources_fuzz.cc"
#include "tests/support/env.h"

namespace resources_fuzz {
namespace {

// A file that cannot be opened gives empty text and no error here, so the failure shows up later
// in the caller.
std::string fixture(std::string_view name) {
  std::ifstream in(testsupport::SourcePath("tests/pkg/resources/testdata/" + std::string(name)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Prefixes the payload with the byte that selects the check: 0 for JSON documents, 1 for times, 2
// for durations, 3 for quantities, 4 for glob patterns. Returns a description of the problem, or
// empty text when the check passed.
std::string run(uint8_t mode, std::string_view payload) {
  std::string in(1, char(mode));
  in += payload;
  return Check(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

// Source of all random choices in these tests. They come from one engine, so adding or removing a
// draw changes everything generated after it for that seed. The standard fixes the engine's output
// but not that of uniform_int_distribution, so another standard library may produce different
// inputs from the same seed.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, both included. n must be at least 1, since 0 would wrap round to the largest
  // size_t.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  json::value RandomValue(int depth = 0) {
    // Mixes valid, nearly valid and wrong texts for several value types. Some sit at the edge:
    // 9999-12-31T23:59:59-01:00 falls in year 10000 once converted to UTC,
    // 0000-01-01T00:30:00+01:00 falls before year 0, and the last entry is not valid UTF-8.
    static const char* const kTexts[] = {"",
                                         "x",
                                         "10m",
                                         "1h30m",
                                         "-5s",
                                         "1d",
                                         "1.5Gi",
                                         "1000m",
                                         "1e3",
                                         "0.5Ki",
                                         "8Ei",
                                         "2024-05-01T10:00:00Z",
                                         "2024-05-01T10:00:00.5+02:00",
                                         "0001-01-01T00:00:00Z",
                                         "9999-12-31T23:59:59-01:00",
                                         "0000-01-01T00:30:00+01:00",
                                         "not a time",
                                         "kapp.k14s.io/app=1",
                                         "PackageInstall",
                                         "\xC3\xA9",
                                         "\xFF"};
    // Cases 6 and 7 recurse. Beyond depth 2 the draw is limited to the first six, which do not, so
    // nesting ends at depth 3.
    switch (Below(depth > 2 ? 6 : 8)) {
      case 0:
        return json::value(kTexts[Below(std::size(kTexts))]);
      case 1:
        // Gives -2 to 2. The cast comes before the subtraction because size_t would wrap below
        // zero.
        return json::value(int64_t(Below(5)) - 2);
      case 2: {
        // 9.3e18 is just above the largest int64, about 9.22e18, so converting it to an integer
        // without a range check would overflow.
        static const double kDoubles[] = {1.5, 2.0, -0.0, 1e300, 0.001, 9.3e18};
        return json::value(kDoubles[Below(std::size(kDoubles))]);
      }
      case 3:
        return json::value(Below(2) == 1);
      case 4:
        return json::value(nullptr);
      case 5:
        return json::value(json::array());
      case 6: {
        json::array a;
        for (size_t i = Below(3); i > 0; --i) a.push_back(RandomValue(depth + 1));
        return a;
      }
      default: {
        json::object o;
        // A key drawn twice overwrites the earlier value, so the object may end up with fewer
        // members than draws.
        for (size_t i = Below(3); i > 0; --i) o[RandomKey()] = RandomValue(depth + 1);
        return o;
      }
    }
  }

  std::string_view RandomKey() {
    static const char* const kKeys[] = {"metadata",
                                        "name",
                                        "namespace",
                                        "labels",
                                        "annotations",
                                        "ownerReferences",
                                        "kind",
                                        "controller",
                                        "managedFields",
                                        "time",
                                        "fieldsV1",
                                        "creationTimestamp",
                                        "generation",
                                        "deletionTimestamp",
                                        "deletionGracePeriodSeconds",
                                        "finalizers",
                                        "spec",
                                        "status",
                                        "conditions",
                                        "lastTransitionTime",
                                        "syncPeriod",
                                        "values",
                                        "secretRef",
                                        "configMapRef",
                                        "restoreSize",
                                        "readyToUse",
                                        "source",
                                        "error",
                                        "fetch",
                                        "template",
                                        "ytt",
                                        "valuesFrom",
                                        "imgpkgBundle",
                                        "git",
                                        "deploy",
                                        "kapp",
                                        "associatedResources",
                                        "label",
                                        "groupKinds",
                                        "items",
                                        "includedNamespaces",
                                        "observedGeneration",
                                        "packageRef",
                                        "unknown"};
    return kKeys[Below(std::size(kKeys))];
  }

  // Replaces, removes or adds one node somewhere in the document.
  void Mutate(json::value& doc) {
    // The pointers lead into doc and are good until it changes, so one call makes one change and
    // the list is rebuilt next time. It holds at least the root, which keeps Below's argument
    // above 0.
    std::vector<json::value*> nodes;
    collect(doc, nodes);
    json::value* target = nodes[Below(nodes.size())];
    // A non-empty object has a member removed, has a key set or is replaced, with a chance of one
    // third each. An empty object skips the removal and splits evenly between the other two; other
    // nodes are replaced. If the root is picked, the whole document may become a single value.
    if (auto* o = target->if_object(); o && !o->empty() && Below(3) == 0) {
      auto it = o->begin() + std::ptrdiff_t(Below(o->size()));
      o->erase(it);
    } else if (o && Below(2) == 0) {
      (*o)[RandomKey()] = RandomValue();
    } else {
      *target = RandomValue();
    }
  }

  // Exactly n characters, where RandomText below draws a length from 0 to maxLen. Both pick single
  // bytes, so a multi-byte character in the alphabet can be split.
  std::string Fixed(std::string_view alphabet, size_t n) {
    std::string s;
    for (; n > 0; --n) s += alphabet[Below(alphabet.size())];
    return s;
  }

  std::string RandomText(std::string_view alphabet, size_t maxLen) {
    std::string s;
    for (size_t n = Below(maxLen + 1); n > 0; --n) s += alphabet[Below(alphabet.size())];
    return s;
  }

 private:
  // Visits a node before its children and stores pointers rather than copies, so that Mutate can
  // change the tree in place.
  static void collect(json::value& v, std::vector<json::value*>& out) {
    out.push_back(&v);
    if (auto* o = v.if_object()) {
      for (auto& kv : *o) collect(kv.value(), out);
    } else if (auto* a = v.if_array()) {
      for (auto& e : *a) collect(e, out);
    }
  }

  std::mt19937_64 rng_;
};

TEST(RandomInputTest, MutatedObjectsDecodeOrFailCleanly) {
  Mutator m(20240501);
  int decoded = 0;
  for (const char* name : {"namespace.json", "package_install.json", "volume_snapshot.json",
                           "app.json", "config_map.json", "backup.json"}) {
    const std::string text = fixture(name);
    auto base = platform::json::Parse(text);
    ASSERT_TRUE(base.has_value()) << name;
    for (int i = 0; i < 400; ++i) {
      // Start again from the fixture each time. Otherwise changes would pile up over 400 rounds
      // and little would still decode.
      json::value doc = *base;
      for (size_t k = 1 + m.Below(3); k > 0; --k) m.Mutate(doc);
      const std::string mutated = platform::json::Write(doc);
      const std::string problem = run(0, mutated);
      ASSERT_EQ(problem, "") << name << " mutated to " << mutated;
      // Counts how many of the 2400 documents decode as a Namespace, whichever fixture they came
      // from.
      decoded += res::Decode<res::Namespace>(doc).has_value();
    }
  }
  // The mutations must leave many documents decodable, or the fixed-point
  // check above would test nothing.
  EXPECT_GT(decoded, 300);
}

TEST(RandomInputTest, DamagedJSONTextNeverCrashes) {
  Mutator m(7);
  const std::string text = fixture("app.json");
  for (int i = 0; i < 500; ++i) {
    std::string damaged = text;
    for (size_t k = 1 + m.Below(4); k > 0; --k) {
      // Needs non-empty text. Up to three edits of at most 8 erased bytes can come before this
      // draw, so the fixture must be longer than 24 bytes.
      const size_t at = m.Below(damaged.size());
      switch (m.Below(3)) {
        case 0:
          damaged[at] = char(m.Below(256));
          break;
        case 1:
          // Both erase and substr stop at the end of the string, so a count reaching past it is
          // harmless.
          damaged.erase(at, 1 + m.Below(8));
          break;
        default:
          // Repeats 0 to 15 bytes of the text itself, which tends to produce doubled quotes,
          // braces and keys rather than plain noise.
          damaged.insert(at, damaged.substr(m.Below(damaged.size()), m.Below(16)));
      }
    }
    ASSERT_EQ(run(0, damaged), "") << damaged;
  }
}

TEST(RandomInputTest, ValueTextsReadBackToThemselves) {
  Mutator m(42);
  int parsed[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) {
    // Loose text from the right characters, which will rarely parse. It is there for the error
    // paths, while t2 supplies times that often do parse.
    const std::string t = m.RandomText("0123456789-+:.,TZz", 30);
    static const char* const kZones[] = {"Z",     "+02:00", "-01:30", "+23:59",
                                         "+0200", "z",      "",       "+24:00"};
    // Shaped like a timestamp but allowed to leave the valid range: months run from 00 to 19, days
    // to 39, hours to 29 and seconds to 69. The fraction can have up to 12 digits, more than
    // nanoseconds can hold.
    const std::string t2 =
        m.Fixed("0129", 1) + m.Fixed("0123456789", 3) + "-" + m.Fixed("01", 1) +
        m.Fixed("0123456789", 1) + "-" + m.Fixed("0123", 1) + m.Fixed("0123456789", 1) + "T" +
        m.Fixed("012", 1) + m.Fixed("0123456789", 1) + ":" + m.Fixed("012345", 1) +
        m.Fixed("0123456789", 1) + ":" + m.Fixed("0123456", 1) + m.Fixed("0123456789", 1) +
        (m.Below(2) ? "." + m.Fixed("0123456789", 1 + m.Below(12)) : "") +
        kZones[m.Below(std::size(kZones))];
    // Microseconds appear both as us and with the micro sign in UTF-8. The d and the missing unit
    // are mixed in with the common ones.
    static const char* const kUnits[] = {"h", "m", "s", "ms", "us", "\xC2\xB5s", "ns", "d", ""};
    std::string d = m.Below(4) == 0 ? "-" : "";
    // Joins one to three parts, for example -12.5h3m. The fraction may have no digits after the
    // point, as in 5.h.
    for (size_t n = 1 + m.Below(3); n > 0; --n) {
      d += m.Fixed("0123456789", 1 + m.Below(4));
      if (m.Below(3) == 0) d += "." + m.Fixed("0123456789", m.Below(4));
      d += kUnits[m.Below(std::size(kUnits))];
    }
    const std::string q = m.RandomText("0123456789.-+eEinumkKMGTP", 14);
    ASSERT_EQ(run(1, t), "") << t;
    ASSERT_EQ(run(1, t2), "") << t2;
    ASSERT_EQ(run(2, d), "") << d;
    ASSERT_EQ(run(3, q), "") << q;
    // Counted so that the test fails if the generators drift towards text that does not parse,
    // which would leave the read-back check with nothing to do.
    parsed[0] += res::Time::Parse(t2).has_value();
    parsed[1] += res::Duration::Parse(d).has_value();
    parsed[2] += res::Quantity::Parse(q).has_value();
  }
  EXPECT_GT(parsed[0], 50);
  EXPECT_GT(parsed[1], 50);
  EXPECT_GT(parsed[2], 50);
}

TEST(RandomInputTest, GlobPatternsNeverCrash) {
  Mutator m(99);
  for (int i = 0; i < 3000; ++i) {
    // The last two bytes of the alphabet form one UTF-8 character but are drawn separately, so
    // broken sequences occur as well.
    const std::string pattern = m.RandomText("ab*?[]{},!-\\z\xC3\xA9", 14);
    const std::string name = m.RandomText("abz-[]{},!*?\\", 12);
    // Pattern and name travel as one payload split by a newline. Neither alphabet contains a
    // newline, so the split is unambiguous.
    ASSERT_EQ(run(4, pattern + "\n" + name), "") << pattern << " / " << name;
  }
}

}  // namespace
}  // namespace resources_fuzz
