// JSON reading and the canonical writer, on Boost.JSON.
//
// Parse keeps integers exact: a number without '.', 'e' or 'E' that fits int64
// is an int64; anything else (a fraction, an exponent, beyond int64) is a
// double. Nesting may go 10000 levels deep. With duplicate keys the last one
// wins. Errors carry Go's texts: "unexpected end of JSON input" for empty or
// truncated input, "invalid character 'x' looking for beginning of value"
// (with the byte offset) and the like for other syntax errors.
//
// Write is the one canonical writer: compact, object keys sorted by byte value
// at every level, strings escaped as Go's encoding/json does (\u003c \u003e
// \u0026, \u2028 \u2029, control bytes as \u00XX except \n \r \t, invalid
// UTF-8 bytes as \ufffd), integers as integers, doubles in Go's shortest form.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Parses one JSON value; trailing non-space bytes are a syntax error.
errors::Result<Value> Parse(std::string_view text);
// Parses one JSON value that must be an object.
errors::Result<Object> ParseObject(std::string_view text);

// Canonical compact encoding (see above).
std::string Write(const Value& v);
void WriteTo(std::string& out, const Value& v);
// Appends s as a JSON string literal with the canonical escapes.
void WriteString(std::string& out, std::string_view s);

// Go's name of a JSON value's type for type errors: "string", "number",
// "bool", "object", "array", "null".
std::string_view KindName(const Value& v);

}  // namespace platform::json
