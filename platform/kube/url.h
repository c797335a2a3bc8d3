// The URL operations the cluster client needs, on Boost.URL: splitting a
// server, proxy or redirect address into its parts, resolving a redirect's
// Location against the request it answers, and escaping a path segment.
//
// A text with "://" parses when it is an RFC 3986 URI reference. One
// without ("localhost:6443", "api.example.com") is all path, with no scheme
// and no host, so callers can tell it apart and put a scheme in front. The
// user and password come percent-decoded, as Go's url.URL hands them out;
// every other part is kept as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::kube {

struct URL {
  std::string Scheme;          // lower case
  std::string User, Password;  // percent-decoded
  bool HasUser = false, HasPassword = false;
  std::string Host;                      // "host:port", "[::1]:6443", as written
  std::string Hostname;                  // without brackets and port, percent-decoded
  std::string Port;                      // digits, may be empty
  std::string Path, RawQuery, Fragment;  // as written
  std::string RawUserInfo;               // the user and password as written

  // "user:password@" as written, or "" (for rebuilding a URL).
  std::string UserInfoPart() const;
  // Port, or the scheme's default (443 for https, 80 for http, 1080 for socks5).
  std::string PortOrDefault() const;
};

// Nullopt when the text is not a URL reference at all (a character that
// needs escaping, a bad %-escape, a port that is not digits, an unclosed or
// bad IP literal). As Go does, a userinfo may hold a bare "@": the last "@"
// of the authority ends it.
std::optional<URL> ParseURL(std::string_view raw);

// The URL that `ref` (a Location header: absolute, or relative to `base`)
// names, resolved as RFC 3986 section 5 says: relative paths merged with the
// base's directory, dot segments removed. `base` is an absolute URL.
// Nullopt when either does not parse.
std::optional<URL> ResolveReference(std::string_view base, std::string_view ref);

// Go's url.PathEscape: everything but unreserved characters and the sub-delims
// allowed in a path segment is %-escaped.
std::string PathEscape(std::string_view s);

// "host:port", with brackets around a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Whether a NO_PROXY list exempts host (reached on port) from the proxy, as
// Go reads the list: comma-separated; "*" exempts every host; an IP address
// or CIDR block matches addresses; "foo.com" matches foo.com and its
// subdomains, ".foo.com" (or "*.foo.com") only the subdomains; an entry may
// end in ":port" to apply to that port only. Case-insensitive.
bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port);

}  // namespace platform::kube
