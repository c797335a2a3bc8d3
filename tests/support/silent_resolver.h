// A DNS server that never answers, for tests of name resolution that hangs:
// a UDP socket on port 53 of a loopback address of its own that reads queries
// and sends nothing back, and the resolv.conf (and an nsswitch.conf sending
// host lookups to DNS only) that name it. glibc's resolver always asks port
// 53, and the files need a mount namespace, so this takes root with
// CAP_SYS_ADMIN (not granted in an unprivileged container); Start() returns
// null otherwise.
//
// The files take effect only inside a private mount namespace, where they
// are bound over /etc's: EnterPrivateMounts() in a forked child, or the
// command line from Wrap() for a program the test starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class SilentResolver {
 public:
  static std::unique_ptr<SilentResolver> Start() {
    if (::geteuid() != 0 || !std::filesystem::exists("/etc/resolv.conf") ||
        !std::filesystem::exists("/etc/nsswitch.conf") || !MountNamespacesWork())
      return nullptr;
    std::unique_ptr<SilentResolver> r(new SilentResolver());
    std::random_device rd;
    for (int tries = 0; tries < 20 && r->fd_ < 0; ++tries) {
      // 127.53.x.y: clear of 127.0.0.53 and of other tests' addresses.
      std::string ip =
          "127.53." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        r->fd_ = fd;
        r->ip_ = ip;
      } else {
        ::close(fd);
      }
    }
    if (r->fd_ < 0) return nullptr;
    char tmpl[] = "/tmp/silent-dns-XXXXXX";
    if (!::mkdtemp(tmpl)) return nullptr;
    r->dir_ = tmpl;
    // Long timeouts, so that nothing but the caller's own bound ends a lookup.
    std::ofstream(r->ResolvConf())
        << "nameserver " << r->ip_ << "\noptions timeout:30 attempts:5\n";
    std::ofstream(r->NsswitchConf()) << "hosts: dns\n";
    return r;
  }
  ~SilentResolver() {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string ResolvConf() const { return dir_ + "/resolv.conf"; }
  std::string NsswitchConf() const { return dir_ + "/nsswitch.conf"; }

  // Waits for a query that names `label` (one label of the name asked for),
  // reading and dropping the others; false when none came within timeout.
  bool WaitQuery(std::string_view label, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::string wire = std::string(1, static_cast<char>(label.size())) + std::string(label);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1500];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(wire) != std::string::npos)
        return true;
    }
  }

  // In the calling (single-threaded, forked) process: a mount namespace of
  // its own in which the files stand over /etc's.
  bool EnterPrivateMounts() const {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount(ResolvConf().c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(NsswitchConf().c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
  }

  // A command line that runs program in such a namespace (util-linux's
  // unshare, then a shell that binds the files and execs the program, so
  // the process started is the program itself).
  std::vector<std::string> Wrap(const std::string& program) const {
    return {"-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind " + ResolvConf() + " /etc/resolv.conf && mount --bind " + NsswitchConf() +
                " /etc/nsswitch.conf && exec " + program};
  }

 private:
  SilentResolver() = default;

  // Whether a child may make a mount namespace of its own and bind in it.
  static bool MountNamespacesWork() {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("/etc", "/etc", nullptr, MS_BIND, nullptr) == 0;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  int fd_ = -1;
  std::string ip_, dir_;
};

}  // namespace testsupport
