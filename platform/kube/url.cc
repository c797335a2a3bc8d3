#include "platform/kube/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace platform::kube {

std::string URL::UserInfoPart() const {
  if (!HasUser) return "";
  return RawUserInfo + "@";
}

std::string URL::PortOrDefault() const {
  if (!Port.empty()) return Port;
  if (Scheme == "https") return "443";
  if (Scheme == "http") return "80";
  if (Scheme == "socks5") return "1080";
  return "";
}

namespace {

namespace urls = boost::urls;

// Go reads a userinfo up to the authority's last "@", so a password may hold
// a bare one; RFC 3986 allows none there. Escaping the earlier ones lets
// Boost read what Go reads. Nullopt when there is nothing to escape.
std::optional<std::string> EscapeInnerAts(std::string_view raw) {
  const size_t slashes = raw.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = raw.substr(0, slashes);
  if (!scheme.empty() &&
      (scheme.back() != ':' || scheme.find_first_of("/?#") != std::string_view::npos)) {
    return std::nullopt;
  }
  const size_t begin = slashes + 2;
  const std::string_view authority = raw.substr(begin, raw.find_first_of("/?#", begin) - begin);
  const size_t last = authority.rfind('@');
  if (last == std::string_view::npos || authority.find('@') == last) return std::nullopt;
  std::string out(raw.substr(0, begin));
  for (char c : authority.substr(0, last)) {
    if (c == '@') {
      out += "%40";
    } else {
      out.push_back(c);
    }
  }
  out.append(raw.substr(begin + last));
  return out;
}

std::optional<URL> FromView(const urls::url_view_base& v) {
  // Boost 1.81 takes text after the authority that does not start with "/"
  // as a path ("http://h:12a/" as port 12 and path "a/"; boostorg/url#636).
  // RFC 3986 has no such URL, and neither has Go.
  if (v.has_authority() && !v.encoded_path().empty() && !v.encoded_path().starts_with('/')) {
    return std::nullopt;
  }
  URL u;
  u.Scheme = std::string(v.scheme());
  for (char& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.has_userinfo()) {
    u.HasUser = true;
    u.User = v.user();
    u.HasPassword = v.has_password();
    u.Password = v.password();
    u.RawUserInfo = std::string(v.encoded_userinfo());
  }
  u.Host = std::string(v.encoded_host_and_port());
  u.Hostname = v.host_address();
  u.Port = std::string(v.port());
  u.Path = std::string(v.encoded_path());
  u.RawQuery = std::string(v.encoded_query());
  u.Fragment = std::string(v.encoded_fragment());
  return u;
}

urls::result<urls::url_view> ParseReference(std::string_view raw, std::string& escaped) {
  if (auto e = EscapeInnerAts(raw)) {
    escaped = std::move(*e);
    raw = escaped;
  }
  return urls::parse_uri_reference(raw);
}

}  // namespace

std::optional<URL> ParseURL(std::string_view raw) {
  // A host and port without a scheme reads as a scheme and a path
  // ("localhost:6443"), or not at all ("127.0.0.1:6443"): without "://" the
  // callers are given all of it as the path, with no scheme and no host.
  if (raw.find("://") == std::string_view::npos) {
    URL u;
    u.Path = std::string(raw);
    return u;
  }
  std::string escaped;
  auto v = ParseReference(raw, escaped);
  if (!v) return std::nullopt;
  return FromView(*v);
}

std::optional<URL> ResolveReference(std::string_view base, std::string_view ref) {
  auto b = urls::parse_uri(base);
  std::string escaped;
  auto r = ParseReference(ref, escaped);
  if (!b || !r) return std::nullopt;
  urls::url resolved;
  if (!urls::resolve(*b, *r, resolved)) return std::nullopt;
  auto u = FromView(resolved);
  // Boost 1.81 keeps the ".." segments that would climb above the root
  // ("http://a/../g"; boostorg/url#808); RFC 3986 drops them.
  while (u && (u->Path.starts_with("/../") || u->Path == "/..")) {
    u->Path.erase(1, u->Path.size() == 3 ? 2 : 3);
  }
  return u;
}

std::string PathEscape(std::string_view s) {
  static constexpr auto kSegmentChars = urls::unreserved_chars + "$&+,;=:@";
  return urls::encode(s, kSegmentChars);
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
