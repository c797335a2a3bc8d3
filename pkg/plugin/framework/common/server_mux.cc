/*
 * Checks plugin names, stores their factories and builds each plugin object on first use. Register
 * files a factory in initializers_ once its name passes ValidatePluginName; GetHandler serves from
 * handlers_ and, on a miss, runs the factory and caches its object. One mutex guards both maps:
 * listing names and cache hits share it, while registering and building hold it exclusively.
 */
#include "pkg/plugin/framework/common/server_mux.h"

#include <mutex>

#include "platform/fmt/fmt.h"

namespace pkg::plugin::framework::common {
namespace {

constexpr size_t kDNS1123SubdomainMaxLength = 253;
// Only quoted in the error text. The matching is done by hand in matchesSubdomain, so a change to
// one must be made in the other.
constexpr std::string_view kDNS1123SubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";

// Plain ASCII ranges, since std::isalnum would accept upper case and depends on the locale.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whole-string match of kDNS1123SubdomainFmt: dot-separated labels of
// [a-z0-9-], each starting and ending with [a-z0-9].
bool matchesSubdomain(std::string_view s) {
  if (s.empty()) return false;
  // Walks label by label: "a.b-c" is checked as "a" and "b-c". "a..b" has an empty middle label
  // and "a." an empty last one, so both fail.
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || !isAlnum(label.front()) || !isAlnum(label.back())) return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The reasons a text is not an RFC 1123 subdomain, in Kubernetes' words.
std::vector<std::string> isDNS1123Subdomain(std::string_view s) {
  // Both checks run, so 300 upper case letters give two reasons; an empty text gives only the
  // second.
  std::vector<std::string> errs;
  if (s.size() > kDNS1123SubdomainMaxLength) {
    errs.push_back(
        platform::fmt::Sprintf("must be no more than %d characters", kDNS1123SubdomainMaxLength));
  }
  if (!matchesSubdomain(s)) {
    errs.push_back(platform::fmt::Sprintf(
        "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
        "'.', "
        "and must start and end with an alphanumeric character (e.g. 'example.com', regex used for "
        "validation is '%s')",
        kDNS1123SubdomainFmt));
  }
  return errs;
}

// Keeps empty parts, so n separators give n + 1 parts: "/x" gives "" and "x", and an empty text
// gives one empty part. The parts are views into s and must not outlive its storage.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

ServerMux::ServerMux(pkg::util::logging::FieldLogger log, PluginKind kind)
    : kind_(std::move(kind)), serverLog_(std::move(log)) {}

void ServerMux::Register(const std::string& name, HandlerInitializer f) {
  // Names takes mu_ itself, so it has to run before the exclusive lock below; the mutex is not
  // recursive. The duplicate check and the store are therefore separate locked steps, which relies
  // on registration staying on one thread.
  if (auto st = ValidatePluginName(name, Names()); !st) {
    serverLog_.Errorf("invalid plugin name %q: %s", name, st.error());
    return;
  }
  std::unique_lock lock(mu_);
  initializers_[name] = std::move(f);
}

std::vector<std::string> ServerMux::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(initializers_.size());
  // std::map<std::string> iterates in byte order already.
  for (const auto& [name, f] : initializers_) names.push_back(name);
  return names;
}

platform::errors::Result<std::shared_ptr<pkg::plugin::orvanta::Plugin>> ServerMux::GetHandler(
    const std::string& name) {
  {
    // The enclosing block releases the shared lock before the exclusive one is requested, as a
    // std::shared_mutex cannot be upgraded in place.
    std::shared_lock lock(mu_);
    if (auto it = handlers_.find(name); it != handlers_.end()) return it->second;
  }
  // First call (or a retry after a failed factory): one caller at a time, so
  // concurrent first calls run the factory once.
  std::unique_lock lock(mu_);
  // Looks again because another thread may have filled the cache between the two locks: if A and B
  // both miss, A builds the object and B finds it here.
  if (auto it = handlers_.find(name); it != handlers_.end()) return it->second;
  auto init = initializers_.find(name);
  if (init == initializers_.end()) {
    return platform::errors::Fail(platform::errors::New(
        "%v plugin: %s was not found or has an invalid name format", kind_, name));
  }
  // Runs with mu_ held exclusively, so lookups of other names wait for it too. A factory must not
  // call Register, Names or GetHandler on this mux, or it would block on its own lock.
  auto made = init->second(serverLog_);
  if (!made) return platform::errors::Fail(made.error());
  handlers_[name] = *made;
  return *made;
}

std::shared_ptr<ServerMux> NewServerMux(pkg::util::logging::FieldLogger log, PluginKind kind) {
  return std::make_shared<ServerMux>(std::move(log), std::move(kind));
}

platform::errors::Status ValidatePluginName(const std::string& name,
                                            const std::vector<std::string>& existing) {
  using platform::errors::Errorf;
  using platform::errors::Fail;
  auto parts = split(name, '/');
  if (parts.size() != 2) {
    return Fail(
        Errorf("plugin name must have exactly two parts separated by a `/`. Accepted format: <DNS "
               "subdomain>/<non-empty "
               "name>. %s is invalid",
               name));
  }
  // The count check above makes both indexes valid. "example.com/" has two parts and is refused
  // only here; beyond being non-empty and holding no "/", the second part is not restricted.
  if (parts[0].empty() || parts[1].empty()) {
    return Fail(
        Errorf("both parts of the plugin name must be non-empty. Accepted format: <DNS "
               "subdomain>/<non-empty name>. %s "
               "is invalid",
               name));
  }
  if (auto errs = isDNS1123Subdomain(parts[0]); !errs.empty()) {
    std::string joined;
    for (size_t i = 0; i < errs.size(); ++i) {
      if (i) joined += "; ";
      joined += errs[i];
    }
    return Fail(
        Errorf("first part of the plugin name must be a valid DNS subdomain. Accepted format: <DNS "
               "subdomain>/<non-empty "
               "name>. first part %q is invalid: %s",
               parts[0], joined));
  }
  for (const auto& e : existing) {
    if (e == name) return Fail(Errorf("plugin name %s already exists", name));
  }
  return {};
}

}  // namespace pkg::plugin::framework::common
