// orvanta-sbom-writer: the CycloneDX 1.5 SBOM of a release program, from what its
// static link used.
//
//   orvanta-sbom-writer --map MAP --binary PROGRAM --source-dir DIR --output OUT [--root DIR]
//       Every archive the link map says contributed a member, every object and
//       every shared library the link loaded, mapped to the Debian package that
//       ships it (dpkg-query -S), one component per package: name, exact
//       version, source package, purl, the licence of a machine-readable
//       copyright file, and the files the link took from it (evidence).
//       The program itself is metadata.component: version from
//       `git describe --tags --always --dirty`, the commit, its SHA-256.
//   orvanta-sbom-writer --base SBOM --package NAME... --output OUT [--root DIR]
//       The image's SBOM: the program's SBOM with the program as a component,
//       under a container component, plus the named packages (the image's
//       busybox-static).
//
// --root is the root the packages are installed in: "/" for a native build,
// the debootstrap'ed sysroot of a cross build, whose dpkg database is read
// (--admindir) and whose prefix is taken off the paths in the map.
//
// The output is a function of its inputs alone: components sorted, the
// timestamp the commit's (SOURCE_DATE_EPOCH when set), the serial number a
// name-based UUID of the content. Fails, writing nothing, when a file the link
// used belongs to no package: an SBOM that leaves out what it cannot place
// would look complete and not be.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Every step that can fail returns its value or the text main prints.
template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;
std::unexpected<std::string> Fail(std::string why) { return std::unexpected(std::move(why)); }

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs argv[0] (found on PATH) with argv, no shell between, and returns its
// standard output; its standard error is this program's, or /dev/null when
// `quiet`. The exit status is checked only when `must_succeed` (dpkg-query -S
// exits 1 when one of several paths has no owner, and the others are still
// answered).
Result<std::string> Run(const std::vector<std::string>& argv, bool must_succeed = true,
                        bool quiet = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("cannot run " + CommandLine(argv) + ": pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  if (quiet) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail("cannot run " + CommandLine(argv) + ": " + std::strerror(rc));
  }
  std::string out;
  std::array<char, 65536> buf;
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (must_succeed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    return Fail("command failed: " + CommandLine(argv));
  }
  return out;
}

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

Result<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

Result<std::vector<unsigned char>> Digest(const EVP_MD* md, const std::string& data) {
  std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) {
    return Fail("digest failed");
  }
  out.resize(n);
  return out;
}

// RFC 4122 name-based (version 5) UUID of `name` in the URL namespace.
Result<std::string> Uuid5(const std::string& name) {
  static const unsigned char ns[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  auto digest = Digest(EVP_sha1(), std::string(reinterpret_cast<const char*>(ns), 16) + name);
  if (!digest) return Fail(digest.error());
  auto& h = *digest;
  h[6] = static_cast<unsigned char>((h[6] & 0x0f) | 0x50);
  h[8] = static_cast<unsigned char>((h[8] & 0x3f) | 0x80);
  std::string x = Hex(h.data(), 16);
  return x.substr(0, 8) + "-" + x.substr(8, 4) + "-" + x.substr(12, 4) + "-" + x.substr(16, 4) +
         "-" + x.substr(20, 12);
}

// Percent-encoding of a purl segment or qualifier value: everything but
// ASCII letters, digits and ".-_~" (and ':' in a version, which package URLs
// leave as it is), so a Debian version's '+' becomes %2B.
std::string PurlEncode(const std::string& s, bool keep_colon) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~' ||
        (keep_colon && c == ':')) {
      out += static_cast<char>(c);
    } else {
      static const char* digits = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

struct Package {
  std::string spec;  // as dpkg-query names it, "libssl-dev:amd64" or "libssl-dev"
  std::string name, version, arch, source, source_version, maintainer, homepage, summary;
  std::set<std::string> files;     // what the link used, as paths inside the root
  const class Dpkg* db = nullptr;  // the database that knows it
};

class Dpkg {
 public:
  explicit Dpkg(fs::path root) : root_(std::move(root)) {
    std::string r = root_.lexically_normal().string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    root_ = r;
  }

  const fs::path& root() const { return root_; }

  // Whether `file` (a path on this machine) lies inside the root.
  bool Holds(const std::string& file) const {
    return root_ == "/" || file.starts_with(root_.string() + "/");
  }

  std::vector<std::string> Query(const std::string& arg) const {
    return {"dpkg-query", "--admindir=" + (root_ / "var/lib/dpkg").string(), arg};
  }

  // Owner of each path (paths inside the root), as far as dpkg knows it.
  Result<std::map<std::string, std::string>> Owners(const std::set<std::string>& paths) const {
    std::map<std::string, std::string> owners;
    if (paths.empty()) return owners;
    std::vector<std::string> cmd = Query("-S");
    cmd.insert(cmd.end(), paths.begin(), paths.end());
    auto text = Run(cmd, false, true);
    if (!text) return Fail(text.error());
    for (const auto& line : Lines(*text)) {
      // "libssl-dev:amd64: /usr/lib/x86_64-linux-gnu/libssl.a"; a diversion
      // line starts with "diversion by".
      size_t sep = line.find(": /");
      if (sep == std::string::npos || line.starts_with("diversion ")) continue;
      std::string pkgs = line.substr(0, sep), path = line.substr(sep + 2);
      if (pkgs.find(',') != std::string::npos) continue;  // a shared folder, not a file
      owners.emplace(path, pkgs);
    }
    return owners;
  }

  Status Describe(std::map<std::string, Package>& pkgs) const {
    std::vector<std::string> cmd = Query("-W");
    cmd.push_back(
        "-f=${binary:Package}\\t${Package}\\t${Version}\\t${Architecture}\\t${source:Package}"
        "\\t${source:Version}\\t${Maintainer}\\t${Homepage}\\t${binary:Summary}\\n");
    for (const auto& [spec, _] : pkgs) cmd.push_back(spec);
    auto text = Run(cmd);
    if (!text) return Fail(text.error());
    for (const auto& line : Lines(*text)) {
      std::vector<std::string> f;
      std::istringstream in(line);
      for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
      f.resize(9);
      // ${binary:Package} adds the architecture only for a foreign
      // Multi-Arch: same package; -S may have named it either way.
      auto it = pkgs.find(f[0]);
      if (it == pkgs.end()) it = pkgs.find(f[1]);
      if (it == pkgs.end()) it = pkgs.find(f[1] + ":" + f[3]);
      if (it == pkgs.end()) continue;
      Package& p = it->second;
      p.name = f[1];
      p.version = f[2];
      p.arch = f[3];
      p.source = f[4];
      p.source_version = f[5];
      p.maintainer = f[6];
      p.homepage = f[7];
      p.summary = f[8];
    }
    for (const auto& [spec, p] : pkgs) {
      if (p.version.empty()) return Fail("dpkg-query does not describe " + spec);
    }
    return {};
  }

  // The licence of the "Files: *" paragraph of a machine-readable
  // (DEP-5) copyright file; nothing for a free-form one.
  Result<std::optional<std::string>> License(const std::string& package) const {
    fs::path p = root_ / "usr/share/doc" / package / "copyright";
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    auto read = ReadFile(p);
    if (!read) return Fail(read.error());
    const std::string& text = *read;
    std::vector<std::map<std::string, std::string>> paragraphs(1);
    std::string last;
    for (const auto& raw : Lines(text)) {
      std::string line = raw;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Trim(line).empty()) {
        if (!paragraphs.back().empty()) paragraphs.emplace_back();
        last.clear();
        continue;
      }
      if (line[0] == ' ' || line[0] == '\t') continue;  // continuation: only first lines matter
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      last = line.substr(0, colon);
      std::string key;
      for (char c : last) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      paragraphs.back().emplace(key, Trim(line.substr(colon + 1)));
    }
    if (paragraphs.empty() || !paragraphs.front().contains("format")) return std::nullopt;
    for (const auto& para : paragraphs) {
      auto files = para.find("files");
      if (files == para.end()) continue;
      std::istringstream patterns(files->second);
      std::string first;
      patterns >> first;
      if (first != "*") continue;
      auto lic = para.find("license");
      if (lic == para.end() || lic->second.empty()) return std::nullopt;
      return lic->second;
    }
    return std::nullopt;
  }

  // "debian-12" and "12.11", from the root's os-release and debian_version;
  // read once per root.
  Result<std::pair<std::string, std::string>> Distro() const {
    if (!distro_) distro_ = readDistro();
    return *distro_;
  }

 private:
  Result<std::pair<std::string, std::string>> readDistro() const {
    std::string id, version_id;
    fs::path osr = root_ / "etc/os-release";
    std::error_code ec;
    if (!fs::exists(osr, ec)) osr = root_ / "usr/lib/os-release";
    auto osText = ReadFile(osr);
    if (!osText) return Fail(osText.error());
    for (const auto& line : Lines(*osText)) {
      auto value = [&](const std::string& key) -> std::optional<std::string> {
        if (!line.starts_with(key + "=")) return std::nullopt;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
      };
      if (auto v = value("ID")) id = *v;
      if (auto v = value("VERSION_ID")) version_id = *v;
    }
    if (id.empty() || version_id.empty()) return Fail("no ID and VERSION_ID in " + osr.string());
    std::string point = version_id;
    if (fs::exists(root_ / "etc/debian_version", ec)) {
      auto dv = ReadFile(root_ / "etc/debian_version");
      if (!dv) return Fail(dv.error());
      point = Trim(*dv);
    }
    return std::pair{id + "-" + version_id, point};
  }

  fs::path root_;
  mutable std::optional<Result<std::pair<std::string, std::string>>> distro_;
};

// Inputs of the link that came from outside the build folder: archives with
// at least one member included, and every object and shared library loaded
// (those are used whole). Paths as the map gives them.
std::set<std::string> LinkInputs(const std::string& map_text) {
  std::set<std::string> archives, loaded;
  bool in_members = false;
  for (const auto& line : Lines(map_text)) {
    if (line.starts_with("Archive member included to satisfy reference")) {
      in_members = true;
      continue;
    }
    if (in_members && !line.empty() && line[0] != ' ' &&
        (line.starts_with("Discarded input sections") || line.starts_with("Memory Configuration") ||
         line.starts_with("Allocating common symbols") || line.starts_with("As-needed library") ||
         line.starts_with("Linker script and memory map"))) {
      in_members = false;
    }
    if (in_members && !line.empty() && line[0] != ' ') {
      // "/usr/lib/x86_64-linux-gnu/libssl.a(ssl_lib.o)", possibly followed
      // on the same line by the file that needed it.
      std::string first = line.substr(0, line.find(' '));
      size_t open = first.find(".a(");
      if (open != std::string::npos) archives.insert(first.substr(0, open + 2));
      continue;
    }
    if (line.starts_with("LOAD ")) {
      std::string p = Trim(line.substr(5));
      std::string name = fs::path(p).filename().string();
      if (p.ends_with(".o") || name.ends_with(".so") || name.find(".so.") != std::string::npos) {
        loaded.insert(p);
      }
    }
  }
  std::set<std::string> inputs;
  for (const auto& s : {archives, loaded}) {
    for (const auto& p : s) {
      if (fs::path(p).is_absolute()) inputs.insert(p);  // relative: the build's own
    }
  }
  return inputs;
}

// The paths under which dpkg may know a file the link read: the file itself
// and what its links resolve to, each also with /usr added or taken off
// (Debian 12 merges /lib into /usr/lib, while packages still list /lib).
std::vector<std::string> Candidates(const std::string& file, const fs::path& root) {
  std::vector<fs::path> forms{fs::path(file).lexically_normal()};
  std::error_code ec;
  fs::path real = fs::weakly_canonical(file, ec);
  if (!ec) forms.push_back(real);
  std::vector<std::string> out;
  std::string r = root.string();
  for (const auto& f : forms) {
    std::string s = f.string();
    if (r != "/") {
      if (!s.starts_with(r + "/")) continue;
      s = s.substr(r.size());
    }
    out.push_back(s);
    if (s.starts_with("/usr/")) {
      out.push_back(s.substr(4));
    } else {
      out.push_back("/usr" + s);
    }
  }
  return out;
}

Result<json::object> Component(const Package& p) {
  const Dpkg& dpkg = *p.db;
  auto d = dpkg.Distro();
  if (!d) return Fail(d.error());
  const std::string& distro = d->first;
  std::string purl = "pkg:deb/debian/" + PurlEncode(p.name, false) + "@" +
                     PurlEncode(p.version, true) + "?arch=" + PurlEncode(p.arch, false) +
                     "&distro=" + PurlEncode(distro, false);
  // Scanners match Debian's security tracker by source package: the
  // `upstream` qualifier carries it when it differs from the binary package.
  if (!p.source.empty() && (p.source != p.name || p.source_version != p.version)) {
    std::string up = p.source_version != p.version ? p.source + "@" + p.source_version : p.source;
    purl += "&upstream=" + PurlEncode(up, false);
  }
  json::object c;
  c["type"] = "library";
  c["bom-ref"] = purl;
  c["supplier"] = json::object{{"name", "Debian"}, {"url", json::array{"https://www.debian.org"}}};
  if (!p.maintainer.empty()) c["publisher"] = p.maintainer;
  c["name"] = p.name;
  c["version"] = p.version;
  if (!p.summary.empty()) c["description"] = p.summary;
  auto lic = dpkg.License(p.name);
  if (!lic) return Fail(lic.error());
  if (*lic) {
    c["licenses"] = json::array{json::object{{"license", json::object{{"name", **lic}}}}};
  }
  c["purl"] = purl;
  if (!p.homepage.empty()) {
    c["externalReferences"] = json::array{json::object{{"type", "website"}, {"url", p.homepage}}};
  }
  json::array props{
      json::object{{"name", "orvanta:debian:architecture"}, {"value", p.arch}},
      json::object{{"name", "orvanta:debian:source"}, {"value", p.source}},
      json::object{{"name", "orvanta:debian:source-version"}, {"value", p.source_version}},
  };
  // Trivy matches Debian's security data by source package and reads it from
  // its own properties only (not from the purl): without them it takes the
  // binary package for the source and finds nothing for libssl-dev. Its
  // version comes split as Debian's [epoch:]upstream[-revision].
  std::string v = p.source_version, epoch, release;
  if (size_t colon = v.find(':'); colon != std::string::npos) {
    epoch = v.substr(0, colon);
    v = v.substr(colon + 1);
  }
  if (size_t dash = v.rfind('-'); dash != std::string::npos) {
    release = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  if (!epoch.empty())
    props.push_back(json::object{{"name", "aquasecurity:trivy:SrcEpoch"}, {"value", epoch}});
  props.push_back(json::object{{"name", "aquasecurity:trivy:SrcName"}, {"value", p.source}});
  if (!release.empty()) {
    props.push_back(json::object{{"name", "aquasecurity:trivy:SrcRelease"}, {"value", release}});
  }
  props.push_back(json::object{{"name", "aquasecurity:trivy:SrcVersion"}, {"value", v}});
  c["properties"] = std::move(props);
  if (!p.files.empty()) {
    json::array occ;
    for (const auto& f : p.files) occ.push_back(json::object{{"location", f}});
    c["evidence"] = json::object{{"occurrences", std::move(occ)}};
  }
  return c;
}

Result<std::map<std::string, Package>> PackagesOf(const std::set<std::string>& files,
                                                  const Dpkg& dpkg) {
  std::set<std::string> all;
  std::map<std::string, std::vector<std::string>> candidates;
  for (const auto& f : files) {
    candidates[f] = Candidates(f, dpkg.root());
    all.insert(candidates[f].begin(), candidates[f].end());
  }
  auto owned = dpkg.Owners(all);
  if (!owned) return Fail(owned.error());
  const auto& owners = *owned;
  std::map<std::string, Package> pkgs;
  std::vector<std::string> unowned;
  for (const auto& f : files) {
    bool found = false;
    for (const auto& c : candidates[f]) {
      auto it = owners.find(c);
      if (it == owners.end()) continue;
      Package& p = pkgs[it->second];
      p.spec = it->second;
      p.db = &dpkg;
      p.files.insert(c);
      found = true;
      break;
    }
    if (!found) unowned.push_back(f);
  }
  if (!unowned.empty()) {
    std::string msg = "no Debian package in " + dpkg.root().string() + " ships what the link used:";
    for (const auto& f : unowned) msg += " " + f;
    return Fail(msg);
  }
  if (auto st = dpkg.Describe(pkgs); !st) return Fail(st.error());
  return pkgs;
}

// The Debian architecture of an ELF program.
Result<std::string> DebianArch(const fs::path& binary) {
  auto header = Run({"readelf", "-h", binary.string()});
  if (!header) return Fail(header.error());
  if (header->find("X86-64") != std::string::npos) return "amd64";
  if (header->find("AArch64") != std::string::npos) return "arm64";
  return Fail("no Debian architecture for the machine of " + binary.string());
}

// The packages of the root that ship the shared libraries the program loads
// at start (its DT_NEEDED entries: glibc's), for its architecture. The link
// may have read another copy (a cross compiler's own glibc); the one that
// runs with the program is the target system's.
Result<std::map<std::string, Package>> RuntimePackages(const fs::path& binary, const Dpkg& dpkg,
                                                       const std::string& arch) {
  std::set<std::string> sonames, patterns;
  auto dynamic = Run({"readelf", "-d", binary.string()});
  if (!dynamic) return Fail(dynamic.error());
  for (const auto& line : Lines(*dynamic)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string so = line.substr(open + 1, close - open - 1);
    sonames.insert(so);
    patterns.insert("*/" + so);
  }
  // Only the loader's folders: /lib, /lib64 and the multiarch ones, not
  // /usr/lib32 or a cross toolchain's /usr/<triplet>/lib.
  auto loadable = [](const fs::path& p) {
    std::string dir = p.parent_path().string();
    if (dir.starts_with("/usr/")) dir = dir.substr(4);
    if (dir == "/lib" || dir == "/lib64") return true;
    return p.parent_path().parent_path().filename() == "lib" &&
           p.parent_path().filename().string().ends_with("-linux-gnu");
  };
  std::map<std::string, Package> candidates;
  auto owners = dpkg.Owners(patterns);
  if (!owners) return Fail(owners.error());
  for (const auto& [path, spec] : *owners) {
    fs::path p(path);
    if (!sonames.contains(p.filename().string()) || !loadable(p)) continue;
    Package& pkg = candidates[spec];
    pkg.spec = spec;
    pkg.db = &dpkg;
    pkg.files.insert(path);
  }
  std::map<std::string, Package> found;
  if (candidates.empty()) return found;
  if (auto st = dpkg.Describe(candidates); !st) return Fail(st.error());
  std::set<std::string> placed;
  for (auto& [spec, pkg] : candidates) {
    if (pkg.arch != arch) continue;
    for (const auto& f : pkg.files) placed.insert(fs::path(f).filename().string());
    found.emplace(spec, std::move(pkg));
  }
  for (const auto& so : sonames) {
    if (!placed.contains(so)) {
      return Fail("no " + arch + " package in " + dpkg.root().string() + " ships " + so +
                  ", which " + binary.string() + " loads");
    }
  }
  return found;
}

Result<std::string> Git(const fs::path& dir, std::vector<std::string> args,
                        bool must_succeed = true) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto out = Run(args, must_succeed, true);
  if (!out) return Fail(out.error());
  return Trim(*out);
}

std::string Iso8601(long long epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Boost.JSON's compact form, keys in the order the writer set them.
std::string Render(const json::value& v) { return json::serialize(v) + "\n"; }

// Sorts components by purl (bom-ref), drops repeats, and fills in the
// serial number from the rest of the content.
Result<std::string> Finish(json::object& bom) {
  auto& comps = bom["components"].as_array();
  std::vector<json::value> sorted(comps.begin(), comps.end());
  std::sort(sorted.begin(), sorted.end(), [](const json::value& a, const json::value& b) {
    return a.at("bom-ref").as_string() < b.at("bom-ref").as_string();
  });
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const json::value& a, const json::value& b) {
                             return a.at("bom-ref") == b.at("bom-ref");
                           }),
               sorted.end());
  comps = json::array(sorted.begin(), sorted.end());
  bom["serialNumber"] = "";
  auto uuid = Uuid5(Render(bom));
  if (!uuid) return Fail(uuid.error());
  bom["serialNumber"] = "urn:uuid:" + *uuid;
  return Render(bom);
}

// An SBOM that could not be finished writes nothing: text is the finished one.
Status Write(const fs::path& out, const Result<std::string>& text) {
  if (!text) return Fail(text.error());
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << *text;
    if (!f.flush()) return Fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec)
    return Fail("cannot rename " + tmp.string() + " to " + out.string() + ": " + ec.message());
  return {};
}

Result<json::object> OsComponent(const Dpkg& dpkg) {
  auto d = dpkg.Distro();
  if (!d) return Fail(d.error());
  const auto& [distro, point] = *d;
  std::string id = distro.substr(0, distro.find('-'));
  return json::object{{"type", "operating-system"},
                      {"bom-ref", "os:" + id + "@" + point},
                      {"name", id},
                      {"version", point}};
}

using Options = std::map<std::string, std::vector<std::string>>;

// The value of an option given exactly once.
Result<std::string> One(const Options& opt, const char* k) {
  auto it = opt.find(k);
  if (it == opt.end() || it->second.size() != 1) {
    return Fail(std::string("needs exactly one --") + k);
  }
  return it->second.front();
}

// The root the packages are installed in: --root, else "/".
Result<fs::path> RootOf(const Options& opt) {
  if (!opt.contains("root")) return fs::path("/");
  auto r = One(opt, "root");
  if (!r) return Fail(r.error());
  return fs::path(*r);
}

Result<long long> ParseEpoch(const std::string& text, const char* what) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(std::string(what) + " is not a number of seconds: \"" + text + "\"");
  }
  return v;
}

Status LinkMode(const Options& opt) {
  std::map<std::string, fs::path> paths;
  for (const char* k : {"map", "binary", "source-dir", "output"}) {
    auto v = One(opt, k);
    if (!v) return Fail(v.error());
    paths[k] = *v;
  }
  const fs::path &map = paths["map"], &binary = paths["binary"], &src = paths["source-dir"],
                 &out = paths["output"];
  auto root = RootOf(opt);
  if (!root) return Fail(root.error());
  Dpkg dpkg(*root);
  Dpkg host("/");

  // A cross build links the sysroot's libraries and the cross compiler's
  // own runtime (crtbegin.o, libgcc.a, libstdc++.a from the host's
  // *-cross packages): each file goes to the database of the root it is in.
  auto mapText = ReadFile(map);
  if (!mapText) return Fail(mapText.error());
  std::set<std::string> in_root, on_host;
  for (const auto& f : LinkInputs(*mapText)) (dpkg.Holds(f) ? in_root : on_host).insert(f);
  std::vector<Package> pkgs;
  for (const auto& [files, db] : {std::pair{&in_root, &dpkg}, std::pair{&on_host, &host}}) {
    if (files->empty() && db == &host) continue;
    auto found = PackagesOf(*files, *db);
    if (!found) return Fail(found.error());
    for (auto& [_, p] : *found) pkgs.push_back(std::move(p));
  }
  // What the program loads at run time, from the root it is built for: in
  // a native build the link read those very files already.
  auto archOf = DebianArch(binary);
  if (!archOf) return Fail(archOf.error());
  const std::string& arch = *archOf;
  auto runtime = RuntimePackages(binary, dpkg, arch);
  if (!runtime) return Fail(runtime.error());
  for (auto& [_, r] : *runtime) {
    auto same = std::find_if(pkgs.begin(), pkgs.end(), [&](const Package& p) {
      return p.db == r.db && p.name == r.name && p.arch == r.arch;
    });
    if (same != pkgs.end()) {
      same->files.insert(r.files.begin(), r.files.end());
    } else {
      pkgs.push_back(std::move(r));
    }
  }

  auto describe = Git(src, {"describe", "--tags", "--always", "--dirty"});
  auto head = Git(src, {"rev-parse", "HEAD"});
  if (!describe || !head || describe->empty() || head->empty()) {
    return Fail(src.string() + " is not a git work tree");
  }
  const std::string &version = *describe, &commit = *head;
  Result<long long> epoch;
  if (const char* sde = std::getenv("SOURCE_DATE_EPOCH"); sde != nullptr && *sde != '\0') {
    epoch = ParseEpoch(sde, "SOURCE_DATE_EPOCH");
  } else {
    auto committed = Git(src, {"log", "-1", "--format=%ct"});
    if (!committed) return Fail(committed.error());
    epoch = ParseEpoch(*committed, "the commit time");
  }
  if (!epoch) return Fail(epoch.error());
  std::string name = binary.filename().string();
  std::string program_ref = name + "@" + version;

  json::object program{
      {"type", "application"}, {"bom-ref", program_ref}, {"name", name}, {"version", version}};
  program["description"] =
      name + ", built from orvanta-plugin-carvel, statically linked but for glibc";
  auto programBytes = ReadFile(binary);
  if (!programBytes) return Fail(programBytes.error());
  auto sha = Digest(EVP_sha256(), *programBytes);
  if (!sha) return Fail(sha.error());
  program["hashes"] =
      json::array{json::object{{"alg", "SHA-256"}, {"content", Hex(sha->data(), sha->size())}}};
  // The source address, as image.sh takes it: the "origin" remote when it is
  // an http(s) one.
  std::string origin = Git(src, {"config", "--get", "remote.origin.url"}, false).value_or("");
  if (origin.starts_with("https://") || origin.starts_with("http://")) {
    if (origin.ends_with(".git")) origin.resize(origin.size() - 4);
    program["externalReferences"] = json::array{
        json::object{{"type", "vcs"}, {"url", origin}, {"comment", "commit " + commit}}};
  }
  json::array props{json::object{{"name", "orvanta:git:commit"}, {"value", commit}}};
  props.push_back(json::object{{"name", "orvanta:debian:architecture"}, {"value", arch}});
  program["properties"] = std::move(props);

  json::array components;
  json::array depends;
  for (const auto& p : pkgs) {
    auto c = Component(p);
    if (!c) return Fail(c.error());
    depends.push_back((*c)["bom-ref"]);
    components.push_back(std::move(*c));
  }
  auto os = OsComponent(dpkg);
  if (!os) return Fail(os.error());
  components.push_back(std::move(*os));
  std::sort(depends.begin(), depends.end(), [](const json::value& a, const json::value& b) {
    return a.as_string() < b.as_string();
  });

  json::object bom;
  bom["bomFormat"] = "CycloneDX";
  bom["specVersion"] = "1.5";
  bom["serialNumber"] = "";
  bom["version"] = 1;
  bom["metadata"] = json::object{
      {"timestamp", Iso8601(*epoch)},
      // The array form of 1.4, which 1.5 still accepts: scanners built on
      // older CycloneDX libraries (Trivy as cdxgen ships it) reject the
      // object form and with it the whole file.
      {"tools", json::array{json::object{{"vendor", "orvanta-plugin-carvel"},
                                         {"name", "orvanta-sbom-writer"},
                                         {"version", version}}}},
      {"component", std::move(program)},
  };
  bom["components"] = std::move(components);
  bom["dependencies"] =
      json::array{json::object{{"ref", program_ref}, {"dependsOn", std::move(depends)}}};
  return Write(out, Finish(bom));
}

Status ImageMode(const Options& opt) {
  auto base = One(opt, "base");
  auto out = One(opt, "output");
  auto root = RootOf(opt);
  if (!base || !out || !root) return Fail(!base ? base.error() : !out ? out.error() : root.error());
  Dpkg dpkg(*root);
  auto baseText = ReadFile(*base);
  if (!baseText) return Fail(baseText.error());
  std::error_code ec;
  json::value parsed = json::parse(*baseText, ec);
  const json::value* ref = nullptr;
  if (!ec && parsed.is_object()) {
    const auto* meta = parsed.as_object().if_contains("metadata");
    const auto* comp =
        meta && meta->is_object() ? meta->as_object().if_contains("component") : nullptr;
    ref = comp && comp->is_object() ? comp->as_object().if_contains("bom-ref") : nullptr;
    const auto* comps = parsed.as_object().if_contains("components");
    const auto* deps = parsed.as_object().if_contains("dependencies");
    if (!comps || !comps->is_array() || !deps || !deps->is_array()) ref = nullptr;
  }
  if (ref == nullptr || !ref->is_string()) {
    return Fail(*base +
                " is not an SBOM this tool wrote (no metadata.component.bom-ref, "
                "components or dependencies)");
  }
  json::object bom = parsed.as_object();
  json::object program = bom["metadata"].as_object()["component"].as_object();
  std::string program_ref = std::string(program["bom-ref"].as_string());

  json::object image{{"type", "container"},
                     {"bom-ref", "image:" + program_ref},
                     {"name", program["name"]},
                     {"version", program["version"]}};
  image["description"] = "the plugin's image: the program and the copy program that installs it";
  if (program.contains("externalReferences"))
    image["externalReferences"] = program["externalReferences"];
  if (program.contains("properties")) image["properties"] = program["properties"];

  std::map<std::string, Package> pkgs;
  if (opt.contains("package")) {
    for (const auto& name : opt.at("package")) {
      pkgs[name].spec = name;
      pkgs[name].db = &dpkg;
    }
    if (auto st = dpkg.Describe(pkgs); !st) return Fail(st.error());
  }
  json::array image_deps{program_ref};
  auto& comps = bom["components"].as_array();
  comps.push_back(program);
  for (const auto& [spec, p] : pkgs) {
    auto c = Component(p);
    if (!c) return Fail(c.error());
    image_deps.push_back((*c)["bom-ref"]);
    comps.push_back(std::move(*c));
  }
  auto& deps = bom["dependencies"].as_array();
  deps.push_back(json::object{{"ref", image["bom-ref"]}, {"dependsOn", std::move(image_deps)}});
  std::sort(deps.begin(), deps.end(), [](const json::value& a, const json::value& b) {
    return a.at("ref").as_string() < b.at("ref").as_string();
  });
  bom["metadata"].as_object()["component"] = std::move(image);
  return Write(*out, Finish(bom));
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--") || i + 1 >= argc) {
      std::fprintf(
          stderr,
          "usage: orvanta-sbom-writer --map MAP --binary PROGRAM --source-dir DIR --output OUT "
          "[--root DIR]\n"
          "       orvanta-sbom-writer --base SBOM [--package NAME]... --output OUT [--root DIR]\n");
      return 2;
    }
    opt[a.substr(2)].push_back(argv[++i]);
  }
  Status st = opt.contains("base") && opt.contains("output") ? ImageMode(opt) : LinkMode(opt);
  if (!st) {
    std::fprintf(stderr, "orvanta-sbom-writer: %s\n", st.error().c_str());
    return 1;
  }
  return 0;
}
