// Errors with causes and stacks, in the shape the plugin protocol expects.
//
// An Error is a cheap, immutable, shareable handle to a chain of error nodes.
// Every node has a text (what Text() returns for the whole chain is the text of
// the outermost node, which already includes its causes' texts where the
// operation says so). A node may wrap a cause and may carry a stack: the call
// sites active where the node was made, innermost first, at most 32 frames,
// the first frame being the function that called the making operation.
//
//   New(fmt, args...)      text = formatted, stack recorded here
//   Errorf(fmt, args...)   text = formatted, no stack, no cause
//   Wrap(err, msg)         text = msg + ": " + err.Text(), stack, cause = err
//   Wrapf(err, fmt, ...)   like Wrap with a formatted message
//   WithStack(err)         text = err.Text(), stack, cause = err
//
// Only a node's own stack makes it a StackTracer (HasStack()); a cause's stack
// does not count. Operations that can fail return Result<T> (std::expected),
// never throw.
//
// Other layers extend errors by deriving from ErrorNode (for example a gRPC
// status or a Kubernetes API status) and find them again with As<T>().
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fmt/fmt.h"

namespace platform::errors {

// A recorded call site: a return address, symbolised only when rendered.
struct Frame {
  const void* pc = nullptr;
};

// The location of one frame, as the log hooks and the wire's stack detail
// render it: function "unknown", file "unknown", line 0 when it cannot be
// resolved.
struct FrameLocation {
  std::string function;
  std::string file;
  int64_t line = 0;
};

// Resolves a frame to its function, file and line. Thread-safe; cached.
FrameLocation Resolve(Frame f);

// Captures the calling thread's stack, at most `max` frames. skip 0 starts at
// the function that called Capture; skip 1 at its caller; and so on.
std::vector<Frame> Capture(int skip, int max = 32);

// A text dump of the current thread's stack, one frame per line.
std::string StackDump(int skip = 0);

class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The text of this node (including its causes' texts where applicable).
  virtual std::string Text() const = 0;
  // The wrapped cause, or null. Plain formatted errors have none.
  virtual const class Error* Cause() const { return nullptr; }
  // This node's own stack, or null when it is not a StackTracer.
  virtual const std::vector<Frame>* Stack() const { return nullptr; }
};

class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  std::string Text() const { return node_->Text(); }
  const Error* Cause() const { return node_->Cause(); }
  bool HasStack() const { return node_->Stack() != nullptr; }
  // Empty when the node has no stack.
  const std::vector<Frame>& StackTrace() const;

  const ErrorNode& Node() const { return *node_; }
  const std::shared_ptr<const ErrorNode>& NodePtr() const { return node_; }

  // The first node of type T along the cause chain, starting with this one.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* t = dynamic_cast<const T*>(&e->Node())) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The building blocks below take the frames explicitly; the formatting front
// ends capture them at their call site.
Error MakeNew(std::string text, std::vector<Frame> stack);
Error MakePlain(std::string text);
Error MakeWrap(Error cause, std::string msg, std::vector<Frame> stack);
Error MakeWithStack(Error cause, std::vector<Frame> stack);

// Keep these out of line so the recorded stack starts at their caller.
[[gnu::noinline]] Error NewText(std::string text);
[[gnu::noinline]] Error WrapText(Error cause, std::string msg);
[[gnu::noinline]] Error WithStack(Error cause);

template <class... A>
[[gnu::noinline]] Error New(std::string_view format, const A&... args) {
  return MakeNew(platform::fmt::Sprintf(format, args...), Capture(1));
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return MakePlain(platform::fmt::Sprintf(format, args...));
}

[[gnu::noinline]] inline Error Wrap(Error cause, std::string_view msg) {
  return MakeWrap(std::move(cause), std::string(msg), Capture(1));
}

template <class... A>
[[gnu::noinline]] Error Wrapf(Error cause, std::string_view format, const A&... args) {
  return MakeWrap(std::move(cause), platform::fmt::Sprintf(format, args...), Capture(1));
}

// %v / %s of an error is its text (found by argument-dependent lookup).
inline void FormatValue(std::string& out, char verb, bool plus, const Error& e) {
  platform::fmt::FormatValue(out, verb, plus, std::string_view(e.Text()));
}

}  // namespace platform::errors
