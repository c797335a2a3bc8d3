// The include/exclude set that decides whether a name passes a backup's
// namespace filter.
//
// Each side is a set of glob patterns (platform/glob: no separators, so "*"
// crosses any character). ShouldInclude says no when an exclude pattern
// matches, yes when no include pattern was given or "*" itself is one, and
// otherwise whether an include pattern matches. Within one side the patterns
// are tried in ascending byte order and the search gives up at the first
// pattern that does not compile, so a broken pattern hides every pattern that
// sorts after it.
//
// A set is a plain value: build it, then query it from any number of threads.
#pragma once

#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace pkg::util::collections {

// A set of glob patterns (adding one twice keeps one copy).
class globStringSet {
 public:
  void Insert(std::string_view pattern) { patterns_.emplace(pattern); }
  bool Has(std::string_view pattern) const { return patterns_.find(pattern) != patterns_.end(); }
  size_t Len() const { return patterns_.size(); }

  // True when some pattern matches the whole name (see the header comment for
  // the order and the stop at a pattern that does not compile).
  bool match(std::string_view name) const;

 private:
  std::set<std::string, std::less<>> patterns_;  // ascending byte order
};

class IncludesExcludes {
 public:
  IncludesExcludes& Includes(std::span<const std::string> patterns);
  IncludesExcludes& Includes(std::initializer_list<std::string_view> patterns);
  IncludesExcludes& Excludes(std::span<const std::string> patterns);
  IncludesExcludes& Excludes(std::initializer_list<std::string_view> patterns);

  bool ShouldInclude(std::string_view name) const;

 private:
  globStringSet includes_;
  globStringSet excludes_;
};

// An include/exclude set with both sides empty: it includes every name.
IncludesExcludes NewIncludesExcludes();

}  // namespace pkg::util::collections
