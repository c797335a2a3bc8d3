// Fuzz target for Base64 (kubeconfig *-data fields) and PEM (CA bundles,
// client certificates and keys).
//
// The first byte picks the decoder.
//   even  Base64: encoding the rest and decoding that gives the rest back;
//         what decodes, encoded and decoded again, is the same bytes
//   odd   PEM: the rest is a certificate text and a key text, split at the
//         first "\n===\n". A key pair that checks out has a certificate
//         that parses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/kube/internal.h"
#include "platform/kube/pem.h"

namespace {

namespace kube = platform::kube;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "base64_pem_fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string enc = kube::Base64Encode(in);
    auto back = kube::Base64Decode(enc);
    if (!back) fail("what was encoded does not decode: " + back.error().Text());
    if (*back != in) fail("encoding and decoding changed the bytes");
    auto dec = kube::Base64Decode(in);
    if (dec) {
      auto again = kube::Base64Decode(kube::Base64Encode(*dec));
      if (!again || *again != *dec) fail("decoded bytes do not survive encoding and decoding");
    }
    return 0;
  }
  const size_t sep = in.find("\n===\n");
  const std::string_view cert = in.substr(0, sep);
  const std::string_view key =
      sep == std::string_view::npos ? std::string_view() : in.substr(sep + 5);
  const bool certs = kube::ParseCertificates(cert);
  const auto pair = kube::CheckKeyPair(cert, key);
  if (pair && !certs) fail("a key pair checked out without a parsable certificate");
  return 0;
}

#ifdef ORVANTA_FUZZ_STANDALONE
#include "fuzz/replay_main.h"
#endif
