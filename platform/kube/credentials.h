// Who the cluster client says it is, per request, as client-go's transport
// wrappers decide it from a configuration:
//
//   - a bearer token, static or read from a file (re-read about every
//     minute, so rotated service-account tokens work; a failed re-read keeps
//     the last good token);
//   - basic auth (never together with a token);
//   - an exec plugin's token or client certificate, used only when no static
//     token, basic auth or client certificate is configured;
//   - impersonation headers.
// Credentials are never logged and never part of an error. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kube/config.h"
#include "platform/kube/exec_credential.h"

namespace platform::kube {

// What one request carries.
struct RequestAuth {
  std::string authorization;  // the Authorization header; empty: none
  // The exec plugin's credentials this request uses (its certificate, when
  // it gave one, is the connection's client certificate).
  std::shared_ptr<const ExecCredentials> exec;
  bool ExecCertificate() const { return exec && !exec->CertPEM.empty(); }
};

class Credentials {
 public:
  // client-go's checks and texts: "execProvider and authProvider cannot be
  // used in combination", `no Auth Provider found for name "…"`,
  // "username/password or bearer token may be set, but not both", a token
  // file that cannot be read, an exec plugin of an unknown version.
  static errors::Result<std::unique_ptr<Credentials>> New(const Config& cfg);
  ~Credentials();

  // The credentials of the next request; an exec plugin that fails gives
  // "getting credentials: <cause>". A call waits for an exec plugin until
  // `until` at the latest (its request's deadline; none: no bound of its
  // own) or its thread's canceller fires.
  errors::Result<RequestAuth> Get(const cancel::Deadline& until = {});

  // The server answered 401 to a request made with `used`: exec credentials
  // are dropped, so the next request runs the plugin again.
  void Unauthorized(const RequestAuth& used);

  // Impersonate-User, Impersonate-Uid, Impersonate-Group and
  // Impersonate-Extra-<key> headers, in that order.
  const std::vector<std::pair<std::string, std::string>>& ImpersonationHeaders() const {
    return impersonate_;
  }

 private:
  Credentials() = default;
  class FileToken;
  enum class Kind { None, Bearer, Basic, Exec } kind_ = Kind::None;
  std::string staticToken_;
  std::unique_ptr<FileToken> tokenFile_;
  std::string basicHeader_;
  std::unique_ptr<ExecAuthenticator> exec_;
  std::vector<std::pair<std::string, std::string>> impersonate_;
};

}  // namespace platform::kube
