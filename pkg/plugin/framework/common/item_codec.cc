/*
 * Turns request bytes into records, and items back into bytes. The decoders share one first step,
 * parseDocument, and then apply their own type rules: the item decoder moves the parsed object out
 * whole, while the backup decoder copies two namespace lists into typed fields and then keeps the
 * full document in raw. The combined decoders chain the single ones and stop at the first failure.
 * On the way out, ReplyItem chooses between the request's bytes and EncodeItem, which walks the
 * whole tree for unwritable numbers before it writes any text.
 */
#include "pkg/plugin/framework/common/item_codec.h"

#include <algorithm>
#include <cmath>

#include "platform/json/json.h"

namespace pkg::plugin::framework::common {

namespace errors = platform::errors;
namespace json = platform::json;

namespace {

// Go's encoding/json matches keys to fields without regard to ASCII case.
bool keyIs(std::string_view key, std::string_view field) {
  // Folds only A-Z, whatever the locale, so "SPEC" matches "spec" and bytes outside ASCII must be
  // identical.
  return std::ranges::equal(key, field, [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

errors::Result<json::Value> parseDocument(std::string_view data) {
  // Handled before the parser so that all three decoders give this exact wording for empty input;
  // input of only whitespace still goes to the parser.
  if (data.empty()) return errors::Fail(errors::Errorf("unexpected end of JSON input"));
  return json::Parse(data);
}

errors::Error topLevelTypeError(const json::Value& v, std::string_view type) {
  return errors::Errorf("json: cannot unmarshal %s into Go value of type %s",
                        std::string(json::KindName(v)), std::string(type));
}

// Reads a []string field of BackupSpec; null leaves it empty, null elements
// read as "".
errors::Status decodeStringList(const json::Value& v, std::string_view path,
                                std::vector<std::string>& out) {
  // Clearing first makes a later match replace an earlier one: keys that differ only in case, such
  // as "includedNamespaces" and "IncludedNamespaces", are separate entries that both land here.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) {
    return errors::Fail(errors::Errorf(
        "json: cannot unmarshal %s into Go struct field BackupSpec.%s of type []string",
        std::string(json::KindName(v)), std::string(path)));
  }
  // For example, ["a", null] gives {"a", ""}, while ["a", 1] fails at the 1. The "a" already
  // stored does no harm then, since DecodeBackup returns the error instead of the record.
  const auto& arr = v.get_array();
  out.reserve(arr.size());
  for (const auto& e : arr) {
    if (e.is_string()) {
      out.emplace_back(e.get_string());
    } else if (e.is_null()) {
      out.emplace_back();
    } else {
      return errors::Fail(errors::Errorf(
          "json: cannot unmarshal %s into Go struct field BackupSpec.%s of type string",
          std::string(json::KindName(e)), std::string(path)));
    }
  }
  return {};
}

errors::Status decodeBackupSpec(const json::Value& spec, orvanta::Backup& b) {
  if (spec.is_null()) return {};
  if (!spec.is_object()) {
    return errors::Fail(errors::Errorf(
        "json: cannot unmarshal %s into Go struct field Backup.spec of type v1.BackupSpec",
        std::string(json::KindName(spec))));
  }
  for (const auto& kv : spec.get_object()) {
    std::string_view key = kv.key();
    if (keyIs(key, "includedNamespaces")) {
      if (auto st = decodeStringList(kv.value(), "spec.includedNamespaces", b.includedNamespaces);
          !st) {
        return st;
      }
    } else if (keyIs(key, "excludedNamespaces")) {
      if (auto st = decodeStringList(kv.value(), "spec.excludedNamespaces", b.excludedNamespaces);
          !st) {
        return st;
      }
    }
  }
  return {};
}

// Go's encoder refuses NaN and infinities; so do we, rather than writing text
// that no JSON reader accepts.
errors::Status checkFinite(const json::Value& v) {
  // Recurses depth first and returns the first offending number; kinds that are neither doubles
  // nor containers pass through the default case.
  switch (v.kind()) {
    case boost::json::kind::double_: {
      double d = v.get_double();
      if (std::isnan(d)) return errors::Fail(errors::Errorf("json: unsupported value: NaN"));
      if (std::isinf(d)) {
        return errors::Fail(errors::Errorf("json: unsupported value: %s", d > 0 ? "+Inf" : "-Inf"));
      }
      return {};
    }
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (auto st = checkFinite(e); !st) return st;
      }
      return {};
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (auto st = checkFinite(kv.value()); !st) return st;
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

errors::Result<orvanta::Item> DecodeItem(std::string_view data) {
  auto parsed = parseDocument(data);
  if (!parsed) return errors::Fail(parsed.error());
  json::Value& v = *parsed;
  // A null document gets past this test, becomes an empty object below and then fails the kind
  // check.
  if (!v.is_object() && !v.is_null()) {
    return errors::Fail(topLevelTypeError(v, "map[string]interface {}"));
  }
  // Go's decoder of plain JSON values reads every number as a float64 (or an
  // int64) and fails on the first one too large for it, wherever it is.
  if (auto n = json::FirstOutOfRangeNumber(v)) {
    return errors::Fail(
        errors::Errorf("json: cannot unmarshal number %s into Go value of type float64", *n));
  }
  // Move-construct: the item takes over the parse arena. Assigning into a
  // default-constructed object would copy every node out of it.
  orvanta::Item item = v.is_object() ? std::move(v.get_object()) : orvanta::Item();
  // Quotes the raw input rather than the parsed value, whose contents have been moved into item by
  // now.
  auto missingKind = [&] {
    return errors::Fail(errors::Errorf("Object 'Kind' is missing in '%s'", data));
  };
  // Unlike keyIs, this lookup is exact: an item that has only "Kind" counts as having none.
  auto kind = item.find("kind");
  if (kind == item.end() || !kind->value().is_string() || kind->value().get_string().empty()) {
    return missingKind();
  }
  if (auto av = item.find("apiVersion"); av != item.end() && av->value().is_string()) {
    const auto& s = av->value().get_string();
    // "v1" and "apps/v1" pass; "a/b/c" has two slashes and gets the same message as a missing
    // kind. An apiVersion that is absent or not a string is not checked.
    if (std::count(s.begin(), s.end(), '/') > 1) return missingKind();
  }
  return item;
}

errors::Result<orvanta::Backup> DecodeBackup(std::string_view data) {
  auto parsed = parseDocument(data);
  if (!parsed) return errors::Fail(parsed.error());
  orvanta::Backup b;
  if (parsed->is_null()) return b;
  if (!parsed->is_object()) return errors::Fail(topLevelTypeError(*parsed, "v1.Backup"));
  for (const auto& kv : parsed->get_object()) {
    if (keyIs(kv.key(), "spec")) {
      if (auto st = decodeBackupSpec(kv.value(), b); !st) return errors::Fail(st.error());
    }
  }
  // Must follow the loop, which reads keys and values out of the parsed document; moving it
  // earlier would leave nothing to decode.
  b.raw = std::move(*parsed);
  return b;
}

errors::Result<orvanta::Restore> DecodeRestore(std::string_view data) {
  auto parsed = parseDocument(data);
  if (!parsed) return errors::Fail(parsed.error());
  // Null is let through with objects and kept in raw as null, whereas DecodeBackup returns before
  // it sets raw.
  if (!parsed->is_null() && !parsed->is_object()) {
    return errors::Fail(topLevelTypeError(*parsed, "v1.Restore"));
  }
  orvanta::Restore r;
  r.raw = std::move(*parsed);
  return r;
}

errors::Result<std::string> EncodeItem(orvanta::Item item) {
  json::Value v(std::move(item));
  // Checks the whole tree before writing, so a NaN deep inside the item yields an error and no
  // partial text.
  if (auto st = checkFinite(v); !st) return errors::Fail(st.error());
  return json::Write(v);
}

errors::Result<ItemAndBackup> DecodeItemAndBackup(std::string_view item, std::string_view backup) {
  auto i = DecodeItem(item);
  if (!i) return errors::Fail(i.error());
  auto b = DecodeBackup(backup);
  if (!b) return errors::Fail(b.error());
  return ItemAndBackup{std::move(*i), std::move(*b)};
}

errors::Result<orvanta::RestoreItemActionExecuteInput> DecodeRestoreInput(
    std::string_view item, std::string_view itemFromBackup, std::string_view restore) {
  auto i = DecodeItem(item);
  if (!i) return errors::Fail(i.error());
  auto fromBackup = DecodeItem(itemFromBackup);
  if (!fromBackup) return errors::Fail(fromBackup.error());
  auto r = DecodeRestore(restore);
  if (!r) return errors::Fail(r.error());
  return orvanta::RestoreItemActionExecuteInput{std::move(*i), std::move(*fromBackup),
                                                std::move(*r)};
}

errors::Result<std::string> ReplyItem(std::optional<orvanta::Item> updated,
                                      const std::string& requestItem) {
  // Returning the request's string avoids a round trip through the encoder, which sorts keys and
  // could change the bytes of an item that no action touched.
  if (!updated) return requestItem;
  return EncodeItem(std::move(*updated));
}

}  // namespace pkg::plugin::framework::common
