/*
 * Logs the opening line in the constructor and leaves the closing one to the member's destructor,
 * both with the caller's location.
 */
#include "pkg/util/logging/log_scope.h"

namespace pkg::util::logging {

ExecutionLogScope::ExecutionLogScope(const FieldLogger& logger, std::source_location loc)
    : completed_(logger, "plugin execution completed", loc) {
  logger.Infof(Msg("plugin executing", loc));
}

ExecutionLogScope::~ExecutionLogScope() = default;

}  // namespace pkg::util::logging
