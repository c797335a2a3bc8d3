/*
 * Expands the kinds table into one list of kind names, built on the first call and shared by
 * reference afterwards.
 */
#include "pkg/plugin/framework/common/plugin_kinds.h"

namespace pkg::plugin::framework::common {

const std::vector<PluginKind>& AllPluginKinds() {
#define ORVANTA_PLUGIN_KIND_ENTRY(Kind, ...) PluginKind##Kind,
  static const std::vector<PluginKind> kinds = {ORVANTA_PLUGIN_KINDS(ORVANTA_PLUGIN_KIND_ENTRY)};
#undef ORVANTA_PLUGIN_KIND_ENTRY
  return kinds;
}

}  // namespace pkg::plugin::framework::common
