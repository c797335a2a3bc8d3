// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1), as
// kubectl and client-go run them.
//
// The plugin is run without a terminal, with the process environment plus the
// configured entries plus KUBERNETES_EXEC_INFO (the ExecCredential input,
// spec.interactive false, spec.cluster when the cluster info is provided). Its
// output gives a bearer token or a client certificate and key, optionally with
// an expiry. Credentials are cached until that expiry (forever without one);
// after the server answers 401 to a request made with them, the next request
// runs the plugin again. Thread-safe.
//
// Runs and the calls that need them:
//   - One run at a time: calls that need credentials while a run is under
//     way wait for that run and share its outcome. Nobody holds a lock while
//     the plugin runs.
//   - Each call waits only as long as it may: until its own deadline, or its
//     thread's canceller (platform/cancel) fires. The run goes on for the
//     calls still waiting.
//   - A run that no call waits for any more is killed, and so is one that
//     takes longer than ExecConfig::RunLimit.
//   - The plugin is the leader of a process group of its own; its end kills
//     the whole group and reaps it, and the group is tracked
//     (platform/util/process_groups.h) so the process's exit paths end it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel/deadline.h"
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

  // Kills the run under way, if any, and waits until it is reaped.
  ~ExecAuthenticator();

  // Cached credentials, or the outcome of a run of the plugin (the one under
  // way, else a new one), waited for until `until` at the latest (none: no
  // deadline of its own) or the calling thread's canceller fires. Errors read
  // "exec: executable … failed with exit code 1", "exec: executable … did
  // not answer within 60s", "exec plugin didn't return a status field", …;
  // a call that stops waiting gets "exec: waiting for executable …: context
  // deadline exceeded" (or "context canceled").
  errors::Result<std::shared_ptr<const ExecCredentials>> Get(const cancel::Deadline& until = {});

  // The server rejected `used`: drop it so that the next Get runs the plugin.
  void Unauthorized(const std::shared_ptr<const ExecCredentials>& used);

  // Calls waiting for the run under way; for tests.
  int Waiting() const;

 private:
  struct Run;
  ExecAuthenticator() = default;
  // The body of a run's own thread.
  void Drive(const std::shared_ptr<Run>& run);
  errors::Result<ExecOutput> Execute(Run& run);

  ExecConfig cfg_;
  std::string execInfo_;  // KUBERNETES_EXEC_INFO
  mutable std::mutex mu_;
  std::condition_variable done_;  // a run has its outcome
  std::shared_ptr<const ExecCredentials> cached_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
  std::shared_ptr<Run> run_;                // the run calls join; null: none
  std::vector<std::shared_ptr<Run>> runs_;  // every run whose thread is not joined
};

}  // namespace platform::kube
