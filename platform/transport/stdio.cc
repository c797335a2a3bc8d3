#include "platform/transport/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/util/sys.h"

namespace platform::transport {
namespace {

constexpr size_t kChunk = 1024;
// How often a waiting stream looks at whether its call was cancelled.
constexpr auto kPoll = std::chrono::milliseconds(200);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

errors::Result<std::shared_ptr<StdioCapture>> StdioCapture::Create(
    std::shared_ptr<DiagLogger> log) {
  std::shared_ptr<StdioCapture> c(new StdioCapture(std::move(log)));
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return errors::Fail(errors::Errorf("pipe: %s", util::ErrnoText(errno)));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return errors::Fail(errors::Errorf("pipe: %s", util::ErrnoText(e)));
  }
  c->outRead_ = out[0];
  c->outWrite_ = out[1];
  c->errRead_ = err[0];
  c->errWrite_ = err[1];
  return c;
}

StdioCapture::~StdioCapture() {
  CloseFd(outWrite_);
  CloseFd(errWrite_);
  CloseFd(savedOut_);
  CloseFd(savedErr_);
}

errors::Status StdioCapture::Redirect() {
  savedOut_ = util::DupFd(1).value_or(-1);
  savedErr_ = util::DupFd(2).value_or(-1);
  if (::dup2(outWrite_, 1) < 0 || ::dup2(errWrite_, 2) < 0) {
    int e = errno;
    if (savedOut_ >= 0) ::dup2(savedOut_, 1);
    if (savedErr_ >= 0) ::dup2(savedErr_, 2);
    return errors::Fail(errors::Errorf("dup2: %s", util::ErrnoText(e)));
  }
  // fd 1 and fd 2 are now the only write ends, so restoring them later lets
  // the readers see end of file.
  CloseFd(outWrite_);
  CloseFd(errWrite_);

  // The readers own the read ends and keep this object alive: they may
  // outlive Serve, blocked on a chunk nobody takes.
  auto self = shared_from_this();
  std::thread([self, fd = outRead_] { self->ReadLoop(Channel::Stdout, fd); }).detach();
  std::thread([self, fd = errRead_] { self->ReadLoop(Channel::Stderr, fd); }).detach();
  outRead_ = errRead_ = -1;
  return {};
}

void StdioCapture::Restore() {
  if (savedOut_ >= 0) ::dup2(savedOut_, 1);
  if (savedErr_ >= 0) ::dup2(savedErr_, 2);
  CloseFd(savedOut_);
  CloseFd(savedErr_);
}

void StdioCapture::ReadLoop(Channel ch, int fd) {
  char buf[kChunk];
  auto& slot = ch == Channel::Stdout ? outSlot_ : errSlot_;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      log_->Log(DiagLevel::Debug, "stdio EOF, exiting copy loop");
      break;
    }
    if (n < 0) {
      log_->Log(DiagLevel::Warn, "error copying stdio data, stopping copy",
                {{"err", boost::json::value(util::ErrnoText(errno))}});
      break;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !slot.has_value(); });
    slot.emplace(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

std::optional<StdioCapture::Chunk> StdioCapture::Next(const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopped_ || cancelled()) return std::nullopt;
    // Alternate which stream is looked at first so neither starves the other.
    preferErr_ = !preferErr_;
    std::optional<std::string>* order[2] = {&outSlot_, &errSlot_};
    if (preferErr_) std::swap(order[0], order[1]);
    for (auto* slot : order) {
      if (slot->has_value()) {
        Chunk c{slot == &outSlot_ ? Channel::Stdout : Channel::Stderr, std::move(**slot)};
        slot->reset();
        cv_.notify_all();
        return c;
      }
    }
    cv_.wait_for(lock, kPoll);
  }
}

void StdioCapture::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace platform::transport
