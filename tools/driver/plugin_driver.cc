/*
 * Spawn builds the child's environment and argument list, starts it through posix_spawn or, when a
 * root is set, a hand-made clone, and leaves one reader thread on each output pipe. Those threads
 * append to buffers guarded by one mutex and wake the waiters, which is how the handshake and the
 * stderr waits see new text. WaitHandshake must succeed before Connect, because the channel's
 * address and credentials come from the parsed line, and Shutdown needs the channel that Connect
 * stores. Wait records the exit status once, and the destructor, Signal and later waits consult
 * that record before using the pid.
 */
#include "tools/driver/plugin_driver.h"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "platform/util/sys.h"

extern char** environ;

namespace tools::driver {
namespace {

namespace transport = platform::transport;

// Erased from the inherited environment before Spawn sets its own values. Otherwise a
// PLUGIN_CLIENT_CERT meant for this process, say, would reach the child even with autoMTLS off.
constexpr const char* kProtocolVariables[] = {
    "ORVANTA_PLUGIN",           "PLUGIN_PROTOCOL_VERSIONS", "PLUGIN_UNIX_SOCKET_DIR",
    "PLUGIN_UNIX_SOCKET_GROUP", "PLUGIN_CLIENT_CERT",       "PLUGIN_MULTIPLEX_GRPC",
};

// The whole string must be a number that fits an int: "1" passes, while "", "1x", "+1" and " 1"
// fail. On failure *out may already have been written, so callers must go by the result.
bool ParseInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// gRPC takes deadlines as points on the system clock, so this does not use the steady clock that
// Wait uses.
std::chrono::system_clock::time_point Deadline(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

// What the child of SpawnInRoot needs, prepared by the parent: between clone
// and exec the child shares the parent's memory and may only make system
// calls, so it allocates nothing and reports a failure through this record.
struct RootedExec {
  const char* root;
  const char* binary;
  char* const* argv;
  char* const* envp;
  int out, err;
  // Still null after clone returns when no step reported a failure. The child only stores pointers
  // to string literals here, so nothing needs freeing.
  const char* failedStep = nullptr;
  int error = 0;
};

int RootedChild(void* arg) {
  auto* x = static_cast<RootedExec*>(arg);
  auto fail = [x](const char* step) {
    x->failedStep = step;
    // Saved before any other call can change errno. The parent reads it only after the child has
    // gone.
    x->error = errno;
    ::_exit(127);
  };
  // Default actions before anything is unblocked: the parent's handlers would
  // run on the parent's memory. Signals that cannot be changed just fail.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Without CLONE_SIGHAND the child has its own copy of the handler table, so resetting it leaves
  // the parent's handlers alone.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // /dev/null is opened before the chroot: the root need not have /dev.
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) fail("open /dev/null");
  // If descriptor 0 was closed in the parent, open already returned 0 and there is nothing to
  // move. It was opened without close-on-exec, so it survives the exec.
  if (in != 0) {
    if (::dup2(in, 0) < 0) fail("dup2");
    ::close(in);
  }
  // dup2 onto the same descriptor keeps its close-on-exec flag.
  for (auto [from, to] : {std::pair{x->out, 1}, std::pair{x->err, 2}}) {
    if (from == to ? ::fcntl(to, F_SETFD, 0) < 0 : ::dup2(from, to) < 0) fail("dup2");
  }
  // chroot does not move the working directory, so without the chdir that follows the child would
  // still stand outside the root. From here on the binary's path is looked up inside the root.
  if (::chroot(x->root) != 0) fail("chroot");
  if (::chdir("/") != 0) fail("chdir /");
  // The signal mask survives exec, so the mask blocked by SpawnInRoot has to be cleared here or
  // the plugin would start with its signals blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(x->binary, x->argv, x->envp);
  // execve returns only when it failed.
  fail("exec");
  return 127;
}

// posix_spawn cannot chroot, so this does what it does by hand: a child that
// shares our memory and runs until it has exec'd (CLONE_VM | CLONE_VFORK),
// started with every signal blocked. No fork handlers run (gRPC's would).
errors::Result<pid_t> SpawnInRoot(RootedExec* x) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // The child shares this memory, so it needs a stack of its own. The vector outlives its use
  // because CLONE_VFORK holds this thread until the child has exec'd or exited.
  std::vector<char> stack(256 * 1024);
  // The stack grows downwards, hence the pointer to its end. SIGCHLD as the exit signal lets plain
  // waitpid reap the child.
  pid_t pid =
      ::clone(RootedChild, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, x);
  int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return errors::Fail(errors::New("clone: %s", platform::util::ErrnoText(cloneErr)));
  // The child's writes to the record are visible here because the memory is shared. No pid is
  // returned on this path, so the failed child must be reaped now or it would stay a zombie.
  if (x->failedStep) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return errors::Fail(errors::New("%s: %s", x->failedStep, platform::util::ErrnoText(x->error)));
  }
  return pid;
}

}  // namespace

// Splits at every bar and keeps empty fields, so "1|2|unix|/tmp/p.sock|grpc|" gives six fields,
// the last one empty. Without that trailing bar there are five and the line is refused. The checks
// then run in field order, and the first failure decides the error.
errors::Result<Handshake> ParseHandshake(std::string_view line) {
  Handshake h;
  h.line = std::string(line);
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    // When no bar is left, npos serves as the count and takes the rest of the line.
    h.fields.emplace_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (h.fields.size() < 6) {
    return errors::Fail(errors::Errorf("unrecognized remote plugin message: %q", line));
  }
  if (!ParseInt(h.fields[0], &h.coreVersion) || h.coreVersion != 1) {
    return errors::Fail(
        errors::Errorf("incompatible core API version with plugin: %q", h.fields[0]));
  }
  if (!ParseInt(h.fields[1], &h.appVersion)) {
    return errors::Fail(errors::Errorf("error parsing protocol version: %q", h.fields[1]));
  }
  h.network = h.fields[2];
  h.address = h.fields[3];
  h.protocol = h.fields[4];
  if (h.network != "unix") {
    return errors::Fail(errors::Errorf("unsupported network %q", h.network));
  }
  if (h.protocol != "grpc") {
    return errors::Fail(errors::Errorf("unsupported plugin protocol %q", h.protocol));
  }
  h.serverCertBase64 = h.fields[5];
  if (!h.serverCertBase64.empty()) {
    auto der = transport::Base64Decode(h.serverCertBase64);
    if (!der) return errors::Fail(errors::Wrap(der.error(), "error decoding server certificate"));
    // The PEM text is dropped: the conversion is run only to refuse bytes that are not a
    // certificate. NewChannel converts the stored DER again when it needs PEM.
    if (auto pem = transport::CertificateDERToPEM(*der); !pem) {
      return errors::Fail(errors::Wrap(pem.error(), "error parsing server certificate"));
    }
    h.serverCertDER = *der;
  }
  // A seventh field that is present but empty gives an engaged optional holding "", unlike a line
  // with six fields. Later fields stay in `fields` only.
  if (h.fields.size() >= 7) h.multiplex = h.fields[6];
  return h;
}

std::string ExitStatus::String() const {
  return exited ? "exit status " + std::to_string(code) : "signal " + std::to_string(signal);
}

errors::Result<std::unique_ptr<PluginProcess>> PluginProcess::Spawn(Options opts) {
  // The object exists before anything is acquired, so an early return lets its destructor remove a
  // socket directory already made. The pid is still -1 then, so nothing is killed.
  std::unique_ptr<PluginProcess> p(new PluginProcess(std::move(opts)));
  const Options& o = p->opts_;

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const char* v : kProtocolVariables) env.erase(v);
  env[kCookieKey] = kCookieValue;
  env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  if (!o.env.contains("PLUGIN_UNIX_SOCKET_DIR")) {
    // Our TMPDIR means nothing inside a root; its /tmp is the one place a
    // plugin image is sure to have.
    const char* tmp = o.root.empty() ? std::getenv("TMPDIR") : nullptr;
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvanta-driver-XXXXXX";
    // mkdtemp needs the path as this process sees it, and the child needs it without the root.
    // With root "/srv/img" the directory is made under "/srv/img/tmp", and the child is told
    // "/tmp/orvanta-driver-" plus the six filled-in characters.
    std::string hostTmpl = o.root + tmpl;
    if (::mkdtemp(hostTmpl.data()) == nullptr) {
      return errors::Fail(
          errors::New("mkdtemp %s: %s", hostTmpl, platform::util::ErrnoText(errno)));
    }
    tmpl = hostTmpl.substr(o.root.size());
    p->socketDir_ = tmpl;
    p->ownSocketDir_ = true;
    env["PLUGIN_UNIX_SOCKET_DIR"] = tmpl;
  }
  if (o.autoMTLS) {
    auto cert = transport::GenerateCertificate("Orvanta");
    if (!cert) return errors::Fail(errors::Wrap(cert.error(), "generating client certificate"));
    p->clientCert_ = *cert;
    // Only the certificate goes to the child; the private key stays in clientCert_ for NewChannel.
    env["PLUGIN_CLIENT_CERT"] = cert->certPEM;
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  // Runs after `env` is applied, so a name in both ends up removed.
  for (const auto& k : o.unset) env.erase(k);
  // A directory chosen by the caller is recorded but not owned, so the destructor leaves it in
  // place.
  if (auto it = env.find("PLUGIN_UNIX_SOCKET_DIR"); it != env.end() && !p->ownSocketDir_) {
    p->socketDir_ = it->second;
  }

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings, so envStrings must be complete before the first is
  // taken: growth could move short strings along with their characters.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{o.binary};
  argStrings.insert(argStrings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs this process starts. A stray copy
  // of a write end would hold back the end of file that the readers wait for.
  if (::pipe2(out, O_CLOEXEC) != 0)
    return errors::Fail(errors::New("pipe: %s", platform::util::ErrnoText(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return errors::Fail(errors::New("pipe: %s", platform::util::ErrnoText(e)));
  }

  if (!o.root.empty()) {
    RootedExec x{.root = o.root.c_str(),
                 .binary = o.binary.c_str(),
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .out = out[1],
                 .err = err[1]};
    // After this the parent closes its write ends, on success too; while it held them, the readers
    // would never see end of file.
    auto pid = SpawnInRoot(&x);
    ::close(out[1]);
    ::close(err[1]);
    if (!pid) {
      ::close(out[0]);
      ::close(err[0]);
      return errors::Fail(errors::Wrapf(pid.error(), "starting %s in %s", o.binary, o.root));
    }
    p->pid_ = *pid;
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child starts with default signal actions and nothing blocked, as a
    // freshly started plugin would, whatever this process has set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = ::posix_spawn(&p->pid_, o.binary.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number instead of setting errno. The pid is reset because its
    // value is unspecified after a failure, and the destructor would signal whatever it held.
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      p->pid_ = -1;
      return errors::Fail(errors::New("starting %s: %s", o.binary, platform::util::ErrnoText(rc)));
    }
  }
  // The child has not been reaped yet, so its pid cannot have been reused. A failure leaves -1,
  // which sends Wait down its polling path.
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, p->pid_, 0));

  // The threads hold the raw address, which stays valid when the unique_ptr is moved, and the
  // destructor joins them before the members go. Each thread closes its own read end.
  PluginProcess* self = p.get();
  p->outReader_ =
      std::thread([self, fd = out[0]] { self->ReadLoop(fd, &self->out_, &self->outEOF_); });
  p->errReader_ =
      std::thread([self, fd = err[0]] { self->ReadLoop(fd, &self->err_, &self->errEOF_); });
  return p;
}

errors::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(Options opts) {
  auto p = Spawn(std::move(opts));
  if (!p) return p;
  // On a failure here or in Connect, `p` goes out of scope and its destructor kills and reaps the
  // child.
  if (auto h = (*p)->WaitHandshake(); !h) return errors::Fail(h.error());
  if (auto st = (*p)->Connect(); !st) return errors::Fail(st.error());
  return p;
}

PluginProcess::~PluginProcess() {
  channel_.reset();
  // Once exit_ is set the pid has been reaped and may belong to another process, so it must not be
  // signalled.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // The readers stop at end of file, so the join has to come after the kill.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (ownSocketDir_) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(HostPath(socketDir_), ec);
  }
}

// Plain concatenation, so childPath should be absolute: "/srv/img" and "/tmp/s" give
// "/srv/img/tmp/s". An empty root leaves the path unchanged.
std::string PluginProcess::HostPath(std::string_view childPath) const {
  return opts_.root + std::string(childPath);
}

// Reads until the pipe ends, so the child does not stall on a full pipe. The lock is taken only
// after read returns; holding it during a blocking read would shut out everyone who wants the
// buffers. A read error other than EINTR counts as end of file.
void PluginProcess::ReadLoop(int fd, std::string* buf, bool* eof) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      *eof = true;
      cv_.notify_all();
      break;
    }
    buf->append(chunk, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

errors::Result<Handshake> PluginProcess::WaitHandshake() {
  std::unique_lock<std::mutex> lock(mu_);
  bool done = cv_.wait_for(lock, opts_.handshakeTimeout,
                           [&] { return out_.find('\n') != std::string::npos || outEOF_; });
  size_t nl = out_.find('\n');
  // Text that ends without a line feed is not taken as a handshake. `done` tells the two causes
  // apart: true means stdout ended, false means time ran out.
  if (nl == std::string::npos) {
    std::string why = done ? "plugin exited before we could connect"
                           : "timeout while waiting for plugin to start";
    // Uses err_ directly because the mutex is already held and Stderr() would lock it again.
    return errors::Fail(errors::New("%s; stdout %q; stderr %q", why, out_, err_));
  }
  auto h = ParseHandshake(std::string_view(out_).substr(0, nl));
  if (!h) return h;
  handshake_ = *h;
  return h;
}

errors::Result<std::shared_ptr<grpc::Channel>> PluginProcess::NewChannel(Dial how) const {
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (how == Dial::Plain) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    if (handshake_.serverCertDER.empty()) {
      return errors::Fail(errors::New("the plugin did not announce a server certificate"));
    }
    auto pem = transport::CertificateDERToPEM(handshake_.serverCertDER);
    if (!pem) return errors::Fail(pem.error());
    grpc::SslCredentialsOptions o;
    // The certificate from the handshake is the only root, so a server that presents an unrelated
    // one is refused.
    o.pem_root_certs = *pem;
    if (how == Dial::TLSWithClientCert) {
      if (clientCert_.certPEM.empty()) {
        return errors::Fail(errors::New("no client certificate was made (autoMTLS is off)"));
      }
      o.pem_private_key = clientCert_.keyPEM;
      o.pem_cert_chain = clientCert_.certPEM;
    } else if (how == Dial::TLSWithOtherClientCert) {
      // A new pair made on the spot, so the plugin was never told of this certificate.
      auto other = transport::GenerateCertificate("Orvanta");
      if (!other) return errors::Fail(other.error());
      o.pem_private_key = other->keyPEM;
      o.pem_cert_chain = other->certPEM;
    }
    creds = grpc::SslCredentials(o);
    // The target is a socket path and has no host name to check, so the certificate is checked
    // against this name instead.
    args.SetSslTargetNameOverride("localhost");
  }
  // A fresh subchannel per channel, so a refused client does not share a
  // connection with an accepted one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The host's Go client accepts response headers far beyond gRPC C++'s
  // 8 KB default. An error's stack detail travels in them, and with 32 frames
  // of unoptimised template names (a Debug build) it can pass 8 KB.
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, 1024 * 1024);
  return grpc::CreateCustomChannel("unix:" + HostPath(handshake_.address), creds, args);
}

errors::Status PluginProcess::Connect() {
  // The handshake decides, not autoMTLS: if the plugin announces a certificate while autoMTLS is
  // off, NewChannel fails for want of a client certificate.
  auto ch = NewChannel(handshake_.serverCertDER.empty() ? Dial::Plain : Dial::TLSWithClientCert);
  if (!ch) return errors::Fail(ch.error());
  if (!(*ch)->WaitForConnected(Deadline(opts_.connectTimeout))) {
    return errors::Fail(errors::New("error connecting to plugin at unix:%s; stderr %q",
                                    handshake_.address, Stderr()));
  }
  // Stored only once the connection is ready, so after a failed first Connect, Shutdown still
  // reports "not connected".
  channel_ = *ch;
  return {};
}

errors::Status PluginProcess::Shutdown(std::chrono::milliseconds timeout) {
  if (!channel_) return errors::Fail(errors::New("not connected"));
  auto stub = plugin::GRPCController::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(timeout));
  plugin::Empty req, resp;
  grpc::Status st = stub->Shutdown(&ctx, req, &resp);
  if (!st.ok()) {
    return errors::Fail(errors::New("shutdown: code %d: %s", static_cast<int>(st.error_code()),
                                    st.error_message()));
  }
  return {};
}

// The timeout applies to each step separately, so the default 10 s allows about 20 s in all. If
// the call fails the child is not waited for and is left to a later Wait or the destructor.
errors::Result<ExitStatus> PluginProcess::ShutdownAndWait(std::chrono::milliseconds timeout) {
  if (auto st = Shutdown(timeout); !st) return errors::Fail(st.error());
  return Wait(timeout);
}

errors::Result<ExitStatus> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return *exit_;
  if (pid_ <= 0) return errors::Fail(errors::New("no child"));
  int status = 0;
  // A pidfd becomes readable when the process ends, so the waitpid after a successful poll does
  // not block.
  if (pidfd_ >= 0) {
    pollfd pfd{pidfd_, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (rc == 0) return errors::Fail(errors::New("timeout waiting for pid %d to exit", pid_));
    if (::waitpid(pid_, &status, 0) < 0) {
      return errors::Fail(errors::New("waitpid: %s", platform::util::ErrnoText(errno)));
    }
  } else {
    // No pidfd (old kernel): fall back to polling waitpid within the bound.
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // WNOHANG returns 0 while the child runs. The time is checked after this call, so even a
      // zero timeout notices a child that has already ended.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR)
        return errors::Fail(errors::New("waitpid: %s", platform::util::ErrnoText(errno)));
      if (std::chrono::steady_clock::now() >= end) {
        return errors::Fail(errors::New("timeout waiting for pid %d to exit", pid_));
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ExitStatus es;
  if (WIFEXITED(status)) {
    es.exited = true;
    es.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    es.signal = WTERMSIG(status);
  }
  // Lets later calls return the same status, since a child can be reaped only once, and keeps the
  // destructor and Signal off the old pid.
  exit_ = es;
  return es;
}

errors::Status PluginProcess::Signal(int sig) {
  if (pid_ <= 0 || exit_) return errors::Fail(errors::New("no running child"));
  if (::kill(pid_, sig) != 0)
    return errors::Fail(errors::New("kill: %s", platform::util::ErrnoText(errno)));
  return {};
}

// Turns true only after Wait has reaped the child; it does not look at the process itself.
bool PluginProcess::exited() const { return exit_.has_value(); }

std::string PluginProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string PluginProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// Searches everything written so far, so text that came before the call counts, as does a needle
// split over two reads. The second search gives the answer because the wait can also end by
// timeout or end of file.
bool PluginProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return err_.find(needle) != std::string::npos || errEOF_; });
  return err_.find(needle) != std::string::npos;
}

bool PluginProcess::WaitForOutputEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return outEOF_ && errEOF_; });
}

double ProcessCPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The command name, in parentheses, may hold blanks: count from its end.
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 > s.size()) return 0;
  // Skips the parenthesis and the blank after it, so the first word read is field 3: in "42 (a b)
  // S 1" that is "S".
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Both values are in clock ticks: at 100 ticks a second, utime 150 and stime 100 give 2.5.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long ProcessStatusKB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon makes the whole name match, not just a prefix. stol skips leading blanks and stops
    // at the unit, so "VmRSS:  1234 kB" gives 1234; it throws for a field that is not a number, so
    // key must name a numeric one.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace tools::driver
