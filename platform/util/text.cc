/*
 * Parses integers, converts Base64 both ways and quotes single bytes for error messages. The two
 * encoders share one routine that differs only in padding. The decoders are separate: the padded
 * one works on groups of four after dropping line breaks, the raw one on a running bit buffer, and
 * both look symbols up in the same way and report a failure as an offset in the caller's input.
 */
#include "platform/util/text.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace platform::util {

namespace errors = platform::errors;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" too, so a decoder that accepts padding must test for it first.
int symbolValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

errors::Error illegalAt(size_t offset) {
  return errors::Errorf("illegal base64 data at input byte %d", offset);
}

// Encodes whole groups of three; a final one or two bytes are padded with
// "=" when pad is set and left short otherwise.
std::string encode(std::string_view in, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) -> uint32_t { return static_cast<unsigned char>(in[i]); };
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero bits. The single byte "a" (0x61) gives the values 24 and 16,
  // so "YQ", or "YQ==" when padded.
  uint32_t n = byte(i) << 16;
  if (rest == 2) n |= byte(i + 1) << 8;
  out.push_back(kAlphabet[(n >> 18) & 63]);
  out.push_back(kAlphabet[(n >> 12) & 63]);
  if (rest == 2) {
    out.push_back(kAlphabet[(n >> 6) & 63]);
  } else if (pad) {
    out.push_back('=');
  }
  if (pad) out.push_back('=');
  return out;
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Read unsigned, so that the magnitude of INT64_MIN fits; from_chars then takes no sign either,
  // which rejects "+-5".
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // A negative number may reach 2^63, one more than a positive one.
  if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string Base64Encode(std::string_view data) { return encode(data, true); }

std::string Base64RawEncode(std::string_view data) { return encode(data, false); }

errors::Result<std::string> Base64Decode(std::string_view in) {
  // Skip \r and \n, remembering where each kept byte stood in the input.
  std::string clean;
  std::vector<size_t> pos;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    clean.push_back(in[i]);
    pos.push_back(i);
  }
  // Maps an index in clean back to the input; an index past the last kept byte becomes the input's
  // length.
  auto bad = [&](size_t i) { return errors::Fail(illegalAt(i < pos.size() ? pos[i] : in.size())); };
  if (clean.size() % 4 != 0) {
    // Report where the incomplete quantum starts, as Go does.
    for (size_t i = 0; i < clean.size(); ++i) {
      // A byte outside the alphabet takes precedence over the bad length. Without one, "YWJjZ"
      // fails at offset 4, where its unfinished group begins.
      if (clean[i] != '=' && symbolValue(clean[i]) < 0) return bad(i);
    }
    return bad(clean.size() - clean.size() % 4);
  }
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding may only fill the third and fourth places of the last group.
        if (k < 2 || i + 4 != clean.size()) return bad(i + k);
        if (k == 2 && clean[i + 3] != '=') return bad(i + 3);
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return bad(i + k);
        v[k] = symbolValue(c);
        if (v[k] < 0) return bad(i + k);
      }
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // One "=" leaves two bytes in the group, two leave one.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

errors::Result<std::string> Base64RawDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = symbolValue(text[i]);
    if (v < 0) return errors::Fail(illegalAt(i));
    // Bits already written out shift off the top harmlessly, as at most 6 unwritten ones are held
    // before each symbol.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone final symbol cannot encode a byte.
  if (bits >= 6) return errors::Fail(illegalAt(text.size()));
  // The 2 or 4 bits left over from a final group of three or two symbols are dropped whatever
  // their value.
  return out;
}

std::string QuoteJSONChar(unsigned char c, ControlQuote controls) {
  if (c == '\'') return "'\\''";
  // With Hex, line feed, carriage return and tab fall through to the control-byte branch, so a
  // line feed becomes '\x0a'.
  if (controls == ControlQuote::Short) {
    switch (c) {
      case '\n':
        return "'\\n'";
      case '\r':
        return "'\\r'";
      case '\t':
        return "'\\t'";
      default:
        break;
    }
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

}  // namespace platform::util
