// orvanta-carvel-inspect: what a backup of Carvel applications will carry,
// read from a live cluster with the plugin's own backup actions. Reads only.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/carvel/cluster_client.h"
#include "pkg/cmd/util/flag/log_level.h"
#include "pkg/inspect/inspect.h"
#include "platform/json/json.h"
#include "platform/util/process_groups.h"

namespace {

namespace errors = platform::errors;
namespace inspect = pkg::inspect;

// Scripts can tell a finding from a breakdown: kWouldFail is returned only after the report has
// been written, kTrouble only through Fail, with the reason on standard error. The usage text
// states the same numbers, so the two must change together.
constexpr int kOK = 0, kWouldFail = 1, kTrouble = 2;

constexpr char kUsage[] = R"(orvanta-carvel-inspect: what a backup of Carvel applications will carry

Runs the Orvanta Carvel plugin's backup actions on objects read from the
cluster and shows what each backup item would bring along, or why it would
fail. Reads only; never writes to the cluster.

Usage:
  orvanta-carvel-inspect [flags] namespace NAME
  orvanta-carvel-inspect [flags] packageinstall NAMESPACE/NAME
  orvanta-carvel-inspect [flags] all
  orvanta-carvel-inspect COMMAND --help

Flags:
  --kubeconfig PATH   the kubeconfig file (default: $KUBECONFIG, then
                      ~/.kube/config; in a pod, its service account)
  --context NAME      the kubeconfig context to use
  -o, --output FORMAT text (default) or json
  --no-item-checks    do not look up each additional item
  -v, --verbose       the backup actions' and the cluster client's log
                      lines on standard error, at debug level
  -h, --help          this help

Environment:
  ORVANTA_CARVEL_LOG_LEVEL  the level of those log lines (trace, debug, info,
                      warning, error, fatal or panic, in any letter case);
                      set, it turns them on; with -v, the more detailed of
                      the two levels applies

Exit status: 0 all would back up, 1 a backup item would fail, 2 the command
could not run (bad usage, cluster not reachable, a read refused).
)";

constexpr char kNamespaceHelp[] = R"(orvanta-carvel-inspect namespace NAME

Reads namespace NAME and runs the namespace backup action on it. A namespace
with the kapp.k14s.io/app label brings the PackageInstall whose App deployed
into it; the action finds that App in the list of all Apps. Without the label
the namespace passes through with nothing added.

Shows the additional items in order, each looked up (present, missing,
forbidden), the annotation the action sets, or the action's error.
)";

constexpr char kPackageInstallHelp[] = R"(orvanta-carvel-inspect packageinstall NAMESPACE/NAME

Reads the PackageInstall and runs the PackageInstall backup action on it: it
brings its App, service account, value secrets, the secrets and config maps
its App refers to, and the App config map "<app>.app".

Shows the additional items in order, each looked up (present, missing,
forbidden), the annotation the action sets, or the action's error. An item
that is referenced but missing is still listed by the backup, which then
restores without it.
)";

constexpr char kAllHelp[] = R"(orvanta-carvel-inspect all

Checks every PackageInstall and every namespace with the kapp.k14s.io/app
label: one line each (ok, or the reason the backup item would fail), then a
summary. The list of Apps is read once for the whole run. Progress goes to
standard error. Exit status 1 when any backup item would fail.
)";

// Filled by Parse. words keeps the non-flag arguments in order, so words[0] is the command and the
// rest are its operands; Parse does not check them, main does.
struct Args {
  // Unset leaves the choice to cluster discovery. An explicit empty value, as in "--context=",
  // counts as set.
  std::optional<std::string> kubeconfig, context;
  bool json = false, checkItems = true, verbose = false, help = false;
  std::vector<std::string> words;
};

// Flags may come before or after the command; "--flag value" and
// "--flag=value" both work.
std::optional<std::string> Parse(int argc, char** argv, Args& a) {
  // Stops at the first bad argument and returns its message; nullopt means that every argument was
  // accepted. When a flag is repeated, the last value wins.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    // Only the first "=" splits, so "--context=a=b" gives the value "a=b". Words without leading
    // dashes are never split, and "-o=" is the only short form that is; "-ojson" ends up as an
    // unknown flag.
    if ((arg.starts_with("--") || arg.starts_with("-o=")) && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // Captures i by reference: taking the next word as the value also moves the loop past it. That
    // word is taken whatever it looks like, so "--context -v" sets the context to "-v". An inline
    // value wins even when empty; nullopt means the command line ended first.
    auto value = [&](const std::string& flag) -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg == "-v" || arg == "--verbose") {
      a.verbose = true;
    } else if (arg == "--no-item-checks") {
      a.checkItems = false;
    } else if (arg == "--kubeconfig" || arg == "--context" || arg == "-o" || arg == "--output") {
      auto v = value(arg);
      if (!v) return "flag " + arg + " needs a value";
      if (arg == "--kubeconfig") a.kubeconfig = *v;
      if (arg == "--context") a.context = *v;
      if (arg == "-o" || arg == "--output") {
        if (*v != "json" && *v != "text")
          return "unknown output format \"" + *v + "\" (text or json)";
        a.json = *v == "json";
      }
    } else if (arg.starts_with("-") && arg != "-") {
      return "unknown flag " + arg;
    } else {
      a.words.push_back(arg);
    }
  }
  return std::nullopt;
}

// Tests standard output, where the reports go, not standard error. An empty NO_COLOR counts as
// unset.
bool ColourOn() {
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0') &&
         !(term != nullptr && std::string_view(term) == "dumb");
}

// Progress on standard error: a line that rewrites itself on a terminal,
// otherwise a line at each stage and every tenth of the checks.
class Progress {
 public:
  Progress() : tty_(::isatty(STDERR_FILENO) == 1) {}
  // Erases the last drawn line, so that what is printed next starts on a clean one.
  ~Progress() {
    if (tty_ && drawn_) std::fputs("\r\033[K", stderr);
  }
  void operator()(std::string_view stage, size_t done, size_t total) {
    const auto now = std::chrono::steady_clock::now();
    // stage_ starts empty, so the first call with a named stage is always shown.
    const bool newStage = stage != stage_;
    // A total of 0 stands for an unknown total and is left out: "name 5" rather than "name 5/40".
    std::string line = std::string(stage) + " " + std::to_string(done) +
                       (total ? "/" + std::to_string(total) : "");
    if (tty_) {
      // At most ten redraws a second, but a new stage and the final count always get through, so
      // the line never stops short of the total.
      if (!newStage && done != total && now - last_ < std::chrono::milliseconds(100)) return;
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
      drawn_ = true;
    } else {
      // With a total of 45 the step is 4: lines at 4, 8 and so on to 44, then 45. Below ten, every
      // check gets a line. With an unknown total the step is 1 and would let every call through,
      // hence the separate test for 0.
      const size_t step = total >= 10 ? total / 10 : 1;
      if (!newStage && done != total && (total == 0 || done % step != 0)) return;
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    // Reached only when a line was written, so the 100 ms run from the last redraw, not from the
    // last call. The stage is copied because the view may not outlive the call.
    stage_ = stage;
    last_ = now;
  }

 private:
  bool tty_, drawn_ = false;
  std::string stage_;
  std::chrono::steady_clock::time_point last_;
};

// Returns the status so that callers can report and leave in one statement.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "orvanta-carvel-inspect: %s\n", msg.c_str());
  return kTrouble;
}

}  // namespace

// Everything that can be checked locally (flags, log level, command, operands) is checked before
// the cluster client is built, so a usage mistake is reported without a cluster. Reports go to
// standard output; errors, progress and logs go to standard error, which keeps JSON output
// parseable.
int main(int argc, char** argv) {
  Args a;
  if (auto bad = Parse(argc, argv, a)) return Fail(*bad + "\n\n" + kUsage);
  // Comes before the help branch, so a level that is refused ends the run with status 2 even when
  // --help is given.
  auto logLevel = pkg::cmd::util::flag::LogLevelFromEnv();
  if (!logLevel) return Fail(logLevel.error().Text());
  const std::string cmd = a.words.empty() ? "" : a.words[0];
  if (a.help) {
    // No command, or an unknown one, gets the general usage, still with status 0.
    const char* text = cmd == "namespace"        ? kNamespaceHelp
                       : cmd == "packageinstall" ? kPackageInstallHelp
                       : cmd == "all"            ? kAllHelp
                                                 : kUsage;
    std::fputs(text, stdout);
    return kOK;
  }
  // Counts the command word itself: "all" stands alone, the other two take one operand.
  const size_t want = cmd == "all" ? 1 : 2;
  if (cmd != "namespace" && cmd != "packageinstall" && cmd != "all") {
    return Fail((cmd.empty() ? std::string("no command") : "unknown command \"" + cmd + "\"") +
                "\n\n" + kUsage);
  }
  if (a.words.size() != want) {
    return Fail(cmd + ": " + (a.words.size() < want ? "missing" : "too many") + " arguments (see " +
                cmd + " --help)");
  }
  std::string ns, name;
  if (cmd == "packageinstall") {
    const std::string& ref = a.words[1];
    const size_t slash = ref.find('/');
    // Exactly one slash with text on both sides: "a/b" passes; "a", "/b", "a/" and "a/b/c" are
    // refused.
    if (slash == std::string::npos || slash == 0 || slash + 1 == ref.size() ||
        ref.find('/', slash + 1) != std::string::npos) {
      return Fail("packageinstall: want NAMESPACE/NAME, got \"" + ref + "\"");
    }
    ns = ref.substr(0, slash);
    name = ref.substr(slash + 1);
  } else if (cmd == "namespace") {
    name = a.words[1];
  }

  // An exec credential plugin runs in a process group of its own, out of
  // reach of the terminal's Ctrl-C: the tool takes it along when it goes.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) platform::util::EndProcessGroupsOnSignal(sig);

  platform::kube::DiscoveryOptions discovery;
  if (a.kubeconfig) {
    const std::string path = *a.kubeconfig;
    // Overrides KUBECONFIG for discovery alone and leaves the process environment as it is; other
    // variables are still read from there. The path is captured by value, so the function does not
    // depend on this block's scope.
    discovery.LookupEnv = [path](std::string_view key) -> std::optional<std::string> {
      if (key == "KUBECONFIG") return path;
      const char* v = std::getenv(std::string(key).c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
  if (a.context) discovery.Context = *a.context;
  auto client = pkg::carvel::NewClusterClientWith(discovery);
  if (!client) return Fail(client.error().Text());

  inspect::Options opts;
  opts.checkItems = a.checkItems;
  if (a.verbose || *logLevel) {
    using pkg::util::logging::Level;
    // Relies on Level growing with detail. With -v, a configured warning is raised to debug while
    // trace stays trace; without -v, the configured level applies as it is.
    Level level = logLevel->value_or(Level::Debug);
    if (a.verbose) level = std::max(level, Level::Debug);
    opts.actionLog = pkg::util::logging::Logger::Create(STDERR_FILENO);
    opts.actionLog->SetLevel(level);
    pkg::carvel::RouteClusterClientLog(opts.actionLog->Fields());
  }
  inspect::Inspector inspector(*client, opts);
  const bool colour = !a.json && ColourOn();

  if (cmd == "all") {
    // Declared outside the block so that the result outlives the progress display, whose
    // destructor must clear its line before the report or an error is printed.
    errors::Result<std::vector<inspect::Report>> reports;
    {
      Progress progress;
      // Passed by reference: a copy would keep its own stage and timing, and its destructor would
      // erase the line too.
      reports = inspector.All(std::ref(progress));
    }
    if (!reports) return Fail(reports.error().Text());
    if (a.json) {
      std::cout << platform::json::Write(boost::json::value(inspect::AllJSON(*reports))) << "\n";
    } else {
      std::cout << inspect::RenderAll(*reports, colour);
    }
    // Runs after the whole report is out, so one failure does not hide the others. An empty list
    // gives status 0.
    for (const auto& r : *reports) {
      if (!r.ok) return kWouldFail;
    }
    return kOK;
  }

  // An error here means that no report could be made (status 2); a report with ok false means that
  // the backup item would fail (status 1).
  auto report = cmd == "namespace" ? inspector.Namespace(name) : inspector.PackageInstall(ns, name);
  if (!report) return Fail(report.error().Text());
  if (a.json) {
    std::cout << platform::json::Write(boost::json::value(inspect::ReportJSON(*report))) << "\n";
  } else {
    std::cout << inspect::RenderReport(*report, colour);
  }
  return report->ok ? kOK : kWouldFail;
}
