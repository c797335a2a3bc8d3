// What the cluster client makes of a response's head and body before it
// reads items: the media type, and the error for a failed request. Pure
// functions of their inputs, so that they can be tested and fuzzed alone.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::kube {

// The media type of a Content-Type value: lower case, parameters and white
// space dropped ("application/json").
std::string MediaType(std::string_view contentType);

// Whether a media type is decoded as JSON (an absent one counts).
bool IsJSON(const std::string& mediaType);

// The error for a response outside 2xx, as client-go builds it: the
// server's Status when the body is a v1 Status with status "Failure" (its
// message, reason and code), otherwise a text by status code, naming the
// resource ("… (get apps.kappctrl.k14s.io name)") when resource is not empty.
// Always an APIStatusError (platform/kube/api_errors.h).
errors::Error ResponseError(long code, std::string_view contentType, const std::string& body,
                            std::string_view group, std::string_view resource,
                            std::string_view name);

}  // namespace platform::kube
