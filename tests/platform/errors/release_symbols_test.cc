// The symbolizer's answers on the release binary against elfutils' own
// eu-addr2line -S -i: for a few hundred addresses inside the program's
// functions (ours, with debug information, and third-party ones without), the
// same function and, as the outermost inlined call gives it, the same file and
// line. The binary is the one ORVANTA_RELEASE_PLUGIN names (tests/support/env.h).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors/symbolizer.h"
#include "tests/support/env.h"

extern char** environ;

namespace platform::errors {
namespace {

// Standard output of the program argv[0] (looked up in PATH), or nullopt when
// it could not be run or did not exit with a status up to maxStatus.
std::optional<std::string> Output(const std::vector<std::string>& args, int maxStatus = 0) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  }
  close(fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) > maxStatus) {
    return std::nullopt;
  }
  return out;
}

struct Expected {
  std::string function;  // "" for "??"
  std::string file;      // "" for "??"
  int64_t line = 0;
};

// eu-addr2line -a -S -i prints, for each address, the address, the symbol
// that holds it with the offset ("f(int)+0x1c", or "??"), the address's own
// file:line[:column], then the call site of each inlined call outwards. The
// last line is the outermost inlined call, which is what the symbolizer
// answers. (-f would name the functions by their DWARF names, which for
// functions of internal linkage are bare: "GetApp", not the symbol's
// "pkg::carvel::(anonymous namespace)::clientReader::GetApp(…)" that frames
// have always carried.)
std::vector<Expected> ParseAddr2line(const std::string& out) {
  std::vector<Expected> result;
  std::vector<std::string> block;
  auto finish = [&] {
    Expected e;
    static const std::regex kSymbol(R"(^(.*?)(\+0x[0-9a-f]+)?$)");
    static const std::regex kWhere(R"(^(.*?):(\d+)(:\d+)?$)");
    std::smatch m;
    if (!block.empty() && std::regex_match(block.front(), m, kSymbol) && m[1] != "??" &&
        !m[1].str().starts_with("()")) {
      e.function = m[1];
    }
    if (block.size() >= 2 && std::regex_match(block.back(), m, kWhere) && m[1] != "??") {
      e.file = m[1];
      e.line = std::stoll(m[2]);
    }
    result.push_back(e);
    block.clear();
  };
  std::istringstream in(out);
  bool started = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0x") && line.find(' ') == std::string::npos) {
      if (started) finish();
      started = true;
      continue;
    }
    block.push_back(line);
  }
  if (started) finish();
  return result;
}

// A function's name without clone suffixes ("f() [clone .cold]"): the
// symbolizer names functions by their symbols, which carry them, and
// eu-addr2line by their DWARF, which does not.
std::string WithoutClones(std::string name) {
  for (size_t at; (at = name.find(" [clone ")) != std::string::npos;) {
    size_t end = name.find(']', at);
    name.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
  return name;
}

TEST(ReleaseSymbolsTest, AnswersAsEuAddr2line) {
  const std::string binary = testsupport::EnvPath("ORVANTA_RELEASE_PLUGIN");
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary << ": build it with `make release-amd64`";

  // The functions of the symbol table: every third of ours (pkg::, platform::,
  // their lambdas and cold parts) and every 200th of the rest, each at the
  // middle of its code, where inlined calls are common.
  auto nm = Output({"nm", "--defined-only", "-S", binary});
  ASSERT_TRUE(nm) << "nm (binutils) failed";
  std::vector<uint64_t> addrs;
  size_t ours = 0, others = 0;
  std::istringstream syms(*nm);
  static const std::regex kOurs(R"(^_Z+N(3pkg|8platform))");
  for (std::string line; std::getline(syms, line);) {
    std::istringstream f(line);
    std::string value, size, type, name;
    if (!(f >> value >> size >> type >> name) || (type != "t" && type != "T")) continue;
    uint64_t start = std::stoull(value, nullptr, 16), length = std::stoull(size, nullptr, 16);
    if (length == 0) continue;
    bool mine = std::regex_search(name, kOurs);
    if (mine ? ours++ % 3 != 0 : others++ % 200 != 0) continue;
    addrs.push_back(start + length / 2);
  }
  ASSERT_GT(addrs.size(), 300u);

  std::vector<std::string> args = {"eu-addr2line", "--relative", "-a", "-S",
                                   "-i",           "-C",         "-e", binary};
  for (uint64_t a : addrs) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(a));
    args.push_back(hex);
  }
  // It exits 1 when some address has no line.
  auto out = Output(args, 1);
  ASSERT_TRUE(out) << "eu-addr2line (elfutils) failed";
  auto want = ParseAddr2line(*out);
  ASSERT_EQ(want.size(), addrs.size());

  auto sym = Symbolizer::ForFile(binary);
  ASSERT_NE(sym, nullptr);
  size_t withLine = 0;
  std::vector<std::string> disagree;
  for (size_t i = 0; i < addrs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << addrs[i]);
    auto got = sym->Symbolize(addrs[i]);
    EXPECT_EQ(WithoutClones(got.function), WithoutClones(want[i].function));
    if (got.file != want[i].file || got.line != want[i].line) {
      std::ostringstream m;
      m << "0x" << std::hex << addrs[i] << std::dec << ": " << got.file << ":" << got.line
        << ", eu-addr2line " << want[i].file << ":" << want[i].line;
      disagree.push_back(m.str());
    }
    if (!want[i].file.empty()) ++withLine;
  }
  // In a few cold parts of functions GCC describes one address by two chains
  // of inlined calls, and eu-addr2line -i follows one whose DW_AT_ranges do
  // not hold the address (3 of 470 addresses when this was written, each
  // read by hand: the symbolizer's chain is the one whose ranges hold it, and
  // eu-addr2line -f names the same innermost call site). A systematic fault
  // breaks far more than 1 in 100.
  std::string list;
  for (const auto& d : disagree) list += d + "\n";
  EXPECT_LE(disagree.size(), addrs.size() / 100) << list;
  if (!disagree.empty()) std::printf("file:line differs from eu-addr2line at:\n%s", list.c_str());
  // Most of ours have lines; the third-party archives have no debug information.
  EXPECT_GT(withLine, 250u);
}

}  // namespace
}  // namespace platform::errors
