// Fuzz target for what the cluster client decodes from the API server and
// from exec credential plugins, apart from item lists (list_decoder_fuzz).
//
// The first byte picks the decoder.
//   even  ResponseError: byte 1 picks the status code, then the
//         Content-Type up to the first "\n", then the body. The result is
//         always an API error, with a reason unless the server's Status
//         gave none; a v1 Status body with status
//         "Failure" gives its own message; of any other body, only the
//         first 2048 bytes may show.
//   odd   ParseExecOutput: the rest is the plugin's standard output. What
//         decodes has a token or a certificate and key; an error never
//         quotes the token the output holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/kube/api_errors.h"
#include "platform/kube/api_response.h"
#include "platform/kube/client.h"
#include "platform/kube/exec_credential.h"

namespace {

namespace kube = platform::kube;
namespace bj = boost::json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "api_response_fuzz: %s\n", what.c_str());
  std::abort();
}

constexpr long kCodes[] = {400, 401, 403, 404, 405, 406, 409, 410, 415,
                           422, 429, 500, 502, 503, 504, 599, 300, 418};

void responseError(std::string_view in) {
  if (in.empty()) return;
  const long code = kCodes[static_cast<unsigned char>(in[0]) % std::size(kCodes)];
  in.remove_prefix(1);
  const size_t nl = in.find('\n');
  const std::string_view contentType = in.substr(0, nl);
  const std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

  const platform::errors::Error err =
      kube::ResponseError(code, contentType, body, "kappctrl.k14s.io", "apps", "x");
  const auto* api = err.As<kube::APIStatusError>();
  if (api == nullptr) fail("not an APIStatusError: " + err.Text());
  if (api->Reason().empty() && !(kube::IsJSON(kube::MediaType(contentType))))
    fail("no reason: " + err.Text());
  if (kube::IsJSON(kube::MediaType(contentType))) {
    auto v = platform::json::Parse(body);
    if (v && v->is_object()) {
      const auto& o = v->get_object();
      auto str = [&](std::string_view k) {
        const auto* p = o.if_contains(k);
        return p && p->is_string() ? std::string(p->get_string()) : std::string();
      };
      if (str("kind") == "Status" && (str("apiVersion").empty() || str("apiVersion") == "v1") &&
          str("status") == "Failure" && err.Text() != str("message")) {
        fail("the server's Status message was not kept: " + err.Text());
      }
    }
  }
  if (!kube::IsJSON(kube::MediaType(contentType)) && body.size() > 2048) {
    const auto cut = kube::ResponseError(code, contentType, body.substr(0, 2048),
                                         "kappctrl.k14s.io", "apps", "x");
    if (cut.Text() != err.Text()) fail("more than 2048 bytes of a body shown: " + err.Text());
  }
}

void execOutput(std::string_view in) {
  auto out = kube::ParseExecOutput(in, "client.authentication.k8s.io/v1");
  if (out) {
    const auto& c = *out->Credentials;
    if (c.Token.empty() && (c.CertPEM.empty() || c.KeyPEM.empty()))
      fail("credentials without a token or a pair");
    return;
  }
  // The token, when the output holds one, must not show in the error.
  auto v = platform::json::Parse(in);
  if (!v || !v->is_object()) return;
  const auto* st = v->get_object().if_contains("status");
  if (st == nullptr || !st->is_object()) return;
  const auto* tok = st->get_object().if_contains("token");
  if (tok == nullptr || !tok->is_string() || tok->get_string().size() < 8) return;
  const std::string token(tok->get_string());
  if (out.error().Text().find(token) == std::string::npos) return;
  // The token may be a piece of the error's own wording: then the same output
  // with another token of the same length gives an error holding it too.
  bj::object other = v->get_object();
  other["status"].as_object()["token"] = std::string(token.size(), token[0] == '#' ? '%' : '#');
  auto again = kube::ParseExecOutput(platform::json::Write(bj::value(std::move(other))),
                                     "client.authentication.k8s.io/v1");
  if (again || again.error().Text().find(token) == std::string::npos) {
    fail("the error quotes the token: " + out.error().Text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    responseError(in);
  } else {
    execOutput(in);
  }
  return 0;
}

#ifdef ORVANTA_FUZZ_STANDALONE
#include "fuzz/replay_main.h"
#endif
