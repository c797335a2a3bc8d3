/*
 * Checks the logger from the text it really writes: tests log through an Entry, read the JSON
 * lines back from a memory file or a pipe, and parse them. Entries made by newLogger are used for
 * keys, levels and error locations, while loggers from Logger::Create show the bare behaviour with
 * hand-picked hooks, many threads or failing output. Redirecting fd 2 separates log output from
 * the logger's own failure reports. Some tests compare source lines through __LINE__ + 1, so the
 * statement after such a line must stay directly below it.
 */
#include "pkg/util/logging/logger.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <thread>

namespace pkg::util::logging {
namespace {

// A memory file to read log output back from.
class Capture {
 public:
  Capture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {}
  ~Capture() { ::close(fd_); }
  // Lent to the caller: the destructor closes it, so nobody else may.
  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    // pread leaves the file offset alone. Duplicates of a descriptor share one offset, so a plain
    // read here would move the position at which a logger writes its next line.
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, n);
      off += n;
    }
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string t = Text();
    size_t start = 0;
    // Each turn takes the text up to the next line feed, without the feed itself, and start moves
    // just past it.
    for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(t.substr(start, nl - start));
    }
    // After the loop start sits behind the last line feed, so any leftover bytes make it smaller
    // than the size. Empty output passes with 0 on both sides.
    EXPECT_EQ(start, t.size()) << "output does not end with a line feed";
    return lines;
  }

 private:
  int fd_;
};

// Points fd 2 at a capture for the lifetime of the object.
class StderrRedirect {
 public:
  // The initialiser saves the old fd 2 before the body replaces it; in the other order there would
  // be nothing to restore. Descriptor 2 belongs to the whole process, so the change affects every
  // thread.
  explicit StderrRedirect(int fd) : saved_(::dup(2)) { ::dup2(fd, 2); }
  ~StderrRedirect() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A parsed Boost.JSON object iterates in the order the keys were read, so comparing this list also
// checks the order in which they were written.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The process logger, created while fd 2 points at `out`, so that it holds
// that file as "the standard error the process started with". Every test logs
// after fd 2 is restored: lines still landing in `out` show the logger kept
// its own duplicate.
class ProcessLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StderrRedirect r(out.fd());
    logger = newLogger();
  }
  // Demands exactly one line. With no output it records the failure and returns an empty object,
  // so the caller's later lookups yield null and do not index an empty vector.
  boost::json::object Only() {
    auto lines = out.Lines();
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return {};
    return boost::json::parse(lines[0]).as_object();
  }

  Capture out;
  std::shared_ptr<Logger> logger;
};

TEST_F(ProcessLoggerTest, InfoEntryOfAnActionHasExactlyTheDocumentedKeys) {
  auto log = logger->Fields().WithField("RIA", "orvanta-carvel.dev/package-restore-action");
  // Keep this directly above the log call: it predicts that call's line, which must appear in
  // logSource.
  int line = __LINE__ + 1;
  log.Infof("Executing %s", "PackageRestoreAction");

  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto o = boost::json::parse(lines[0]).as_object();
  // The keys come in byte order: "@" (0x40), then "R" (0x52), then "l" (0x6C).
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"@level", "@logSourceSetBy", "@message", "RIA",
                                               "level", "logSource"}));
  EXPECT_EQ(lines[0],
            "{\"@level\":\"info\",\"@logSourceSetBy\":\"plugin\",\"@message\":\"Executing "
            "PackageRestoreAction\",\"RIA\":\"orvanta-carvel.dev/package-restore-action\","
            "\"level\":\"info\",\"logSource\":\"tests/pkg/util/logging/logger_test.cc:" +
                std::to_string(line) + "\"}");
}

TEST_F(ProcessLoggerTest, KeepsWritingToTheStderrItStartedWith) {
  Capture later;
  {
    StderrRedirect r(later.fd());  // as the transport does after the handshake
    logger->Fields().Infof("after redirect");
  }
  EXPECT_EQ(later.Text(), "");
  EXPECT_EQ(Only()["@message"], "after redirect");
}

TEST_F(ProcessLoggerTest, WarningIsWarnInAtLevel) {
  logger->Fields().Warnf("careful");
  auto o = Only();
  EXPECT_EQ(o["level"], "warning");
  EXPECT_EQ(o["@level"], "warn");
}

TEST_F(ProcessLoggerTest, DebugIsNotWrittenAtTheDefaultLevel) {
  logger->Fields().Debugf("hidden %s", "detail");
  logger->Fields().Tracef("hidden");
  EXPECT_EQ(out.Text(), "");
  // Raising the level does not bring back the two entries dropped before, since Only() below still
  // finds a single line.
  logger->SetLevel(Level::Debug);
  logger->Fields().Debugf("shown");
  EXPECT_EQ(Only()["@level"], "debug");
}

TEST_F(ProcessLoggerTest, ClashingCallerFieldsMoveUnderFields) {
  // Four of the five names are reserved and move under "fields.". That holds for "time" and
  // "logging_error" too, although this line carries neither key of its own. "other" clashes with
  // nothing and keeps its name.
  logger->Fields()
      .WithFields({{"level", std::string("mine")},
                   {"time", int64_t{5}},
                   {"@message", true},
                   {"logging_error", std::string("x")},
                   {"other", 1.5}})
      .Errorf("msg");
  auto o = Only();
  EXPECT_EQ(o["level"], "error");
  EXPECT_EQ(o["@message"], "msg");
  EXPECT_EQ(o["fields.level"], "mine");
  EXPECT_EQ(o["fields.time"], 5);
  EXPECT_EQ(o["fields.@message"], true);
  EXPECT_EQ(o["fields.logging_error"], "x");
  EXPECT_EQ(o["other"], 1.5);
  // Absence needs contains(): operator[] on a Boost.JSON object inserts a null for a missing key.
  EXPECT_FALSE(o.contains("time"));
  EXPECT_FALSE(o.contains("logging_error"));
}

TEST_F(ProcessLoggerTest, HtmlCharactersAreEscaped) {
  logger->Fields().WithField("k<", "a&b").Infof("<%s>", "tag");
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"@message\":\"\\u003ctag\\u003e\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"k\\u003c\":\"a\\u0026b\""), std::string::npos) << lines[0];
  // Keys, values and the message share the line, so no raw character may be left anywhere in it.
  EXPECT_EQ(lines[0].find_first_of("<>&"), std::string::npos) << lines[0];
}

// Set by makeInnerError to the line of its New call, so it is valid only after that function has
// run. The assignment must stay directly above the call.
int innerLine = 0;
[[gnu::noinline]] platform::errors::Error makeInnerError() {
  innerLine = __LINE__ + 1;
  return platform::errors::New("connection refused");
}

TEST_F(ProcessLoggerTest, ErrorLocationIsWhereTheInnermostStackWasMade) {
  // Wrap records a stack of its own here, so the error holds two. The location must come from the
  // inner one, made in makeInnerError, while the text joins both messages.
  auto err = platform::errors::Wrap(makeInnerError(), "unable to get associated App ID");
  logger->Fields().WithError(err).Errorf("failed");
  auto o = Only();
  EXPECT_EQ(o["error"], "unable to get associated App ID: connection refused");
  EXPECT_EQ(o["error.file"], boost::json::value("tests/pkg/util/logging/logger_test.cc:" +
                                                std::to_string(innerLine)));
  EXPECT_NE(std::string(o["error.function"].as_string()).find("makeInnerError"), std::string::npos)
      << o["error.function"];
}

TEST_F(ProcessLoggerTest, ErrorWithoutAnyStackGetsNoLocation) {
  // Errorf records no stack, unlike New and Wrap, which leaves nothing to derive a location from.
  auto err = platform::errors::Errorf("plain: %s", "no stack");
  logger->Fields().WithError(err).Errorf("failed");
  auto o = Only();
  EXPECT_EQ(o["error"], "plain: no stack");
  EXPECT_FALSE(o.contains("error.file"));
  EXPECT_FALSE(o.contains("error.function"));
}

TEST_F(ProcessLoggerTest, CallerSetErrorFileIsKeptAndNothingAdded) {
  // The error does carry a stack, yet a caller's "error.file" suppresses both derived keys, so a
  // file from one source is never paired with a function from another.
  logger->Fields().WithField("error.file", "mine.go:1").WithError(makeInnerError()).Infof("x");
  auto o = Only();
  EXPECT_EQ(o["error.file"], "mine.go:1");
  EXPECT_FALSE(o.contains("error.function"));
}

TEST_F(ProcessLoggerTest, ErrorFieldThatIsNotAnErrorIsLoggedAsItsValue) {
  logger->Fields().WithField("error", "just text").Infof("x");
  auto o = Only();
  EXPECT_EQ(o["error"], "just text");
  EXPECT_FALSE(o.contains("error.file"));
}

// An error node that supplies its own location and captures no stack. File and line are joined
// with a colon, giving "pkg/remote/thing.go:42".
class locatedNode : public platform::errors::ErrorNode, public LocatedError {
 public:
  std::string Text() const override { return "remote failure"; }
  std::string File() const override { return "pkg/remote/thing.go"; }
  int64_t Line() const override { return 42; }
  std::string Function() const override { return "remote.Do"; }
};

TEST_F(ProcessLoggerTest, ErrorThatReportsItsOwnLocationIsTakenAsIs) {
  platform::errors::Error err(std::make_shared<locatedNode>());
  logger->Fields().WithError(err).Errorf("x");
  auto o = Only();
  EXPECT_EQ(o["error.file"], "pkg/remote/thing.go:42");
  EXPECT_EQ(o["error.function"], "remote.Do");
}

TEST_F(ProcessLoggerTest, PanicWritesThenThrows) {
  EXPECT_THROW(logger->Fields().Panicf("gone %d", 1), PanicEntry);
  EXPECT_EQ(Only()["@level"], "panic");
}

TEST(LoggerConcurrency, LinesLongerThanAnAtomicPipeWriteNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Must run alongside the writers: 200 messages of 8000 bytes are far more than a pipe buffers by
  // default, so without a reader the logging threads would block and never be joined.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  {
    // The block ends the logger's life before the reader is joined. read returns 0 only once every
    // descriptor for the write end is closed, including any duplicate a logger holds.
    auto logger = Logger::Create(fds[1]);
    const std::string big(8000, 'x');  // a pipe writes at most 4096 bytes atomically
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        auto log = logger->Fields().WithField("t", int64_t{t});
        for (int i = 0; i < 50; ++i) log.Infof("%s", big);
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  size_t start = 0, lines = 0;
  for (size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    // Mixed lines would show up here, as a parse exception or as a message of the wrong length.
    auto o = boost::json::parse(received.substr(start, nl - start)).as_object();
    EXPECT_EQ(o["@message"].as_string().size(), 8000u);
  }
  // 4 threads with 50 entries each.
  EXPECT_EQ(lines, 200u);
  EXPECT_EQ(start, received.size());
}

class failingHook : public Hook {
 public:
  platform::errors::Status Fire(Entry&) override {
    return platform::errors::Fail(platform::errors::Errorf("hook broke"));
  }
};

TEST(LoggerFailures, HookFailureIsReportedOnCurrentStderrAndStopsLaterHooks) {
  Capture out, err;
  // Create takes just the descriptor; the hooks are added by hand, in the order they are to fire.
  auto logger = Logger::Create(out.fd());
  logger->AddHook(std::make_shared<failingHook>());
  logger->AddHook(std::make_shared<LevelKeyHook>());
  {
    // Failure reports go to whatever fd 2 is at the time of the call, so redirecting after the
    // logger was made still catches them.
    StderrRedirect r(err.fd());
    logger->Fields().Infof("still written");
  }
  EXPECT_EQ(err.Text(), "Failed to fire hook: hook broke\n");
  // The entry is written despite the failed hook. It lacks "@level", which shows that
  // LevelKeyHook, added second, did not fire.
  EXPECT_EQ(out.Text(), "{\"@message\":\"still written\",\"level\":\"info\"}\n");
}

TEST(LoggerFailures, UnencodableValueWritesTheReaderFailureInstead) {
  Capture out, err;
  auto logger = Logger::Create(out.fd());
  {
    StderrRedirect r(err.fd());
    // JSON has no form for NaN, and one such field drops the whole entry, leaving only the report
    // on fd 2.
    logger->Fields().WithField("ratio", std::nan("")).Infof("x");
  }
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(
      err.Text(),
      "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: NaN\n");
}

TEST(LoggerFailures, WriteFailureIsReported) {
  Capture err;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);  // a read end: writing to it fails
  // Writing to a descriptor not open for writing fails with EBADF. A pipe whose reader is gone
  // would raise SIGPIPE instead, which by default ends the process.
  auto logger = Logger::Create(fds[0]);
  {
    StderrRedirect r(err.fd());
    logger->Fields().Infof("x");
  }
  ::close(fds[0]);
  EXPECT_EQ(err.Text().rfind("Failed to write to log, ", 0), 0u) << err.Text();
}

TEST(LogLocationHookTest, UnnamedHookSetsSourceOnlyWithoutMarker) {
  Entry e{Level::Info, "m", {}, std::source_location::current()};
  LogLocationHook unnamed;
  ASSERT_TRUE(unnamed.Fire(e));
  EXPECT_NE(e.Get("logSource"), nullptr);
  EXPECT_EQ(e.Get("@logSourceSetBy"), nullptr);

  // With the marker present the hook keeps the existing source "a:1" and removes the marker, so
  // the marker does not reach the output.
  Entry marked{Level::Info,
               "m",
               {{"@logSourceSetBy", std::string("other")}, {"logSource", std::string("a:1")}},
               std::source_location::current()};
  ASSERT_TRUE(unnamed.Fire(marked));
  EXPECT_EQ(std::get<std::string>(*marked.Get("logSource")), "a:1");
  EXPECT_EQ(marked.Get("@logSourceSetBy"), nullptr);
}

TEST(LevelNames, ParseAcceptsAnyCaseAndWarn) {
  EXPECT_EQ(ParseLevel("WARN"), Level::Warning);
  EXPECT_EQ(ParseLevel("Warning"), Level::Warning);
  EXPECT_EQ(ParseLevel("tRaCe"), Level::Trace);
  EXPECT_EQ(ParseLevel("panic"), Level::Panic);
  EXPECT_EQ(ParseLevel("verbose"), std::nullopt);
  EXPECT_EQ(ParseLevel(""), std::nullopt);
}

// Set by currentFrame to the line of its Capture call, which must stay directly below the
// assignment.
int frameLine = 0;
[[gnu::noinline]] platform::errors::Frame currentFrame() {
  frameLine = __LINE__ + 1;
  return platform::errors::Capture(0).at(0);
}

TEST(FrameLocation, ResolvedFrameGivesFunctionFileAndLine) {
  auto loc = GetFrameLocationInfo(currentFrame());
  EXPECT_NE(loc.function.find("currentFrame"), std::string::npos) << loc.function;
  EXPECT_EQ(loc.file, "tests/pkg/util/logging/logger_test.cc");
  EXPECT_EQ(loc.line, frameLine);
}

TEST(FrameLocation, UnresolvableFrameIsUnknown) {
  auto loc = GetFrameLocationInfo(platform::errors::Frame{nullptr});
  EXPECT_EQ(loc.function, "unknown");
  EXPECT_EQ(loc.file, "unknown");
  EXPECT_EQ(loc.line, 0);
}

TEST(FrameLocation, TextFormParsing) {
  struct Case {
    std::string text, function, file;
    int64_t line;
  };
  const Case cases[] = {
      {"ns::f(int)\n\tpkg/a.cc:12", "ns::f(int)", "pkg/a.cc", 12},
      {"f\n\tC:/src/a.cc:12", "f", "C", -1},  // cut at the first ':'
      {"f\n\tdir:7/a.cc:9", "f", "dir", -1},
      {"f\n\ta:12:b.cc:3", "f", "a", 12},  // the next piece happens to be a number
      {"f\n\tpkg/a.cc:notanumber", "f", "pkg/a.cc", -1},
      {"f\n\tpkg/a.cc:+3", "f", "pkg/a.cc", 3},
  };
  for (const auto& c : cases) {
    auto loc = ParseFrameLocation(c.text);
    EXPECT_EQ(loc.function, c.function) << c.text;
    EXPECT_EQ(loc.file, c.file) << c.text;
    EXPECT_EQ(loc.line, c.line) << c.text;
  }
}

}  // namespace
}  // namespace pkg::util::logging
