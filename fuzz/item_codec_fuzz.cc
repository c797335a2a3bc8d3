// Fuzz target for the plugin request codec: items, Backups and Restores as
// the host sends them.
//
// The first byte picks the decoder; the rest is the JSON it reads.
//   0  DecodeItem: what decodes must encode; the written text must decode
//      again, and encoding that must give the same text (the canonical form is
//      a fixed point) and an equal item. A negative zero double is written
//      "-0" (Go's form), which reads back as the integer 0 (Go's rule too):
//      an item holding one reaches the fixed point one round later.
//   1  DecodeBackup: what decodes must keep the namespaces it found when its
//      raw document is written and read again
//   2  DecodeRestore: must not crash
// Nothing may crash, leak or hang; a broken property aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/plugin/framework/common/item_codec.h"
#include "platform/json/json.h"

namespace {

namespace json = boost::json;
namespace fw = pkg::plugin::framework::common;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "item_codec_fuzz: %s\n", what.c_str());
  std::abort();
}

// Equal as the host would see them: the writer prints a whole double without
// a point (Go's form), which reads back as an integer, so a number compares
// by value across the two kinds.
bool sameValue(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number() && a.kind() != b.kind()) {
    const double x = a.is_double() ? a.get_double() : a.to_number<double>();
    const double y = b.is_double() ? b.get_double() : b.to_number<double>();
    return x == y;
  }
  if (a.kind() != b.kind()) return false;
  if (const auto* ao = a.if_object()) {
    const auto& bo = b.get_object();
    if (ao->size() != bo.size()) return false;
    for (const auto& kv : *ao) {
      const auto* other = bo.if_contains(kv.key());
      if (!other || !sameValue(kv.value(), *other)) return false;
    }
    return true;
  }
  if (const auto* aa = a.if_array()) {
    const auto& ba = b.get_array();
    if (aa->size() != ba.size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!sameValue((*aa)[i], ba[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool holdsNegativeZero(const json::value& v) {
  if (v.is_double()) return v.get_double() == 0 && std::signbit(v.get_double());
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) {
      if (holdsNegativeZero(kv.value())) return true;
    }
  }
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (holdsNegativeZero(e)) return true;
    }
  }
  return false;
}

void checkItem(std::string_view text) {
  auto item = fw::DecodeItem(text);
  if (!item) return;
  auto once = fw::EncodeItem(*item);
  if (!once) fail("a decoded item does not encode: " + once.error().Text());
  auto again = fw::DecodeItem(*once);
  if (!again) fail("the encoded item does not decode: " + again.error().Text() + "\n" + *once);
  if (!sameValue(json::value(*item), json::value(*again))) {
    fail("the item changed through encoding:\n" + *once);
  }
  auto twice = fw::EncodeItem(*again);
  if (!twice) fail("a re-decoded item does not encode: " + twice.error().Text());
  if (*twice == *once) return;
  if (!holdsNegativeZero(json::value(*item))) {
    fail("encoding is not a fixed point:\n" + *once + "\n" + *twice);
  }
  auto settled = fw::DecodeItem(*twice);
  if (!settled) fail("the re-encoded item does not decode: " + settled.error().Text());
  auto thrice = fw::EncodeItem(*settled);
  if (!thrice || *thrice != *twice) {
    fail("encoding is not a fixed point after negative zeros:\n" + *twice);
  }
}

void checkBackup(std::string_view text) {
  auto backup = fw::DecodeBackup(text);
  if (!backup) return;
  const std::string raw = platform::json::Write(backup->raw);
  auto again = fw::DecodeBackup(raw);
  if (!again) fail("a written Backup does not decode: " + again.error().Text() + "\n" + raw);
  if (again->includedNamespaces != backup->includedNamespaces ||
      again->excludedNamespaces != backup->excludedNamespaces) {
    fail("the Backup's namespaces changed through writing:\n" + raw);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkItem(payload);
      break;
    case 1:
      checkBackup(payload);
      break;
    default:
      (void)fw::DecodeRestore(payload);
  }
  return 0;
}

#ifdef ORVANTA_FUZZ_STANDALONE
#include "fuzz/replay_main.h"
#endif
