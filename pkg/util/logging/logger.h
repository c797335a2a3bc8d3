// The process logger: JSON lines on the standard error the process started
// with, one whole line per write, no timestamp.
//
// A line holds the caller's fields, "@message", "level" (the level's name),
// "@level" (its short text: "warn" for warning), "@logSourceSetBy" ("plugin"),
// "logSource" ("file:line" of the statement that logged, taken from the call
// site) and, for an entry whose field "error" holds an Error, "error.file"
// and "error.function" of the innermost stack in the error's chain. Keys are
// sorted by byte value; "<", ">" and "&" are written as \u003c \u003e \u0026.
// Caller fields named "time", "@message", "level" or "logging_error" are moved
// to "fields.<key>".
//
// FieldLogger is an immutable, cheap-to-copy view that carries fields; any
// thread may log through any view. A level below the logger's level formats
// nothing.
//
//   log.WithField("RIA", name).Infof("skip restoring %s %s", kind, obj);
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fmt/fmt.h"

namespace pkg::util::logging {

// Most to least severe; the numbers are the levels' numbers.
enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

// "panic" ... "warning" ... "trace".
std::string_view LevelName(Level l);
// Parses "panic", "fatal", "error", "warn"/"warning", "info", "debug",
// "trace" in any letter case.
std::optional<Level> ParseLevel(std::string_view s);

using FieldValue =
    std::variant<std::string, int64_t, double, bool, platform::errors::Error, boost::json::value>;

struct Field {
  std::string key;
  FieldValue value;
};

// A message format together with the call site that logged it.
struct Msg {
  std::string_view text;
  std::source_location loc;
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Msg(
      const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
};

// One entry as the hooks see it.
struct Entry {
  Level level;
  std::string message;
  std::vector<Field> fields;  // caller fields, then hook fields; keys unique
  std::source_location caller;

  const FieldValue* Get(std::string_view key) const;
  void Set(std::string key, FieldValue v);
  void Remove(std::string_view key);
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const;  // all seven
  // An error stops the remaining hooks; the entry is still written.
  virtual platform::errors::Status Fire(Entry& e) = 0;
};

// Sets "logSource" from the entry's call site and, when named,
// "@logSourceSetBy" to the name.
class LogLocationHook : public Hook {
 public:
  LogLocationHook& WithLoggerName(std::string name);
  platform::errors::Status Fire(Entry& e) override;

 private:
  std::string loggerName_;
};

// Sets "error.file" and "error.function" from the innermost stack of the
// error under "error", unless either key is already set.
class ErrorLocationHook : public Hook {
 public:
  platform::errors::Status Fire(Entry& e) override;
};

// Sets "@level".
class LevelKeyHook : public Hook {
 public:
  platform::errors::Status Fire(Entry& e) override;
};

// An error that reports where it arose itself (as errors rebuilt from a
// received stack do): ErrorLocationHook takes its location as it is instead of
// searching the chain for a stack.
class LocatedError {
 public:
  virtual ~LocatedError() = default;
  virtual std::string File() const = 0;
  virtual int64_t Line() const = 0;
  virtual std::string Function() const = 0;
};

class Logger;

class FieldLogger {
 public:
  // A view that writes nowhere (every level disabled).
  FieldLogger() = default;

  FieldLogger WithField(std::string key, FieldValue v) const;
  // Texts (literals, std::string, string_view) are string fields; a literal
  // would otherwise be ambiguous between the string and JSON alternatives.
  template <class S>
  requires(std::is_convertible_v<const S&, std::string_view> &&
           !std::is_same_v<S, FieldValue>) FieldLogger WithField(std::string key, const S& v)
  const { return WithField(std::move(key), FieldValue(std::string(std::string_view(v)))); }
  FieldLogger WithFields(std::vector<Field> fields) const;
  FieldLogger WithError(platform::errors::Error err) const;  // under "error"

  // With no arguments the message is written as is; otherwise it is a
  // Go-style format (platform/fmt).
  template <class... A>
  void Log(Level l, Msg m, const A&... args) const {
    if (!Enabled(l)) return;
    if constexpr (sizeof...(A) == 0) {
      Write(l, std::string(m.text), m.loc);
    } else {
      Write(l, platform::fmt::Sprintf(m.text, args...), m.loc);
    }
  }
  template <class... A>
  void Panicf(Msg m, const A&... a) const {
    Log(Level::Panic, m, a...);
  }
  template <class... A>
  void Fatalf(Msg m, const A&... a) const {
    Log(Level::Fatal, m, a...);
  }
  template <class... A>
  void Errorf(Msg m, const A&... a) const {
    Log(Level::Error, m, a...);
  }
  template <class... A>
  void Warnf(Msg m, const A&... a) const {
    Log(Level::Warning, m, a...);
  }
  template <class... A>
  void Infof(Msg m, const A&... a) const {
    Log(Level::Info, m, a...);
  }
  template <class... A>
  void Debugf(Msg m, const A&... a) const {
    Log(Level::Debug, m, a...);
  }
  template <class... A>
  void Tracef(Msg m, const A&... a) const {
    Log(Level::Trace, m, a...);
  }

  bool Enabled(Level l) const;
  const std::shared_ptr<Logger>& Base() const { return logger_; }

 private:
  friend class Logger;
  FieldLogger(std::shared_ptr<Logger> l, std::shared_ptr<const std::vector<Field>> f)
      : logger_(std::move(l)), fields_(std::move(f)) {}
  void Write(Level l, std::string message, std::source_location loc) const;

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // Writes to fd (the process logger: a duplicate of the standard error the
  // process started with), at level Info, with no hooks. The fd is not closed
  // by the logger. A panic entry throws PanicEntry after it is written; a
  // fatal entry ends the process with status 1.
  static std::shared_ptr<Logger> Create(int fd);

  void SetLevel(Level l);
  Level GetLevel() const;
  void AddHook(std::shared_ptr<Hook> h);

  // A view with no fields.
  FieldLogger Fields();

  // Writes one entry (hooks, formatting, one write under the lock).
  void WriteEntry(Entry e);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What a panic-level entry throws once it is written.
class PanicEntry : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process logger of the plugin: a duplicate of the current standard error
// taken now, level info, hooks LogLocationHook("plugin"), ErrorLocationHook,
// LevelKeyHook in that order.
std::shared_ptr<Logger> newLogger();

// GetFrameLocationInfo: function, file and line of one frame (file cut at the
// first ':', line -1 when not a number; "unknown", "unknown", 0 when the frame
// cannot be resolved).
platform::errors::FrameLocation GetFrameLocationInfo(platform::errors::Frame f);

// The reading half of GetFrameLocationInfo, on a frame's two-line text form
// "function\n\tfile:line".
platform::errors::FrameLocation ParseFrameLocation(std::string_view rendered);

}  // namespace pkg::util::logging
