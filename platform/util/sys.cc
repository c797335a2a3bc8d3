/*
 * Wraps the system calls for error text, whole writes and descriptor copies, handing a failed
 * call's errno back as a value so that later calls cannot overwrite it.
 */
#include "platform/util/sys.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace platform::util {

std::string ErrnoText(int err) {
  char buf[256];
  // The text may be a static string rather than buf, so only the returned pointer is read.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s ? s : "unknown error");
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

std::expected<void, int> WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<int, int> DupFd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return std::unexpected(errno);
  return d;
}

}  // namespace platform::util
