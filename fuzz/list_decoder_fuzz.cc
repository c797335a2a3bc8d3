// Fuzz target for the streaming list decoder: however a body is split, it must
// give the same items and the same error as when it comes in one piece.
//
// Input: one byte n, then n % 16 bytes of chunk sizes (each byte b is a chunk
// of b % 64 + 1 bytes, used in turn and over again; no sizes means one byte
// at a time), then the body. The body is fed whole, then in those chunks; the
// items (as canonical JSON), their count and the final status must agree.
// When the body also reads whole as one document (as a Get reads an
// object), its items must be the ones the list gave.
// Nothing may crash, leak or hang; a difference aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/kube/list_decoder.h"

namespace {

struct Outcome {
  std::vector<std::string> items;
  uint64_t counted = 0;
  std::string error;  // empty when the body decoded
};

template <class Feed>
Outcome decode(Feed feed) {
  Outcome out;
  platform::kube::ListDecoder dec(
      [&](const boost::json::object& item) -> platform::errors::Status {
        out.items.push_back(platform::json::Write(boost::json::value(item)));
        return {};
      },
      "kappctrl.k14s.io/v1alpha1", "App");
  platform::errors::Status st = feed(dec);
  if (st) st = dec.Finish();
  if (!st) out.error = st.error().Text();
  out.counted = dec.Items();
  return out;
}

[[noreturn]] void fail(const std::string& what, std::string_view body) {
  std::fprintf(stderr, "list_decoder_fuzz: %s\nbody: %.*s\n", what.c_str(),
               static_cast<int>(body.size()), body.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nsizes = std::min<size_t>(data[0] % 16, size - 1);
  std::vector<size_t> sizes;
  for (size_t i = 0; i < nsizes; ++i) sizes.push_back(data[1 + i] % 64 + 1);
  if (sizes.empty()) sizes.push_back(1);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + nsizes, size - 1 - nsizes);

  const Outcome whole = decode([&](platform::kube::ListDecoder& d) { return d.Write(body); });
  const Outcome split = decode([&](platform::kube::ListDecoder& d) -> platform::errors::Status {
    size_t at = 0;
    for (size_t k = 0; at < body.size(); ++k) {
      const size_t n = std::min(sizes[k % sizes.size()], body.size() - at);
      if (auto st = d.Write(body.substr(at, n)); !st) return st;
      at += n;
    }
    return {};
  });

  if (whole.error != split.error) {
    fail("errors differ: \"" + whole.error + "\" whole, \"" + split.error + "\" split", body);
  }
  if (whole.items != split.items) fail("items differ between whole and split", body);
  if (whole.counted != whole.items.size() || split.counted != split.items.size()) {
    fail("Items() disagrees with the items handed out", body);
  }
  auto doc = platform::json::Parse(body);
  const auto* items = doc && doc->is_object() ? doc->get_object().if_contains("items") : nullptr;
  if (whole.error.empty() && items && items->is_array()) {
    std::vector<std::string> want;
    for (const auto& e : items->get_array()) {
      boost::json::object o = e.as_object();
      if (!o.contains("kind") && !o.contains("apiVersion")) {
        o["apiVersion"] = "kappctrl.k14s.io/v1alpha1";
        o["kind"] = "App";
      }
      want.push_back(platform::json::Write(boost::json::value(std::move(o))));
    }
    if (want != whole.items) fail("items differ from the body read whole", body);
  }
  return 0;
}

#ifdef ORVANTA_FUZZ_STANDALONE
#include "fuzz/replay_main.h"
#endif
