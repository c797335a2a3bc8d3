/*
 * Turns a logging call into one JSON line on a file descriptor. FieldLogger::Write copies the
 * view's fields into an Entry and hands it to Logger::WriteEntry, which checks the level, lets the
 * hooks change the entry in the order they were added, then formats and writes it. Views share
 * their Logger and their field vectors, which are not changed once a view holds them. Failures in
 * hooks, formatting or writing are reported on fd 2 instead of being returned to the caller.
 */
#include "pkg/util/logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/json/json.h"
#include "platform/util/sys.h"
#include "platform/util/text.h"

namespace pkg::util::logging {
namespace {

// Bits 0 to 6, one for each Level: (1 << 7) - 1 is 127.
constexpr unsigned kAllLevels = (1u << 7) - 1;

// Diagnostics about the logger itself go to whatever fd 2 is now (after the
// transport's redirect, the host's stdio stream), never to the log output.
void writeCurrentStderr(const std::string& s) { (void)platform::util::WriteAll(2, s); }

// Go's encoder refuses NaN and infinities; so does the line format.
std::optional<std::string> unsupportedDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return std::nullopt;
}

// Walks the value with its own stack instead of recursing, so deep nesting does not use up the
// call stack. The last element pushed is looked at first: for an array of NaN and +infinity the
// answer is "+Inf".
std::optional<std::string> unsupportedJSON(const boost::json::value& root) {
  std::vector<const boost::json::value*> todo{&root};
  while (!todo.empty()) {
    const auto* v = todo.back();
    todo.pop_back();
    if (v->is_double()) {
      if (auto bad = unsupportedDouble(v->get_double())) return bad;
    } else if (v->is_array()) {
      for (const auto& x : v->get_array()) todo.push_back(&x);
    } else if (v->is_object()) {
      for (const auto& kv : v->get_object()) todo.push_back(&kv.value());
    }
  }
  return std::nullopt;
}

// Appends the JSON form of one value to out. Numbers are checked before they are written, so an
// unsupported one leaves out as it was and becomes an error after the visit.
platform::errors::Status writeValue(std::string& out, const FieldValue& v) {
  std::optional<std::string> bad;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          platform::json::WriteString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.append(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          bad = unsupportedDouble(x);
          if (!bad) platform::json::WriteTo(out, boost::json::value(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, platform::errors::Error>) {
          platform::json::WriteString(out, x.Text());
        } else {
          bad = unsupportedJSON(x);
          if (!bad) platform::json::WriteTo(out, x);
        }
      },
      v);
  if (bad) {
    return platform::errors::Fail(platform::errors::Errorf(
        "failed to marshal fields to JSON, json: unsupported value: %s", *bad));
  }
  return {};
}

// Caller fields that would clash with the logger's own keys, in the order
// they are moved aside.
constexpr std::string_view kClashingKeys[] = {"time", "@message", "level", "logging_error"};

// The map gives the sorted key order, and for a repeated key the last field wins. It holds
// pointers into e.fields and to the locals message and level, so all of these must live until the
// loop that writes them is done.
platform::errors::Result<std::string> formatEntry(const Entry& e) {
  std::map<std::string, const FieldValue*, std::less<>> data;
  for (const auto& f : e.fields) data[f.key] = &f.value;
  for (auto key : kClashingKeys) {
    auto it = data.find(key);
    if (it == data.end()) continue;
    const FieldValue* v = it->second;
    data.erase(it);
    // A caller's "level" goes out as "fields.level", replacing a caller field that already had
    // that name.
    data["fields." + std::string(key)] = v;
  }
  const FieldValue message(e.message);
  const FieldValue level(std::string(LevelName(e.level)));
  // The logger's own keys go in after the loop above, which would otherwise move them aside as
  // well.
  data["@message"] = &message;
  data["level"] = &level;

  std::string out;
  out.reserve(256);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : data) {
    if (!first) out.push_back(',');
    first = false;
    platform::json::WriteString(out, k);
    out.push_back(':');
    // One value that cannot be encoded fails the whole entry, and the text built so far is
    // dropped.
    if (auto st = writeValue(out, *v); !st) return platform::errors::Fail(st.error());
  }
  out.append("}\n");
  return out;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  // Reached only by a number outside the enum, which a cast from int can produce.
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view s) {
  std::string lower(s);
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// ---- Entry ----

const FieldValue* Entry::Get(std::string_view key) const {
  // The result points into fields, so a later Set that adds a field, or a Remove, can leave it
  // dangling.
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

void Entry::Set(std::string key, FieldValue v) {
  // Overwriting in place keeps the keys unique and the field in its position.
  for (auto& f : fields) {
    if (f.key == key) {
      f.value = std::move(v);
      return;
    }
  }
  fields.push_back(Field{std::move(key), std::move(v)});
}

void Entry::Remove(std::string_view key) {
  std::erase_if(fields, [&](const Field& f) { return f.key == key; });
}

// ---- Hooks ----

std::vector<Level> Hook::Levels() const {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warning,
          Level::Info,  Level::Debug, Level::Trace};
}

LogLocationHook& LogLocationHook::WithLoggerName(std::string name) {
  loggerName_ = std::move(name);
  return *this;
}

platform::errors::Status LogLocationHook::Fire(Entry& e) {
  // The call site is captured where the logging statement is written, so
  // there are no logger frames to skip. Paths are already relative to the
  // repository root (-ffile-prefix-map), so nothing is stripped.
  const char* file = e.caller.file_name();
  // Without a usable call site the entry stays untouched, marker included.
  if (file == nullptr || *file == '\0' || e.caller.line() == 0) return {};
  if (!loggerName_.empty()) e.Set("@logSourceSetBy", loggerName_);
  bool marked = false;
  if (const auto* v = e.Get("@logSourceSetBy")) {
    const auto* s = std::get_if<std::string>(v);
    // A marker that is not a string counts as set, an empty string does not.
    marked = s == nullptr || !s->empty();
  }
  // A named hook always writes its own call site. An unnamed one keeps the "logSource" the entry
  // came with if a marker says it was already set.
  if (!loggerName_.empty() || !marked) {
    e.Set("logSource", std::string(file) + ":" + std::to_string(e.caller.line()));
  }
  // An unnamed hook only reads the marker and then takes it off, so it does not show up in the
  // line.
  if (loggerName_.empty()) e.Remove("@logSourceSetBy");
  return {};
}

platform::errors::Status ErrorLocationHook::Fire(Entry& e) {
  const auto* v = e.Get("error");
  if (v == nullptr || e.Get("error.file") != nullptr || e.Get("error.function") != nullptr)
    return {};
  const auto* err = std::get_if<platform::errors::Error>(v);
  if (err == nullptr) return {};
  if (const auto* located = dynamic_cast<const LocatedError*>(&err->Node())) {
    // Both texts are taken before the first Set, because err points into e.fields and Set may
    // reallocate that vector.
    std::string file = located->File() + ":" + std::to_string(located->Line());
    std::string function = located->Function();
    e.Set("error.file", std::move(file));
    e.Set("error.function", std::move(function));
    return {};
  }
  const std::vector<platform::errors::Frame>* innermost = nullptr;
  // Each stack found replaces the one before, so the deepest cause that has a stack wins. If a
  // wrapper and its cause both carry one, the cause's is used.
  for (const platform::errors::Error* cur = err; cur != nullptr; cur = cur->Cause()) {
    if (cur->HasStack()) innermost = &cur->StackTrace();
  }
  if (innermost == nullptr || innermost->empty()) return {};
  // Resolved before the first Set for the same reason as above: innermost was reached through a
  // pointer into e.fields.
  auto loc = GetFrameLocationInfo(innermost->front());
  e.Set("error.file", loc.file + ":" + std::to_string(loc.line));
  e.Set("error.function", std::move(loc.function));
  return {};
}

platform::errors::Status LevelKeyHook::Fire(Entry& e) {
  e.Set("@level", std::string(e.level == Level::Warning ? "warn" : LevelName(e.level)));
  return {};
}

// ---- Logger ----

struct HookSlot {
  std::shared_ptr<Hook> hook;
  unsigned levels;  // bit n set: the hook fires for level n
};

struct Logger::Impl {
  explicit Impl(int fd) : out(fd) {}
  platform::util::LineWriter out;  // one write per line, under its lock
  // The highest level number still written. At Info (4), levels 0 to 4 pass while Debug (5) and
  // Trace (6) are dropped.
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::mutex mu;  // guards hooks
  // A published vector is not modified; AddHook puts a new one in its place, so a writer can walk
  // the list it took without holding mu.
  std::shared_ptr<const std::vector<HookSlot>> hooks = std::make_shared<std::vector<HookSlot>>();
};

std::shared_ptr<Logger> Logger::Create(int fd) {
  // A Logger has to be owned by a shared_ptr, since Fields calls shared_from_this, and it is
  // usable only once impl_ is set here.
  auto l = std::make_shared<Logger>();
  l->impl_ = std::make_shared<Impl>(fd);
  return l;
}

void Logger::SetLevel(Level l) {
  // Relaxed order is enough, as no other data is published through the level.
  impl_->level.store(static_cast<int>(l), std::memory_order_relaxed);
}

Level Logger::GetLevel() const {
  return static_cast<Level>(impl_->level.load(std::memory_order_relaxed));
}

void Logger::AddHook(std::shared_ptr<Hook> h) {
  unsigned mask = 0;
  for (Level l : h->Levels()) {
    int n = static_cast<int>(l);
    // The range check comes before the shift, which is undefined for a negative count. A hook for
    // Error (2) and Info (4) gets the mask 4 + 16 = 20.
    if (n >= 0 && n < 7) mask |= 1u << n;
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Copy, extend, then swap: an entry already being written finishes with the old list and does
  // not see the new hook.
  auto next = std::make_shared<std::vector<HookSlot>>(*impl_->hooks);
  next->push_back(HookSlot{std::move(h), mask & kAllLevels});
  impl_->hooks = std::move(next);
}

FieldLogger Logger::Fields() {
  // One empty vector shared by all views that start without fields.
  static const auto kNoFields = std::make_shared<const std::vector<Field>>();
  return FieldLogger(shared_from_this(), kNoFields);
}

void Logger::WriteEntry(Entry e) {
  // Callers can come here without going through FieldLogger::Enabled, so the level is checked
  // again. A dropped entry also skips the ending below: with the level at Panic, a Fatal entry
  // does not end the process.
  if (static_cast<int>(e.level) > impl_->level.load(std::memory_order_relaxed)) return;

  std::shared_ptr<const std::vector<HookSlot>> hooks;
  {
    // The lock covers only the pointer copy. Hooks therefore run outside it and may call AddHook,
    // but the same hook can be firing on several threads at once.
    std::lock_guard<std::mutex> lock(impl_->mu);
    hooks = impl_->hooks;
  }
  const unsigned bit = 1u << static_cast<int>(e.level);
  for (const auto& slot : *hooks) {
    if ((slot.levels & bit) == 0) continue;
    if (auto st = slot.hook->Fire(e); !st) {
      writeCurrentStderr(platform::fmt::Sprintf("Failed to fire hook: %v\n", st.error()));
      break;
    }
  }

  auto line = formatEntry(e);
  if (!line) {
    writeCurrentStderr(platform::fmt::Sprintf("Failed to obtain reader, %v\n", line.error()));
  } else {
    if (auto written = impl_->out.Write(*line); !written) {
      writeCurrentStderr(platform::fmt::Sprintf("Failed to write to log, write: %s\n",
                                                std::strerror(written.error())));
    }
  }

  // Reached even if a hook, the formatting or the write failed, so a panic entry still throws and
  // a fatal one still exits. _exit runs no destructors or atexit handlers and flushes no stdio
  // buffers.
  if (e.level == Level::Panic) throw PanicEntry(e.message);
  if (e.level == Level::Fatal) ::_exit(1);
}

// ---- FieldLogger ----

bool FieldLogger::Enabled(Level l) const {
  // The null test comes first because a default-constructed view has no logger.
  return logger_ != nullptr && static_cast<int>(l) <= static_cast<int>(logger_->GetLevel());
}

FieldLogger FieldLogger::WithField(std::string key, FieldValue v) const {
  return WithFields({Field{std::move(key), std::move(v)}});
}

FieldLogger FieldLogger::WithFields(std::vector<Field> more) const {
  auto next = std::make_shared<std::vector<Field>>();
  // Works on a copy, so this view and others sharing the vector keep their fields.
  if (fields_) *next = *fields_;
  for (auto& f : more) {
    auto it =
        std::find_if(next->begin(), next->end(), [&](const Field& x) { return x.key == f.key; });
    // The search covers fields added by this same call, so passing "a" twice leaves one "a" with
    // the second value.
    if (it != next->end()) {
      it->value = std::move(f.value);
    } else {
      next->push_back(std::move(f));
    }
  }
  return FieldLogger(logger_, std::move(next));
}

FieldLogger FieldLogger::WithError(platform::errors::Error err) const {
  return WithField("error", std::move(err));
}

void FieldLogger::Write(Level l, std::string message, std::source_location loc) const {
  if (!logger_) return;
  // The entry gets its own copy of the fields because hooks change it, while other threads may be
  // reading the same view.
  Entry e{l, std::move(message), fields_ ? *fields_ : std::vector<Field>{}, loc};
  logger_->WriteEntry(std::move(e));
}

// ---- process logger ----

std::shared_ptr<Logger> newLogger() {
  // Keep our own handle on the standard error the process started with: the
  // transport later points fd 2 at a pipe, and the log must not follow it.
  auto l = Logger::Create(platform::util::DupFd(2).value_or(2));
  auto location = std::make_shared<LogLocationHook>();
  location->WithLoggerName("plugin");
  l->AddHook(std::move(location));
  l->AddHook(std::make_shared<ErrorLocationHook>());
  l->AddHook(std::make_shared<LevelKeyHook>());
  return l;
}

platform::errors::FrameLocation GetFrameLocationInfo(platform::errors::Frame f) {
  auto loc = platform::errors::Resolve(f);
  // Go through the frame's text form, so that a file name holding ':' is read
  // exactly as the host reads it.
  return ParseFrameLocation(loc.function + "\n\t" + loc.file + ":" + std::to_string(loc.line));
}

platform::errors::FrameLocation ParseFrameLocation(std::string_view text) {
  platform::errors::FrameLocation out;
  out.function = std::string(text.substr(0, text.find('\n')));
  std::string_view rest = text;
  rest.remove_prefix(rest.rfind('\t') + 1);  // npos + 1 == 0: no tab, whole text
  auto colon = rest.find(':');
  // Without a colon the count is npos, so the whole rest becomes the file and the line stays -1.
  out.file = std::string(rest.substr(0, colon));
  out.line = -1;
  if (colon != std::string_view::npos) {
    auto piece = rest.substr(colon + 1);
    piece = piece.substr(0, piece.find(':'));
    if (auto n = platform::util::ParseInt64(piece)) out.line = *n;
  }
  return out;
}

}  // namespace pkg::util::logging
