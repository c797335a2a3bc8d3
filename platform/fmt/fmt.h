// Go-style formatting for the system's messages: the verbs %s %v %+v %q %d %T
// %w and %%, with Go's texts for each.
//
//   Sprintf("unable to get %s: %v", name, err)
//
// A value type joins in by a FormatValue(std::string&, char verb, bool plus,
// const T&) overload in its own namespace (found by argument-dependent
// lookup). Built in: strings, integers, bool, double, std::vector<T>
// ("[a b c]"). %q quotes as Go's strconv.Quote does. %w formats like %v.
// A missing argument writes "%!v(MISSING)"; extra arguments are appended as
// "%!(EXTRA ...)", as Go does.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace platform::fmt {

// Go's strconv.Quote: double-quoted, escaped, printable Unicode kept.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Go's %v of a double ('g' with the shortest representation).
std::string FormatDouble(double d);

inline void FormatValue(std::string& out, char verb, bool plus, std::string_view s) {
  if (verb == 'q') {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}
inline void FormatValue(std::string& out, char verb, bool plus, const std::string& s) {
  FormatValue(out, verb, plus, std::string_view(s));
}
inline void FormatValue(std::string& out, char verb, bool plus, const char* s) {
  FormatValue(out, verb, plus, std::string_view(s ? s : ""));
}
inline void FormatValue(std::string& out, char verb, bool plus, bool b) {
  out.append(b ? "true" : "false");
}
template <std::integral I>
requires(!std::same_as<I, bool> &&
         !std::same_as<I, char>) void FormatValue(std::string& out, char verb, bool plus, I v) {
  out.append(std::to_string(v));
}
inline void FormatValue(std::string& out, char verb, bool plus, double d) {
  out.append(FormatDouble(d));
}

template <class T>
void FormatValue(std::string& out, char verb, bool plus, const std::vector<T>& v);

namespace detail {

// The demangled name of a type, for %T.
std::string TypeName(const std::type_info& t);

template <class T>
void Dispatch(std::string& out, char verb, bool plus, const T& v) {
  if (verb == 'T') {
    out.append(TypeName(typeid(v)));
  } else {
    FormatValue(out, verb, plus, v);
  }
}

struct Arg {
  const void* ptr;
  void (*fn)(std::string&, char, bool, const void*);
};

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v, [](std::string& out, char verb, bool plus, const void* p) {
               Dispatch(out, verb, plus, *static_cast<const T*>(p));
             }};
}

std::string Format(std::string_view format, const Arg* args, size_t n);

}  // namespace detail

template <class T>
void FormatValue(std::string& out, char verb, bool plus, const std::vector<T>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    detail::Dispatch(out, verb == 'q' ? 'q' : 'v', plus, v[i]);
  }
  out.push_back(']');
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return detail::Format(format, nullptr, 0);
  } else {
    const detail::Arg a[] = {detail::MakeArg(args)...};
    return detail::Format(format, a, sizeof...(A));
  }
}

}  // namespace platform::fmt
