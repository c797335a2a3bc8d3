#include "tools/kubestub/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace kubestub {

namespace errors = platform::errors;

struct ConnectProxy::Impl {
  int listenFd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<std::string> targets;
  std::list<std::pair<int, std::thread>> conns;

  static int Dial(const std::string& hostport) {
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = hostport.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string port = hostport.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
  }

  void Serve(int fd) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || head.size() > 65536) return;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n") + 4;
    std::string rest = head.substr(end);
    if (head.rfind("CONNECT ", 0) != 0) {
      const char* bad = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(fd, bad, std::strlen(bad), MSG_NOSIGNAL);
      return;
    }
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lock(mu);
      targets.push_back(target);
    }
    int up = Dial(target);
    if (up < 0) {
      const char* bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(fd, bad, std::strlen(bad), MSG_NOSIGNAL);
      return;
    }
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::send(fd, ok, std::strlen(ok), MSG_NOSIGNAL);
    if (!rest.empty()) (void)!::send(up, rest.data(), rest.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    while (!stopping) {
      if (::poll(p, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(up);
  }
};

errors::Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start() {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  p->impl_ = std::make_shared<Impl>();
  Impl& im = *p->impl_;
  im.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(im.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(im.listenFd, 64) != 0) {
    return errors::Fail(errors::New("proxy listen: %s", std::string(std::strerror(errno))));
  }
  socklen_t len = sizeof a;
  ::getsockname(im.listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  im.port = ntohs(a.sin_port);
  if (::pipe2(im.wake, O_CLOEXEC) != 0) return errors::Fail(errors::New("pipe"));
  im.acceptThread = std::thread([&im] {
    for (;;) {
      pollfd pf[2] = {{im.listenFd, POLLIN, 0}, {im.wake[0], POLLIN, 0}};
      if (::poll(pf, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pf[1].revents) return;
      int fd = ::accept4(im.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(im.mu);
      im.conns.emplace_back(fd, std::thread([&im, fd] { im.Serve(fd); ::shutdown(fd, SHUT_RDWR); }));
    }
  });
  return p;
}

ConnectProxy::~ConnectProxy() { Stop(); }

void ConnectProxy::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  Impl& im = *impl_;
  char b = 1;
  (void)!::write(im.wake[1], &b, 1);
  im.acceptThread.join();
  for (auto& [fd, t] : im.conns) {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
  ::close(im.listenFd);
  ::close(im.wake[0]);
  ::close(im.wake[1]);
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace kubestub
