// FormatFlag: the log-format flag ("text" or "json", default "text"). The
// plugin process binds it but always logs JSON.
#pragma once

#include <string>

#include "pkg/cmd/util/flag/enum.h"

namespace pkg::cmd::util::flag {

inline constexpr std::string_view FormatText = "text";
inline constexpr std::string_view FormatJSON = "json";

class FormatFlag : public Enum {
 public:
  FormatFlag()
      : Enum(std::string(FormatText), {std::string(FormatText), std::string(FormatJSON)}) {}
  std::string Parse() const { return String(); }
  std::string Default() const { return std::string(FormatText); }
};

inline FormatFlag NewFormatFlag() { return FormatFlag(); }

}  // namespace pkg::cmd::util::flag
