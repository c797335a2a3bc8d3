// Internal to pkg/resources: the table-driven engine behind the typed
// re-encoding. Each record type has a Shape (its JSON keys, member pointers
// and whether a field is always written); each member type has a Codec. One
// walk serves both decoding into a record and checking an object without
// building one (a null destination), so the lean App scan and the full decode
// can never disagree about what is well formed.
//
// Member types and their JSON forms:
//   std::string, bool, int64_t      string, bool, integer
//   Time, Duration, Quantity        texts (see their headers)
//   StringMap                       object of strings
//   std::vector<E>                  array; an absent or null list is empty
//   std::optional<E>                null or absent -> nullopt; written when set
//                                   (a Go pointer: set but empty stays)
//   boost::json::value              any JSON value, carried as it came
//   boost::json::object             a JSON object, carried as it came
//   a record with a Shape           object
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/resources/duration.h"
#include "pkg/resources/object_meta.h"
#include "pkg/resources/quantity.h"
#include "pkg/resources/time.h"

namespace pkg::resources::detail {

namespace json = boost::json;

// The decoding position, kept as views so that the happy path never formats;
// an error message is built only where decoding fails.
struct Ctx {
  static constexpr int kMaxDepth = 32;
  std::string_view path[kMaxDepth];
  int depth = 0;
  std::string_view structName;  // the innermost record being decoded
  std::string_view leafType;    // a raw field's own Go type name, if any
  std::string error;

  void Push(std::string_view key) {
    if (depth < kMaxDepth) path[depth] = key;
    ++depth;
  }
  void Pop() { --depth; }

  // "json: cannot unmarshal <kind> into Go struct field <Struct>.<path> of
  // type <goType>"; always returns false.
  bool TypeError(const json::value& v, std::string_view goType);
  bool TypeError(std::string_view jsonKind, std::string_view goType);
  // A value of the right JSON type whose text does not parse.
  bool ValueError(std::string_view goType, const std::string& cause);
};

enum class Emit : uint8_t { kOptional, kAlways };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Emit emit;
  std::string_view goType;  // for raw members: the Go type they stand for
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, Emit emit = Emit::kOptional,
                        std::string_view goType = {}) {
  return Field<T, M>{key, member, emit, goType};
}

// Specialised per record type with kName (Go struct name), kGoType (Go type
// text) and kFields (a tuple of Field).
template <class T>
struct Shape;

template <class M, class = void>
struct Codec;

template <class T, class M>
bool DecodeField(const json::value& v, const Field<T, M>& f, T* out, Ctx& c) {
  c.Push(f.key);
  c.leafType = f.goType;
  const bool ok = Codec<M>::Decode(v, out ? &(out->*f.member) : nullptr, c);
  c.Pop();
  return ok;
}

template <class T>
bool DecodeStruct(const json::object& o, T* out, Ctx& c) {
  const std::string_view saved = c.structName;
  c.structName = Shape<T>::kName;
  for (const auto& kv : o) {
    const std::string_view key = kv.key();
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          (void)((key == f.key && ((ok = DecodeField(kv.value(), f, out, c)), true)) || ...);
        },
        Shape<T>::kFields);
    if (!ok) return false;
  }
  c.structName = saved;
  return true;
}

template <class T, class M>
void EncodeField(const T& rec, const Field<T, M>& f, json::object& out) {
  const M& m = rec.*f.member;
  if (f.emit == Emit::kAlways || !Codec<M>::Empty(m)) {
    out.emplace(f.key, Codec<M>::Encode(m, out.storage()));
  }
}

template <class T>
void EncodeStruct(const T& rec, json::object& out) {
  // One allocation for the object's slots instead of several as it grows.
  out.reserve(out.size() + std::tuple_size_v<std::decay_t<decltype(Shape<T>::kFields)>>);
  std::apply([&](const auto&... f) { (EncodeField(rec, f, out), ...); }, Shape<T>::kFields);
}

// ---- codecs ------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static std::string GoType() { return "string"; }
  static bool Decode(const json::value& v, std::string* out, Ctx& c) {
    if (const auto* s = v.if_string()) {
      if (out) out->assign(s->data(), s->size());
      return true;
    }
    return v.is_null() || c.TypeError(v, "string");
  }
  static bool Empty(const std::string& s) { return s.empty(); }
  static json::value Encode(const std::string& s, const json::storage_ptr& sp) {
    return json::value(json::string_view(s), sp);
  }
};

template <>
struct Codec<bool> {
  static std::string GoType() { return "bool"; }
  static bool Decode(const json::value& v, bool* out, Ctx& c) {
    if (const auto* b = v.if_bool()) {
      if (out) *out = *b;
      return true;
    }
    return v.is_null() || c.TypeError(v, "bool");
  }
  static bool Empty(bool b) { return !b; }
  static json::value Encode(bool b, const json::storage_ptr& sp) { return json::value(b, sp); }
};

template <>
struct Codec<int64_t> {
  static std::string GoType() { return "int64"; }
  static bool Decode(const json::value& v, int64_t* out, Ctx& c);
  static bool Empty(int64_t i) { return i == 0; }
  static json::value Encode(int64_t i, const json::storage_ptr& sp) { return json::value(i, sp); }
};

template <>
struct Codec<Time> {
  static std::string GoType() { return "v1.Time"; }
  static bool Decode(const json::value& v, Time* out, Ctx& c);
  static bool Empty(const Time& t) { return t.IsZero(); }
  static json::value Encode(const Time& t, const json::storage_ptr& sp);
};

template <>
struct Codec<Duration> {
  static std::string GoType() { return "v1.Duration"; }
  static bool Decode(const json::value& v, Duration* out, Ctx& c);
  static bool Empty(const Duration& d) { return d.nanos == 0; }
  static json::value Encode(const Duration& d, const json::storage_ptr& sp) {
    return json::value(json::string_view(d.String()), sp);
  }
};

template <>
struct Codec<Quantity> {
  static std::string GoType() { return "resource.Quantity"; }
  static bool Decode(const json::value& v, Quantity* out, Ctx& c);
  static bool Empty(const Quantity&) { return false; }
  static json::value Encode(const Quantity& q, const json::storage_ptr& sp) {
    return json::value(json::string_view(q.String()), sp);
  }
};

template <>
struct Codec<StringMap> {
  static std::string GoType() { return "map[string]string"; }
  static bool Decode(const json::value& v, StringMap* out, Ctx& c);
  static bool Empty(const StringMap& m) { return m.empty(); }
  static json::value Encode(const StringMap& m, const json::storage_ptr& sp);
};

template <>
struct Codec<json::value> {
  static std::string GoType() { return "interface {}"; }
  static bool Decode(const json::value& v, json::value* out, Ctx&) {
    if (out) *out = v;
    return true;
  }
  static bool Empty(const json::value& v) { return v.is_null(); }
  static json::value Encode(const json::value& v, const json::storage_ptr& sp) {
    return json::value(v, sp);
  }
};

template <>
struct Codec<json::object> {
  static std::string GoType() { return "map[string]interface {}"; }
  static bool Decode(const json::value& v, json::object* out, Ctx& c) {
    if (const auto* o = v.if_object()) {
      if (out) *out = *o;
      return true;
    }
    return v.is_null() ||
           c.TypeError(
               v, c.leafType.empty() ? std::string_view("map[string]interface {}") : c.leafType);
  }
  static bool Empty(const json::object& o) { return o.empty(); }
  static json::value Encode(const json::object& o, const json::storage_ptr& sp) {
    return json::value(json::object(o, sp));
  }
};

template <class E>
struct Codec<std::optional<E>> {
  static std::string GoType() { return Codec<E>::GoType(); }
  static bool Decode(const json::value& v, std::optional<E>* out, Ctx& c) {
    if (v.is_null()) return true;
    if (!out) return Codec<E>::Decode(v, nullptr, c);
    out->emplace();
    return Codec<E>::Decode(v, &**out, c);
  }
  static bool Empty(const std::optional<E>& o) { return !o.has_value(); }
  static json::value Encode(const std::optional<E>& o, const json::storage_ptr& sp) {
    if (!o) return json::value(nullptr, sp);
    return Codec<E>::Encode(*o, sp);
  }
};

template <class E>
struct Codec<std::vector<E>> {
  static std::string GoType() { return "[]" + Codec<E>::GoType(); }
  static bool Decode(const json::value& v, std::vector<E>* out, Ctx& c) {
    const auto* a = v.if_array();
    if (!a) return v.is_null() || c.TypeError(v, GoType());
    if (!out) {
      for (const auto& e : *a) {
        if (!Codec<E>::Decode(e, nullptr, c)) return false;
      }
      return true;
    }
    out->reserve(a->size());
    for (const auto& e : *a) {
      out->emplace_back();
      if (!Codec<E>::Decode(e, &out->back(), c)) return false;
    }
    return true;
  }
  static bool Empty(const std::vector<E>& v) { return v.empty(); }
  static json::value Encode(const std::vector<E>& v, const json::storage_ptr& sp) {
    json::array a(sp);
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<E>::Encode(e, sp));
    return json::value(std::move(a));
  }
};

template <class T>
struct Codec<T, std::void_t<decltype(Shape<T>::kFields)>> {
  static std::string GoType() { return std::string(Shape<T>::kGoType); }
  static bool Decode(const json::value& v, T* out, Ctx& c) {
    if (const auto* o = v.if_object()) return DecodeStruct(*o, out, c);
    return v.is_null() || c.TypeError(v, Shape<T>::kGoType);
  }
  static bool Empty(const T&) { return false; }
  static json::value Encode(const T& rec, const json::storage_ptr& sp) {
    json::object o(sp);
    EncodeStruct(rec, o);
    return json::value(std::move(o));
  }
};

}  // namespace pkg::resources::detail
