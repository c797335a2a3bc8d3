// RFC 3339 times as Go's time package reads them with time.RFC3339 and as
// Kubernetes writes them: the one reader of times in the system (object
// fields, exec plugins' expirationTimestamp) and the one writer.
//
// Read: "2006-01-02T15:04:05" with an optional fraction of a second ("." or
// ",", digits past nine dropped) and a zone of "Z" or "±hh:mm"; anything else
// (no zone, "+0200", a lower-case "t", an empty text, a day the month does not
// have) fails with Go's text: `parsing time "x" as "2006-01-02T15:04:05Z07:00":
// cannot parse "x" as "2006"`, or `parsing time "…": month out of range`.
// Written: UTC to the whole second ("2024-05-01T10:00:00Z").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::util {

// A point in time as seconds and nanoseconds since 1970-01-01T00:00:00Z
// (proleptic Gregorian calendar, no leap seconds); nanos in [0, 1e9).
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

errors::Result<UnixTime> ParseRFC3339(std::string_view text);

// `seconds` since the epoch as RFC 3339 in UTC ("-0001-12-31T00:00:00Z"
// before year 0).
std::string FormatRFC3339(int64_t seconds);

}  // namespace platform::util
