// JSON reading and the canonical writer, on Boost.JSON.
//
// Parse keeps integers exact: a number without '.', 'e' or 'E' that fits int64
// is an int64 ("-0" too: the integer 0); anything else (a fraction, an
// exponent, beyond int64) is the nearest double. Nesting may go 10000 levels
// deep. With duplicate keys the last one wins. The tree is built by the
// builder the streamed list decoder uses too (tree_builder.h). Errors carry Go's texts: "unexpected
// end of JSON input" for empty or truncated input, "invalid character 'x' looking for beginning of
// value" (with the byte offset) and the like for other syntax errors.
//
// A number too large for a double is not an error to the reader: Go's
// decoder reports it only where something reads it as a number, naming it as
// the document spelled it ("number 1e400"), and a field nobody reads may
// hold one. A double cannot keep that spelling, so Parse holds such a number
// as a NaN (JSON has none of its own) and keeps the spellings with the tree's
// memory, where FirstOutOfRangeNumber and NumberText find them for as long as
// the tree lives. Write writes such a number as null.
//
// Write is the one canonical writer: compact, object keys sorted by byte value
// at every level, strings escaped as Go's encoding/json does (\u003c \u003e
// \u0026, \u2028 \u2029, control bytes as \u00XX except \n \r \t, invalid
// UTF-8 bytes as \ufffd), integers as integers, doubles in Go's shortest form.
#pragma once

#include <boost/json.hpp>
#include <optional>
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

// The spelling of the first number too large for a double in the document
// that `v` (the value Parse returned, or any part of it) was parsed from, in
// document order, counting one that a later duplicate key replaced; nothing
// when there was none.
std::optional<std::string> FirstOutOfRangeNumber(const Value& v);

// A number as Go's error texts show it: as the document spelled it when it was
// too large for a double, otherwise in canonical form. Such a number copied
// into other memory has lost its spelling and shows as +Inf or -Inf.
std::string NumberText(const Value& number);

// Canonical compact encoding (see above).
std::string Write(const Value& v);
void WriteTo(std::string& out, const Value& v);
// Appends s as a JSON string literal with the canonical escapes.
void WriteString(std::string& out, std::string_view s);

// Go's name of a JSON value's type for type errors: "string", "number",
// "bool", "object", "array", "null".
std::string_view KindName(const Value& v);

}  // namespace platform::json
