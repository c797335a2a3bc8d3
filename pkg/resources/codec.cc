/*
 * Holds the decoding engine's error texts and the larger codecs: integers, times, durations,
 * quantities and string maps. The walk in codec.h hands a value to a Decode, which either returns
 * true or puts a message in the shared Ctx and returns false; that false travels up and ends the
 * walk. A null destination means check only, so writes to out are guarded while parsing and its
 * errors run regardless.
 */
#include "pkg/resources/codec.h"

#include <cmath>

#include "platform/json/json.h"

namespace pkg::resources::detail {
namespace {

// Boost.JSON stores numbers in three kinds; messages name the JSON type, so all three read as
// number.
std::string_view jsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::bool_:
      return "bool";
    case json::kind::object:
      return "object";
    case json::kind::array:
      return "array";
    case json::kind::null:
      break;
  }
  return "null";
}

}  // namespace

bool Ctx::TypeError(const json::value& v, std::string_view goType) {
  return TypeError(jsonKind(v), goType);
}

// The path is read from the context, so this has to run before DecodeField pops the key.
// structName is the innermost record, yet the path starts at the root, so a message can pair an
// inner struct with the full path. List positions are not part of it.
bool Ctx::TypeError(std::string_view kind, std::string_view goType) {
  error = "json: cannot unmarshal ";
  error += kind;
  if (depth == 0) {
    error += " into Go value of type ";
  } else {
    error += " into Go struct field ";
    error += structName;
    // Push counts levels past kMaxDepth without storing them; the second bound keeps the loop
    // inside path, and deeper keys are left out.
    for (int i = 0; i < depth && i < kMaxDepth; ++i) {
      error += '.';
      error += path[i];
    }
    error += " of type ";
  }
  error += goType;
  return false;
}

bool Ctx::ValueError(std::string_view goType, const std::string& cause) {
  error = "json: invalid value for Go struct field ";
  error += structName;
  for (int i = 0; i < depth && i < kMaxDepth; ++i) {
    error += '.';
    error += path[i];
  }
  error += " of type ";
  error += goType;
  error += ": ";
  error += cause;
  return false;
}

bool Codec<int64_t>::Decode(const json::value& v, int64_t* out, Ctx& c) {
  switch (v.kind()) {
    case json::kind::int64:
      if (out) *out = v.get_int64();
      return true;
    case json::kind::uint64:
      // 9223372036854775807 is the largest value accepted; one more fails and is named in full.
      if (v.get_uint64() <= uint64_t(INT64_MAX)) {
        if (out) *out = int64_t(v.get_uint64());
        return true;
      }
      return c.TypeError("number " + std::to_string(v.get_uint64()), "int64");
    case json::kind::double_: {
      // A whole number written with a point or exponent still fits, as it
      // does for Kubernetes' converter of unstructured objects.
      const double d = v.get_double();
      // 1e3 gives 1000, while 1.5 fails. The upper bound is exclusive because 2^63 is exactly
      // representable as a double but one above INT64_MAX, and casting it would be undefined
      // behaviour.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        if (out) *out = int64_t(d);
        return true;
      }
      // NumberText, not Write: a number too large for a double must be named
      // as the document spelled it.
      return c.TypeError("number " + platform::json::NumberText(v), "int64");
    }
    case json::kind::null:
      return true;
    default:
      return c.TypeError(v, "int64");
  }
}

bool Codec<Time>::Decode(const json::value& v, Time* out, Ctx& c) {
  if (const auto* s = v.if_string()) {
    auto t = Time::Parse(std::string_view(s->data(), s->size()));
    if (!t) return c.ValueError("v1.Time", t.error().Text());
    if (out) *out = *t;
    return true;
  }
  if (v.is_null()) {
    // Unlike the integer codec, null overwrites what out held, here with the zero time, which
    // Encode writes back as null.
    if (out) *out = Time{};
    return true;
  }
  return c.TypeError(v, "v1.Time");
}

json::value Codec<Time>::Encode(const Time& t, const json::storage_ptr& sp) {
  if (t.IsZero()) return json::value(nullptr, sp);
  return json::value(json::string_view(t.Format()), sp);
}

bool Codec<Duration>::Decode(const json::value& v, Duration* out, Ctx& c) {
  std::string_view text;
  if (const auto* s = v.if_string()) {
    text = std::string_view(s->data(), s->size());
  } else if (!v.is_null()) {
    return c.TypeError(v, "v1.Duration");
  }
  // A null that reaches here (a duration that is not optional) reads as "",
  // which is not a duration.
  auto d = Duration::Parse(text);
  if (!d) return c.ValueError("v1.Duration", d.error().Text());
  if (out) *out = *d;
  return true;
}

bool Codec<Quantity>::Decode(const json::value& v, Quantity* out, Ctx& c) {
  std::string text;
  switch (v.kind()) {
    case json::kind::string: {
      // Kubernetes trims the text before parsing it.
      std::string_view s(v.get_string().data(), v.get_string().size());
      constexpr std::string_view kSpace = " \t\n\v\f\r";
      const size_t b = s.find_first_not_of(kSpace);
      s = b == std::string_view::npos ? std::string_view() : s.substr(b);
      // For blank text find_last_not_of returns npos, and npos + 1 wraps to 0, so an empty text
      // goes on to Parse.
      s = s.substr(0, s.find_last_not_of(kSpace) + 1);
      text.assign(s);
      break;
    }
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      // A number reads as the quantity its JSON text spells.
      text = platform::json::Write(v);
      break;
    case json::kind::null:
      if (out) *out = Quantity{};
      return true;
    default:
      return c.TypeError(v, "resource.Quantity");
  }
  auto q = Quantity::Parse(text);
  if (!q) return c.ValueError("resource.Quantity", q.error().Text());
  if (out) *out = std::move(*q);
  return true;
}

bool Codec<StringMap>::Decode(const json::value& v, StringMap* out, Ctx& c) {
  const auto* o = v.if_object();
  if (!o) return v.is_null() || c.TypeError(v, "map[string]string");
  for (const auto& kv : *o) {
    const json::value& e = kv.value();
    if (const auto* s = e.if_string()) {
      if (out) {
        out->insert_or_assign(std::string(kv.key()), std::string(s->data(), s->size()));
      }
    } else if (e.is_null()) {
      // A null entry keeps its key with an empty value, whereas a null map adds nothing.
      if (out) out->insert_or_assign(std::string(kv.key()), std::string());
    } else {
      // The entry's key is not pushed, so the message names the map field and not the key that
      // failed.
      return c.TypeError(e, "string");
    }
  }
  return true;
}

json::value Codec<StringMap>::Encode(const StringMap& m, const json::storage_ptr& sp) {
  json::object o(sp);
  o.reserve(m.size());
  for (const auto& [k, val] : m) o.emplace(k, json::string_view(val));
  return json::value(std::move(o));
}

}  // namespace pkg::resources::detail
