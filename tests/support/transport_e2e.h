// Shared by the transport's end-to-end tests: where the test plugin is, and
// helpers to read its JSON diagnostics off stderr.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "tests/support/env.h"
#include "tools/driver/plugin_driver.h"

namespace e2e {

using namespace std::chrono_literals;
namespace driver = tools::driver;

// ORVANTA_TESTPLUGIN names the test plugin (tests/support/env.h); set by
// hand, it points the tests at another build of it (a sanitizer build, say).
inline driver::Options TestPlugin() {
  driver::Options o;
  o.binary = testsupport::EnvPath("ORVANTA_TESTPLUGIN");
  return o;
}

// Every JSON object line of `stderr` whose "@message" is `message`. Other
// text (the protocol-version complaint has no line feed of its own) may
// precede an object on its line.
inline std::vector<platform::json::Object> DiagLines(const std::string& stderrText,
                                                     std::string_view message) {
  std::vector<platform::json::Object> out;
  size_t start = 0;
  while (start < stderrText.size()) {
    size_t nl = stderrText.find('\n', start);
    std::string_view line(stderrText.data() + start,
                          (nl == std::string::npos ? stderrText.size() : nl) - start);
    start = nl == std::string::npos ? stderrText.size() : nl + 1;
    size_t brace = line.find('{');
    if (brace == std::string_view::npos) continue;
    auto obj = platform::json::ParseObject(line.substr(brace));
    if (!obj) continue;
    auto it = obj->find("@message");
    if (it != obj->end() && it->value().is_string() && it->value().get_string() == message) {
      out.push_back(*obj);
    }
  }
  return out;
}

inline std::string Str(const platform::json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

}  // namespace e2e
