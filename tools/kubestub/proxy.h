// A plain HTTP CONNECT and SOCKS5 proxy on 127.0.0.1 (one port; the first
// byte tells which) for tests of proxy settings: it tunnels every CONNECT to
// its target and counts the tunnels it opened. An authenticating one accepts
// only the credentials it was started with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace kubestub {

class ConnectProxy {
 public:
  // tls: an https proxy (CONNECT only), with a certificate for 127.0.0.1
  // and localhost from a CA of its own (CAPEM).
  // credentials: "user:password" (the bytes a client must send, nothing
  // decoded). When set, a CONNECT whose Proxy-Authorization is not Basic
  // with exactly these gets 407 Proxy Authentication Required, and a SOCKS5
  // client must log in with this username and password.
  static platform::errors::Result<std::unique_ptr<ConnectProxy>> Start(
      bool tls = false, std::string credentials = "");
  ~ConnectProxy();
  void Stop();

  std::string URL() const;           // "http://127.0.0.1:<port>", or https
  const std::string& CAPEM() const;  // an https proxy's CA
  std::string SocksURL() const;      // "socks5://127.0.0.1:<port>"
  // The CONNECT targets seen so far ("127.0.0.1:6443").
  std::vector<std::string> Targets() const;
  void ClearTargets();
  // The credentials of the requests refused so far, as they came ("" when
  // none were sent).
  std::vector<std::string> Refused() const;

 private:
  ConnectProxy() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kubestub
