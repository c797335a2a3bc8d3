/*
 * Turns a failed HTTP answer into an APIStatusError. A JSON body holding a Status failure supplies
 * the message and reason itself; any other body leaves both to be derived from the HTTP code, with
 * a text body quoted for some codes. The media type of the answer decides which way the body is
 * read.
 */
#include "platform/kube/api_response.h"

#include <algorithm>

#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/kube/api_errors.h"
#include "platform/kube/internal.h"

namespace platform::kube {
namespace {

// The group follows the resource: "deployments" in group "apps" gives "deployments.apps", and an
// empty group gives the bare resource.
std::string GroupResource(std::string_view group, std::string_view resource) {
  if (group.empty()) return std::string(resource);
  return std::string(resource) + "." + std::string(group);
}

}  // namespace

// Parameters go and case is folded, so "Application/JSON; charset=utf-8" compares equal to
// "application/json".
std::string MediaType(std::string_view ct) {
  std::string m(ct.substr(0, ct.find(';')));
  m = TrimSpace(m);
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  return m;
}

// An answer that names no type counts as JSON, so its body still gets a parse.
bool IsJSON(const std::string& mediaType) {
  return mediaType.empty() || mediaType == "application/json";
}

errors::Error ResponseError(long code, std::string_view contentType, const std::string& body,
                            std::string_view group, std::string_view resource,
                            std::string_view name) {
  std::string mt = MediaType(contentType);
  if (IsJSON(mt) && !body.empty()) {
    auto v = json::Parse(body);
    // A body that does not parse, or is not an object, is no error of its own: control falls
    // through to the code-derived text.
    if (v && v->is_object()) {
      const auto& o = v->get_object();
      // A missing or non-string field reads as empty, which is why an absent apiVersion passes the
      // test below.
      auto str = [&](std::string_view k) {
        auto* p = o.if_contains(k);
        return p && p->is_string() ? std::string(p->get_string()) : std::string();
      };
      std::string apiVersion = str("apiVersion");
      if (str("kind") == "Status" && (apiVersion.empty() || apiVersion == "v1") &&
          str("status") == "Failure") {
        int c = static_cast<int>(code);
        // The body's code wins over the HTTP one unless it is absent, zero or not an integer: HTTP
        // 500 with code 404 in the body yields 404.
        if (auto* p = o.if_contains("code"); p && p->is_int64() && p->get_int64() != 0) {
          c = static_cast<int>(p->get_int64());
        }
        // Message and reason go in unchanged, even when empty; IsNotFound then falls back on the
        // code.
        return errors::Error(std::make_shared<APIStatusError>(str("message"), str("reason"), c));
      }
    }
  }
  std::string serverMessage = "unknown";
  if (mt.rfind("text/", 0) == 0) {
    // The 2048-byte cut comes before the trim, so the text may end up shorter, or empty for a
    // blank body.
    serverMessage =
        TrimSpace(std::string_view(body).substr(0, std::min<size_t>(body.size(), 2048)));
  }
  // These defaults stand for codes the switch does not name below 500, such as 418.
  std::string reason = "Unknown";
  std::string message = "the server responded with the status code " + std::to_string(code) +
                        " but did not return more information";
  switch (code) {
    case 409:
      reason = "Conflict";
      message = "the server reported a conflict";
      break;
    case 404:
      reason = "NotFound";
      message = "the server could not find the requested resource";
      break;
    case 400:
      reason = "BadRequest";
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      reason = "Unauthorized";
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      reason = "Forbidden";
      message = serverMessage;
      break;
    case 406:
      reason = "NotAcceptable";
      message =
          serverMessage.empty() || serverMessage == "unknown"
              ? "the server was unable to respond with a content type that the client supports"
              : serverMessage;
      break;
    case 415:
      reason = "UnsupportedMediaType";
      message = serverMessage;
      break;
    case 405:
      reason = "MethodNotAllowed";
      message = "the server does not allow this method on the requested resource";
      break;
    case 422:
      reason = "Invalid";
      message = "the server rejected our request due to an error in our request";
      break;
    case 503:
      reason = "ServiceUnavailable";
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      reason = "Timeout";
      message =
          "the server was unable to return a response in the time allotted, but may still be "
          "processing the "
          "request";
      break;
    case 429:
      reason = "TooManyRequests";
      message = "the server has received too many requests and has asked us to try again later";
      break;
    default:
      if (code >= 500) {
        reason = "InternalError";
        message = "an error on the server (" + fmt::Quote(serverMessage) +
                  ") has prevented the request from succeeding";
      }
  }
  // Codes without a Status body get the target appended, as in " (get deployments.apps web)"; the
  // verb is fixed, and a name without a resource is left out.
  if (!resource.empty()) {
    message += " (get " + GroupResource(group, resource);
    if (!name.empty()) message += " " + std::string(name);
    message += ")";
  }
  return errors::Error(std::make_shared<APIStatusError>(message, reason, static_cast<int>(code)));
}

}  // namespace platform::kube
