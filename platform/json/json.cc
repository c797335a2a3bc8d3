#include "platform/json/json.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/fmt/utf8.h"
#include "platform/json/tree_builder.h"
#include "platform/util/text.h"

namespace platform::json {
namespace {

namespace bj = boost::json;

// The memory a tree from Parse lives in: a monotonic arena, plus the
// spellings of the tree's numbers that a double cannot hold.
class TreeMemory final : public bj::memory_resource {
 public:
  // `self` learns where the memory is: the shared storage that owns it does
  // not tell.
  TreeMemory(std::size_t initial, TreeMemory** self) : arena_(initial) { *self = this; }

  NumberSpellings spellings;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  bj::monotonic_resource arena_;
};

}  // namespace
}  // namespace platform::json

// Freeing into the arena does nothing, so a tree's teardown can skip its
// nodes, as it does for a plain monotonic_resource.
template <>
struct boost::json::is_deallocate_trivial<platform::json::TreeMemory> {
  static constexpr bool value = true;
};

namespace platform::json {
namespace {

// The published spellings, by the memory of their trees. Only trees that
// hold out-of-range numbers are listed, and `count` lets a lookup for an
// ordinary document (while no such tree lives) skip the lock.
struct Published {
  std::mutex mu;
  std::unordered_map<const bj::memory_resource*, const NumberSpellings*> trees;
  std::atomic<size_t> count{0};
};

Published& PublishedTrees() {
  static auto* p = new Published;  // never destroyed: trees may outlive main
  return *p;
}

// An out-of-range number in the tree: a quiet NaN whose payload is its index
// in the spellings plus one, with the sign of the number.
constexpr uint64_t kQuietNaN = 0x7FF8'0000'0000'0000;
constexpr uint64_t kPayload = 0x0007'FFFF'FFFF'FFFF;
constexpr uint64_t kSign = 0x8000'0000'0000'0000;

// The spelling behind an out-of-range number, if its tree is still known.
std::optional<std::string> Spelling(const Value& v) {
  const uint64_t payload = std::bit_cast<uint64_t>(v.get_double()) & kPayload;
  if (payload == 0) return std::nullopt;
  auto& p = PublishedTrees();
  std::lock_guard lock(p.mu);
  auto it = p.trees.find(v.storage().get());
  if (it == p.trees.end() || payload > it->second->list().size()) return std::nullopt;
  return it->second->list()[payload - 1];
}

}  // namespace

double NumberSpellings::Add(std::string_view text) {
  list_.emplace_back(text);
  const bool negative = text.starts_with('-');
  return std::bit_cast<double>(kQuietNaN | (negative ? kSign : 0) | uint64_t(list_.size()));
}

void NumberSpellings::Publish(const bj::memory_resource* memory) {
  Unpublish();
  auto& p = PublishedTrees();
  std::lock_guard lock(p.mu);
  p.trees[memory] = this;
  p.count.store(p.trees.size(), std::memory_order_relaxed);
  published_ = memory;
}

void NumberSpellings::Unpublish() {
  if (published_ == nullptr) return;
  auto& p = PublishedTrees();
  std::lock_guard lock(p.mu);
  p.trees.erase(published_);
  p.count.store(p.trees.size(), std::memory_order_relaxed);
  published_ = nullptr;
}

namespace {

// One reader per thread: its parse and build stacks keep their memory from
// one document to the next.
bj::basic_parser<TreeBuilder>& ThreadReader() {
  thread_local bj::basic_parser<TreeBuilder> reader(ReaderOptions());
  return reader;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

errors::Result<Value> Parse(std::string_view text) {
  auto& p = ThreadReader();
  p.reset();
  // A monotonic arena makes building the tree cheap; the value keeps it
  // alive. The tree takes about twice the text, so one block usually holds it.
  TreeMemory* memory = nullptr;
  bj::storage_ptr storage =
      bj::make_shared_resource<TreeMemory>(std::max<size_t>(1024, 2 * text.size()), &memory);
  p.handler().Begin(storage, &memory->spellings);
  boost::system::error_code ec;
  size_t n = 0;
  try {
    n = p.write_some(false, text.data(), text.size(), ec);
  } catch (...) {
    // Out of memory while building: leave no half-built tree holding the arena.
    p.reset();
    p.handler().Abandon();
    throw;
  }
  if (!ec) {
    // Trailing bytes after a complete value.
    size_t i = n;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size()) {
      p.handler().Abandon();
      return errors::Fail(errors::Errorf("invalid character %s after top-level value (offset %d)",
                                         util::QuoteJSONChar(static_cast<unsigned char>(text[i])),
                                         i));
    }
  } else {
    p.handler().Abandon();
    if (ec == bj::error::incomplete || n >= text.size()) {
      return errors::Fail(errors::Errorf("unexpected end of JSON input"));
    }
    unsigned char bad = static_cast<unsigned char>(text[n]);
    if (ec == bj::error::too_deep) {
      return errors::Fail(errors::Errorf("exceeded max depth (offset %d)", n));
    }
    return errors::Fail(errors::Errorf("invalid character %s: %s (offset %d)",
                                       util::QuoteJSONChar(bad), ec.message(), n));
  }
  // The reader lets go of the arena: the value alone owns it.
  Value v = p.handler().Release();
  if (!memory->spellings.empty()) memory->spellings.Publish(storage.get());
  return v;
}

std::optional<std::string> FirstOutOfRangeNumber(const Value& v) {
  auto& p = PublishedTrees();
  // A tree parsed on this thread, or handed to it, was counted before.
  if (p.count.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(p.mu);
  auto it = p.trees.find(v.storage().get());
  if (it == p.trees.end()) return std::nullopt;
  return it->second->list().front();
}

std::string NumberText(const Value& number) {
  if (number.is_double() && !std::isfinite(number.get_double())) {
    const double d = number.get_double();
    if (std::isnan(d)) {
      if (auto s = Spelling(number)) return *s;
      if ((std::bit_cast<uint64_t>(d) & kPayload) == 0) return "NaN";
    }
    return std::signbit(d) ? "-Inf" : "+Inf";
  }
  return Write(number);
}

errors::Result<Object> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (!v) return errors::Fail(v.error());
  if (!v->is_object()) {
    return errors::Fail(errors::Errorf(
        "json: cannot unmarshal %s into Go value of type map[string]interface {}", KindName(*v)));
  }
  return std::move(v->get_object());
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "unknown";
}

namespace {

// Bytes that go out as they are: printable ASCII other than the quote, the
// backslash and the three characters HTML would read.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c)
      plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainBytes kPlain;

// Appends to a string through a raw cursor: the writer emits many single
// bytes, and std::string's own push_back is an out-of-line call each time.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), used_(s.size()) {
    s_.resize(std::max(used_ + 256, s_.capacity()));
    p_ = s_.data() + used_;
    end_ = s_.data() + s_.size();
  }
  ~Sink() { s_.resize(static_cast<size_t>(p_ - s_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  [[gnu::always_inline]] void Put(char c) {
    if (p_ == end_) Grow(1);
    *p_++ = c;
  }
  [[gnu::always_inline]] void Put(const char* d, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    std::memcpy(p_, d, n);
    p_ += n;
  }
  [[gnu::always_inline]] void Put(std::string_view v) { Put(v.data(), v.size()); }

 private:
  void Grow(size_t need) {
    size_t used = static_cast<size_t>(p_ - s_.data());
    s_.resize(std::max(2 * s_.size(), used + need));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  size_t used_;
  char* p_;
  char* end_;
};

void PutString(Sink& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.Put('"');
  size_t i = 0;
  const size_t n = s.size();
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < n) {
    // Copy a run of plain bytes at once.
    size_t j = i;
    while (j < n && kPlain.plain[b[j]]) ++j;
    if (j > i) {
      out.Put(s.data() + i, j - i);
      i = j;
      if (i == n) break;
    }
    unsigned char c = b[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.Put("\\\"", 2);
          break;
        case '\\':
          out.Put("\\\\", 2);
          break;
        case '\n':
          out.Put("\\n", 2);
          break;
        case '\r':
          out.Put("\\r", 2);
          break;
        case '\t':
          out.Put("\\t", 2);
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
          out.Put(esc, 6);
        }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: invalid bytes become U+FFFD.
    const fmt::Rune r = fmt::DecodeRune(s.substr(i));
    if (!r.Valid()) {
      out.Put("\\ufffd", 6);
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out.Put(r.value == 0x2028 ? "\\u2028" : "\\u2029", 6);
    } else {
      out.Put(s.data() + i, r.width);
    }
    i += r.width;
  }
  out.Put('"');
}

void PutDouble(Sink& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    // Not representable in JSON; Go refuses. Write null rather than corrupt text.
    out.Put("null", 4);
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!sci) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.Put(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // Go writes e-07 as e-7 and e+21 as e+21.
  auto e = s.find('e');
  out.Put(s.substr(0, e + 2));  // mantissa, 'e' and the sign
  std::string_view digits = s.substr(e + 2);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  out.Put(digits);
}

void PutValue(Sink& out, const Value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      out.Put("null", 4);
      return;
    case bj::kind::bool_:
      if (v.get_bool())
        out.Put("true", 4);
      else
        out.Put("false", 5);
      return;
    case bj::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.Put(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case bj::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.Put(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case bj::kind::double_:
      PutDouble(out, v.get_double());
      return;
    case bj::kind::string:
      PutString(out, v.get_string());
      return;
    case bj::kind::array: {
      out.Put('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.Put(',');
        first = false;
        PutValue(out, e);
      }
      out.Put(']');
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
      out.Put('{');
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.Put(',');
        PutString(out, kvs[i]->key());
        out.Put(':');
        PutValue(out, kvs[i]->value());
      }
      out.Put('}');
      return;
    }
  }
}

}  // namespace

void WriteString(std::string& out, std::string_view s) {
  Sink sink(out);
  PutString(sink, s);
}

void WriteTo(std::string& out, const Value& v) {
  Sink sink(out);
  PutValue(sink, v);
}

std::string Write(const Value& v) {
  std::string out;
  // Items are a few KB; one allocation up front spares the doubling copies.
  out.reserve(4096);
  WriteTo(out, v);
  return out;
}

}  // namespace platform::json
