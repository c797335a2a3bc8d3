#include "platform/kube/url.h"

#include <cctype>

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
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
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
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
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
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace platform::kube
