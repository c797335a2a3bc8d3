// Helpers shared by the parts of the cluster client. Not part of its API.
//
// Errors made here carry no stack: like client-go's, they are plain values
// that the callers wrap (and stamp with a stack) where they add context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/util/sys.h"
#include "platform/util/text.h"

namespace platform::kube {

// msg + ": " + cause, keeping the cause reachable (As<>) and adding no stack.
errors::Error WrapPlain(errors::Error cause, std::string msg);

// A plain error with the given text.
errors::Error Plain(std::string text);

// Go's aggregate text: one error as it is; several (duplicates dropped) as
// "[a, b]".
errors::Error Aggregate(const std::vector<errors::Error>& errs);

// Go's text of an errno, and Base64 (StdEncoding: "illegal base64 data at
// input byte N" for a bad input), as the platform's helpers give them.
using platform::util::Base64Decode;
using platform::util::Base64Encode;
using platform::util::ErrnoText;

// Reads a whole file; failures read like Go's os.ReadFile ("open <path>: no
// such file or directory", "read <path>: is a directory").
errors::Result<std::string> ReadFile(const std::string& path);

// Absolute form of a path relative to the current directory, cleaned.
std::string AbsPath(const std::string& path);
// Directory part ("." for a bare name), as Go's filepath.Dir.
std::string DirName(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& rel);

std::string TrimSpace(std::string_view s);

}  // namespace platform::kube
