// Kept-alive connections waiting for their next request, as Go's transport
// keeps them: at most 64 in all, each idle for at most 90 s, the most
// recently used handed out first. A connection is handed out only for the
// target it leads to and with the client certificate it authenticated with
// (an exec plugin's certificate, or none). Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/kube/dial.h"

namespace platform::kube {

class ConnPool {
 public:
  // An idle connection to targetKey made with execCert (null: the
  // configured certificate or none), or null.
  std::unique_ptr<Conn> Take(const std::string& targetKey,
                             const std::shared_ptr<const ExecCredentials>& execCert);
  void Put(std::unique_ptr<Conn> c);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
};

}  // namespace platform::kube
