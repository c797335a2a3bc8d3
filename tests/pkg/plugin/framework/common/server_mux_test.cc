/*
 * Checks the plugin name rules and the behaviour of the server mux. ValidatePluginName is run
 * directly against a table of exact error texts; the mux is then driven through Register, Names
 * and GetHandler with small counting factories. MuxTest gives its tests a logger that writes to an
 * in-memory file, so that names refused by Register can be checked by reading the log back as
 * JSON. The later tests cover when a factory runs, what is kept after success or failure, and what
 * racing callers see.
 */
#include "pkg/plugin/framework/common/server_mux.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <latch>
#include <thread>

#include "pkg/plugin/framework/common/plugin_base.h"

namespace pkg::plugin::framework::common {
namespace {

using pkg::plugin::orvanta::Plugin;

// Compared in full, so a change to the validator's wording or regex must be repeated here. The
// doubled backslash is C++ escaping; the expected text holds a single one.
const std::string kSubdomainSentence =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must "
    "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation "
    "is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// Expected when the name does not hold exactly one slash: noslash has none and a/b/c has two, and
// both get this text.
std::string twoParts(const std::string& n) {
  return "plugin name must have exactly two parts separated by a `/`. Accepted format: <DNS "
         "subdomain>/<non-empty "
         "name>. " +
         n + " is invalid";
}
// Expected when there is one slash but nothing on at least one side of it, as in /b and a/.
std::string emptyPart(const std::string& n) {
  return "both parts of the plugin name must be non-empty. Accepted format: <DNS "
         "subdomain>/<non-empty name>. " +
         n + " is invalid";
}
// The caller adds the double quotes to quoted itself, and joins reasons with a semicolon and a
// space when several rules fail.
std::string badSubdomain(const std::string& quoted, const std::string& reasons) {
  return "first part of the plugin name must be a valid DNS subdomain. Accepted format: <DNS "
         "subdomain>/<non-empty "
         "name>. first part " +
         quoted + " is invalid: " + reasons;
}

TEST(ValidatePluginNameTest, Table) {
  // The two lengths sit on either side of the limit: a first part of 253 characters passes and one
  // of 254 fails. Adding an underscore to the longer one breaks the character rule too, which
  // shows that both reasons are reported, length first.
  const std::string long254(254, 'a');
  const std::string long253(253, 'a');
  struct Case {
    std::string name;
    // Names already taken. The whole name has to match, so a/c and b/b do not block a/b.
    std::vector<std::string> existing;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {"orvanta-carvel.dev/package-restore-action", {}, ""},
      {"a/b", {"a/c", "b/b"}, ""},
      {"a.b-c.d9/Any Text!", {}, ""},
      {long253 + "/x", {}, ""},
      {"noslash", {}, twoParts("noslash")},
      {"a/b/c", {}, twoParts("a/b/c")},
      {"", {}, twoParts("")},
      {"/b", {}, emptyPart("/b")},
      {"a/", {}, emptyPart("a/")},
      {"/", {}, emptyPart("/")},
      {"Example.com/x", {}, badSubdomain("\"Example.com\"", kSubdomainSentence)},
      {"my_plugins/x", {}, badSubdomain("\"my_plugins\"", kSubdomainSentence)},
      {"-example.com/x", {}, badSubdomain("\"-example.com\"", kSubdomainSentence)},
      {"example-/x", {}, badSubdomain("\"example-\"", kSubdomainSentence)},
      {"a..b/x", {}, badSubdomain("\"a..b\"", kSubdomainSentence)},
      {"a./x", {}, badSubdomain("\"a.\"", kSubdomainSentence)},
      {long254 + "/x",
       {},
       badSubdomain("\"" + long254 + "\"", "must be no more than 253 characters")},
      {long254 + "_/x",
       {},
       badSubdomain("\"" + long254 + "_\"",
                    "must be no more than 253 characters; " + kSubdomainSentence)},
      {"a/b", {"x/y", "a/b"}, "plugin name a/b already exists"},
      {"a/b", {"A/b", "a/B"}, ""},  // byte-for-byte comparison
  };
  for (const auto& c : cases) {
    auto st = ValidatePluginName(c.name, c.existing);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << (st ? "" : st.error().Text());
    } else {
      // Stops the test here, because the next line reads the error and a successful result has
      // none.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

// Carries an id so that a test can tell which factory built the plugin it got back.
class TestPlugin : public Plugin {
 public:
  explicit TestPlugin(int id) : id(id) {}
  int id;
};

// Builds a factory that returns a new TestPlugin on each run, so equal pointers from two
// GetHandler calls prove caching. The counter is held as a raw pointer and must outlive any call
// of the factory; null means runs are not counted.
HandlerInitializer makes(int id, std::atomic<int>* calls = nullptr) {
  return [id, calls](const pkg::util::logging::FieldLogger&)
             -> platform::errors::Result<std::shared_ptr<Plugin>> {
    if (calls) ++*calls;
    return std::make_shared<TestPlugin>(id);
  };
}

// The reference form of dynamic_cast throws std::bad_cast for another plugin type, so a wrong
// object fails the test. The pointer must not be null.
int idOf(const std::shared_ptr<Plugin>& p) { return dynamic_cast<TestPlugin&>(*p).id; }

class MuxTest : public ::testing::Test {
 protected:
  MuxTest()
      : out_(::memfd_create("log", MFD_CLOEXEC)),
        logger_(pkg::util::logging::Logger::Create(out_)) {
    logger_->AddHook(std::make_shared<pkg::util::logging::LevelKeyHook>());
    mux = NewServerMux(logger_->Fields(), PluginKindRestoreItemAction);
  }
  ~MuxTest() override { ::close(out_); }

  // Reads with pread and its own offset, which leaves the file position used by the logger's
  // writes alone, so it can be called in the middle of a test. Text after the last newline is
  // dropped, and a line that is not a JSON object makes the parse or the cast throw.
  std::vector<boost::json::object> LogLines() {
    std::string text;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(out_, buf, sizeof buf, off)) > 0; off += n) text.append(buf, n);
    std::vector<boost::json::object> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(boost::json::parse(text.substr(start, nl - start)).as_object());
    }
    return lines;
  }

  // Declared before logger_ because members are initialised in declaration order and the logger is
  // created from this descriptor.
  int out_;
  std::shared_ptr<pkg::util::logging::Logger> logger_;
  std::shared_ptr<ServerMux> mux;
};

TEST_F(MuxTest, NamesAreSortedByByteValue) {
  // Upper case sorts first (B is 0x42, a is 0x61), and a.io/a comes before a.io/a-b because a
  // prefix sorts before the longer name.
  for (auto n : {"z.io/b", "a.io/b", "a.io/B", "a.io/a-b", "a.io/a"}) mux->Register(n, makes(0));
  EXPECT_EQ(mux->Names(),
            (std::vector<std::string>{"a.io/B", "a.io/a", "a.io/a-b", "a.io/b", "z.io/b"}));
  EXPECT_EQ(mux->Kind(), "RestoreItemAction");
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(MuxTest, InvalidAndDuplicateNamesAreLoggedAndDropped) {
  std::atomic<int> first{0}, second{0};
  // The first registration wins: the second factory under the same name is discarded and its
  // counter stays at 0 to the end.
  mux->Register("vendor.io/x", makes(1, &first));
  mux->Register("vendor.io/x", makes(2, &second));
  mux->Register("Bad/x", makes(3));
  EXPECT_EQ(mux->Names(), std::vector<std::string>{"vendor.io/x"});

  auto lines = LogLines();
  // Two refusals give two lines in the order of the Register calls. The size must be asserted
  // before lines is indexed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["@level"], "error");
  EXPECT_EQ(lines[0]["@message"],
            "invalid plugin name \"vendor.io/x\": plugin name vendor.io/x already exists");
  EXPECT_EQ(lines[1]["@message"].as_string(),
            "invalid plugin name \"Bad/x\": " + badSubdomain("\"Bad\"", kSubdomainSentence));

  auto h = mux->GetHandler("vendor.io/x");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(idOf(*h), 1);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
}

TEST_F(MuxTest, SameNameUnderTwoKindsIsAllowed) {
  // The duplicate check is per mux, so a second mux for another kind accepts the same name and
  // returns its own plugin.
  auto other = NewServerMux(logger_->Fields(), PluginKindBackupItemActionV2);
  mux->Register("vendor.io/x", makes(1));
  other->Register("vendor.io/x", makes(2));
  EXPECT_EQ(idOf(*mux->GetHandler("vendor.io/x")), 1);
  EXPECT_EQ(idOf(*other->GetHandler("vendor.io/x")), 2);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(MuxTest, UnknownNameGivesNotFoundWithStack) {
  mux->Register("vendor.io/x", makes(1));
  // A well-formed but unregistered name and one without a slash get the same message, so lookup
  // does not say which of the two was wrong.
  for (auto name : {"vendor.io/y", "", "nope"}) {
    auto h = mux->GetHandler(name);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Text(), std::string("RestoreItemAction plugin: ") + name +
                                    " was not found or has an invalid name format");
    EXPECT_TRUE(h.error().HasStack());
  }
}

TEST_F(MuxTest, FactoryIsCalledLazilyWithTheServerLogger) {
  std::atomic<int> calls{0};
  bool sawLogger = false;
  mux->Register("vendor.io/x",
                [&](const pkg::util::logging::FieldLogger& log)
                    -> platform::errors::Result<std::shared_ptr<Plugin>> {
                  ++calls;
                  // Compares the shared pointers, so it must be the fixture's own logger and not
                  // just one with equal settings.
                  sawLogger = log.Base() == logger_;
                  return std::make_shared<TestPlugin>(7);
                });
  // Registering alone must not run the factory. The first GetHandler runs it, and the second
  // returns the stored plugin.
  EXPECT_EQ(calls.load(), 0);
  auto a = mux->GetHandler("vendor.io/x");
  auto b = mux->GetHandler("vendor.io/x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(sawLogger);
}

TEST_F(MuxTest, FailedFactoryIsRetriedAndNothingIsCached) {
  int calls = 0;
  auto failure = platform::errors::New("cluster not reachable");
  mux->Register("vendor.io/x",
                [&](const pkg::util::logging::FieldLogger&)
                    -> platform::errors::Result<std::shared_ptr<Plugin>> {
                  // Run 1 fails and run 2 succeeds with id 2. The third GetHandler is served from
                  // the cache, so the count ends at 2.
                  if (++calls == 1) return platform::errors::Fail(failure);
                  return std::make_shared<TestPlugin>(calls);
                });
  auto first = mux->GetHandler("vendor.io/x");
  ASSERT_FALSE(first.has_value());
  // Comparing nodes rather than texts proves that the mux hands back the factory's error without
  // wrapping it.
  EXPECT_EQ(first.error().NodePtr(), failure.NodePtr());  // unchanged
  auto second = mux->GetHandler("vendor.io/x");
  ASSERT_TRUE(second.has_value());
  auto third = mux->GetHandler("vendor.io/x");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(second->get(), third->get());
  EXPECT_EQ(calls, 2);
}

TEST_F(MuxTest, ConcurrentFirstCallsRunTheFactoryOnce) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    // A new mux per round, because after one success the plugin is cached and there is no first
    // call left to race for.
    auto m = NewServerMux(logger_->Fields(), PluginKindRestoreItemAction);
    std::atomic<int> calls{0};
    m->Register("vendor.io/x",
                [&](const pkg::util::logging::FieldLogger&)
                    -> platform::errors::Result<std::shared_ptr<Plugin>> {
                  ++calls;
                  for (int i = 0; i < 100; ++i)
                    std::this_thread::yield();  // widen the window for a racing caller
                  return std::make_shared<TestPlugin>(1);
                });
    m->Register("vendor.io/other", makes(2));
    std::latch start(kThreads);
    // Each thread writes its own element and the vector is not resized, so no lock is needed. It
    // is read after the joins.
    std::vector<Plugin*> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Threads 3, 7, 11 and 15 ask for the other name while the remaining twelve race for x, so
        // lookups of two names overlap.
        auto h = m->GetHandler(t % 4 == 3 ? "vendor.io/other" : "vendor.io/x");
        got[t] = h ? h->get() : nullptr;
      });
    }
    // Join before any assertion: an ASSERT returns early, and destroying a joinable std::thread
    // terminates the process.
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.load(), 1);
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_NE(got[t], nullptr);
      if (t % 4 != 3) {
        // Thread 0 asked for x, so its pointer is the reference for the other x callers.
        EXPECT_EQ(got[t], got[0]);
      }
    }
  }
}

TEST_F(MuxTest, PluginBaseForwardsToItsRegistry) {
  // The base shares the mux with the fixture, so names registered through one are visible through
  // the other. The calls made here work with the first member null.
  PluginBase base{nullptr, mux};
  base.Register("vendor.io/b", makes(2));
  base.Register("vendor.io/a", makes(1));
  EXPECT_EQ(base.Names(), (std::vector<std::string>{"vendor.io/a", "vendor.io/b"}));
  EXPECT_EQ(idOf(*base.GetHandler("vendor.io/a")), 1);
  EXPECT_EQ(mux->Names(), base.Names());
}

}  // namespace
}  // namespace pkg::plugin::framework::common
