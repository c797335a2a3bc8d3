// Capture of the process's standard output and standard error once serving
// has begun: fd 1 and fd 2 are pointed at two pipes whose readers hand the
// bytes, in chunks of at most 1024, to whoever streams them (the
// plugin.GRPCStdio service). Like the host's own side of the protocol, a
// reader waits until a chunk is taken, so bytes written while nobody streams
// are held back (and writers block once a pipe is full) rather than lost.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/transport/diag_log.h"

namespace platform::transport {

class StdioCapture : public std::enable_shared_from_this<StdioCapture> {
 public:
  enum class Channel { Stdout = 1, Stderr = 2 };
  struct Chunk {
    Channel channel;
    std::string data;
  };

  // Makes the two pipes; nothing is redirected yet.
  static errors::Result<std::shared_ptr<StdioCapture>> Create(std::shared_ptr<DiagLogger> log);
  ~StdioCapture();

  // Points fd 1 and fd 2 at the pipes and starts one reader per pipe.
  errors::Status Redirect();
  // Points fd 1 and fd 2 back at what they were before Redirect; the readers
  // then see end of file once every chunk they hold has been taken.
  void Restore();

  // The next chunk of either stream. Returns nothing once `cancelled` says so
  // (checked at least every poll interval) or Stop has been called.
  std::optional<Chunk> Next(const std::function<bool()>& cancelled);
  // Wakes every waiting Next for good.
  void Stop();

 private:
  explicit StdioCapture(std::shared_ptr<DiagLogger> log) : log_(std::move(log)) {}
  void ReadLoop(Channel ch, int fd);

  std::shared_ptr<DiagLogger> log_;
  int outRead_ = -1, outWrite_ = -1, errRead_ = -1, errWrite_ = -1;
  int savedOut_ = -1, savedErr_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> outSlot_, errSlot_;
  bool stopped_ = false;
  bool preferErr_ = false;
};

}  // namespace platform::transport
