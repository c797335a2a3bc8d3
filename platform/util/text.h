// Small text helpers with Go's exact behaviour: decimal integers as
// strconv.Atoi reads them, Base64 as encoding/base64 writes and reads it, and
// a byte quoted as a rune literal the way encoding/json's syntax errors quote
// the offending character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::util {

// An optional "+" or "-", then one or more decimal digits, within int64;
// nothing else (no spaces, no second sign). nullopt otherwise.
std::optional<int64_t> ParseInt64(std::string_view s);

// The standard alphabet, padded with "=" (StdEncoding).
std::string Base64Encode(std::string_view data);
// The standard alphabet without padding (RawStdEncoding).
std::string Base64RawEncode(std::string_view data);
// StdEncoding's strict reading: "\r" and "\n" are skipped anywhere; input
// must come in padded groups of four. Fails with "illegal base64 data at
// input byte N", N the offset in the input of the first bad byte.
platform::errors::Result<std::string> Base64Decode(std::string_view text);
// RawStdEncoding's reading: no padding, a final group of two or three
// symbols; a lone final symbol or a byte outside the alphabet fails as
// Base64Decode does.
platform::errors::Result<std::string> Base64RawDecode(std::string_view text);

// How QuoteJSONChar writes "\n", "\r" and "\t": as '\n', '\r', '\t' (Go's
// form, the JSON reader's), or as '\x0a', '\x0d', '\x09' (the list
// decoder's, which its callers have always seen).
enum class ControlQuote { Short, Hex };

// c as a quoted rune literal for a JSON syntax error: 'x' for printable
// ASCII; '\'' for the quote; '\xNN' (lower-case hex) for control bytes, DEL
// and every byte from 0x80, except line feed, carriage return and tab, which
// follow controls.
std::string QuoteJSONChar(unsigned char c, ControlQuote controls = ControlQuote::Short);

}  // namespace platform::util
