#include "platform/errors/errors.h"

#include <unwind.h>

#include <mutex>
#include <unordered_map>

#include "platform/errors/symbolizer.h"

namespace platform::errors {
namespace {

const std::vector<Frame> kNoFrames;

class NewNode : public ErrorNode {
 public:
  NewNode(std::string text, std::vector<Frame> stack)
      : text_(std::move(text)), stack_(std::move(stack)) {}
  std::string Text() const override { return text_; }
  const std::vector<Frame>* Stack() const override { return &stack_; }

 private:
  std::string text_;
  std::vector<Frame> stack_;
};

class PlainNode : public ErrorNode {
 public:
  explicit PlainNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode : public ErrorNode {
 public:
  WrapNode(Error cause, std::string msg, std::vector<Frame> stack)
      : cause_(std::move(cause)), msg_(std::move(msg)), stack_(std::move(stack)) {}
  std::string Text() const override { return msg_ + ": " + cause_.Text(); }
  const Error* Cause() const override { return &cause_; }
  const std::vector<Frame>* Stack() const override { return &stack_; }

 private:
  Error cause_;
  std::string msg_;
  std::vector<Frame> stack_;
};

class WithStackNode : public ErrorNode {
 public:
  WithStackNode(Error cause, std::vector<Frame> stack)
      : cause_(std::move(cause)), stack_(std::move(stack)) {}
  std::string Text() const override { return cause_.Text(); }
  const Error* Cause() const override { return &cause_; }
  const std::vector<Frame>* Stack() const override { return &stack_; }

 private:
  Error cause_;
  std::vector<Frame> stack_;
};

// Frames are resolved through one symbolizer for the process, opened at the
// first frame rendered, and cached: the program's call sites are finite, but
// a long-lived process may meet many of them, so past the cap the cache starts
// over. One lock covers both, so calls failing together, each with the same
// stack, symbolise each frame once rather than once per thread.
constexpr size_t kResolveCacheCap = 8192;

struct Resolver {
  std::mutex mu;
  bool opened = false;
  std::unique_ptr<Symbolizer> symbolizer;  // null when the process cannot be read
  std::unordered_map<const void*, FrameLocation> cache;
};

Resolver& TheResolver() {
  static auto* r = new Resolver();  // never destroyed: threads may render errors during exit
  return *r;
}

}  // namespace

const std::vector<Frame>& Error::StackTrace() const {
  const auto* s = node_->Stack();
  return s ? *s : kNoFrames;
}

namespace {

// The return addresses of the calling thread's frames, innermost first, as
// libgcc's unwinder finds them from the .eh_frame tables. (glibc's
// backtrace() is the same walk, but it reaches the unwinder by opening
// libgcc_s.so.1 at its first call, and a glibc-only root has none: there it
// finds no frame. The release binary carries the unwinder itself.)
struct Walk {
  void** out;
  int max;
  int n = 0;
};

_Unwind_Reason_Code Step(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  if (w->n >= w->max) return _URC_END_OF_STACK;
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  w->out[w->n++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] std::vector<Frame> Capture(int skip, int max) {
  // Normally slot 0 is Capture itself and the caller's frame is slot 1; find
  // the caller's slot by its return address all the same, should a frame of
  // the unwinder's own come first.
  constexpr int kMaxRaw = 128;
  constexpr int kSlack = 4;
  void* raw[kMaxRaw];
  int want = 1 + skip + max + kSlack;
  if (want > kMaxRaw) want = kMaxRaw;
  Walk walk{raw, want};
  _Unwind_Backtrace(Step, &walk);
  int n = walk.n;
  const void* caller = __builtin_return_address(0);
  int callerSlot = 1;
  for (int i = 0; i < n && i <= kSlack + 1; ++i) {
    if (raw[i] == caller) {
      callerSlot = i;
      break;
    }
  }
  std::vector<Frame> out;
  int start = callerSlot + skip;
  if (n > start) {
    out.reserve(n - start);
    for (int i = start; i < n && static_cast<int>(out.size()) < max; ++i) {
      out.push_back(Frame{raw[i]});
    }
  }
  return out;
}

FrameLocation Resolve(Frame f) {
  if (f.pc == nullptr) return FrameLocation{"unknown", "unknown", 0};
  auto& r = TheResolver();
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto it = r.cache.find(f.pc); it != r.cache.end()) return it->second;
  if (!r.opened) {
    r.symbolizer = Symbolizer::ForProcess();
    r.opened = true;
  }
  SymbolLocation sym;
  // A return address points after the call; step back into the call
  // instruction so the line is the call's own.
  if (r.symbolizer) sym = r.symbolizer->Symbolize(reinterpret_cast<uintptr_t>(f.pc) - 1);
  FrameLocation loc;
  loc.function = sym.function.empty() ? "unknown" : std::move(sym.function);
  if (sym.file.empty() || sym.line <= 0) {
    loc.file = "unknown";
    loc.line = 0;
  } else {
    loc.file = std::move(sym.file);
    loc.line = sym.line;
  }
  if (r.cache.size() >= kResolveCacheCap) r.cache.clear();
  r.cache.emplace(f.pc, loc);
  return loc;
}

[[gnu::noinline]] std::string StackDump(int skip) {
  auto frames = Capture(skip + 1, 64);
  std::string out;
  for (const auto& f : frames) {
    auto loc = Resolve(f);
    out += loc.function;
    out += "\n\t";
    out += loc.file;
    out += ":";
    out += std::to_string(loc.line);
    out += "\n";
  }
  return out;
}

Error MakeNew(std::string text, std::vector<Frame> stack) {
  return Error(std::make_shared<NewNode>(std::move(text), std::move(stack)));
}
Error MakePlain(std::string text) { return Error(std::make_shared<PlainNode>(std::move(text))); }
Error MakeWrap(Error cause, std::string msg, std::vector<Frame> stack) {
  return Error(std::make_shared<WrapNode>(std::move(cause), std::move(msg), std::move(stack)));
}
Error MakeWithStack(Error cause, std::vector<Frame> stack) {
  return Error(std::make_shared<WithStackNode>(std::move(cause), std::move(stack)));
}

[[gnu::noinline]] Error NewText(std::string text) { return MakeNew(std::move(text), Capture(1)); }
[[gnu::noinline]] Error WrapText(Error cause, std::string msg) {
  return MakeWrap(std::move(cause), std::move(msg), Capture(1));
}
[[gnu::noinline]] Error WithStack(Error cause) {
  return MakeWithStack(std::move(cause), Capture(1));
}

}  // namespace platform::errors
