// The few URL operations the cluster client needs: splitting a server or
// proxy address into its parts and escaping a path segment. Only the
// "scheme://authority/path?query#fragment" form is understood; anything
// without "://" has no scheme and no host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::kube {

struct URL {
  std::string Scheme;  // lower case
  std::string User, Password;
  bool HasUser = false, HasPassword = false;
  std::string Host;      // "host:port", "[::1]:6443"
  std::string Hostname;  // without brackets and port
  std::string Port;      // may be empty
  std::string Path, RawQuery, Fragment;

  // "user:password@" or "" (for rebuilding a URL).
  std::string UserInfoPart() const;
  // Port, or the scheme's default (443 for https, 80 for http, 1080 for socks5).
  std::string PortOrDefault() const;
};

// Nullopt when the text is not a URL at all (bad scheme characters, bad port,
// unclosed IPv6 bracket).
std::optional<URL> ParseURL(std::string_view raw);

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
