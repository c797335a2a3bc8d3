// Fuzz target for the URL handling of server and proxy addresses.
//
// The first byte picks the operation; the rest is its text.
//   0  ParseURL: a parsed URL with an authority put back together parses
//      to the same parts; the port is digits only. ResolveReference of the
//      text as a Location against a request's URL: when it has a host, a
//      path with no "." or ".." segment left; the request's host when the
//      text names none
//   1  PathEscape: the result holds only unreserved characters, the path's
//      sub-delimiters and %XX escapes, and unescaping it gives the text back
//   2  JoinHostPort: "host:port" (bracketed when host has a colon) parses
//      back as that host and port, for a host that a URL can hold as it is
//      (an IPv6 address, or a name of unreserved characters and sub-delims)
//   3  NoProxyMatches: the text is "list\nhost\nport"; it must not crash,
//      and "*" exempts every host
#include <boost/url/ipv6_address.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/kube/url.h"

namespace {

namespace kube = platform::kube;

[[noreturn]] void fail(const std::string& what, std::string_view in) {
  std::fprintf(stderr, "url_fuzz: %s\ninput: %.*s\n", what.c_str(), static_cast<int>(in.size()),
               in.data());
  std::abort();
}

std::string rebuild(const kube::URL& u) {
  std::string s = u.Scheme + "://" + u.UserInfoPart() + u.Host + u.Path;
  if (!u.RawQuery.empty()) s += "?" + u.RawQuery;
  if (!u.Fragment.empty()) s += "#" + u.Fragment;
  return s;
}

bool same(const kube::URL& a, const kube::URL& b) {
  return a.Scheme == b.Scheme && a.User == b.User && a.Password == b.Password &&
         a.HasUser == b.HasUser && a.HasPassword == b.HasPassword && a.Host == b.Host &&
         a.Hostname == b.Hostname && a.Port == b.Port && a.Path == b.Path &&
         a.RawQuery == b.RawQuery && a.Fragment == b.Fragment;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // PathEscape writes upper case only
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      // (A URL without an authority may keep "/." before "//": it is no
      // redirect to follow.)
      if (auto r = kube::ResolveReference("https://h:6443/apis/g/v1/namespaces/ns/apps/a", in);
          r && !r->Host.empty()) {
        const std::string path = "/" + r->Path + "/";
        if (path.find("/./") != std::string::npos || path.find("/../") != std::string::npos) {
          fail("a dot segment left in the resolved path " + r->Path, in);
        }
        if (!in.starts_with("//") && in.find(':') == std::string_view::npos &&
            r->Host != "h:6443") {
          fail("a relative reference moved to host " + r->Host, in);
        }
      }
      auto u = kube::ParseURL(in);
      if (!u) return 0;
      for (char c : u->Port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) fail("a port that is not digits", in);
      }
      // No "://" (all of it is the path), or a scheme without an authority
      // ("x:a://b"), which "scheme://" would not give back.
      if (u->Scheme.empty() || u->Host.empty()) return 0;
      auto again = kube::ParseURL(rebuild(*u));
      if (!again) fail("the rebuilt URL " + rebuild(*u) + " does not parse", in);
      if (!same(*u, *again)) fail("the rebuilt URL " + rebuild(*u) + " parses to other parts", in);
      return 0;
    }
    case 1: {
      const std::string e = kube::PathEscape(in);
      std::string back;
      for (size_t i = 0; i < e.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(e[i]);
        if (c == '%') {
          if (i + 2 >= e.size()) fail("a cut-off escape in " + e, in);
          const int hi = hexval(e[i + 1]), lo = hexval(e[i + 2]);
          if (hi < 0 || lo < 0) fail("a bad escape in " + e, in);
          back.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
        if (!std::isalnum(c) &&
            std::string_view("-_.~$&+,;=:@").find(static_cast<char>(c)) == std::string_view::npos) {
          fail("an unescaped reserved character in " + e, in);
        }
        back.push_back(static_cast<char>(c));
      }
      if (back != in) fail("unescaping " + e + " does not give the text back", in);
      return 0;
    }
    case 2: {
      const size_t nl = in.find('\n');
      if (nl == std::string_view::npos) return 0;
      const std::string_view host = in.substr(0, nl), port = in.substr(nl + 1);
      // Only what a host and port can be: an IPv6 address, or a name of
      // characters that need no escaping.
      if (host.empty()) return 0;
      if (host.find(':') != std::string_view::npos) {
        if (!boost::urls::parse_ipv6_address(host)) return 0;
      } else {
        for (char c : host) {
          if (!std::isalnum(static_cast<unsigned char>(c)) &&
              std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
            return 0;
          }
        }
      }
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
      }
      const std::string joined = kube::JoinHostPort(host, port);
      auto u = kube::ParseURL("https://" + joined);
      if (!u) fail("https://" + joined + " does not parse", in);
      if (u->Hostname != host || u->Port != port) {
        fail("https://" + joined + " parses as " + u->Hostname + " and " + u->Port, in);
      }
      return 0;
    }
    default: {
      const size_t a = in.find('\n');
      const size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
      if (b == std::string_view::npos) return 0;
      const std::string_view list = in.substr(0, a), host = in.substr(a + 1, b - a - 1),
                             port = in.substr(b + 1);
      (void)kube::NoProxyMatches(list, host, port);
      if (!host.empty() && !kube::NoProxyMatches("*", host, port))
        fail("\"*\" does not exempt " + std::string(host), in);
      return 0;
    }
  }
}

#ifdef ORVANTA_FUZZ_STANDALONE
#include "fuzz/replay_main.h"
#endif
