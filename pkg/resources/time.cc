/*
 * Turns RFC 3339 text into a Time and back, keeping the nanoseconds when reading and passing only
 * the seconds when writing.
 */
#include "pkg/resources/time.h"

#include "platform/util/rfc3339.h"

namespace pkg::resources {

platform::errors::Result<Time> Time::Parse(std::string_view text) {
  auto t = platform::util::ParseRFC3339(text);
  if (!t) return std::unexpected(std::move(t.error()));
  return Time{t->seconds, t->nanos};
}

std::string Time::Format() const { return platform::util::FormatRFC3339(seconds); }

}  // namespace pkg::resources
