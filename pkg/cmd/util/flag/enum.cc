/*
 * Accepts a flag text after a linear search of the allowed list, and stores an owned copy because
 * the argument is only a view.
 */
#include "pkg/cmd/util/flag/enum.h"

#include <algorithm>

namespace pkg::cmd::util::flag {

platform::errors::Status Enum::Set(std::string_view s) {
  if (std::find(allowedValues_.begin(), allowedValues_.end(), s) == allowedValues_.end()) {
    return platform::errors::Fail(platform::errors::Errorf("invalid value: %q", s));
  }
  value_ = std::string(s);
  return {};
}

}  // namespace pkg::cmd::util::flag
