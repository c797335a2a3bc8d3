#include "platform/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace platform::json {
namespace {

namespace bj = boost::json;

// Boost reads integers above INT64_MAX as uint64; the system's rule makes
// them doubles, like every other number that is not an int64.
void NormaliseNumbers(bj::value& v) {
  switch (v.kind()) {
    case bj::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case bj::kind::object:
      for (auto& kv : v.get_object()) NormaliseNumbers(kv.value());
      break;
    case bj::kind::array:
      for (auto& e : v.get_array()) NormaliseNumbers(e);
      break;
    default:
      break;
  }
}

bool HasUint64(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::uint64:
      return true;
    case bj::kind::object:
      for (const auto& kv : v.get_object())
        if (HasUint64(kv.value())) return true;
      return false;
    case bj::kind::array:
      for (const auto& e : v.get_array())
        if (HasUint64(e)) return true;
      return false;
    default:
      return false;
  }
}

std::string QuoteChar(unsigned char c) {
  // Go quotes the offending character as a rune literal.
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default:
      break;
  }
  if (c < 0x20 || c >= 0x7F) {
    const char* hex = "0123456789abcdef";
    std::string s = "'\\x";
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 0xF]);
    s.push_back('\'');
    return s;
  }
  return std::string("'") + static_cast<char>(c) + "'";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Only a run of 19 or more digits can be an integer beyond int64, so most
// documents need no second pass over the tree.
bool MayHoldBigInteger(std::string_view text) {
  int run = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++run >= 19) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

errors::Result<Value> Parse(std::string_view text) {
  bj::parse_options opt;
  opt.max_depth = 10000;
  // A monotonic arena makes building the tree cheap; the value keeps it alive.
  bj::parser p(bj::make_shared_resource<bj::monotonic_resource>(), opt);
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (!ec) {
    // Trailing bytes after a complete value.
    size_t i = n;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size()) {
      return errors::Fail(errors::Errorf("invalid character %s after top-level value (offset %d)",
                                         QuoteChar(static_cast<unsigned char>(text[i])), i));
    }
  } else {
    if (ec == bj::error::incomplete || n >= text.size()) {
      return errors::Fail(errors::Errorf("unexpected end of JSON input"));
    }
    unsigned char bad = static_cast<unsigned char>(text[n]);
    if (ec == bj::error::too_deep) {
      return errors::Fail(errors::Errorf("exceeded max depth (offset %d)", n));
    }
    return errors::Fail(errors::Errorf("invalid character %s: %s (offset %d)", QuoteChar(bad),
                                       ec.message(), n));
  }
  Value v = p.release();
  if (MayHoldBigInteger(text) && HasUint64(v)) NormaliseNumbers(v);
  return v;
}

errors::Result<Object> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (!v) return errors::Fail(v.error());
  if (!v->is_object()) {
    return errors::Fail(errors::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                       KindName(*v)));
  }
  return std::move(v->get_object());
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "unknown";
}

void WriteString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      // Copy a run of safe ASCII at once.
      size_t j = i + 1;
      while (j < n) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: validate; invalid bytes become U+FFFD.
    size_t len = 0;
    char32_t r = 0, min = 0;
    if ((c & 0xE0) == 0xC0) len = 2, r = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, r = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, r = c & 0x07, min = 0x10000;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else r = (r << 6) | (cc & 0x3F);
    }
    if (ok && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

namespace {

void WriteDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    // Not representable in JSON; Go refuses. Write null rather than corrupt text.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!sci) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // Go writes e-07 as e-7 and e+21 as e+21.
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  char sign = s[e + 1];
  std::string digits = s.substr(e + 2);
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  out += mant;
  out += 'e';
  out += sign;
  out += digits;
}

void WriteValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; return;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case bj::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case bj::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case bj::kind::double_: WriteDouble(out, v.get_double()); return;
    case bj::kind::string: WriteString(out, v.get_string()); return;
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        WriteValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      // Small objects sort on the stack; keys compare as bytes.
      const bj::key_value_pair* small[32];
      std::vector<const bj::key_value_pair*> big;
      const bj::key_value_pair** kvs = small;
      if (o.size() > 32) {
        big.resize(o.size());
        kvs = big.data();
      }
      size_t n = 0;
      bool sorted = true;
      for (const auto& kv : o) {
        if (n > 0 && !(kvs[n - 1]->key() < kv.key())) sorted = false;
        kvs[n++] = &kv;
      }
      if (!sorted) {
        std::sort(kvs, kvs + n, [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
          return a->key() < b->key();
        });
      }
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < n; ++i) {
        const auto* kv = kvs[i];
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, kv->key());
        out.push_back(':');
        WriteValue(out, kv->value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void WriteTo(std::string& out, const Value& v) { WriteValue(out, v); }

std::string Write(const Value& v) {
  std::string out;
  WriteValue(out, v);
  return out;
}

}  // namespace platform::json
