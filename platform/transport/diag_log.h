// The transport's own diagnostics: JSON lines on the standard error the
// process started with, at every level down to trace.
//
// A line holds "@level" ("trace", "debug", "info", "warn", "error"),
// "@message", "@timestamp" (local time, RFC 3339 with six fractional digits)
// and one key per field, keys sorted. Each line is one write(2), so lines from
// several threads never interleave.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/util/sys.h"

namespace platform::transport {

enum class DiagLevel { Trace, Debug, Info, Warn, Error };

class DiagLogger {
 public:
  explicit DiagLogger(int fd) : out_(fd) {}

  using Fields = std::vector<std::pair<std::string, boost::json::value>>;
  void Log(DiagLevel level, std::string_view message, const Fields& fields = {});

  // RFC 3339 local time with exactly six fractional digits, "Z" for UTC.
  static std::string Timestamp();

 private:
  util::LineWriter out_;
};

}  // namespace platform::transport
