// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1), as
// kubectl and client-go run them.
//
// The plugin is run without a terminal, with the process environment plus the
// configured entries plus KUBERNETES_EXEC_INFO (the ExecCredential input,
// spec.interactive false, spec.cluster when the cluster info is provided). Its
// output gives a bearer token or a client certificate and key, optionally with
// an expiry. Credentials are cached until that expiry (forever without one);
// after the server answers 401 to a request made with them, the next request
// runs the plugin again. Thread-safe; one plugin run at a time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/kube/config.h"

namespace platform::kube {

struct ExecCredentials {
  std::string Token;
  std::string CertPEM, KeyPEM;  // both or neither
};

// What a plugin's standard output gives, decoded and checked.
struct ExecOutput {
  std::shared_ptr<const ExecCredentials> Credentials;
  std::optional<std::chrono::system_clock::time_point> Expiry;  // none: valid until rejected
};

// Decodes a plugin's standard output: an ExecCredential of
// `configuredAPIVersion` with a token or a matching certificate and key.
// Errors never quote the output, which holds the credential.
errors::Result<ExecOutput> ParseExecOutput(std::string_view stdoutText,
                                           std::string_view configuredAPIVersion);

class ExecAuthenticator {
 public:
  // Fails with `exec plugin: invalid apiVersion "…"` for an unknown version.
  // cluster is the spec.cluster object to hand over, or null.
  static errors::Result<std::unique_ptr<ExecAuthenticator>> New(
      const ExecConfig& cfg, std::optional<boost::json::object> cluster);

  // Cached credentials, or a fresh run of the plugin. Errors read
  // "exec: executable … failed with exit code 1", "exec plugin didn't return a
  // status field", …
  errors::Result<std::shared_ptr<const ExecCredentials>> Get();

  // The server rejected `used`: drop it so that the next Get runs the plugin.
  void Unauthorized(const std::shared_ptr<const ExecCredentials>& used);

 private:
  ExecAuthenticator() = default;
  errors::Result<std::shared_ptr<const ExecCredentials>> Run();

  ExecConfig cfg_;
  std::string execInfo_;  // KUBERNETES_EXEC_INFO
  std::mutex mu_;
  std::shared_ptr<const ExecCredentials> cached_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
};

}  // namespace platform::kube
