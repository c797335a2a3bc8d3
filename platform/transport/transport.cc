#include "platform/transport/transport.h"

#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <grp.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include "grpc/health/v1/health.pb.h"
#include "platform/fmt/fmt.h"
#include "platform/transport/decode_errors.h"
#include "platform/transport/diag_log.h"
#include "platform/transport/mtls.h"
#include "platform/transport/services.h"
#include "platform/transport/stdio.h"
#include "platform/util/process_groups.h"
#include "platform/util/sys.h"
#include "platform/util/text.h"

namespace platform::transport {
namespace {

constexpr std::string_view kNotAPlugin =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";
constexpr std::string_view kOrganization = "Orvanta";
constexpr int kCoreProtocolVersion = 1;
constexpr int kMaxReceiveMessage = 4 * 1024 * 1024;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Only version 2 is offered, whatever the host accepts; entries that are
// not numbers are reported the way the host's own tooling expects.
void CheckProtocolVersions() {
  std::string list = Env("PLUGIN_PROTOCOL_VERSIONS");
  if (list.empty()) return;
  std::string_view rest = list;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    if (!util::ParseInt64(entry)) {
      (void)util::WriteAll(2, fmt::Sprintf("server sent invalid plugin version %q", entry));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

std::string SocketDir() {
  std::string dir = Env("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Picks "<dir>/plugin<random>" and reserves it by creating the file, which
// is removed again so the socket can be bound there.
errors::Result<std::string> ReserveSocketPath(const std::string& dir) {
  std::random_device rd;
  std::mt19937 gen((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(::getpid()));
  std::uniform_int_distribution<uint32_t> dist;
  std::string prefix = dir == "/" ? "/plugin" : dir + "/plugin";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = prefix + std::to_string(dist(gen));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errors::Fail(errors::Errorf("createtemp %s*: %s", prefix, util::ErrnoText(errno)));
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) {
      return errors::Fail(errors::Errorf("remove %s: %s", path, util::ErrnoText(errno)));
    }
    // gRPC would only fail later, and vaguely, on a path that does not fit.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return errors::Fail(errors::Errorf("listen unix %s: bind: invalid argument", path));
    }
    return path;
  }
  return errors::Fail(errors::Errorf("createtemp %s*: file exists", prefix));
}

errors::Status SetSocketGroup(const std::string& path, const std::string& group) {
  std::optional<int64_t> gid = util::ParseInt64(group);
  if (!gid) {
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* found = nullptr;
    int rc;
    while ((rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE) {
      buf.resize(buf.size() * 2);
    }
    if (rc != 0) {
      return errors::Fail(errors::Errorf(
          "failed to find gid from %q: %s", group,
          fmt::Sprintf("user: lookup groupname %s: %s", group, util::ErrnoText(rc))));
    }
    if (found == nullptr) {
      return errors::Fail(
          errors::Errorf("failed to find gid from %q: %s", group, "group: unknown group " + group));
    }
    gid = found->gr_gid;
  }
  if (::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*gid)) != 0) {
    return errors::Fail(errors::Errorf("chown %s: %s", path, util::ErrnoText(errno)));
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    return errors::Fail(errors::Errorf("chmod %s: %s", path, util::ErrnoText(errno)));
  }
  return {};
}

// SIGINT is counted and ignored. The handler only pokes a pipe; a thread of
// its own does the logging.
int g_sigintPipe[2] = {-1, -1};

void OnSigint(int) {
  int saved = errno;
  char c = 0;
  [[maybe_unused]] ssize_t n = ::write(g_sigintPipe[1], &c, 1);
  errno = saved;
}

// SIGTERM keeps its default action, ending the process at once whatever it is
// doing; only the socket file is removed and the child processes still
// tracked (exec credential plugins) are killed and reaped first, so a
// terminated plugin leaves nothing behind.
char g_socketPath[sizeof(sockaddr_un::sun_path)] = {};
constexpr std::chrono::milliseconds kChildrenBound(300);

void OnSigterm(int sig) {
  if (g_socketPath[0] != '\0') ::unlink(g_socketPath);
  util::EndProcessGroups(kChildrenBound);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void RemoveSocketOnTerm(const std::string& path) {
  if (path.size() >= sizeof g_socketPath) return;
  std::memcpy(g_socketPath, path.c_str(), path.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = OnSigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  ::sigaction(SIGTERM, &sa, nullptr);
}

void WatchInterrupts(std::shared_ptr<DiagLogger> log) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (::pipe2(g_sigintPipe, O_CLOEXEC) != 0) {
      ::signal(SIGINT, SIG_IGN);  // still ignored, just not counted
      return;
    }
    ::fcntl(g_sigintPipe[1], F_SETFL, O_NONBLOCK);
    std::thread([log] {
      int64_t count = 0;
      char buf[64];
      for (;;) {
        ssize_t n = ::read(g_sigintPipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
          ++count;
          log->Log(DiagLevel::Trace, "plugin received interrupt signal, ignoring",
                   {{"count", boost::json::value(count)}});
        }
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

// gRPC's own log lines join the diagnostics instead of landing, unformatted,
// in the captured standard error.
std::atomic<std::shared_ptr<DiagLogger>*> g_grpcLog{nullptr};

void GrpcLog(gpr_log_func_args* args) {
  std::shared_ptr<DiagLogger>* log = g_grpcLog.load();
  if (log == nullptr) return;
  DiagLevel level = DiagLevel::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = DiagLevel::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = DiagLevel::Info;
  (*log)->Log(level, args->message,
              {{"file", boost::json::value(args->file ? args->file : "")},
               {"line", boost::json::value(args->line)}});
}

std::string ErrorText(const errors::Error& e) { return e.Text(); }

// Debian builds Abseil with its debug checks on, so every lock gRPC takes
// would also update a lock-order graph; release builds of gRPC run without.
void SkipLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace

int OriginalStderr() {
  static const int fd = util::DupFd(2).value_or(2);
  return fd;
}

RuntimeWarmUp::RuntimeWarmUp() {
  try {
    thread_ = std::thread([] {
      SkipLockOrderChecks();
      grpc_init();
    });
  } catch (const std::system_error&) {
    // No thread to spare: Serve does the set-up itself.
  }
}

RuntimeWarmUp::~RuntimeWarmUp() {
  if (!thread_.joinable()) return;
  thread_.join();
  grpc_shutdown();
}

int Serve(const ServeConfig& config) {
  const auto& hs = config.Handshake;
  const char* cookie = std::getenv(hs.MagicCookieKey.c_str());
  if (cookie == nullptr || hs.MagicCookieValue != cookie) {
    (void)util::WriteAll(2, kNotAPlugin);
    // gRPC may still be starting on another thread (RuntimeWarmUp), so end
    // without running static destructors under it. Nothing is buffered.
    ::_exit(1);
  }
  CheckProtocolVersions();

  auto log = std::make_shared<DiagLogger>(OriginalStderr());
  if (g_grpcLog.load() == nullptr) {
    g_grpcLog.store(new std::shared_ptr<DiagLogger>(log));  // lives as long as gRPC may log
    gpr_set_log_function(GrpcLog);
  }

  auto initError = [&](const errors::Error& e) {
    log->Log(DiagLevel::Error, "plugin init error", {{"error", boost::json::value(ErrorText(e))}});
  };

  auto path = ReserveSocketPath(SocketDir());
  if (!path) {
    initError(path.error());
    return 1;
  }

  // Credentials are gRPC objects: taking them waits for gRPC's set-up, so
  // they are made last, and everything before overlaps that set-up.
  std::optional<grpc::SslServerCredentialsOptions> tls;
  std::string serverCert;
  if (std::string clientCert = Env("PLUGIN_CLIENT_CERT"); !clientCert.empty()) {
    log->Log(DiagLevel::Info, "configuring server automatic mTLS");
    std::vector<std::string> roots = ParseCertificatesPEM(clientCert);
    if (roots.empty()) {
      // Serving goes on; with no trusted root every client is refused.
      log->Log(DiagLevel::Error, "client cert provided but failed to parse",
               {{"cert", boost::json::value(clientCert)}});
    }
    auto cert = GenerateCertificate(kOrganization);
    if (!cert) {
      log->Log(DiagLevel::Error, "failed to generate server certificate",
               {{"error", boost::json::value(ErrorText(cert.error()))}});
      return 1;
    }
    if (ParseCertificatesPEM(cert->certPEM).size() != 1) {
      log->Log(
          DiagLevel::Error, "failed to parse server certificate",
          {{"error", boost::json::value("tls: failed to find any PEM data in certificate input")}});
      return 1;
    }
    tls.emplace(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    for (const auto& r : roots) tls->pem_root_certs += r;
    tls->pem_key_cert_pairs.push_back({cert->keyPEM, cert->certPEM});
    serverCert = Base64RawEncode(cert->certDER);
  }

  auto captured = StdioCapture::Create(log);
  if (!captured) {
    (void)util::WriteAll(2, fmt::Sprintf("Error preparing plugin: %s\n", captured.error().Text()));
    return 1;
  }
  std::shared_ptr<StdioCapture> capture = *captured;

  // A true value asks for brokered connections to share the main one. No
  // plugin here opens a brokered connection, so there is nothing to wrap:
  // the variable only adds the seventh field to the handshake line.
  std::string multiplex = Env("PLUGIN_MULTIPLEX_GRPC");

  // The health service's descriptors must be in the generated pool for
  // reflection to describe it; naming one of its messages links them in.
  (void)grpc::health::v1::HealthCheckRequest::descriptor();
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::EnableDefaultHealthCheckService(true);
  SkipLockOrderChecks();

  auto names = std::make_shared<ServiceNames>();
  auto stop = std::make_shared<StopSignal>();
  ReflectionV1Service reflectionV1(names);
  BrokerService broker;
  ControllerService controller(stop);
  StdioService stdio(capture);
  FallbackService fallback(names);

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessage);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.SetOption(std::make_unique<ServiceListOption>(names));
  builder.experimental().SetInterceptorCreators(DecodeErrorInterceptors());
  builder.RegisterService(&reflectionV1);
  builder.RegisterService(&broker);
  builder.RegisterService(&controller);
  builder.RegisterService(&stdio);
  for (const auto& [kind, plugin] : config.Plugins) {
    errors::Status st =
        plugin
            ? plugin->GRPCServer(builder)
            : errors::Status(errors::Fail(errors::Errorf("plugin %q is not a gRPC plugin", kind)));
    if (!st) {
      log->Log(DiagLevel::Error, "protocol init",
               {{"error", boost::json::value(ErrorText(st.error()))}});
      return 1;
    }
  }
  builder.RegisterCallbackGenericService(&fallback);
  // TLS 1.2 is gRPC's lowest version.
  builder.AddListeningPort(
      "unix:" + *path, tls ? grpc::SslServerCredentials(*tls) : grpc::InsecureServerCredentials());

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    log->Log(DiagLevel::Error, "protocol init",
             {{"error", boost::json::value("failed to start gRPC server on unix:" + *path)}});
    ::unlink(path->c_str());
    return 1;
  }
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  if (std::string group = Env("PLUGIN_UNIX_SOCKET_GROUP"); !group.empty()) {
    if (auto st = SetSocketGroup(*path, group); !st) {
      initError(st.error());
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      ::unlink(path->c_str());
      return 1;
    }
  }

  log->Log(DiagLevel::Debug, "plugin address",
           {{"network", boost::json::value("unix")}, {"address", boost::json::value(*path)}});
  std::string line = fmt::Sprintf("%d|%d|unix|%s|grpc|%s", kCoreProtocolVersion, hs.ProtocolVersion,
                                  *path, serverCert);
  if (!multiplex.empty()) line += "|true";
  line += "\n";
  (void)util::WriteAll(1, line);

  WatchInterrupts(log);
  RemoveSocketOnTerm(*path);

  if (auto st = capture->Redirect(); !st) {
    log->Log(DiagLevel::Warn, "error copying stdio data, stopping copy",
             {{"err", boost::json::value(ErrorText(st.error()))}});
  }
  if (config.OnServing) config.OnServing();

  stop->Wait();
  // Calls waiting for a child process (an exec credential plugin) get their
  // answer at once; no child outlives the process.
  util::EndProcessGroups(kChildrenBound);
  // Calls in progress are cut off, not drained.
  capture->Stop();
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  g_socketPath[0] = '\0';
  ::unlink(path->c_str());
  capture->Restore();
  return 0;
}

}  // namespace platform::transport
