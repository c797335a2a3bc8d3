// Reading back what a logger wrote to a file: the "@message" of each line.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace testlog {

// The "@message" of every JSON line written to fd so far, in order.
inline std::vector<std::string> Messages(int fd) {
  std::string text;
  char buf[65536];
  off_t off = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) text.append(buf, n);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto v = platform::json::Parse(std::string_view(text).substr(start, nl - start));
    if (v && v->is_object()) {
      if (auto* m = v->get_object().if_contains("@message"); m && m->is_string()) {
        out.emplace_back(m->get_string());
      }
    }
  }
  return out;
}

}  // namespace testlog
