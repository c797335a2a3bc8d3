#include "platform/kube/list_decoder.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <cctype>
#include <memory>
#include <new>
#include <optional>

#include "platform/json/tree_builder.h"
#include "platform/kube/internal.h"

namespace platform::kube {
namespace {

namespace bj = boost::json;

}  // namespace

namespace {

// Where each item's tree lives while the callback looks at it. One buffer,
// reused from item to item: nodes are bumped out of it, nothing is freed one
// by one, and the tree needs no walk to be torn down. An item too big for
// the buffer spills into blocks from the heap; the buffer then grows to fit
// it, so memory follows the largest item seen.
class ItemArena {
 public:
  ItemArena() { Rebuild(kInitial); }

  boost::json::storage_ptr Storage() { return boost::json::storage_ptr(&*arena_); }

  // The item is gone: make the whole buffer free again.
  void Reset() {
    if (spill_.bytes == 0) {
      arena_->release();
      return;
    }
    Rebuild(size_ + spill_.bytes);
  }

 private:
  static constexpr size_t kInitial = 4 * 1024;

  // The heap, counting what the arena takes beyond its buffer.
  struct Spill : boost::json::memory_resource {
    size_t bytes = 0;
    void* do_allocate(size_t n, size_t align) override {
      bytes += n;
      return ::operator new(n, std::align_val_t(align));
    }
    void do_deallocate(void* p, size_t, size_t align) override {
      ::operator delete(p, std::align_val_t(align));
    }
    bool do_is_equal(const boost::json::memory_resource& o) const noexcept override {
      return this == &o;
    }
  };

  void Rebuild(size_t size) {
    arena_.reset();
    buf_.reset();
    spill_.bytes = 0;
    size_ = size;
    buf_ = std::make_unique_for_overwrite<unsigned char[]>(size_);
    arena_.emplace(buf_.get(), size_, &spill_);
  }

  Spill spill_;
  std::unique_ptr<unsigned char[]> buf_;
  size_t size_ = 0;
  std::optional<boost::json::monotonic_resource> arena_;
};

}  // namespace

struct ListDecoder::Impl {
  ItemFn onItem;
  std::string apiVersion, kind;
  std::optional<errors::Error> handlerError;
  uint64_t items = 0;
  uint64_t offset = 0;
  // The last bytes of the input when they begin a token that the next bytes
  // complete (see unfinishedTail). Handed to the parser with those bytes.
  std::string carry;
  std::string joined;  // carry + next chunk, reused
  // The last bytes the parser took, so that an error inside a \u escape can
  // be placed by the escape's own bytes when it began in an earlier chunk.
  static constexpr size_t kTail = 12;
  std::string tail;
  // How many backslashes run up to `tail`'s first byte: whether a "u" starts
  // an escape depends on the parity of the whole run before it, which may
  // have begun long before the bytes kept.
  uint64_t runBeforeTail = 0;

  bool failed = false;
  std::optional<errors::Error> failure;
  ItemArena arena;
  json::NumberSpellings spellings;  // the item's

  struct Handler {
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    explicit Handler(Impl* d) : d(d) {}

    Impl* d;
    json::TreeBuilder tree;  // the item being built
    int depth = 0;
    bool capture = false;
    bool inItems = false;
    bool sawItems = false;
    bool keyIsItems = false;
    std::string key;

    bool Fail(bj::error_code& ec, std::string text) {
      d->handlerError = Plain(std::move(text));
      ec = bj::error::syntax;
      return false;
    }

    // A value that is not being built: check it fits the list's shape.
    bool Scalar(bj::error_code& ec, const char* kindName, bool isNull) {
      if (depth == 0) {
        return Fail(ec, std::string("json: cannot unmarshal ") + kindName +
                            " into Go value of type map[string]interface {}");
      }
      if (depth == 2 && inItems) {
        return Fail(ec, std::string("json: cannot unmarshal ") + kindName +
                            " into Go value of type map[string]interface {}");
      }
      if (depth == 1 && keyIsItems && !isNull) {
        return Fail(ec, std::string("json: cannot unmarshal ") + kindName +
                            " into Go struct field .items of type []json.RawMessage");
      }
      return true;
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_object_begin(bj::error_code& ec) {
      if (!capture && depth == 1 && keyIsItems) {
        return Fail(
            ec,
            "json: cannot unmarshal object into Go struct field .items of type []json.RawMessage");
      }
      if (!capture && depth == 2 && inItems) {
        capture = true;
        tree.Begin(d->arena.Storage(), &d->spellings);
      }
      ++depth;
      return true;
    }

    bool on_object_end(std::size_t n, bj::error_code& ec) {
      --depth;
      if (!capture) return true;
      tree.on_object_end(n, ec);
      if (depth != 2) return true;
      capture = false;
      errors::Status s;
      {
        bj::value v = tree.Release();
        bj::object& o = v.get_object();
        if (!o.contains("kind") && !o.contains("apiVersion")) {
          o["apiVersion"] = d->apiVersion;
          o["kind"] = d->kind;
        }
        if (!d->spellings.empty()) [[unlikely]] {
          d->spellings.Publish(o.storage().get());
        }
        ++d->items;
        s = d->onItem(o);
      }
      d->spellings.Clear();
      d->arena.Reset();
      if (!s) {
        d->handlerError = s.error();
        ec = bj::error::syntax;
        return false;
      }
      return true;
    }

    bool on_array_begin(bj::error_code& ec) {
      if (!capture) {
        if (depth == 0)
          return Fail(ec,
                      "json: cannot unmarshal array into Go value of type map[string]interface {}");
        if (depth == 2 && inItems) {
          return Fail(ec,
                      "json: cannot unmarshal array into Go value of type map[string]interface {}");
        }
        if (depth == 1 && keyIsItems) inItems = true;
      }
      ++depth;
      return true;
    }

    bool on_array_end(std::size_t n, bj::error_code& ec) {
      --depth;
      if (capture) {
        tree.on_array_end(n, ec);
      } else if (depth == 1 && inItems) {
        inItems = false;
      }
      return true;
    }

    bool on_key_part(bj::string_view s, std::size_t n, bj::error_code& ec) {
      if (capture) {
        tree.on_key_part(s, n, ec);
      } else if (depth == 1) {
        key.append(s.data(), s.size());
      }
      return true;
    }

    bool on_key(bj::string_view s, std::size_t n, bj::error_code& ec) {
      if (capture) return tree.on_key(s, n, ec);
      if (depth == 1) {
        key.append(s.data(), s.size());
        keyIsItems = key == "items";
        key.clear();
        if (keyIsItems) {
          // Items already handed out cannot be taken back, so a second
          // "items" cannot win as it would in a whole-body decode.
          if (sawItems) return Fail(ec, "json: list response has more than one \"items\" field");
          sawItems = true;
        }
      }
      return true;
    }

    bool on_string_part(bj::string_view s, std::size_t n, bj::error_code& ec) {
      return !capture || tree.on_string_part(s, n, ec);
    }
    bool on_string(bj::string_view s, std::size_t n, bj::error_code& ec) {
      if (capture) return tree.on_string(s, n, ec);
      return Scalar(ec, "string", false);
    }
    bool on_number_part(bj::string_view s, bj::error_code& ec) {
      return !capture || tree.on_number_part(s, ec);
    }
    bool on_int64(int64_t i, bj::string_view s, bj::error_code& ec) {
      if (capture) return tree.on_int64(i, s, ec);
      return Scalar(ec, "number", false);
    }
    bool on_uint64(uint64_t u, bj::string_view s, bj::error_code& ec) {
      if (capture) return tree.on_uint64(u, s, ec);
      return Scalar(ec, "number", false);
    }
    bool on_double(double v, bj::string_view s, bj::error_code& ec) {
      if (capture) return tree.on_double(v, s, ec);
      return Scalar(ec, "number", false);
    }
    bool on_bool(bool b, bj::error_code& ec) {
      if (capture) return tree.on_bool(b, ec);
      return Scalar(ec, "bool", false);
    }
    bool on_null(bj::error_code& ec) {
      if (capture) return tree.on_null(ec);
      return Scalar(ec, "null", true);
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
  };

  explicit Impl(ItemFn fn, std::string av, std::string k)
      : onItem(std::move(fn)),
        apiVersion(std::move(av)),
        kind(std::move(k)),
        parser(json::ReaderOptions(), this) {}

  bj::basic_parser<Handler> parser;

  errors::Status Stop(errors::Error e) {
    failed = true;
    failure = e;
    return errors::Fail(std::move(e));
  }

  // Where a bad \u escape really goes wrong, whichever way the parser met it.
  // With eleven bytes from the "u" at hand it checks an escape (and the
  // second of a surrogate pair) at once; otherwise (the escape cut by a
  // chunk boundary, in a string the parser resumed, or near the end) digit by
  // digit, and the two ways report the same fault differently:
  //   - a bad digit: at once, at a position that counts the good digits ("\uc9tc"
  //     at the "9"); digit by digit, at the bad digit. The bad digit it is.
  //   - a trailing surrogate first (\udc00): at once, "illegal leading
  //     surrogate" at the "u"; digit by digit, "illegal trailing surrogate"
  //     after the fourth digit. The first it is.
  //   - a lead surrogate whose partner is out of range: at once, "illegal
  //     trailing surrogate" at the partner's first digit; digit by digit,
  //     "expected hex digit" after its last. The first it is.
  // `w` holds the bytes the parser took before (at most kTail) and then the
  // chunk; `n` indexes it. Returns the error and where it really is.
  // A bad UTF-8 sequence is reported at its lead byte when the parser sees
  // the whole sequence at once, and at the byte that breaks it when it goes
  // byte by byte (the sequence cut by the end of its input, or by its 4 KB
  // window inside a string with escapes). The lead byte it is: when the bytes
  // just before `n` are a lead and continuations whose sequence reaches `n`,
  // the error is that sequence's.
  // A UTF-8 sequence's length as the parser reads it: from the lead byte alone.
  static size_t SequenceLength(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  }

  static size_t placeUTF8Error(std::string_view w, size_t n) {
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto b = static_cast<unsigned char>(w[n - back]);
      if (b >= 0x80 && b < 0xC0) continue;  // a continuation: look further back
      const size_t len = SequenceLength(b);
      return len > back ? n - back : n;
    }
    return n;
  }

  // `lead` is how many backslashes run up to w's first byte.
  static std::pair<bj::error_code, size_t> placeEscapeError(std::string_view w, uint64_t lead,
                                                            bj::error_code ec, size_t n) {
    // A "u" that starts an escape: after an odd run of backslashes (an even
    // run is escaped backslashes, and the "u" is text).
    auto isEscapeU = [&](size_t u) {
      if (u >= w.size() || w[u] != 'u') return false;
      uint64_t run = 0;
      while (run < u && w[u - 1 - run] == '\\') ++run;
      if (run == u) run += lead;
      return run % 2 == 1;
    };
    if (ec == bj::error::illegal_trailing_surrogate && n >= 5 && isEscapeU(n - 5) &&
        !isEscapeU(n - 1)) {
      return {bj::error::illegal_leading_surrogate, n - 5};
    }
    if (ec != bj::error::expected_hex_digit) return {ec, n};
    if (n >= 5 && isEscapeU(n - 5) && std::all_of(w.begin() + (n - 4), w.begin() + n, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c));
        })) {
      return {bj::error::illegal_trailing_surrogate, n - 4};
    }
    // The escape the parser was in starts at most four bytes before `n`; a
    // bad digit of it may itself look like the start of another ("\u\uc9fe"),
    // so the first escape there with a bad digit is the one.
    for (size_t u = n >= 4 ? n - 4 : 0; u <= n && u < w.size(); ++u) {
      if (!isEscapeU(u)) continue;
      for (size_t i = u + 1; i < std::min(w.size(), u + 5); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(w[i]))) return {ec, i};
      }
    }
    return {ec, n};
  }

  errors::Status SyntaxError(const bj::error_code& parseError, std::string_view chunk, size_t n) {
    if (handlerError) return Stop(*handlerError);
    if (parseError == bj::error::incomplete) return Stop(Plain("unexpected end of JSON input"));
    bj::error_code ec = parseError;
    std::string_view w = chunk;
    size_t before = 0;  // bytes of `tail` in front of the chunk in `w`
    if (ec == bj::error::expected_hex_digit || ec == bj::error::illegal_trailing_surrogate ||
        ec == bj::error::syntax) {
      joinedError.assign(tail);
      joinedError.append(chunk);
      w = joinedError;
      before = tail.size();
      n += before;
      if (ec == bj::error::syntax) {
        n = inLiteral(ec) ? placeLiteralError(w, n) : placeUTF8Error(w, n);
      } else {
        std::tie(ec, n) = placeEscapeError(w, runBeforeTail, ec, n);
      }
    } else {
      n += before;
    }
    const uint64_t at = offset + n - before;
    if (ec == bj::error::too_deep)
      return Stop(Plain("exceeded max depth (offset " + std::to_string(at) + ")"));
    if (n < w.size()) {
      return Stop(
          Plain("invalid character " +
                util::QuoteJSONChar(static_cast<unsigned char>(w[n]), util::ControlQuote::Hex) +
                ": " + ec.message() + " (offset " + std::to_string(at) + ")"));
    }
    return Stop(Plain(ec.message() + " (offset " + std::to_string(at) + ")"));
  }
  std::string joinedError;

  // The parser judges some tokens whole when all their bytes are at hand
  // (a UTF-8 sequence, the literals null, true and false) and byte by byte
  // when the input ends inside them, and reports a bad one at its first byte
  // in the first case but at the bad byte in the second. So that where an
  // error is reported does not depend on how the body was split, the input
  // handed to it never ends inside a UTF-8 sequence: the tail from its lead
  // byte waits for the next bytes. A literal cut short needs no wait: an
  // error in it is placed at its first byte (placeLiteralError). Returns how
  // many of the last bytes of `s` must wait, at most three.
  static size_t unfinishedTail(std::string_view s) {
    // The parser takes a sequence's length from its lead byte alone, so a
    // lead whose length fits is judged whole, and the next sequence starts
    // after it. Walk the sequences from a point none can straddle: one after
    // three ASCII bytes, or the start of `s` (what came before was handed
    // over ending between sequences).
    size_t j = s.size();
    for (size_t ascii = 0; j > 0 && ascii < 3; --j) {
      ascii = static_cast<unsigned char>(s[j - 1]) < 0x80 ? ascii + 1 : 0;
    }
    if (j > 0) j += 3;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      const size_t len = SequenceLength(b);
      if (j + len > s.size()) return s.size() - j;
      j += len;
    }
    return 0;
  }

  // Whether the parser failed inside a literal (null, true, false). Its
  // errors say where in the parser they were raised.
  static bool inLiteral(const bj::error_code& ec) {
    if (!ec.has_location()) return false;
    const std::string_view fn = ec.location().function_name();
    return fn.find("parse_null") != std::string_view::npos ||
           fn.find("parse_true") != std::string_view::npos ||
           fn.find("parse_false") != std::string_view::npos;
  }

  // The parser stopped at w[n] inside a literal. With the whole literal at
  // hand it stops at the literal's first byte; with only part of it, at the
  // first byte that does not match. The first it is.
  static size_t placeLiteralError(std::string_view w, size_t n) {
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
      const char c = w[n - back];
      const std::string_view lit = c == 'n' ? "null" : c == 't' ? "true" : c == 'f' ? "false" : "";
      if (back < lit.size() && w.substr(n - back, back) == lit.substr(0, back)) return n - back;
    }
    return n;
  }

  // Parses `chunk`; with `hold`, an unfinished token at its end waits in
  // `carry` for the next bytes.
  errors::Status Feed(std::string_view chunk, bool hold) {
    if (parser.done()) return TrailingBytes(chunk);
    const size_t keep = hold ? unfinishedTail(chunk) : 0;
    const std::string_view head = chunk.substr(0, chunk.size() - keep);
    size_t n = 0;
    if (!head.empty()) {
      bj::error_code ec;
      try {
        n = parser.write_some(true, head.data(), head.size(), ec);
      } catch (const std::exception& e) {
        if (handlerError) return Stop(*handlerError);
        return Stop(Plain(std::string("decoding list: ") + e.what()));
      }
      if (ec) return SyntaxError(ec, head, n);
      offset += n;
      KeepTail(head.substr(0, n));
    }
    if (parser.done()) return n < chunk.size() ? TrailingBytes(chunk.substr(n)) : errors::Status{};
    carry.assign(chunk.substr(head.size()));
    return {};
  }

  // Keeps the last kTail bytes of everything the parser has taken, after it
  // took `took`, and the backslash run that ends where they begin.
  void KeepTail(std::string_view took) {
    const std::string_view old = tail;
    const auto at = [&](size_t i) { return i < old.size() ? old[i] : took[i - old.size()]; };
    const size_t total = old.size() + took.size();
    const size_t start = total - std::min(kTail, total);
    size_t i = start;
    while (i > 0 && at(i - 1) == '\\') --i;
    runBeforeTail = (start - i) + (i == 0 ? runBeforeTail : 0);
    std::string kept;
    kept.reserve(total - start);
    for (size_t j = start; j < total; ++j) kept.push_back(at(j));
    tail = std::move(kept);
  }

  errors::Status TrailingBytes(std::string_view rest) {
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return Stop(
            Plain("invalid character " +
                  util::QuoteJSONChar(static_cast<unsigned char>(c), util::ControlQuote::Hex) +
                  " after top-level value (offset " + std::to_string(offset + i) + ")"));
      }
    }
    offset += rest.size();
    return {};
  }
};

ListDecoder::ListDecoder(ItemFn onItem, std::string itemAPIVersion, std::string itemKind)
    : impl_(std::make_unique<Impl>(std::move(onItem), std::move(itemAPIVersion),
                                   std::move(itemKind))) {}

ListDecoder::~ListDecoder() = default;

uint64_t ListDecoder::Items() const { return impl_->items; }

errors::Status ListDecoder::Write(std::string_view chunk) {
  Impl& d = *impl_;
  if (d.failed) return errors::Fail(*d.failure);
  if (chunk.empty()) return {};
  if (d.carry.empty()) return d.Feed(chunk, true);
  d.joined.assign(d.carry);
  d.joined.append(chunk);
  d.carry.clear();
  return d.Feed(d.joined, true);
}

errors::Status ListDecoder::Finish() {
  Impl& d = *impl_;
  if (d.failed) return errors::Fail(*d.failure);
  if (!d.carry.empty()) {
    const std::string rest = std::move(d.carry);
    d.carry.clear();
    if (auto st = d.Feed(rest, false); !st) return st;
  }
  if (d.parser.done()) return {};
  bj::error_code ec;
  try {
    d.parser.write_some(false, nullptr, 0, ec);
  } catch (const std::exception& e) {
    return d.Stop(Plain(std::string("decoding list: ") + e.what()));
  }
  if (ec || !d.parser.done()) {
    if (d.handlerError) return d.Stop(*d.handlerError);
    return d.Stop(Plain("unexpected end of JSON input"));
  }
  return {};
}

}  // namespace platform::kube
