// Points in time as Kubernetes objects carry them.
//
// Read and written as platform/util/rfc3339.h says: RFC 3339 with an optional
// fraction of a second ("." or ",") and a zone of "Z" or "±hh:mm"; anything
// else (no zone, "+0200", a lower-case "t", an empty text) fails with a
// Go-style "parsing time ..." error. Written: UTC to the whole second
// ("2024-05-01T10:00:00Z"), the fraction truncated. The zero time
// (0001-01-01T00:00:00Z) is how an unset time is written as JSON null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace pkg::resources {

struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  bool operator==(const Time&) const = default;

  static platform::errors::Result<Time> Parse(std::string_view text);
  // RFC 3339 in UTC to the second, as Kubernetes writes it back.
  std::string Format() const;
};

}  // namespace pkg::resources
