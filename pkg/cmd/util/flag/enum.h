// Enum: a command-line flag value restricted to a fixed list of texts.
// Set accepts only an exact (case-sensitive) member of the list; anything else
// fails with "invalid value: %q" and leaves the value as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace pkg::cmd::util::flag {

class Enum {
 public:
  Enum(std::string defaultValue, std::vector<std::string> allowedValues)
      : allowedValues_(std::move(allowedValues)), value_(std::move(defaultValue)) {}

  std::string String() const { return value_; }
  platform::errors::Status Set(std::string_view s);
  // Flag values of this kind report no type name.
  std::string Type() const { return ""; }
  const std::vector<std::string>& AllowedValues() const { return allowedValues_; }

 private:
  std::vector<std::string> allowedValues_;
  std::string value_;
};

}  // namespace pkg::cmd::util::flag
