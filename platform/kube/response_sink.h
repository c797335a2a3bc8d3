// Where the cluster client's HTTP layer hands one response.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"

namespace platform::kube {

// Receives one response. Begin is called once, before any Data (also for an
// empty body); an error from either stops the transfer and is what the
// request returns. Data gets the body as it arrives, decompressed.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual errors::Status Begin(long status, std::string_view contentType) = 0;
  virtual errors::Status Data(std::string_view chunk) = 0;
};

}  // namespace platform::kube
