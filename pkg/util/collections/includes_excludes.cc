/*
 * Collects include and exclude patterns and answers whether a name passes them. The adding methods
 * return the object itself, so calls can be chained before ShouldInclude is asked.
 */
#include "pkg/util/collections/includes_excludes.h"

#include "platform/glob/glob.h"

namespace pkg::util::collections {

bool globStringSet::match(std::string_view name) const {
  for (const std::string& pattern : patterns_) {
    auto g = platform::glob::Glob::Compile(pattern);
    if (!g) return false;
    if (g->Match(name)) return true;
  }
  return false;
}

IncludesExcludes& IncludesExcludes::Includes(std::span<const std::string> patterns) {
  for (const auto& p : patterns) includes_.Insert(p);
  return *this;
}

IncludesExcludes& IncludesExcludes::Includes(std::initializer_list<std::string_view> patterns) {
  for (auto p : patterns) includes_.Insert(p);
  return *this;
}

IncludesExcludes& IncludesExcludes::Excludes(std::span<const std::string> patterns) {
  for (const auto& p : patterns) excludes_.Insert(p);
  return *this;
}

IncludesExcludes& IncludesExcludes::Excludes(std::initializer_list<std::string_view> patterns) {
  for (auto p : patterns) excludes_.Insert(p);
  return *this;
}

bool IncludesExcludes::ShouldInclude(std::string_view name) const {
  // Exclusion wins: with "kube-*" on both sides, "kube-system" is refused here.
  if (excludes_.match(name)) return false;
  if (includes_.Len() == 0) return true;
  // A plain lookup, done before any matching, so a pattern that sorts ahead of "*" and does not
  // compile has no say.
  if (includes_.Has("*")) return true;
  return includes_.match(name);
}

IncludesExcludes NewIncludesExcludes() { return IncludesExcludes{}; }

}  // namespace pkg::util::collections
