#include "tools/kubestub/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/util/text.h"
#include "tools/kubestub/certs.h"

namespace kubestub {

namespace errors = platform::errors;

// The client's side of a proxied connection: plain TCP, or TLS for an
// https proxy.
struct Side {
  // Borrowed, like ssl: Side frees neither. Serve frees the SSL object and Stop closes the
  // descriptor.
  int fd;
  SSL* ssl = nullptr;
  // Over TLS a clean close and an error both give -1, while plain TCP gives 0 at the end of the
  // stream, so callers test for n <= 0.
  ssize_t Recv(char* buf, size_t n) {
    if (!ssl) return ::recv(fd, buf, n, 0);
    int r = SSL_read(ssl, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  // A partial write counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an error
  // instead of a SIGPIPE that would end the process.
  bool Send(const char* buf, size_t n) {
    if (!ssl) return ::send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    return SSL_write(ssl, buf, static_cast<int>(n)) == static_cast<int>(n);
  }
  // Bytes that OpenSSL has already decrypted are invisible to poll on the socket, so Relay asks
  // here before it waits.
  bool Pending() const { return ssl && SSL_pending(ssl) > 0; }
};

// Threads hold plain references to this object, so it must live until Stop has joined them.
struct ConnectProxy::Impl {
  SSL_CTX* tls = nullptr;  // null: a plain proxy
  std::string caPEM;
  int listenFd = -1;
  // Writing a byte to wake[1] makes the accept thread's poll return through wake[0].
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  // Guards targets, refused and the adding of entries to conns.
  mutable std::mutex mu;
  std::vector<std::string> targets;
  std::string credentials;  // "" accepts anyone
  // What each refused client sent, as "user:password", or "" when it offered nothing usable.
  std::vector<std::string> refused;
  std::list<std::pair<int, std::thread>> conns;

  // Returns a connected socket that the caller must close, or -1. Splitting at the last colon
  // keeps IPv6 whole: "[::1]:443" gives host "[::1]", stripped to "::1", and port "443".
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
      // Resets the result after a failed address, so that running out of addresses returns -1 and
      // not a closed descriptor.
      fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
  }

  // TCP may deliver a message in pieces, so this loops until n bytes are in. With n = 0 it
  // succeeds without reading, which lets empty user names and passwords through.
  static bool RecvAll(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void Refuse(std::string sent) {
    std::lock_guard lock(mu);
    refused.push_back(std::move(sent));
  }

  // RFC 1928 CONNECT (no authentication, or a username and password: any,
  // or the proxy's own when it has credentials); the target may be an IPv4,
  // IPv6 or domain address.
  void ServeSocks(int fd) {
    // Holds the version and the number of methods offered. Serve has already seen the version
    // byte, 5, by peeking.
    unsigned char g[2];
    if (!RecvAll(fd, reinterpret_cast<char*>(g), 2)) return;
    std::string methods(g[1], '\0');
    if (!RecvAll(fd, methods.data(), methods.size())) return;
    // An open proxy prefers method 0 (no authentication) and takes 2 (username and password) only
    // when 0 is not offered; one with credentials insists on 2. For a client offering both, the
    // first picks 0 and the second 2. If nothing fits, the answer is 0xff.
    bool userPass =
        methods.find('\0') == std::string::npos && methods.find('\x02') != std::string::npos;
    if (!credentials.empty()) userPass = methods.find('\x02') != std::string::npos;
    unsigned char pick[2] = {5, static_cast<unsigned char>(userPass ? 2 : 0)};
    if (!userPass && (!credentials.empty() || methods.find('\0') == std::string::npos))
      pick[1] = 0xff;
    // A refusal is noted before the answer goes out: the client may look
    // as soon as it has the answer.
    if (pick[1] == 0xff && !credentials.empty()) Refuse("");
    (void)!::send(fd, pick, 2, MSG_NOSIGNAL);
    if (pick[1] == 0xff) return;
    // The exchange is a version byte, then user name and password, each preceded by a one-byte
    // length and so at most 255 bytes long.
    if (userPass) {
      unsigned char v[2];
      if (!RecvAll(fd, reinterpret_cast<char*>(v), 2)) return;
      std::string user(v[1], '\0');
      if (!RecvAll(fd, user.data(), user.size())) return;
      unsigned char pl;
      if (!RecvAll(fd, reinterpret_cast<char*>(&pl), 1)) return;
      std::string pass(pl, '\0');
      if (!RecvAll(fd, pass.data(), pass.size())) return;
      const bool accepted = credentials.empty() || user + ":" + pass == credentials;
      if (!accepted) Refuse(user + ":" + pass);
      unsigned char ok[2] = {1, static_cast<unsigned char>(accepted ? 0 : 1)};
      (void)!::send(fd, ok, 2, MSG_NOSIGNAL);
      if (!accepted) return;
    }
    // Version, command, reserved byte and address type. A command other than 1 (CONNECT) ends the
    // connection without a reply.
    unsigned char h[4];
    if (!RecvAll(fd, reinterpret_cast<char*>(h), 4) || h[1] != 1) return;
    std::string host;
    if (h[3] == 1 || h[3] == 4) {
      unsigned char a[16];
      size_t n = h[3] == 1 ? 4 : 16;
      if (!RecvAll(fd, reinterpret_cast<char*>(a), n)) return;
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(h[3] == 1 ? AF_INET : AF_INET6, a, text, sizeof text);
      // The brackets let Dial find the port after the last colon, as in "[::1]:443".
      host = h[3] == 1 ? text : "[" + std::string(text) + "]";
    } else if (h[3] == 3) {
      unsigned char len;
      if (!RecvAll(fd, reinterpret_cast<char*>(&len), 1)) return;
      host.assign(len, '\0');
      if (!RecvAll(fd, host.data(), len)) return;
    } else {
      return;
    }
    unsigned char pb[2];
    if (!RecvAll(fd, reinterpret_cast<char*>(pb), 2)) return;
    // The port arrives high byte first: bytes 1 and 187 give 1 * 256 + 187 = 443.
    std::string target = host + ":" + std::to_string(pb[0] << 8 | pb[1]);
    {
      // Noted before dialling, so Targets() also lists targets that could not be reached.
      std::lock_guard lock(mu);
      targets.push_back(target);
    }
    int up = Dial(target);
    unsigned char rep[10] = {5, static_cast<unsigned char>(up < 0 ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
    (void)!::send(fd, rep, sizeof rep, MSG_NOSIGNAL);
    if (up < 0) return;
    Side client{fd};
    // Nothing is pending, because RecvAll took exactly the handshake's bytes from the socket.
    Relay(client, up, "");
  }

  // Takes over up and closes it at the end; the client's socket stays with the caller. When either
  // side ends or fails, both directions stop.
  void Relay(Side& client, int up, const std::string& pending) {
    char buf[16384];
    if (!pending.empty()) (void)!::send(up, pending.data(), pending.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{client.fd, POLLIN, 0}, {up, POLLIN, 0}};
    bool done = false;
    while (!stopping && !done) {
      // The 200 ms limit bounds how long an idle tunnel takes to notice stopping.
      if (!client.Pending() && ::poll(p, 2, 200) < 0) break;
      if (client.Pending() || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = client.Recv(buf, sizeof buf);
        if (n <= 0 || ::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
        p[0].revents = 0;
        // Client data goes first. Upstream data waits in its socket, and the next poll reports it
        // again.
        continue;
      }
      // Hang-ups and errors count as readable so that recv reports them and ends the loop.
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0 || !client.Send(buf, static_cast<size_t>(n))) done = true;
      }
    }
    ::close(up);
  }

  void Serve(int fd) {
    Side client{fd};
    if (tls) {
      client.ssl = SSL_new(tls);
      // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open for the accept
      // lambda's shutdown and for Stop.
      SSL_set_fd(client.ssl, fd);
      if (SSL_accept(client.ssl) == 1) ServeConnect(client);
      SSL_free(client.ssl);
      ERR_clear_error();
      return;
    }
    // Peeking leaves the byte for the handler to read. SOCKS5 opens with the value 5, while an
    // HTTP request opens with a letter, so one byte tells them apart.
    char first;
    if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
    if (first == 5) return ServeSocks(fd);
    ServeConnect(client);
  }

  // The decoded "user:password" of a request head's Proxy-Authorization
  // (Basic), or "" when it has none.
  static std::string BasicCredentials(std::string_view head) {
    // Starts at the first line break and so skips the request line. Each round takes the text
    // between two breaks; the blank line at the end has no colon and is passed over.
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      const size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next - (at + 2));
      at = next;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !boost::iequals(line.substr(0, colon), "Proxy-Authorization")) {
        continue;
      }
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Another scheme or undecodable Base64 counts as no credentials. "Basic dTpw" gives "u:p".
      if (!value.starts_with("Basic ")) return "";
      auto decoded = platform::util::Base64Decode(value.substr(6));
      return decoded ? *decoded : "";
    }
    return "";
  }

  void ServeConnect(Side& client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = client.Recv(buf, sizeof buf);
      // The size is tested before appending, so the head can grow to 65536 + 16384 bytes before
      // the connection is dropped.
      if (n <= 0 || head.size() > 65536) return;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n") + 4;
    // A client may send its first tunnel bytes along with the head; Relay forwards them, or they
    // would be lost.
    std::string rest = head.substr(end);
    auto reply = [&](const char* text) { return client.Send(text, std::strlen(text)); };
    if (head.rfind("CONNECT ", 0) != 0) {
      reply("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (!credentials.empty()) {
      const std::string sent = BasicCredentials(head.substr(0, end));
      // A missing header gives "", which differs from the configured credentials and so also gets
      // 407. The refusal is noted before the reply, as in ServeSocks.
      if (sent != credentials) {
        Refuse(sent);
        reply(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"kubestub\"\r\nContent-Length: 0\r\n\r\n");
        return;
      }
    }
    // Skips the 8 characters of "CONNECT " and stops at the next space: "CONNECT a.test:443
    // HTTP/1.1" gives "a.test:443".
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lock(mu);
      targets.push_back(target);
    }
    int up = Dial(target);
    if (up < 0) {
      reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    reply("HTTP/1.1 200 Connection established\r\n\r\n");
    Relay(client, up, rest);
  }
};

errors::Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(bool tls,
                                                                  std::string credentials) {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  p->impl_ = std::make_shared<Impl>();
  Impl& im = *p->impl_;
  im.credentials = std::move(credentials);
  if (tls) {
    // Each TLS proxy makes its own CA; a client needs CAPEM() to verify the certificate.
    auto ca = CertificateAuthority::Generate("proxy-ca");
    if (!ca) return errors::Fail(ca.error());
    auto cert = ca->IssueServer({"localhost"}, {"127.0.0.1"});
    if (!cert) return errors::Fail(cert.error());
    im.caPEM = ca->CertPEM();
    im.tls = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert->CertPEM.data(), static_cast<int>(cert->CertPEM.size()));
    BIO* kb = BIO_new_mem_buf(cert->KeyPEM.data(), static_cast<int>(cert->KeyPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    bool ok =
        x && k && SSL_CTX_use_certificate(im.tls, x) == 1 && SSL_CTX_use_PrivateKey(im.tls, k) == 1;
    // The context keeps its own references to certificate and key, so these can go.
    X509_free(x);
    EVP_PKEY_free(k);
    if (!ok) return errors::Fail(errors::New("proxy certificate"));
  }
  im.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(im.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(im.listenFd, 64) != 0) {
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
      // Checked before accepting, so no connection is taken once Stop has written to the pipe.
      if (pf[1].revents) return;
      int fd = ::accept4(im.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(im.mu);
      im.conns.emplace_back(fd, std::thread([&im, fd] {
                              // The thread only shuts the socket down, which tells the client it
                              // is over. The descriptor stays open until Stop, so its number
                              // cannot be reused for another socket that Stop would then shut
                              // down.
                              im.Serve(fd);
                              ::shutdown(fd, SHUT_RDWR);
                            }));
    }
  });
  return p;
}

ConnectProxy::~ConnectProxy() { Stop(); }

void ConnectProxy::Stop() {
  // The exchange lets one caller through, so the destructor does nothing after an explicit Stop.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  Impl& im = *impl_;
  char b = 1;
  (void)!::write(im.wake[1], &b, 1);
  // Once this thread is gone nothing adds to conns, so the loop below needs no lock. Holding mu
  // there could deadlock: a handler may need it to finish before its join returns.
  im.acceptThread.join();
  for (auto& [fd, t] : im.conns) {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
  ::close(im.listenFd);
  ::close(im.wake[0]);
  ::close(im.wake[1]);
  if (im.tls) SSL_CTX_free(im.tls);
}

std::string ConnectProxy::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
// Empty for a plain proxy.
const std::string& ConnectProxy::CAPEM() const { return impl_->caPEM; }
// The same port as URL(). Only a plain proxy answers SOCKS, since Serve sends TLS connections
// straight to ServeConnect.
std::string ConnectProxy::SocksURL() const {
  return "socks5://127.0.0.1:" + std::to_string(impl_->port);
}

// Leaves the list of refusals as it is.
void ConnectProxy::ClearTargets() {
  std::lock_guard lock(impl_->mu);
  impl_->targets.clear();
}

// Returns a copy made under the lock, as Targets does, so the caller can walk it while connections
// go on adding entries.
std::vector<std::string> ConnectProxy::Refused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace kubestub
