/*
 * Answers a restore for the items its selector picks by logging them and returning an output
 * marked WithoutRestore. The factory supplies a logger tagged with the plugin name, and AppliesTo
 * hands back the selector given at construction. Execute first checks the item's content, then
 * builds the log text from it; an item that fails the check yields an error instead of a skip.
 */
#include "pkg/base/skip_restore_action.h"

#include "pkg/util/logging/log_scope.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace pkg::base {

using pkg::plugin::orvanta::ResourceSelector;
using pkg::plugin::orvanta::RestoreItemActionExecuteInput;
using pkg::plugin::orvanta::RestoreItemActionExecuteOutput;
namespace errors = platform::errors;

namespace {

// A missing key and a value that is not a string both read as "", so callers need no type check of
// their own.
std::string StringAt(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// The generic copy of an item refuses content that names no kind, as the
// unstructured converter does.
errors::Result<boost::json::object> toUnstructured(const boost::json::object& content) {
  auto kind = content.find("kind");
  bool hasKind =
      kind != content.end() && kind->value().is_string() && !kind->value().get_string().empty();
  auto apiVersion = content.find("apiVersion");
  // More than one slash counts as having no kind: "a/b/c" is refused even when kind is set, while
  // "v1" and "apps/v1" pass. An absent or non-string apiVersion is let through.
  if (apiVersion != content.end() && apiVersion->value().is_string()) {
    auto av = apiVersion->value().get_string();
    if (std::count(av.begin(), av.end(), '/') > 1) hasKind = false;
  }
  if (!hasKind) {
    return errors::Fail(errors::Wrap(
        errors::Errorf("Object 'Kind' is missing in '%s'", platform::json::Write(content)),
        "failed to convert unstructured content into Unstructured"));
  }
  return content;
}

}  // namespace

SkipRestoreAction::SkipRestoreAction(pkg::util::logging::FieldLogger logger,
                                     ResourceSelector selector)
    : logger(std::move(logger)), resourceSelector(std::move(selector)) {}

std::shared_ptr<SkipRestoreAction> NewSkipRestoreAction(
    const pkg::util::logging::FieldLogger& logger, const std::string& pluginName,
    ResourceSelector selector) {
  return std::make_shared<SkipRestoreAction>(logger.WithField("RIA", pluginName),
                                             std::move(selector));
}

errors::Result<ResourceSelector> SkipRestoreAction::AppliesTo() { return resourceSelector; }

errors::Result<RestoreItemActionExecuteOutput> SkipRestoreAction::Execute(
    const RestoreItemActionExecuteInput& input) {
  // A named local, so the scope lasts until Execute returns, on the error path too.
  pkg::util::logging::ExecutionLogScope scope(logger);

  auto obj = toUnstructured(input.Item);
  if (!obj) return errors::Fail(obj.error());

  std::string name, ns;
  if (auto md = obj->find("metadata"); md != obj->end() && md->value().is_object()) {
    name = StringAt(md->value().get_object(), "name");
    ns = StringAt(md->value().get_object(), "namespace");
  }
  // Without a namespace the text is the bare name, with no leading slash.
  std::string objectText = ns.empty() ? name : ns + "/" + name;

  std::string kind = StringAt(*obj, "kind");
  std::string group;
  std::string apiVersion = StringAt(*obj, "apiVersion");
  // Only "group/version" has a group: "apps/v1" with kind Deployment logs as "Deployment.apps",
  // "v1" with kind Secret as "Secret".
  if (std::count(apiVersion.begin(), apiVersion.end(), '/') == 1) {
    group = apiVersion.substr(0, apiVersion.find('/'));
  }
  std::string kindText = group.empty() ? kind : kind + "." + group;

  logger.Infof("skip restoring %s %s", kindText, objectText);

  RestoreItemActionExecuteOutput out;
  out.WithoutRestore();
  return out;
}

}  // namespace pkg::base
