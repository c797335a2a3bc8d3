// The host side of Orvanta's plugin protocol, for tests, benchmarks and the
// demo: starts a plugin binary as a child exactly as Orvanta does, reads and
// checks its handshake line, connects a gRPC channel over the Unix socket it
// names (with a client certificate when automatic mutual TLS is on), keeps
// everything the child writes to stdout and stderr, asks it to shut down and
// reaps it. Every wait is bounded; nothing here sleeps to wait for an event.
//
//   auto p = PluginProcess::Start({.binary = path});
//   auto health = grpc::health::v1::Health::NewStub((*p)->Channel());
//   ...
//   auto status = (*p)->ShutdownAndWait();  // exit status 0 expected
//
// The destructor kills a child that is still running and removes the socket
// directory it made.
#pragma once

#include <grpcpp/channel.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/transport/mtls.h"

namespace tools::driver {

namespace errors = platform::errors;
using namespace std::chrono_literals;

// The fields of a handshake line.
struct Handshake {
  std::string line;  // without the line feed
  std::vector<std::string> fields;
  int coreVersion = 0;
  int appVersion = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string serverCertBase64;          // field 6 as sent
  std::string serverCertDER;             // field 6 decoded; empty without mTLS
  std::optional<std::string> multiplex;  // field 7, when present
};

// Checks the line the way Orvanta's client does: at least six fields, core
// version 1, network "unix", protocol "grpc", field 6 decoding to a
// certificate when present.
errors::Result<Handshake> ParseHandshake(std::string_view line);

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit code when exited
  int signal = 0;       // signal number otherwise
  std::string String() const;
};

// The handshake cookie Orvanta sets.
inline constexpr char kCookieKey[] = "ORVANTA_PLUGIN";
inline constexpr char kCookieValue[] = "hello";

struct Options {
  std::string binary;
  std::vector<std::string> args;
  // The child starts with this process's environment, without the protocol
  // variables; then ORVANTA_PLUGIN=hello, PLUGIN_PROTOCOL_VERSIONS=2 and
  // PLUGIN_UNIX_SOCKET_DIR=<a fresh private directory> are set; then `env`
  // is applied (it may override any of them) and the names in `unset` are
  // removed.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  // Makes a client certificate and passes it in PLUGIN_CLIENT_CERT.
  bool autoMTLS = false;
  std::chrono::milliseconds handshakeTimeout = 10s;
  std::chrono::milliseconds connectTimeout = 10s;
  // A directory the child is confined to (chroot to it, then chdir to "/")
  // before it starts, as if it ran in a container image laid out there;
  // needs root. `binary` and any PLUGIN_UNIX_SOCKET_DIR in `env` are then
  // paths inside the root, the fresh socket directory is made in <root>/tmp,
  // and the handshake's socket address is reached at <root><address>.
  // Empty: the child shares this process's view of the file system.
  std::string root;
};

class PluginProcess {
 public:
  // Spawns the child; nothing is read yet.
  static errors::Result<std::unique_ptr<PluginProcess>> Spawn(Options opts);
  // Spawn, WaitHandshake and Connect.
  static errors::Result<std::unique_ptr<PluginProcess>> Start(Options opts);

  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // Waits (bounded by the handshake timeout) for the first line on the
  // child's stdout and parses it. Fails when stdout ends first, with what
  // the child wrote to stderr in the error text.
  errors::Result<Handshake> WaitHandshake();
  // Connects a channel to the handshake's socket, with the client
  // certificate and the server certificate from the line when mTLS is on,
  // and waits (bounded) until it is ready.
  errors::Status Connect();

  const Handshake& handshake() const { return handshake_; }
  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }

  // A new channel to the same socket, for clients that differ from Orvanta's:
  // plain text, or TLS with or without a client certificate. Not waited on.
  enum class Dial { Plain, TLSWithoutClientCert, TLSWithClientCert, TLSWithOtherClientCert };
  errors::Result<std::shared_ptr<grpc::Channel>> NewChannel(Dial how) const;

  // The client identity made for automatic mTLS (empty otherwise).
  const platform::transport::Certificate& clientCert() const { return clientCert_; }

  // Calls plugin.GRPCController/Shutdown (bounded).
  errors::Status Shutdown(std::chrono::milliseconds timeout = 10s);
  // Shutdown, then Wait.
  errors::Result<ExitStatus> ShutdownAndWait(std::chrono::milliseconds timeout = 10s);
  // Waits (bounded) for the child to end and reaps it.
  errors::Result<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // Sends a signal to the child.
  errors::Status Signal(int sig);

  pid_t pid() const { return pid_; }
  bool exited() const;
  // The socket directory the child was given, as the child sees it.
  const std::string& socketDir() const { return socketDir_; }
  // Where a path the child sees is found from this process (see Options::root).
  std::string HostPath(std::string_view childPath) const;

  // Everything the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits (bounded) until stderr holds `needle`; false on timeout or when
  // stderr ends without it.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);
  // Waits (bounded) until both stdout and stderr have reached end of file.
  bool WaitForOutputEnd(std::chrono::milliseconds timeout);

 private:
  explicit PluginProcess(Options opts) : opts_(std::move(opts)) {}
  void ReadLoop(int fd, std::string* buf, bool* eof);

  Options opts_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> exit_;
  std::string socketDir_;
  bool ownSocketDir_ = false;
  platform::transport::Certificate clientCert_;
  Handshake handshake_;
  std::shared_ptr<grpc::Channel> channel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outEOF_ = false, errEOF_ = false;
  std::thread outReader_, errReader_;
};

// What /proc says of a process the driver started, for tests and benchmarks
// that bound its memory or CPU: utime + stime in seconds (0 when unreadable),
// and a /proc/<pid>/status field in kB such as "VmRSS" or "VmHWM" (-1 when
// absent).
double ProcessCPUSeconds(pid_t pid);
long ProcessStatusKB(pid_t pid, const std::string& key);

}  // namespace tools::driver
