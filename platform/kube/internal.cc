/*
 * Builds the stackless errors used around it from two private node types, one with a cause and one
 * without, and supplies file reading, path handling and trimming. The path functions work on the
 * text of a path through one shared cleaner. They consult the system only for the current
 * directory and never resolve symbolic links.
 */
#include "platform/kube/internal.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace platform::kube {
namespace {

// Keeps the cause as an error of its own instead of flattening it to text, so a search down the
// chain still finds its type.
class PlainWrapNode : public errors::ErrorNode {
 public:
  PlainWrapNode(errors::Error cause, std::string msg)
      : cause_(std::move(cause)), msg_(std::move(msg)) {}
  std::string Text() const override { return msg_ + ": " + cause_.Text(); }
  const errors::Error* Cause() const override { return &cause_; }

 private:
  errors::Error cause_;
  std::string msg_;
};

class TextNode : public errors::ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Go's filepath.Clean for absolute and relative Unix paths.
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is inclusive so that a trailing slash ends in one last empty segment, which is then
  // dropped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." removes the segment before it. With nothing left to remove it is kept in a relative
      // path and dropped at the root: "a/../../b" gives "../b", while "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

errors::Error WrapPlain(errors::Error cause, std::string msg) {
  return errors::Error(std::make_shared<PlainWrapNode>(std::move(cause), std::move(msg)));
}

errors::Error Plain(std::string text) {
  return errors::Error(std::make_shared<TextNode>(std::move(text)));
}

errors::Error Aggregate(const std::vector<errors::Error>& errs) {
  if (errs.size() == 1) return errs[0];
  std::set<std::string> seen;
  std::string out;
  for (const auto& e : errs) {
    std::string t = e.Text();
    // Duplicates go by text. The errors a, a, b give "[a, b]", and a, a gives a bare "a", as the
    // size check below sees one distinct text.
    if (!seen.insert(t).second) continue;
    if (seen.size() > 1) out += ", ";
    out += t;
  }
  if (seen.size() == 1) return Plain(out);
  return Plain("[" + out + "]");
}

errors::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(Plain("open " + path + ": " + ErrnoText(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return errors::Fail(Plain("read " + path + ": " + ErrnoText(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char buf[PATH_MAX];
  // Without a current directory the path stays relative and is only cleaned.
  if (::getcwd(buf, sizeof buf) == nullptr) return Clean(path);
  return Clean(std::string(buf) + "/" + path);
}

std::string DirName(const std::string& path) {
  size_t i = path.rfind('/');
  if (i == std::string::npos) return ".";
  // Keeping the slash makes "/config" yield "/".
  return Clean(path.substr(0, i + 1));
}

std::string JoinPath(const std::string& dir, const std::string& rel) {
  if (dir.empty()) return Clean(rel);
  return Clean(dir + "/" + rel);
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace platform::kube
