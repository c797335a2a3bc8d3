/*
 * Turns a level, a message and key-value fields into one JSON object and writes it as a single
 * line, stamped with the local wall-clock time.
 */
#include "platform/transport/diag_log.h"

#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <iterator>

#include "platform/json/json.h"

namespace platform::transport {
namespace {

// Indexed by DiagLevel.
constexpr std::string_view kLevelText[] = {"trace", "debug", "info", "warn", "error"};

std::string_view LevelText(DiagLevel l) {
  auto i = static_cast<size_t>(l);
  return i < std::size(kLevelText) ? kLevelText[i] : "info";
}

}  // namespace

std::string DiagLogger::Timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  // Nanoseconds are cut, not rounded, to microseconds: 1234567 gives ".001234".
  std::snprintf(buf, sizeof buf, ".%06ld", ts.tv_nsec / 1000);
  out += buf;
  long off = local.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // tm_gmtoff counts seconds east of UTC. For -12600 the sign is taken first, then 12600 gives 3
    // hours and 210 % 60 = 30 minutes: "-03:30".
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

void DiagLogger::Log(DiagLevel level, std::string_view message, const Fields& fields) {
  boost::json::object obj;
  for (const auto& [k, v] : fields) obj[k] = v;
  // Set after the caller's fields, so a field that uses one of these names is overwritten.
  obj["@level"] = LevelText(level);
  obj["@message"] = message;
  obj["@timestamp"] = Timestamp();
  std::string line = json::Write(obj);
  line.push_back('\n');

  (void)out_.Write(line);  // nowhere left to report a broken diagnostics stream
}

}  // namespace platform::transport
