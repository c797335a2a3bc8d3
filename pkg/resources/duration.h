// Durations as Kubernetes objects carry them (Go's time.Duration text).
//
// Read: an optional sign, then one or more decimal numbers (with an optional
// fraction) each followed by a unit "ns", "us", "µs", "μs", "ms", "s", "m" or
// "h"; the segments add up. "0" alone is allowed. Errors carry Go's texts:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`; a value beyond the int64 range of
// nanoseconds is invalid.
// Written: Go's String() form: "0s", "1.5s", "300ms", "10m0s", "1h30m0s",
// "-1h30m0s"; under a second in ms, µs (U+00B5) or ns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace pkg::resources {

struct Duration {
  int64_t nanos = 0;

  bool operator==(const Duration&) const = default;

  static platform::errors::Result<Duration> Parse(std::string_view text);
  std::string String() const;
};

}  // namespace pkg::resources
