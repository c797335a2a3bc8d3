/*
 * Tests on an error that look through it for one of the cluster client's error types, plus the
 * text of the no-match error. An error without the type sought gives false.
 */
#include "platform/kube/api_errors.h"

#include "platform/fmt/fmt.h"

namespace platform::kube {

std::string NoKindMatchError::Text() const {
  return "no matches for kind " + fmt::Quote(gvk_.Kind) + " in version " +
         fmt::Quote(gvk_.GroupVersion());
}

bool IsNoMatch(const errors::Error& err) { return err.As<NoKindMatchError>() != nullptr; }

// The reason decides first and the HTTP code only fills in when the reason says nothing usable: an
// empty or unlisted reason with code 404 is true, while "Expired" with code 404 is false.
bool IsNotFound(const errors::Error& err) {
  const APIStatusError* s = err.As<APIStatusError>();
  if (s == nullptr) return false;
  if (s->Reason() == "NotFound") return true;
  static const char* known[] = {"Unauthorized",
                                "Forbidden",
                                "AlreadyExists",
                                "Conflict",
                                "Gone",
                                "Invalid",
                                "ServerTimeout",
                                "Timeout",
                                "TooManyRequests",
                                "BadRequest",
                                "MethodNotAllowed",
                                "NotAcceptable",
                                "RequestEntityTooLarge",
                                "UnsupportedMediaType",
                                "InternalError",
                                "Expired",
                                "ServiceUnavailable"};
  // A listed reason is a definite other failure, so it must return before the code is looked at.
  for (const char* k : known) {
    if (s->Reason() == k) return false;
  }
  return s->Code() == 404;
}

}  // namespace platform::kube
