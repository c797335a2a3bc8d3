#include "platform/kube/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace platform::kube {

std::string URL::UserInfoPart() const {
  if (!HasUser) return "";
  return User + (HasPassword ? ":" + Password : "") + "@";
}

std::string URL::PortOrDefault() const {
  if (!Port.empty()) return Port;
  if (Scheme == "https") return "443";
  if (Scheme == "http") return "80";
  if (Scheme == "socks5") return "1080";
  return "";
}

std::optional<URL> ParseURL(std::string_view raw) {
  URL u;
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos) {
    u.Path = std::string(raw);
    return u;
  }
  std::string_view scheme = raw.substr(0, sep);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    u.Scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = raw.substr(sep + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.Path = std::string(rest.substr(slash));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view ui = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.HasUser = true;
    size_t colon = ui.find(':');
    if (colon != std::string_view::npos) {
      u.User = std::string(ui.substr(0, colon));
      u.Password = std::string(ui.substr(colon + 1));
      u.HasPassword = true;
    } else {
      u.User = std::string(ui);
    }
  }
  u.Host = std::string(authority);
  std::string_view hp = authority;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.Hostname = std::string(hp.substr(1, close - 1));
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      u.Port = std::string(after.substr(1));
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      u.Hostname = std::string(hp.substr(0, colon));
      u.Port = std::string(hp.substr(colon + 1));
    } else {
      u.Hostname = std::string(hp);
    }
  }
  for (char c : u.Port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return u;
}

std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' ||
                c == '&' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

namespace {

// An address as 16 bytes (IPv4 mapped into IPv6) and its kind.
struct IPAddr {
  unsigned char b[16] = {};
  bool v4 = false;
};

std::optional<IPAddr> ParseIP(const std::string& s) {
  IPAddr a;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a.v4 = true;
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(a.b + 12, v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b) == 1) return a;
  return std::nullopt;
}

std::string LowerTrim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  std::string out(b == std::string_view::npos ? std::string_view() : s.substr(b, e - b + 1));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool NoProxyMatches(std::string_view list, std::string_view hostIn, std::string_view port) {
  std::string host = LowerTrim(hostIn);
  auto ip = ParseIP(host);
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string e = LowerTrim(list.substr(i, j - i));
    i = j + 1;
    if (e.empty()) continue;
    if (e == "*") return true;
    if (size_t slash = e.find('/'); slash != std::string::npos) {
      auto net = ParseIP(e.substr(0, slash));
      char* end = nullptr;
      long bits = std::strtol(e.c_str() + slash + 1, &end, 10);
      if (!ip || !net || *end != '\0' || net->v4 != ip->v4) continue;
      if (net->v4) bits += 96;
      if (bits < 0 || bits > 128) continue;
      bool same = true;
      for (int k = 0; k < 16 && same; ++k) {
        long keep = std::clamp(bits - 8L * k, 0L, 8L);
        unsigned char mask = keep == 0 ? 0 : static_cast<unsigned char>(0xff << (8 - keep));
        same = (net->b[k] & mask) == (ip->b[k] & mask);
      }
      if (same) return true;
      continue;
    }
    std::string ePort;
    if (e.front() == '[') {
      size_t close = e.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < e.size() && e[close + 1] == ':') ePort = e.substr(close + 2);
      e = e.substr(1, close - 1);
    } else if (size_t c = e.rfind(':'); c != std::string::npos && e.find(':') == c) {
      ePort = e.substr(c + 1);
      e = e.substr(0, c);
    }
    if (!ePort.empty() && ePort != port) continue;
    if (auto eip = ParseIP(e)) {
      if (ip && std::memcmp(eip->b, ip->b, 16) == 0) return true;
      continue;
    }
    bool subdomainsOnly = false;
    if (e.rfind("*.", 0) == 0) {
      e = e.substr(2);
      subdomainsOnly = true;
    } else if (e.front() == '.') {
      e = e.substr(1);
      subdomainsOnly = true;
    }
    if (e.empty()) continue;
    if (!subdomainsOnly && host == e) return true;
    if (host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
        host[host.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace platform::kube
