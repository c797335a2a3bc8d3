/*
 * Turns level names into log levels from two sources, a flag and an environment variable. Both go
 * through ParseLevel but treat bad text differently: the flag falls back to its default after
 * writing a line to standard error, while the variable gives an error that lists the accepted
 * names.
 */
#include "pkg/cmd/util/flag/log_level.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace pkg::cmd::util::flag {
namespace {

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The logging library's default logger: text lines on the current standard
// error, with a local RFC 3339 timestamp.
void logDefaultError(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char ts[40];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string t(ts);
  // %z gives +hhmm; RFC 3339 wants +hh:mm, or Z for UTC.
  if (t.size() >= 5) {
    // Works on the last five characters: "+0530" becomes "+05:30".
    std::string zone = t.substr(t.size() - 5);
    t.resize(t.size() - 5);
    t += zone == "+0000" ? "Z" : zone.substr(0, 3) + ":" + zone.substr(3);
  }
  std::string line = "time=\"" + t + "\" level=error msg=" + platform::fmt::Quote(msg) + "\n";
  // Goes straight to descriptor 2 in one call; a failed or short write is ignored.
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

}  // namespace

const std::vector<std::string>& SortedLogLevels() {
  // Built once and kept for the life of the program, so the returned reference stays valid.
  static const std::vector<std::string> levels = {"trace", "debug", "info", "warning",
                                                  "error", "fatal", "panic"};
  return levels;
}

LevelFlag::LevelFlag(pkg::util::logging::Level defaultLevel)
    : Enum(std::string(pkg::util::logging::LevelName(defaultLevel)), SortedLogLevels()),
      defaultValue_(defaultLevel) {}

pkg::util::logging::Level LevelFlag::Parse() const {
  if (auto l = pkg::util::logging::ParseLevel(String())) return *l;
  logDefaultError(platform::fmt::Sprintf("log-level flag has invalid value %s", upper(String())));
  return defaultValue_;
}

LevelFlag LogLevelFlag(pkg::util::logging::Level level) { return LevelFlag(level); }

platform::errors::Result<std::optional<pkg::util::logging::Level>> LogLevelFromEnv() {
  const char* value = std::getenv(kLogLevelEnv);
  if (value == nullptr || *value == '\0') return std::nullopt;
  if (auto l = pkg::util::logging::ParseLevel(value)) return *l;
  const auto& names = SortedLogLevels();
  std::string allowed;
  for (size_t i = 0; i < names.size(); ++i) {
    // With seven names, indexes 1 to 5 get a comma in front and index 6 gets " or ", which ends
    // the text in "fatal or panic".
    allowed += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return platform::errors::Fail(
      platform::errors::New("invalid %s: unknown log level %q (%s)", kLogLevelEnv, value, allowed));
}

}  // namespace pkg::cmd::util::flag
