// Where the cluster client's few log lines go. The client knows nothing of
// the program's logger; the program installs a function here once, at
// start-up, and the client calls it for
//   - Debug: one line per retried request (why, and how long it waits);
//   - Warning: "Warning: <text>" for each distinct text of the API server's
//     Warning response headers (deprecations and the like), once per process.
// With nothing installed, lines are dropped. Thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace platform::kube {

enum class LogLevel { Debug, Warning };
using LogFunc = std::function<void(LogLevel, std::string_view message)>;

// Replaces the installed function (null: drop lines).
void SetLogFunc(LogFunc f);

// Sends a line to the installed function, if any.
void Log(LogLevel level, std::string_view message);

// Logs "Warning: <text>" at warning level unless the same text was logged
// before by this process. Remembers at most a few thousand texts; past that,
// new texts are logged every time rather than remembered.
void WarnOnce(std::string_view text);

}  // namespace platform::kube
