/*
 * Implements the serving side of a plugin process: a small flag parser, the listing of registered
 * names, and the server that owns one adapter per plugin kind. Construction fills the adapter
 * table, registration reaches the adapters through plugins(), and BindFlags ties two flags to the
 * configuration. Serve then settles the arguments, parses a bound flag set, applies the log level,
 * lists the names and hands adapters and lister to the transport. The list is built once there, so
 * plugins must be registered before Serve.
 */
#include "pkg/plugin/framework/server.h"

#include <fstream>
#include <iterator>

#include "pkg/cmd/util/flag/log_level.h"
#include "pkg/plugin/framework/backup_item_action.h"
#include "pkg/plugin/framework/backupitemaction/v2/backup_item_action.h"
#include "pkg/plugin/framework/delete_item_action.h"
#include "pkg/plugin/framework/itemblockaction/v1/item_block_action.h"
#include "pkg/plugin/framework/kind_adapter.h"
#include "pkg/plugin/framework/object_store.h"
#include "pkg/plugin/framework/restore_item_action.h"
#include "pkg/plugin/framework/restoreitemaction/v2/restore_item_action.h"
#include "pkg/plugin/framework/volume_snapshotter.h"
#include "pkg/util/logging/logger.h"
#include "platform/fmt/fmt.h"
#include "platform/transport/transport.h"

namespace pkg::plugin::framework {

namespace errors = platform::errors;
namespace logging = pkg::util::logging;

void FlagSet::Var(std::string name, std::string usage,
                  std::function<errors::Status(std::string_view)> set) {
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(set)});
}

// Stops at the first missing value or failing setter; flags set before that keep their new values.
// parsed_ is set up front, so a failed parse counts as parsed too.
errors::Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    // Strips one or two dashes: "--log-level=debug" leaves "log-level=debug", which splits at the
    // first '=' into "log-level" and "debug". "--log-level=" carries an empty value, which is not
    // the same as no value.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* flag = nullptr;
    // The loop has no early exit, so the last of several flags with the same name wins.
    for (const auto& f : flags_) {
      if (f.name == name) flag = &f;
    }
    // Matters for unknown flags only: an empty argument counts as a value, while one that starts
    // with '-' is left to be read as the next flag.
    bool nextIsValue = i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-');
    if (flag == nullptr) {
      if (!ignoreUnknown_) return errors::Fail(errors::Errorf("unknown flag: --%s", name));
      // An unknown flag written as "--name value" takes its value with it.
      if (!value && nextIsValue) ++i;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size())
        return errors::Fail(errors::Errorf("flag needs an argument: --%s", name));
      // A known flag takes the next argument whatever it looks like: "--log-level --x" passes
      // "--x" to the setter.
      value = args[++i];
    }
    if (auto st = flag->set(*value); !st) {
      return errors::Fail(errors::Errorf("invalid argument %q for %q flag: %s", *value,
                                         "--" + std::string(name), st.error().Text()));
    }
  }
  return {};
}

std::vector<PluginIdentifier> getNames(const std::string& command, const common::PluginKind& kind,
                                       const std::vector<std::string>& names) {
  std::vector<PluginIdentifier> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(PluginIdentifier{command, kind, name});
  return out;
}

namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.append(sep);
    out.append(v[i]);
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, so a plain char goes through unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Linux ends each argument with a NUL byte, so "p", NUL, "--x", NUL gives the two arguments "p"
// and "--x". Empty arguments are kept, and a file that cannot be read gives an empty list.
std::vector<std::string> readCmdline() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

class server final : public Server {
 public:
  server() : log_(logging::newLogger()) {
// Each table row adds one slot, whose adapter gets its own mux for that kind. plugins() finds a
// slot by index, so the row order and PluginKindIndex must agree.
#define ORVANTA_PLUGIN_KIND_ADAPTER(Kind, Plural, Service, what) \
  kinds_.push_back({common::PluginKind##Kind,                    \
                    std::make_shared<KindAdapter<Service>>(      \
                        common::NewServerMux(log_->Fields(), common::PluginKind##Kind), what)});
    ORVANTA_PLUGIN_KINDS(ORVANTA_PLUGIN_KIND_ADAPTER)
#undef ORVANTA_PLUGIN_KIND_ADAPTER
  }

  // The setters capture this and write config_, so the flag set must not be parsed after the
  // server is gone. A second call replaces the set that Serve looks at.
  Server& BindFlags(FlagSet& flags) override {
    flagSet_ = &flags;
    flags.Var("log-level",
              platform::fmt::Sprintf("The level at which to log. Valid values are %s.",
                                     join(config_.LogLevel.AllowedValues(), ", ")),
              [this](std::string_view v) { return config_.LogLevel.Set(v); });
    flags.Var("log-format",
              platform::fmt::Sprintf("The format for log output. Valid values are %s.",
                                     join(config_.LogFormat.AllowedValues(), ", ")),
              [this](std::string_view v) { return config_.LogFormat.Set(v); });
    flags.IgnoreUnknownFlags();
    return *this;
  }

  pkg::cmd::server::config::Config& GetConfig() override { return config_; }

  Server& SetArgs(int argc, char** argv) override {
    args_.assign(argv, argv + argc);
    haveArgs_ = true;
    return *this;
  }

  int Serve() override {
    auto log = log_->Fields();
    if (!haveArgs_) {
      args_ = readCmdline();
      haveArgs_ = true;
    }
    if (flagSet_ != nullptr && !flagSet_->Parsed()) {
      log.Debugf("Parsing flags");
      std::vector<std::string> rest;
      // Argument 0 is the program, not a flag; the check keeps begin() + 1 valid when there are no
      // arguments.
      if (!args_.empty()) rest.assign(args_.begin() + 1, args_.end());
      if (auto st = flagSet_->Parse(rest); !st) {
        log.Errorf("fail to parse the flags: %s", st.error().Text());
        return 0;
      }
    }

    // Read after the parse, so that a log-level flag takes effect here.
    auto level = config_.LogLevel.Parse();
    log_->SetLevel(level);
    log.Debugf("Setting log level to %s", upper(logging::LevelName(level)));

    const std::string command = args_.empty() ? std::string() : args_[0];

    std::vector<PluginIdentifier> listed;
    for (const auto& k : kinds_) {
      auto ids = getNames(command, k.kind, k.adapter->Names());
      listed.insert(listed.end(), ids.begin(), ids.end());
    }
    auto lister = NewPluginListerPlugin(NewPluginLister(std::move(listed)));

    platform::transport::ServeConfig cfg;
    cfg.Handshake = platform::transport::HandshakeConfig{2, "ORVANTA_PLUGIN", "hello"};
    for (const auto& k : kinds_) cfg.Plugins[k.kind] = k.adapter;
    cfg.Plugins[common::PluginKindPluginLister] = lister;
    return platform::transport::Serve(cfg);
  }

 protected:
  common::PluginBase& plugins(common::PluginKindIndex kind) override {
    return kinds_[static_cast<size_t>(kind)].adapter->Base();
  }

 private:
  struct kindSlot {
    common::PluginKind kind;
    std::shared_ptr<KindAdapterBase> adapter;
  };

  // First, so gRPC starts up while the caller registers plugins and builds
  // what they need.
  platform::transport::RuntimeWarmUp warmUp_;
  pkg::cmd::server::config::Config config_ = pkg::cmd::server::config::GetDefaultConfig();
  std::shared_ptr<logging::Logger> log_;
  // Not owned. Null until BindFlags is called, and Serve then skips flag parsing.
  FlagSet* flagSet_ = nullptr;
  // One per row of ORVANTA_PLUGIN_KINDS, in table order.
  std::vector<kindSlot> kinds_;
  std::vector<std::string> args_;
  bool haveArgs_ = false;
};

}  // namespace

std::shared_ptr<Server> NewServer() { return std::make_shared<server>(); }

}  // namespace pkg::plugin::framework
