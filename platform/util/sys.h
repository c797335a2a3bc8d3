// Small system helpers that several layers need alike: the text of an errno
// value, writing a whole buffer to a descriptor, a private copy of a
// descriptor, and a writer of whole lines shared by several threads.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::util {

// strerror in the lower-case form of Go's syscall errors ("no such file or
// directory"): the first letter is lowered unless the text opens with an
// acronym ("RFS specific error" stays as it is).
std::string ErrnoText(int err);

// Writes all of s to fd, going on after short writes and EINTR. On failure,
// the errno of the write that failed; what was written before stays written.
std::expected<void, int> WriteAll(int fd, std::string_view s);

// A close-on-exec copy of fd numbered 3 or above (so it never takes the place
// of a standard stream), or the errno of the failure.
std::expected<int, int> DupFd(int fd);

// Writes lines to one descriptor, each with one WriteAll under a lock, so
// lines from several threads never interleave. The descriptor is not owned.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  int Fd() const { return fd_; }
  // line should end with its line feed.
  std::expected<void, int> Write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    return WriteAll(fd_, line);
  }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace platform::util
