/*
 * Compiles a glob pattern into a small state machine and runs names through it. Compile decodes
 * the pattern to runes, the lexer cuts them into tokens, the parser makes a tree of them, and
 * build turns the tree into a flat vector of states linked by index. Match then follows all
 * possible states at once, one rune of the name at a time, so it never backtracks. Errors surface
 * only from Compile, and Match changes nothing in the Glob.
 */
#include "platform/glob/glob.h"

#include <memory>
#include <optional>

#include "platform/fmt/utf8.h"

namespace platform::glob {
namespace {

// Lies above U+10FFFF, so no decoded rune can be mistaken for the end of input.
constexpr char32_t kEOF = 0xFFFFFFFF;

// Each invalid byte becomes one U+FFFD, just as Match decodes names, so an invalid byte in a
// pattern matches any invalid byte in a name. One rune takes at least one byte, so the reserve is
// enough.
std::u32string decodeAll(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const fmt::Rune r = fmt::DecodeRune(s.substr(i));
    out.push_back(r.value);
    i += r.width;
  }
  return out;
}

// Used to show range ends in error messages. The value picks the length: U+00E9 is below 0x800 and
// gives the two bytes C3 A9.
std::string encodeRune(char32_t r) {
  std::string out;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
  return out;
}

// ---- lexer -----------------------------------------------------------------

enum class Tok {
  kEOF,
  kError,
  kText,
  kAny,
  kSuper,
  kSingle,
  kNot,
  kSeparator,
  kRangeOpen,
  kRangeClose,
  kRangeLo,
  kRangeBetween,
  kRangeHi,
  kTermsOpen,
  kTermsClose,
};

struct Token {
  Tok type;
  std::u32string text;  // kText; kRangeLo/kRangeHi hold one rune
  std::string error;    // kError
};

// Single use: Run moves the token list out. The list ends in exactly one kEOF or kError token,
// which the parser relies on to stop.
class Lexer {
 public:
  explicit Lexer(std::u32string in) : in_(std::move(in)) {}

  // Tokenises the whole input; stops after the first error.
  std::vector<Token> Run() {
    while (true) {
      // The list may still be empty after a fetch, as a pattern of one lone backslash yields no
      // text token, so back() needs the guard.
      if (!tokens_.empty() &&
          (tokens_.back().type == Tok::kEOF || tokens_.back().type == Tok::kError)) {
        return std::move(tokens_);
      }
      fetchItem();
    }
  }

 private:
  // Moves on even past the end, so that unread is an exact undo in every case; the look-ahead
  // after a final '*' depends on this.
  char32_t read() { return pos_ < in_.size() ? in_[pos_++] : (pos_++, kEOF); }
  void unread() { --pos_; }
  char32_t peek() const { return pos_ < in_.size() ? in_[pos_] : kEOF; }
  bool inTerms() const { return terms_ > 0; }
  void push(Tok t, std::u32string text = {}) { tokens_.push_back(Token{t, std::move(text), {}}); }
  void error(std::string msg) { tokens_.push_back(Token{Tok::kError, {}, std::move(msg)}); }

  void fetchItem() {
    const char32_t r = read();
    if (r == kEOF) {
      push(Tok::kEOF);
    } else if (r == U'{') {
      ++terms_;
      push(Tok::kTermsOpen);
    } else if (r == U',' && inTerms()) {
      // Commas and closing braces are special only inside braces, so the parser sees kSeparator
      // and kTermsClose only when an alternative is open. Elsewhere they fall through to text.
      push(Tok::kSeparator);
    } else if (r == U'}' && inTerms()) {
      push(Tok::kTermsClose);
      --terms_;
    } else if (r == U'[') {
      push(Tok::kRangeOpen);
      fetchRange();
    } else if (r == U'?') {
      push(Tok::kSingle);
    } else if (r == U'*') {
      if (read() == U'*') {
        push(Tok::kSuper);
      } else {
        unread();
        push(Tok::kAny);
      }
    } else {
      unread();
      // The stop characters are those the branches above handle in the same state. The first rune
      // is therefore never a stop character, and each call makes progress.
      fetchText(inTerms() ? std::u32string_view(U"?*[{},") : std::u32string_view(U"?*[{"));
    }
  }

  // Reads what follows '[' as either lo-hi or a list of characters, after an optional '!'. Once
  // either has been read, only ']' may follow, so "[a-zb]" is an error.
  void fetchRange() {
    bool wantHi = false, wantClose = false, seenNot = false;
    while (true) {
      const char32_t r = read();
      if (r == kEOF) {
        error("unexpected end of input");
        return;
      }
      if (wantClose) {
        if (r != U']') {
          error("expected close range character");
        } else {
          push(Tok::kRangeClose);
        }
        return;
      }
      if (wantHi) {
        push(Tok::kRangeHi, std::u32string(1, r));
        wantClose = true;
        continue;
      }
      if (!seenNot && r == U'!') {
        push(Tok::kNot);
        seenNot = true;
        continue;
      }
      // Only a '-' right after the first character makes a range. In "[ab-d]" the peek sees 'b',
      // so the whole is a list of a, b, '-' and d.
      if (peek() == U'-') {
        ++pos_;
        push(Tok::kRangeLo, std::u32string(1, r));
        push(Tok::kRangeBetween);
        wantHi = true;
        continue;
      }
      unread();
      // An empty list pushes no text token, which is how the parser comes to reject "[]".
      fetchText(U"]");
      wantClose = true;
    }
  }

  // A backslash makes the next rune literal, even a stop character. The stop character itself is
  // put back for the caller to read.
  void fetchText(std::u32string_view breakers) {
    std::u32string data;
    bool escaped = false;
    while (true) {
      const char32_t r = read();
      if (r == kEOF) break;
      if (!escaped) {
        if (r == U'\\') {
          escaped = true;
          continue;
        }
        if (breakers.find(r) != std::u32string_view::npos) {
          unread();
          break;
        }
      }
      escaped = false;
      data.push_back(r);
    }
    if (!data.empty()) push(Tok::kText, std::move(data));
  }

  std::u32string in_;
  size_t pos_ = 0;
  int terms_ = 0;
  std::vector<Token> tokens_;
};

// ---- parser ----------------------------------------------------------------

struct Node {
  enum Kind { kPattern, kAnyOf, kText, kAny, kSingle, kList, kRange } kind;
  std::u32string text;  // kText, kList
  char32_t lo = 0, hi = 0;
  bool negate = false;
  std::vector<std::unique_ptr<Node>> children;
  // Not owning. Nodes sit behind unique_ptr, so their addresses hold when a children vector grows.
  Node* parent = nullptr;

  Node* insert(std::unique_ptr<Node> child) {
    child->parent = this;
    children.push_back(std::move(child));
    return children.back().get();
  }
};

std::unique_ptr<Node> leaf(Node::Kind k) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  return n;
}

// Here tree is the pattern now being filled. An opening brace moves it down into a first
// alternative, a comma to a new sibling, and a closing brace back to the pattern that holds the
// group. The first error ends the parse.
errors::Result<std::unique_ptr<Node>> parse(const std::vector<Token>& tokens) {
  auto root = leaf(Node::kPattern);
  Node* tree = root.get();
  size_t i = 0;
  while (i < tokens.size()) {
    const Token& t = tokens[i++];
    switch (t.type) {
      case Tok::kEOF:
        return root;
      case Tok::kError:
        return errors::Fail(errors::Errorf("%s", t.error));
      case Tok::kText: {
        auto n = leaf(Node::kText);
        n->text = t.text;
        tree->insert(std::move(n));
        break;
      }
      case Tok::kAny:
      // Both star forms become the same node: a run of any characters, with none treated as a
      // separator.
      case Tok::kSuper:
        tree->insert(leaf(Node::kAny));
        break;
      case Tok::kSingle:
        tree->insert(leaf(Node::kSingle));
        break;
      case Tok::kTermsOpen: {
        Node* anyOf = tree->insert(leaf(Node::kAnyOf));
        tree = anyOf->insert(leaf(Node::kPattern));
        break;
      }
      case Tok::kSeparator:
        // The parent is the kAnyOf node. An alternative may stay empty, so "{a,}" also matches
        // nothing at all.
        tree = tree->parent->insert(leaf(Node::kPattern));
        break;
      case Tok::kTermsClose:
        tree = tree->parent->parent;
        break;
      case Tok::kRangeOpen: {
        bool negate = false;
        char32_t lo = 0, hi = 0;
        std::u32string chars;
        while (true) {
          if (i >= tokens.size()) return errors::Fail(errors::Errorf("unexpected end"));
          const Token& r = tokens[i++];
          if (r.type == Tok::kEOF) return errors::Fail(errors::Errorf("unexpected end"));
          if (r.type == Tok::kError) return errors::Fail(errors::Errorf("%s", r.error));
          if (r.type == Tok::kNot) {
            negate = true;
          } else if (r.type == Tok::kRangeLo) {
            lo = r.text[0];
          } else if (r.type == Tok::kRangeHi) {
            hi = r.text[0];
            if (hi < lo) {
              return errors::Fail(errors::Errorf("hi character '%s' should be greater than lo '%s'",
                                                 encodeRune(hi), encodeRune(lo)));
            }
          } else if (r.type == Tok::kText) {
            chars = r.text;
          } else if (r.type == Tok::kRangeClose) {
            const bool isRange = lo != 0 && hi != 0;
            const bool isChars = !chars.empty();
            // Exactly one form must be present; zero in lo or hi counts as unset.
            if (isChars == isRange) return errors::Fail(errors::Errorf("could not parse range"));
            auto n = leaf(isRange ? Node::kRange : Node::kList);
            n->lo = lo;
            n->hi = hi;
            n->text = std::move(chars);
            n->negate = negate;
            tree->insert(std::move(n));
            break;
          }
        }
        break;
      }
      default:
        return errors::Fail(errors::Errorf("unexpected token"));
    }
  }
  return root;
}

}  // namespace

namespace {

// Thompson construction: each node becomes states that lead to `next`.
int build(const Node& pattern, int next, std::vector<Glob::State>& states) {
  for (auto it = pattern.children.rbegin(); it != pattern.children.rend(); ++it) {
    const Node& n = **it;
    Glob::State s;
    switch (n.kind) {
      case Node::kText:
        for (auto r = n.text.rbegin(); r != n.text.rend(); ++r) {
          Glob::State lit;
          lit.kind = Glob::State::kRune;
          lit.lo = *r;
          lit.next = next;
          states.push_back(std::move(lit));
          next = int(states.size()) - 1;
        }
        // The text states are already linked, so this skips the shared push below.
        continue;
      case Node::kAny:
        s.kind = Glob::State::kStar;
        break;
      case Node::kSingle:
        s.kind = Glob::State::kAnyOne;
        break;
      case Node::kList:
        s.kind = Glob::State::kList;
        s.chars = n.text;
        s.negate = n.negate;
        break;
      case Node::kRange:
        s.kind = Glob::State::kRange;
        s.lo = n.lo;
        s.hi = n.hi;
        s.negate = n.negate;
        break;
      case Node::kAnyOf:
        s.kind = Glob::State::kSplit;
        // All alternatives lead to the same next, so they rejoin after the group.
        for (const auto& alt : n.children) s.alts.push_back(build(*alt, next, states));
        break;
      case Node::kPattern:
        next = build(n, next, states);
        continue;
    }
    s.next = next;
    states.push_back(std::move(s));
    next = int(states.size()) - 1;
  }
  return next;
}

}  // namespace

errors::Result<Glob> Glob::Compile(std::string_view pattern) {
  auto tokens = Lexer(decodeAll(pattern)).Run();
  auto tree = parse(tokens);
  if (!tree) return errors::Fail(tree.error());
  Glob g;
  // Must be pushed first: build is given index 0 as the state that follows the whole pattern.
  g.states_.push_back(State{});  // the accepting state
  g.start_ = build(**tree, 0, g.states_);
  return g;
}

// The whole name must match. For "a*" and "ab", cur starts as {2}, becomes {1, 0} after 'a' and
// again after 'b', and holds the accepting state at the end.
bool Glob::Match(std::string_view name) const {
  const size_t n = states_.size();
  std::vector<uint32_t> mark(n, 0);
  uint32_t gen = 0;
  std::vector<int> cur, nxt, stack;

  // Adds a state and everything reachable from it without consuming input.
  auto add = [&](int s, std::vector<int>& set) {
    stack.push_back(s);
    while (!stack.empty()) {
      const int k = stack.back();
      stack.pop_back();
      // A state enters a set once per generation, so paths that meet are merged and the work per
      // rune is bounded by the size of the machine.
      if (mark[k] == gen) continue;
      mark[k] = gen;
      const State& st = states_[k];
      if (st.kind == State::kSplit) {
        for (auto it = st.alts.rbegin(); it != st.alts.rend(); ++it) stack.push_back(*it);
        continue;
      }
      set.push_back(k);
      // A star may match nothing, so what follows it is reachable at once.
      if (st.kind == State::kStar) stack.push_back(st.next);
    }
  };

  // Marks start at 0, so the generation must be raised before the first add or every state would
  // look visited. Raising it for each rune empties the marks without a pass over them.
  ++gen;
  add(start_, cur);
  for (size_t i = 0; i < name.size() && !cur.empty();) {
    const auto [r, w] = fmt::DecodeRune(name.substr(i));
    i += w;
    ++gen;
    nxt.clear();
    for (int k : cur) {
      const State& st = states_[k];
      bool ok = false;
      switch (st.kind) {
        case State::kRune:
          ok = r == st.lo;
          break;
        case State::kAnyOne:
          ok = true;
          break;
        case State::kList:
          ok = (st.chars.find(r) != std::u32string::npos) != st.negate;
          break;
        case State::kRange:
          ok = (r >= st.lo && r <= st.hi) != st.negate;
          break;
        case State::kStar:
          // The star consumes the rune and stays active; add brings in its successor again as
          // well.
          add(k, nxt);
          continue;
        default:
          // The accepting state is dropped here, since input was left when it was reached.
          continue;
      }
      if (ok) add(st.next, nxt);
    }
    cur.swap(nxt);
  }
  for (int k : cur) {
    if (states_[k].kind == State::kAccept) return true;
  }
  return false;
}

}  // namespace platform::glob
