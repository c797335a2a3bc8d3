// Where the cluster client's HTTP layer hands one response.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"

namespace platform::kube {

// Receives one response. Begin is called once, before any Data (also for an
// empty body); an error from either stops the transfer and is what the
// request returns. Data gets the body as it arrives, decompressed.
//
// A body that is cut (the connection reset, closed or silent) is read again
// from the start, so a sink may see a response more than once: Restart says
// that everything since the last Begin is void; the sink drops what it
// gathered from it and returns true, and Begin follows for the next try.
// Only the try that completes counts. A sink that has handed on what it got
// and cannot take it back returns false: the cut then is the request's
// failure.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual errors::Status Begin(long status, std::string_view contentType) = 0;
  virtual errors::Status Data(std::string_view chunk) = 0;
  virtual bool Restart() = 0;
};

}  // namespace platform::kube
