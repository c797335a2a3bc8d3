/*
 * Turns kubeconfig YAML into the Config a client connects with. LoadKubeconfigFiles reads the
 * files, and ParseKubeconfig decodes each through Decoder into maps keyed by name.
 * MergeKubeconfigs joins these, the earlier file winning, and makes relative paths absolute.
 * ClientConfigFor follows the current context to one user and one cluster, validates both and
 * copies their settings out. Decoding stops at the first error in a file, whereas loading and
 * validation gather their errors and report them together. Paths are resolved against the
 * LocationOfOrigin that parsing stamps on entries, so merging must come before ClientConfigFor,
 * which opens those files.
 */
#include "platform/kube/kubeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "platform/kube/internal.h"
#include "platform/kube/url.h"

namespace platform::kube {
namespace {

using errors::Error;
using errors::Fail;

// Compared with the "name" of a cluster's extension entries. The matching entry's content becomes
// the exec plugin's ClusterConfig.
constexpr const char* kExecExtensionKey = "client.authentication.k8s.io/exec";

// The file is read as YAML and decoded the way client-go decodes its JSON
// form, so type mismatches are reported in encoding/json's words.
struct Decoder {
  // Names the node's kind for error texts. Scalars of every sort, numbers and booleans included,
  // are reported as "string".
  std::string KindOf(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Map:
        return "object";
      case YAML::NodeType::Sequence:
        return "array";
      default:
        return "string";
    }
  }
  // A list given as a cluster's server, for example, reads "json: cannot unmarshal array into Go
  // struct field Cluster.clusters.cluster.server of type string".
  Error TypeError(const YAML::Node& n, const std::string& field, const std::string& goType) {
    return Plain("json: cannot unmarshal " + KindOf(n) + " into Go struct field " + field +
                 " of type " + goType);
  }

  // A missing key and an explicit null count as the same thing, so both leave a field at its
  // default. The test for a missing node must come first, because yaml-cpp throws when asked for
  // the type of a node that a lookup did not find.
  static bool IsNull(const YAML::Node& n) { return !n || n.IsNull(); }

  // Takes the scalar's text whatever it looks like, so an unquoted 123 becomes "123". Only maps
  // and lists are refused.
  errors::Result<std::string> Str(const YAML::Node& n, const std::string& field) {
    if (IsNull(n)) return std::string();
    if (!n.IsScalar()) return Fail(TypeError(n, field, "string"));
    return n.Scalar();
  }

  errors::Result<bool> Bool(const YAML::Node& n, const std::string& field) {
    if (IsNull(n)) return false;
    // yaml-cpp tags a quoted scalar "!", so a quoted "true" is a string here and ends in the type
    // error, while a bare true or yes is accepted.
    if (n.IsScalar() && n.Tag() != "!") {
      static const std::set<std::string> yes = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                "True", "TRUE", "on",  "On",  "ON"};
      static const std::set<std::string> no = {"n",     "N",     "no",  "No",  "NO", "false",
                                               "False", "FALSE", "off", "Off", "OFF"};
      if (yes.count(n.Scalar())) return true;
      if (no.count(n.Scalar())) return false;
    }
    return Fail(TypeError(n, field, "bool"));
  }

  // A []byte field: Base64 text in the file.
  errors::Result<std::string> Bytes(const YAML::Node& n, const std::string& field) {
    if (IsNull(n)) return std::string();
    if (!n.IsScalar()) return Fail(TypeError(n, field, "[]uint8"));
    // A Base64 failure is passed on as the decoder words it, without the field's name.
    return Base64Decode(n.Scalar());
  }

  errors::Result<std::vector<std::string>> Strings(const YAML::Node& n, const std::string& field) {
    std::vector<std::string> out;
    if (IsNull(n)) return out;
    if (!n.IsSequence()) return Fail(TypeError(n, field, "[]string"));
    for (const auto& e : n) {
      // A null element becomes an empty string and keeps its place in the list. Errors name the
      // list's field, not the element's position.
      auto s = Str(e, field);
      if (!s) return Fail(s.error());
      out.push_back(*s);
    }
    return out;
  }

  // Converts a YAML tree of unknown shape, guessing each plain scalar's type from its text. The
  // order of the tests matters: quoted text first, then booleans and null, then integer, then
  // floating point, and a string when nothing else fits.
  static boost::json::value ToJSON(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Map: {
        boost::json::object o;
        for (const auto& kv : n) o[kv.first.Scalar()] = ToJSON(kv.second);
        return o;
      }
      case YAML::NodeType::Sequence: {
        boost::json::array a;
        for (const auto& e : n) a.push_back(ToJSON(e));
        return a;
      }
      case YAML::NodeType::Scalar: {
        const std::string& s = n.Scalar();
        // Quoting keeps the text as it is: "5" in quotes stays a string, a bare 5 becomes a
        // number.
        if (n.Tag() == "!") return boost::json::string(s);
        if (s == "true" || s == "True" || s == "TRUE") return true;
        if (s == "false" || s == "False" || s == "FALSE") return false;
        if (s == "null" || s == "~") return nullptr;
        int64_t i;
        auto r = std::from_chars(s.data(), s.data() + s.size(), i);
        // The whole text must be consumed, so 12ab is not read as 12. An integer beyond int64,
        // such as 9223372036854775808, fails here with a range error and is taken as a double
        // below.
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return i;
        double d;
        auto rd = std::from_chars(s.data(), s.data() + s.size(), d);
        if (!s.empty() && rd.ec == std::errc() && rd.ptr == s.data() + s.size()) return d;
        return boost::json::string(s);
      }
      default:
        return nullptr;
    }
  }

  // The entries of a named list ("clusters", "users", "contexts"): each an
  // object with "name" and the entry under `inner`.
  template <class T, class F>
  errors::Status Named(const YAML::Node& list, const std::string& key, const std::string& inner,
                       const std::string& goList, const std::string& goMap,
                       std::map<std::string, T>& out, F decodeOne) {
    // An absent list is no error and leaves the map empty.
    if (IsNull(list)) return {};
    if (!list.IsSequence()) return Fail(TypeError(list, "Config." + key, "[]v1." + goList));
    for (const auto& e : list) {
      // A null item, such as a lone dash, is skipped rather than refused.
      if (IsNull(e)) continue;
      if (!e.IsMap()) return Fail(TypeError(e, "Config." + key, "v1." + goList));
      auto name = Str(e["name"], goList + ".name");
      if (!name) return Fail(name.error());
      // An entry without a body is still stored, with every field at its default. The name is then
      // found later, and a cluster of this kind fails validation for having no server instead of
      // counting as absent.
      T entry{};
      const YAML::Node body = e[inner];
      if (!IsNull(body)) {
        if (!body.IsMap())
          return Fail(TypeError(body, goList + "." + key + "." + inner, "v1." + goMap));
        auto st = decodeOne(body, entry);
        if (!st) return st;
      }
      // Names must be unique within one file, even if the two entries are identical. The same name
      // in two files is allowed and is settled by MergeKubeconfigs.
      if (out.count(*name)) {
        // client-go also prints the whole list here; it may hold credentials,
        // so only the name is given.
        return Fail(Plain("error converting *[]" + goList + " into *map[string]*api." + goMap +
                          ": duplicate name \"" + *name + "\" in list"));
      }
      out.emplace(*name, std::move(entry));
    }
    return {};
  }

  // Finds the first extension entry with the exec key and returns its content as JSON. A list of
  // the wrong type, or items that are not maps, are passed over without an error, so other tools'
  // extensions do not make the file unusable.
  std::optional<boost::json::value> ExecExtension(const YAML::Node& exts) {
    if (IsNull(exts) || !exts.IsSequence()) return std::nullopt;
    for (const auto& e : exts) {
      if (e.IsMap() && e["name"] && e["name"].IsScalar() &&
          e["name"].Scalar() == kExecExtensionKey) {
        return ToJSON(e["extension"]);
      }
    }
    return std::nullopt;
  }

  // Fills c field by field and returns at the first bad one, so c may be half filled on failure.
  // Named then drops it, since it stores an entry only after decoding has succeeded.
  errors::Status DecodeCluster(const YAML::Node& n, KubeconfigCluster& c) {
    // The prefix serves error texts only; the lookups use the bare key.
    const std::string p = "Cluster.clusters.cluster.";
    auto server = Str(n["server"], p + "server");
    if (!server) return Fail(server.error());
    c.Server = *server;
    auto sni = Str(n["tls-server-name"], p + "tls-server-name");
    if (!sni) return Fail(sni.error());
    c.TLSServerName = *sni;
    auto insecure = Bool(n["insecure-skip-tls-verify"], p + "insecure-skip-tls-verify");
    if (!insecure) return Fail(insecure.error());
    c.InsecureSkipTLSVerify = *insecure;
    auto ca = Str(n["certificate-authority"], p + "certificate-authority");
    if (!ca) return Fail(ca.error());
    c.CertificateAuthority = *ca;
    auto caData = Bytes(n["certificate-authority-data"], p + "certificate-authority-data");
    if (!caData) return Fail(caData.error());
    c.CertificateAuthorityData = *caData;
    auto proxy = Str(n["proxy-url"], p + "proxy-url");
    if (!proxy) return Fail(proxy.error());
    c.ProxyURL = *proxy;
    auto dc = Bool(n["disable-compression"], p + "disable-compression");
    if (!dc) return Fail(dc.error());
    c.DisableCompression = *dc;
    c.ExecExtension = ExecExtension(n["extensions"]);
    return {};
  }

  // Decodes the command, arguments, environment and options of an exec plugin. Only types are
  // checked here; ValidateAuthInfo refuses an empty command, API version or variable name later,
  // and only for the user that is actually selected.
  errors::Status DecodeExec(const YAML::Node& n, ExecConfig& x) {
    const std::string p = "AuthInfo.users.user.exec.";
    auto cmd = Str(n["command"], p + "command");
    if (!cmd) return Fail(cmd.error());
    x.Command = *cmd;
    auto args = Strings(n["args"], p + "args");
    if (!args) return Fail(args.error());
    x.Args = *args;
    const YAML::Node env = n["env"];
    if (!IsNull(env)) {
      if (!env.IsSequence()) return Fail(TypeError(env, p + "env", "[]v1.ExecEnvVar"));
      for (const auto& e : env) {
        // Unlike the named lists, a null item in env is an error, because it is not a map.
        if (!e.IsMap()) return Fail(TypeError(e, p + "env", "v1.ExecEnvVar"));
        auto name = Str(e["name"], "ExecEnvVar.name");
        if (!name) return Fail(name.error());
        auto value = Str(e["value"], "ExecEnvVar.value");
        if (!value) return Fail(value.error());
        x.Env.push_back({*name, *value});
      }
    }
    auto api = Str(n["apiVersion"], p + "apiVersion");
    if (!api) return Fail(api.error());
    x.APIVersion = *api;
    auto hint = Str(n["installHint"], p + "installHint");
    if (!hint) return Fail(hint.error());
    x.InstallHint = *hint;
    auto pci = Bool(n["provideClusterInfo"], p + "provideClusterInfo");
    if (!pci) return Fail(pci.error());
    x.ProvideClusterInfo = *pci;
    auto mode = Str(n["interactiveMode"], p + "interactiveMode");
    if (!mode) return Fail(mode.error());
    x.InteractiveMode = *mode;
    // Older plugin API versions predate the field and default to IfAvailable;
    // v1 must say what it wants.
    if (x.InteractiveMode.empty() && (x.APIVersion == "client.authentication.k8s.io/v1beta1" ||
                                      x.APIVersion == "client.authentication.k8s.io/v1alpha1")) {
      // With v1 the field stays empty, and ValidateAuthInfo then reports that interactiveMode must
      // be specified.
      x.InteractiveMode = "IfAvailable";
    }
    return {};
  }

  errors::Status DecodeAuthInfo(const YAML::Node& n, KubeconfigAuthInfo& a) {
    const std::string p = "AuthInfo.users.user.";
    struct S {
      const char* key;
      std::string* dst;
    };
    // Each row ties a key to the string it fills, so another plain string field needs only another
    // row. An absent key writes an empty string.
    for (S s : {S{"client-certificate", &a.ClientCertificate}, S{"client-key", &a.ClientKey},
                S{"token", &a.Token}, S{"tokenFile", &a.TokenFile}, S{"username", &a.Username},
                S{"password", &a.Password}, S{"as", &a.Impersonate.UserName},
                S{"as-uid", &a.Impersonate.UID}}) {
      auto v = Str(n[s.key], p + s.key);
      if (!v) return Fail(v.error());
      *s.dst = *v;
    }
    auto cd = Bytes(n["client-certificate-data"], p + "client-certificate-data");
    if (!cd) return Fail(cd.error());
    a.ClientCertificateData = *cd;
    auto kd = Bytes(n["client-key-data"], p + "client-key-data");
    if (!kd) return Fail(kd.error());
    a.ClientKeyData = *kd;
    auto groups = Strings(n["as-groups"], p + "as-groups");
    if (!groups) return Fail(groups.error());
    a.Impersonate.Groups = *groups;
    const YAML::Node extra = n["as-user-extra"];
    if (!IsNull(extra)) {
      if (!extra.IsMap()) return Fail(TypeError(extra, p + "as-user-extra", "map[string][]string"));
      for (const auto& kv : extra) {
        auto vals = Strings(kv.second, p + "as-user-extra");
        if (!vals) return Fail(vals.error());
        // Each value must be a list; a key with a null value is kept with an empty list.
        a.Impersonate.Extra[kv.first.Scalar()] = *vals;
      }
    }
    const YAML::Node ap = n["auth-provider"];
    if (!IsNull(ap)) {
      if (!ap.IsMap()) return Fail(TypeError(ap, p + "auth-provider", "v1.AuthProviderConfig"));
      AuthProviderConfig cfg;
      auto name = Str(ap["name"], "AuthProviderConfig.name");
      if (!name) return Fail(name.error());
      cfg.Name = *name;
      const YAML::Node c = ap["config"];
      // Only scalar settings are taken. A config that is not a map, or a nested value inside it,
      // is left out without an error.
      if (!IsNull(c) && c.IsMap()) {
        for (const auto& kv : c) {
          if (kv.second.IsScalar()) cfg.Config[kv.first.Scalar()] = kv.second.Scalar();
        }
      }
      // Set only when the key is present and not null, so that validation can tell an absent
      // provider from an empty one. Exec below follows the same rule.
      a.AuthProvider = std::move(cfg);
    }
    const YAML::Node ex = n["exec"];
    if (!IsNull(ex)) {
      if (!ex.IsMap()) return Fail(TypeError(ex, p + "exec", "v1.ExecConfig"));
      ExecConfig x;
      auto st = DecodeExec(ex, x);
      if (!st) return st;
      a.Exec = std::move(x);
    }
    return {};
  }

  // A context holds only names. Whether the cluster and user exist is not checked until
  // ClientConfigFor looks them up.
  errors::Status DecodeContext(const YAML::Node& n, KubeconfigContext& c) {
    const std::string p = "Context.contexts.context.";
    auto cl = Str(n["cluster"], p + "cluster");
    if (!cl) return Fail(cl.error());
    c.Cluster = *cl;
    auto user = Str(n["user"], p + "user");
    if (!user) return Fail(user.error());
    c.AuthInfo = *user;
    auto ns = Str(n["namespace"], p + "namespace");
    if (!ns) return Fail(ns.error());
    c.Namespace = *ns;
    return {};
  }
};

bool IsAbs(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Makes ref absolute against base and cleans it. An empty ref means the setting is absent and must
// stay empty, as joining it would turn it into the directory itself.
void Resolve(std::string& ref, const std::string& base) {
  if (!ref.empty() && !IsAbs(ref)) ref = JoinPath(base, ref);
}

// Go's os.IsNotExist: the file or a directory on the way is missing.
bool NotExist(const std::string& path) {
  struct stat st;
  // The path is asked about again because a ReadFile failure carries only text, not the errno.
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

std::string RedactedURL(const std::string& raw) {
  size_t scheme = raw.find("://");
  if (scheme == std::string::npos) return raw;
  size_t start = scheme + 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string::npos) end = raw.size();
  // Searching backwards from the end of the authority picks its last "@", so one inside the
  // password does not end the user part early and one in the path is not considered.
  size_t at = raw.rfind('@', end);
  if (at == std::string::npos || at < start) return raw;
  size_t colon = raw.find(':', start);
  // A colon after the "@" belongs to the host's port, which means there is no password to mask.
  if (colon == std::string::npos || colon > at) return raw;
  return raw.substr(0, colon + 1) + "xxxxx" + raw.substr(at);
}

// Gathers every problem of one user entry instead of stopping at the first. ClientConfigFor
// refuses the configuration for any text returned here, including those that say one setting will
// override another. A user with no settings at all passes, so access without credentials is
// possible.
std::vector<Error> ValidateAuthInfo(const std::string& name, const KubeconfigAuthInfo& a) {
  std::vector<Error> errs;
  // Only a token and a username or password count as competing methods. Client certificates, token
  // files and exec plugins may stand beside them.
  std::vector<std::string> methods;
  if (!a.Token.empty()) methods.push_back("token");
  if (!a.Username.empty() || !a.Password.empty()) methods.push_back("basicAuth");

  // The key is examined only together with a certificate. A key on its own is ignored here, and
  // ClientConfigFor does not copy it either.
  if (!a.ClientCertificate.empty() || !a.ClientCertificateData.empty()) {
    if (!a.ClientCertificate.empty() && !a.ClientCertificateData.empty()) {
      errs.push_back(Plain("client-cert-data and client-cert are both specified for " + name +
                           ". client-cert-data will override."));
    }
    if (!a.ClientKey.empty() && !a.ClientKeyData.empty()) {
      errs.push_back(Plain("client-key-data and client-key are both specified for " + name +
                           "; client-key-data will override"));
    }
    if (a.ClientKey.empty() && a.ClientKeyData.empty()) {
      errs.push_back(Plain("client-key-data or client-key must be specified for " + name +
                           " to use the clientCert authentication method."));
    }
    if (!a.ClientCertificate.empty()) {
      // Opened only to learn whether it can be read, so a bad path is reported along with the
      // other problems. The content is not looked at here.
      int fd = ::open(a.ClientCertificate.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        errs.push_back(Plain("unable to read client-cert " + a.ClientCertificate + " for " + name +
                             " due to open " + a.ClientCertificate + ": " + ErrnoText(errno)));
      } else {
        ::close(fd);
      }
    }
    if (!a.ClientKey.empty()) {
      int fd = ::open(a.ClientKey.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        errs.push_back(Plain("unable to read client-key " + a.ClientKey + " for " + name +
                             " due to open " + a.ClientKey + ": " + ErrnoText(errno)));
      } else {
        ::close(fd);
      }
    }
  }

  if (a.Exec) {
    if (a.AuthProvider) {
      errs.push_back(
          Plain("authProvider cannot be provided in combination with an exec plugin for " + name));
    }
    if (a.Exec->Command.empty()) {
      errs.push_back(
          Plain("command must be specified for " + name + " to use exec authentication plugin"));
    }
    if (a.Exec->APIVersion.empty()) {
      errs.push_back(
          Plain("apiVersion must be specified for " + name + " to use exec authentication plugin"));
    }
    for (const auto& v : a.Exec->Env) {
      if (v.Name.empty()) {
        errs.push_back(Plain("env variable name must be specified for " + name +
                             " to use exec authentication plugin"));
      }
    }
    // Empty at this point means that neither the file nor the default for the older API versions
    // supplied a mode.
    const std::string& m = a.Exec->InteractiveMode;
    if (m.empty()) {
      errs.push_back(Plain("interactiveMode must be specified for " + name +
                           " to use exec authentication plugin"));
    } else if (m != "Never" && m != "IfAvailable" && m != "Always") {
      errs.push_back(Plain("invalid interactiveMode for " + name + ": " + fmt::Quote(m)));
    }
  }

  if (methods.size() > 1) {
    errs.push_back(Plain("more than one authentication method found for " + name + "; found " +
                         fmt::Sprintf("%v", methods) + ", only one is allowed"));
  }
  // The extra identity fields only qualify an impersonated user, so they are refused without a
  // user name.
  if ((!a.Impersonate.UID.empty() || !a.Impersonate.Groups.empty() ||
       !a.Impersonate.Extra.empty()) &&
      a.Impersonate.UserName.empty()) {
    errs.push_back(Plain("requesting uid, groups or user-extra for " + name +
                         " without impersonating a user"));
  }
  return errs;
}

// ClientConfigFor recognises a missing cluster by comparing with this text, so no other validation
// error may use the same words.
const char* kEmptyClusterText = "cluster has no server defined";

std::vector<Error> ValidateCluster(const std::string& name, const KubeconfigCluster& c,
                                   bool found) {
  std::vector<Error> errs;
  // Returns at once so that a missing cluster yields exactly one error, which the check for an
  // empty configuration depends on.
  if (!found) {
    errs.push_back(Plain(kEmptyClusterText));
    return errs;
  }
  if (c.Server.empty()) {
    if (name.empty()) {
      errs.push_back(Plain("default cluster has no server defined"));
    } else {
      errs.push_back(Plain("no server found for cluster " + fmt::Quote(name)));
    }
  }
  if (!c.ProxyURL.empty()) {
    // The URL is shown redacted in both texts below, since a proxy URL may carry a password.
    auto u = ParseURL(c.ProxyURL);
    std::string why;
    if (!u) {
      why = "could not parse: " + RedactedURL(c.ProxyURL);
    } else if (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5") {
      why = "unsupported scheme " + fmt::Quote(u->Scheme) + ", must be http, https, or socks5";
    }
    if (!why.empty()) {
      errs.push_back(Plain("invalid 'proxy-url' " + fmt::Quote(RedactedURL(c.ProxyURL)) +
                           " for cluster " + fmt::Quote(name) + ": " + why));
    }
  }
  if (!c.CertificateAuthority.empty() && !c.CertificateAuthorityData.empty()) {
    errs.push_back(
        Plain("certificate-authority-data and certificate-authority are both specified for " +
              name + ". certificate-authority-data will override."));
  }
  // As with the client certificate, this tests only that the file opens.
  if (!c.CertificateAuthority.empty()) {
    int fd = ::open(c.CertificateAuthority.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      errs.push_back(Plain("unable to read certificate-authority " + c.CertificateAuthority +
                           " for " + name + " due to open " + c.CertificateAuthority + ": " +
                           ErrnoText(errno)));
    } else {
      ::close(fd);
    }
  }
  return errs;
}

// A type of its own, so that IsEmptyConfig can recognise this failure without reading its text.
class EmptyConfigNode : public errors::ErrorNode {
 public:
  std::string Text() const override {
    return "invalid configuration: no configuration has been provided, try setting "
           "KUBERNETES_MASTER environment "
           "variable";
  }
};

// Go's url.ParseRequestURI followed by dropping query and fragment when the
// server has a path.
std::string NormaliseHost(const std::string& host) {
  auto u = ParseURL(host);
  if (!u || u->Scheme.empty() || u->Path.size() <= 1) return host;
  std::string out = u->Scheme + "://" + u->UserInfoPart() + u->Host + u->Path;
  return out;
}

}  // namespace

namespace {
// Declared ahead because ParseKubeconfig, which turns its exceptions into errors, comes before the
// definition.
errors::Result<Kubeconfig> ParseUnchecked(std::string_view text, const std::string& path);
}  // namespace

errors::Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& path) {
  // yaml-cpp reports some malformed input by throwing from accessors too.
  try {
    return ParseUnchecked(text, path);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0, hence the 1 added. This handler has to precede the general
    // one, because YAML::Exception is itself a std::exception.
    return Fail(Plain("error converting YAML to JSON: yaml: line " +
                      std::to_string(e.mark.line + 1) + ": " + e.msg));
  } catch (const std::exception& e) {
    return Fail(Plain(std::string("error converting YAML to JSON: ") + e.what()));
  }
}

namespace {
errors::Result<Kubeconfig> ParseUnchecked(std::string_view text, const std::string& path) {
  Kubeconfig f;
  if (text.empty()) return f;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Plain("error converting YAML to JSON: yaml: line " +
                      std::to_string(e.mark.line + 1) + ": " + e.msg));
  }
  // A file holding only comments parses to null and counts as an empty configuration, just like a
  // file of no bytes.
  if (!root || root.IsNull()) return f;
  Decoder d;
  if (!root.IsMap()) {
    return Fail(Plain(
        "couldn't get version/kind; json parse error: json: cannot unmarshal " + d.KindOf(root) +
        " into Go value of type struct { APIVersion string \"json:\\\"apiVersion,omitempty\\\"\"; "
        "Kind string \"json:\\\"kind,omitempty\\\"\" }"));
  }
  auto api = d.Str(root["apiVersion"], "Config.apiVersion");
  if (!api) return Fail(api.error());
  auto kind = d.Str(root["kind"], "Config.kind");
  if (!kind) return Fail(kind.error());
  // Absent fields count as v1 and Config, so a file without them is accepted. With apiVersion v2
  // and no kind the error reads: no kind "Config" is registered for version "v2", and so on.
  std::string v = api->empty() ? "v1" : *api;
  std::string k = kind->empty() ? "Config" : *kind;
  if (v != "v1" || k != "Config") {
    return Fail(Plain("no kind " + fmt::Quote(k) + " is registered for version " + fmt::Quote(v) +
                      " in scheme \"k8s.io/client-go/tools/clientcmd/api/latest/latest.go:50\""));
  }
  // Lists are decoded in the order clusters, users, contexts, and the first failure ends the file,
  // so only that one is reported.
  auto st = d.Named<KubeconfigCluster>(
      root["clusters"], "clusters", "cluster", "NamedCluster", "Cluster", f.Clusters,
      [&](const YAML::Node& n, KubeconfigCluster& c) { return d.DecodeCluster(n, c); });
  if (!st) return Fail(st.error());
  st = d.Named<KubeconfigAuthInfo>(
      root["users"], "users", "user", "NamedAuthInfo", "AuthInfo", f.AuthInfos,
      [&](const YAML::Node& n, KubeconfigAuthInfo& a) { return d.DecodeAuthInfo(n, a); });
  if (!st) return Fail(st.error());
  st = d.Named<KubeconfigContext>(
      root["contexts"], "contexts", "context", "NamedContext", "Context", f.Contexts,
      [&](const YAML::Node& n, KubeconfigContext& c) { return d.DecodeContext(n, c); });
  if (!st) return Fail(st.error());
  auto cur = d.Str(root["current-context"], "Config.current-context");
  if (!cur) return Fail(cur.error());
  f.CurrentContext = *cur;
  // Remembers which file each entry came from. After merging, this is the only way to tell which
  // directory its relative paths refer to.
  for (auto& [_, c] : f.Clusters) c.LocationOfOrigin = path;
  for (auto& [_, a] : f.AuthInfos) a.LocationOfOrigin = path;
  for (auto& [_, c] : f.Contexts) c.LocationOfOrigin = path;
  return f;
}
}  // namespace

Kubeconfig MergeKubeconfigs(std::vector<Kubeconfig> files) {
  Kubeconfig merged;
  for (auto& f : files) {
    // emplace leaves an existing name alone, so the first file to define it wins with its whole
    // entry. If two files define the cluster "dev", nothing of the second is used, not even fields
    // the first left out.
    for (auto& [k, v] : f.Clusters) merged.Clusters.emplace(k, v);
    for (auto& [k, v] : f.AuthInfos) merged.AuthInfos.emplace(k, v);
    for (auto& [k, v] : f.Contexts) merged.Contexts.emplace(k, v);
    // The first file with a non-empty current context decides it, which need not be the file that
    // defines that context.
    if (merged.CurrentContext.empty()) merged.CurrentContext = f.CurrentContext;
  }
  for (auto& [_, c] : merged.Clusters) {
    // Relative paths refer to the directory of the file that names them: "certs/ca.pem" in
    // /etc/kube/config becomes /etc/kube/certs/ca.pem. An entry with no origin is resolved against
    // the current directory.
    std::string base = AbsPath(DirName(c.LocationOfOrigin));
    Resolve(c.CertificateAuthority, base);
  }
  for (auto& [_, a] : merged.AuthInfos) {
    std::string base = AbsPath(DirName(a.LocationOfOrigin));
    Resolve(a.ClientCertificate, base);
    Resolve(a.ClientKey, base);
    Resolve(a.TokenFile, base);
    // Only a command containing a slash is a path. A bare command name stays as it is instead of
    // being tied to the file's directory.
    if (a.Exec && a.Exec->Command.find('/') != std::string::npos) Resolve(a.Exec->Command, base);
  }
  return merged;
}

errors::Result<Kubeconfig> LoadKubeconfigFiles(const std::vector<std::string>& paths) {
  std::vector<Error> errs;
  std::vector<Kubeconfig> files;
  for (const auto& path : paths) {
    // Empty names are skipped, as a path list with a stray separator would contain them.
    if (path.empty()) continue;
    auto text = ReadFile(path);
    if (!text) {
      // A missing file is not an error. If none of the files exists the result is an empty
      // Kubeconfig, and it is ClientConfigFor that reports the lack of configuration.
      if (NotExist(path)) continue;
      errs.push_back(Plain("error loading config file \"" + path + "\": " + text.error().Text()));
      // Goes on with the next file so that one call reports every bad file.
      continue;
    }
    auto f = ParseKubeconfig(*text, path);
    if (!f) {
      errs.push_back(Plain("error loading config file \"" + path + "\": " + f.error().Text()));
      continue;
    }
    files.push_back(std::move(*f));
  }
  Kubeconfig merged = MergeKubeconfigs(std::move(files));
  // A single bad file fails the whole load, even if the others were read well.
  if (!errs.empty()) return Fail(Aggregate(errs));
  return merged;
}

errors::Result<Config> ClientConfigFor(const Kubeconfig& merged) {
  const std::string& contextName = merged.CurrentContext;
  KubeconfigContext context;
  auto ci = merged.Contexts.find(contextName);
  // Lookups that find nothing leave a default-constructed entry, so the validation below can run
  // in every case. An unknown context has empty names and therefore normally leads to no user and
  // no cluster.
  if (ci != merged.Contexts.end()) context = ci->second;
  KubeconfigAuthInfo auth;
  auto ai = merged.AuthInfos.find(context.AuthInfo);
  if (ai != merged.AuthInfos.end()) auth = ai->second;
  KubeconfigCluster cluster;
  auto cli = merged.Clusters.find(context.Cluster);
  bool clusterFound = cli != merged.Clusters.end();
  if (clusterFound) cluster = cli->second;

  std::vector<Error> errs;
  // An empty context name is not reported here, as it is the normal state without any kubeconfig.
  if (!contextName.empty() && ci == merged.Contexts.end()) {
    errs.push_back(Plain("context was not found for specified context: " + contextName));
  }
  for (auto& e : ValidateAuthInfo(context.AuthInfo, auth)) errs.push_back(e);
  for (auto& e : ValidateCluster(context.Cluster, cluster, clusterFound)) errs.push_back(e);
  // With nothing configured, the missing cluster is the only error and becomes the special empty
  // error. So does a valid context whose cluster is absent, if nothing else is wrong. An unknown
  // context adds a second error and gives "invalid configuration: [context was not found for
  // specified context: x, cluster has no server defined]".
  if (errs.size() == 1 && errs[0].Text() == kEmptyClusterText) {
    return Fail(Error(std::make_shared<EmptyConfigNode>()));
  }
  if (!errs.empty()) {
    return Fail(Plain("invalid configuration: " + Aggregate(errs).Text()));
  }

  Config c;
  c.Host = NormaliseHost(cluster.Server);
  c.ProxyURL = cluster.ProxyURL;
  c.DisableCompression = cluster.DisableCompression;

  // Credentials and TLS settings only go to a server reached over https.
  auto u = ParseURL(c.Host);
  bool https = u && u->Scheme == "https" && !u->Host.empty();
  // For any other scheme only the host, proxy and compression settings are returned; the CA and
  // the token are left out without an error.
  if (!https) return c;

  // An inline token wins and the token file is not read here, though its path is still handed on.
  // Without an inline token the file is read now, and a failure to read it fails the call.
  if (!auth.Token.empty()) {
    c.BearerToken = auth.Token;
    c.BearerTokenFile = auth.TokenFile;
  } else if (!auth.TokenFile.empty()) {
    auto tok = ReadFile(auth.TokenFile);
    if (!tok) return Fail(tok.error());
    c.BearerToken = *tok;
    c.BearerTokenFile = auth.TokenFile;
  }
  c.Impersonate = auth.Impersonate;
  if (!auth.ClientCertificate.empty() || !auth.ClientCertificateData.empty()) {
    // File and data forms are both copied, but validation has already ensured that at most one of
    // each pair is set.
    c.TLS.CertFile = auth.ClientCertificate;
    c.TLS.CertData = auth.ClientCertificateData;
    c.TLS.KeyFile = auth.ClientKey;
    c.TLS.KeyData = auth.ClientKeyData;
  }
  if (!auth.Username.empty() || !auth.Password.empty()) {
    c.Username = auth.Username;
    c.Password = auth.Password;
  }
  if (auth.AuthProvider) c.AuthProvider = auth.AuthProvider;
  if (auth.Exec) {
    c.ExecProvider = auth.Exec;
    // The plugin belongs to the user, but its extension data is stored with the cluster, so the
    // two can be joined only here, where both are known.
    c.ExecProvider->ClusterConfig = cluster.ExecExtension;
  }
  c.TLS.CAFile = cluster.CertificateAuthority;
  c.TLS.CAData = cluster.CertificateAuthorityData;
  c.TLS.Insecure = cluster.InsecureSkipTLSVerify;
  c.TLS.ServerName = cluster.TLSServerName;
  return c;
}

// True only if every compared field still has its default and the host is exactly this address. A
// single further setting, such as a proxy, makes it false.
bool IsDefaultConfig(const Config& c) {
  Config d;
  d.Host = "http://localhost:8080";
  return c == d;
}

bool IsEmptyConfig(const errors::Error& err) {
  // Looks only at the error's own node, not at its causes, so the answer is false once the error
  // has been wrapped.
  return dynamic_cast<const EmptyConfigNode*>(&err.Node()) != nullptr;
}

}  // namespace platform::kube
