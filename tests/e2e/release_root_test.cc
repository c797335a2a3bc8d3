// The release binary alone in a root laid out like Orvanta's plugin image:
// glibc's libraries as ldd lists them (with the loader PT_INTERP names), the
// CA bundle, /etc/hosts and /tmp, nothing else. Started there as Orvanta
// starts it (environment, handshake line, Unix socket, mutual TLS), it must
// back up through the cluster client and restore. A library the binary needs
// at start, or opens later with dlopen, that is not glibc's is missing here
// as it is in the image, and the calls that reach it fail.
//
// The binary may be another architecture's (`make release-test` runs the
// arm64 one): ORVANTA_RELEASE_PLUGIN (set by CTest to this machine's release
// build, tests/support/env.h) names it and ORVANTA_RELEASE_SYSROOT the
// root its glibc comes from (by default this machine's own). A foreign binary
// runs under the qemu handler binfmt_misc has registered, as any arm64 program
// on this machine does; the handler is opened at registration, so it needs
// nothing inside the root.
//
// chroot needs root (CI runs as root); otherwise every test is skipped.
// Nothing is mounted into the root: the kubeconfig is copied into its /tmp,
// the socket directory is made there, and the API stand-in on 127.0.0.1 is
// the same address inside a chroot. The root is removed only when no mount
// lies at or below it.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Shared.pb.h"
#include "google/rpc/status.pb.h"
#include "tests/support/actions_e2e.h"
#include "tests/support/env.h"
#include "tools/kubestub/fixtures.h"

namespace actions_e2e {
namespace {

namespace fs = std::filesystem;

// Where the image keeps the plugin; any path inside the root would do.
constexpr char kPluginInRoot[] = "/plugins/orvanta-plugin-carvel";
constexpr char kKubeconfigInRoot[] = "/tmp/kubeconfig";
constexpr char kBackupJSON[] =
    R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b"},"spec":{}})";

// What the release link may leave to load at start: the build's own list
// (cmake/AllowedNeeded.txt, one soname a line).
const std::set<std::string>& AllowedNeeded() {
  static const std::set<std::string> allowed = [] {
    std::set<std::string> s;
    std::ifstream in(testsupport::SourcePath("cmake/AllowedNeeded.txt"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) s.insert(line);
    return s;
  }();
  return allowed;
}

// glibc's own shared objects: the above, the rest of the package's libraries
// and the name-service modules it may open itself.
bool IsGlibcObject(std::string_view name) {
  static const std::set<std::string, std::less<>> kOthers = {"libanl.so.1", "libutil.so.1",
                                                             "libmvec.so.1"};
  return AllowedNeeded().contains(std::string(name)) || kOthers.contains(name) ||
         (name.starts_with("ld-linux") && name.find(".so.") != std::string_view::npos) ||
         (name.starts_with("libnss_") && name.ends_with(".so.2"));
}

std::string Basename(const std::string& path) { return fs::path(path).filename().string(); }

struct ElfDeps {
  uint16_t machine = 0;
  std::string interp;
  std::vector<std::string> needed;
};

// PT_INTERP and the DT_NEEDED names of a 64-bit ELF program, read from the
// file itself so that nothing on the host (an LD_LIBRARY_PATH, ld.so.cache)
// can hide what the loader will be asked for.
std::expected<ElfDeps, std::string> ReadElfDeps(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected("cannot open " + path);
  const std::string img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto at = [&](uint64_t off, uint64_t len) -> const char* {
    return off <= img.size() && len <= img.size() - off ? img.data() + off : nullptr;
  };
  Elf64_Ehdr eh;
  const char* p = at(0, sizeof eh);
  if (!p) return std::unexpected(path + ": too short for an ELF header");
  std::memcpy(&eh, p, sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return std::unexpected(path + ": not a 64-bit ELF file");
  }
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  for (size_t i = 0; i < ph.size(); ++i) {
    p = at(eh.e_phoff + i * eh.e_phentsize, sizeof(Elf64_Phdr));
    if (!p) return std::unexpected(path + ": program header outside the file");
    std::memcpy(&ph[i], p, sizeof(Elf64_Phdr));
  }
  ElfDeps d;
  d.machine = eh.e_machine;
  const Elf64_Phdr* dyn = nullptr;
  for (const auto& h : ph) {
    if (h.p_type == PT_INTERP) {
      if (!(p = at(h.p_offset, h.p_filesz)))
        return std::unexpected(path + ": PT_INTERP outside the file");
      d.interp.assign(p, strnlen(p, h.p_filesz));
    } else if (h.p_type == PT_DYNAMIC) {
      dyn = &h;
    }
  }
  if (!dyn) return d;
  uint64_t strtab = 0, strsz = 0;
  std::vector<uint64_t> names;
  for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dyn->p_filesz; off += sizeof(Elf64_Dyn)) {
    Elf64_Dyn e;
    if (!(p = at(dyn->p_offset + off, sizeof e)))
      return std::unexpected(path + ": PT_DYNAMIC outside the file");
    std::memcpy(&e, p, sizeof e);
    if (e.d_tag == DT_NULL) break;
    if (e.d_tag == DT_NEEDED) names.push_back(e.d_un.d_val);
    if (e.d_tag == DT_STRTAB) strtab = e.d_un.d_ptr;
    if (e.d_tag == DT_STRSZ) strsz = e.d_un.d_val;
  }
  // DT_STRTAB is an address: find the loaded segment that holds it.
  std::optional<uint64_t> base;
  for (const auto& h : ph) {
    if (h.p_type == PT_LOAD && strtab >= h.p_vaddr && strtab < h.p_vaddr + h.p_filesz) {
      base = strtab - h.p_vaddr + h.p_offset;
    }
  }
  if (!base && !names.empty()) return std::unexpected(path + ": DT_STRTAB outside the file");
  for (uint64_t n : names) {
    if (n >= strsz || !(p = at(*base + n, strsz - n)))
      return std::unexpected(path + ": bad DT_NEEDED");
    d.needed.emplace_back(p, strnlen(p, strsz - n));
  }
  return d;
}

// `path` inside `sysroot` ("" for this machine's root) with every symbolic
// link followed there: an absolute target is read inside the sysroot too.
std::expected<std::string, std::string> ResolveIn(const std::string& sysroot, std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const fs::path onHost = sysroot + path;
    if (!fs::is_symlink(onHost, ec)) {
      if (fs::is_regular_file(onHost, ec)) return path;
      return std::unexpected(onHost.string() + " is not a file");
    }
    const fs::path target = fs::read_symlink(onHost, ec);
    if (ec) return std::unexpected("readlink " + onHost.string() + ": " + ec.message());
    path = (target.is_absolute() ? target : fs::path(path).parent_path() / target)
               .lexically_normal()
               .string();
  }
  return std::unexpected("too many symbolic links at " + path);
}

// Where glibc's shared objects live for a machine, as Debian lays them out.
std::vector<std::string> LibraryDirs(uint16_t machine) {
  const std::string triplet = machine == EM_AARCH64 ? "aarch64-linux-gnu" : "x86_64-linux-gnu";
  return {"/lib/" + triplet, "/usr/lib/" + triplet, "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
}

// The program's shared objects, the loader included, and theirs in turn, as
// paths inside `sysroot` the loader will open them by (its search path, not
// ld.so.cache). A library it cannot find is an error.
std::expected<std::vector<std::string>, std::string> SharedObjects(const std::string& sysroot,
                                                                   const std::string& binary) {
  auto top = ReadElfDeps(binary);
  if (!top) return std::unexpected(top.error());
  std::vector<std::string> paths;
  std::set<std::string> seen;
  std::vector<std::string> todo = top->needed;
  if (!top->interp.empty()) paths.push_back(top->interp);
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (!seen.insert(name).second) continue;
    std::optional<std::string> found;
    for (const auto& dir : LibraryDirs(top->machine)) {
      if (auto r = ResolveIn(sysroot, dir + "/" + name); r) {
        found = dir + "/" + name;
        break;
      }
    }
    if (!found)
      return std::unexpected(name + " (needed by " + binary + ") not found under " +
                             (sysroot.empty() ? "/" : sysroot));
    paths.push_back(*found);
    auto sub = ReadElfDeps(sysroot + *ResolveIn(sysroot, *found));
    if (!sub) return std::unexpected(sub.error());
    todo.insert(todo.end(), sub->needed.begin(), sub->needed.end());
  }
  return paths;
}

// The emulator binfmt_misc runs a foreign program with (resolved), or "".
std::string Emulator(uint16_t machine) {
  if (machine != EM_AARCH64) return "";
  std::ifstream f("/proc/sys/fs/binfmt_misc/qemu-aarch64");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("interpreter ")) {
      std::error_code ec;
      auto p = fs::canonical(line.substr(12), ec);
      return ec ? "" : p.string();
    }
  }
  return "";
}

// Mount points at or below dir, from /proc/self/mountinfo (field 5, with
// spaces and the like octal-escaped).
std::vector<std::string> MountsAtOrBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream f("/proc/self/mountinfo");
  for (std::string line; std::getline(f, line);) {
    std::istringstream fields(line);
    std::string field, point;
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    std::string mp;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        mp.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        mp.push_back(point[i]);
      }
    }
    if (mp == dir || mp.starts_with(dir + "/")) out.push_back(mp);
  }
  return out;
}

// Copies `path` from `sysroot` to the same path under `root`. A symbolic link
// (/lib64 → usr/lib64) becomes the file it names: the loader only needs the
// path to open.
std::expected<void, std::string> CopyInto(const std::string& root, const std::string& sysroot,
                                          const std::string& path) {
  auto real = ResolveIn(sysroot, path);
  if (!real) return std::unexpected(real.error());
  std::error_code ec;
  fs::create_directories(root + fs::path(path).parent_path().string(), ec);
  if (!ec) fs::copy_file(sysroot + *real, root + path, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("copying " + sysroot + *real + ": " + ec.message());
  return {};
}

// The files a process has mapped, from /proc/<pid>/maps.
std::set<std::string> MappedFiles(pid_t pid) {
  std::set<std::string> files;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_TRUE(maps) << "reading the memory map of " << pid;
  for (std::string line; std::getline(maps, line);) {
    // address perms offset dev inode [path]; the path may hold spaces.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5; ++i) fields >> field;
    std::string path;
    std::getline(fields >> std::ws, path);
    if (path.starts_with("/")) files.insert(path);
  }
  return files;
}

// Every file the plugin process has mapped is its binary (or the emulator
// running it) or one of glibc's shared objects under `libs`.
void ExpectOnlyGlibcMappedBy(pid_t pid, const std::string& binary, const std::string& emulator,
                             const std::string& libs) {
  auto files = MappedFiles(pid);
  ASSERT_TRUE(files.contains(binary)) << testing::PrintToString(files);
  for (const auto& f : files) {
    if (f == binary || (!emulator.empty() && f == emulator)) continue;
    EXPECT_TRUE(f.starts_with(libs) && IsGlibcObject(Basename(f)))
        << "the plugin has mapped " << f << ", which is not glibc's";
  }
}

// A backup call that fails, and what Orvanta makes of its error: the stack
// detail's first frame is the log line's "error.file" (file:line) and
// "error.function". The capture must work without libgcc_s, which the image
// lacks (glibc's backtrace() opens it), and the symbolizer must read the
// binary's own DWARF there: the frame is the action's own call of Wrap, named
// by its repository-relative path.
void FailingBackupCarriesItsStack(
    kubestub::Server& api,
    const std::function<grpc::Status(const std::string&, v2::ExecuteResponse*)>& backup) {
  api.InjectFailure(kubestub::Failure{.PathPrefix = ""});
  v2::ExecuteResponse resp;
  auto st = backup(boost::json::serialize(kubestub::SyntheticPackageInstall("apps", "p")), &resp);
  ASSERT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << st.error_message();
  EXPECT_TRUE(st.error_message().starts_with("unable to get associated App ID: "))
      << st.error_message();
  google::rpc::Status details;
  ASSERT_TRUE(details.ParseFromString(st.error_details())) << "no status details";
  std::vector<generated::StackFrame> frames;
  for (const auto& any : details.details()) {
    generated::Stack stack;
    if (any.UnpackTo(&stack)) frames.assign(stack.frames().begin(), stack.frames().end());
  }
  ASSERT_GT(frames.size(), 1u) << "the error's stack is empty: it was not captured";
  const auto& f = frames.front();
  const std::string errorFile = f.file() + ":" + std::to_string(f.line());
  EXPECT_TRUE(errorFile.starts_with("pkg/carvel/package_install_backup_item_action.cc:"))
      << "error.file " << errorFile;
  EXPECT_GT(f.line(), 0) << "error.file " << errorFile;
  EXPECT_NE(f.function().find("PackageInstallBackupItemAction::Execute"), std::string::npos)
      << "error.function " << f.function();
}

// A fresh directory under /tmp laid out as the plugin image. Short: the
// socket's path inside it must stay under 108 bytes.
class ImageRoot {
 public:
  ImageRoot() {
    char tmpl[] = "/tmp/orvanta-root-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~ImageRoot() {
    if (path_.empty()) return;
    // remove_all would go on into whatever is mounted there.
    if (auto mounts = MountsAtOrBelow(path_); !mounts.empty()) {
      ADD_FAILURE() << "not removing " << path_ << ": mounted at "
                    << testing::PrintToString(mounts);
      return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "removing " << path_ << ": " << ec.message();
  }
  ImageRoot(const ImageRoot&) = delete;
  ImageRoot& operator=(const ImageRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ReleaseRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the release binary runs chroot'ed into a glibc-only root, "
                      "and chroot(2) is for root only (CI runs as root)";
    }
    const std::string binary = testsupport::EnvPath("ORVANTA_RELEASE_PLUGIN");
    const char* sysrootEnv = std::getenv("ORVANTA_RELEASE_SYSROOT");
    const std::string sysroot = sysrootEnv && std::string_view(sysrootEnv) != "/" ? sysrootEnv : "";
    ASSERT_TRUE(fs::is_regular_file(binary))
        << "no release binary at " << binary << "; run `make release` (`make test` builds it)";
    root_.emplace();
    ASSERT_FALSE(root_->path().empty()) << "mkdtemp: " << std::strerror(errno);
    const std::string& root = root_->path();

    auto deps = ReadElfDeps(binary);
    ASSERT_TRUE(deps.has_value()) << deps.error();
    ASSERT_FALSE(deps->interp.empty()) << binary << " has no PT_INTERP";
    for (const auto& n : deps->needed) {
      EXPECT_TRUE(AllowedNeeded().contains(n))
          << binary << " needs " << n << ", which is not glibc's; the plugin image has glibc only";
    }
    emulator_ = Emulator(deps->machine);
    if (deps->machine != EM_X86_64 && deps->machine != EM_AARCH64) {
      FAIL() << binary << ": unexpected ELF machine " << deps->machine;
    }
    if (deps->machine == EM_AARCH64) {
      ASSERT_FALSE(emulator_.empty()) << "an arm64 binary needs the qemu-aarch64 binfmt handler "
                                         "(scripts/binfmt.sh registers it)";
    }
    auto libs = SharedObjects(sysroot, binary);
    ASSERT_TRUE(libs.has_value()) << libs.error();
    for (const auto& lib : *libs) {
      ASSERT_TRUE(IsGlibcObject(Basename(lib)))
          << binary << " loads " << lib << ", which is not glibc's";
      auto copied = CopyInto(root, sysroot, lib);
      ASSERT_TRUE(copied.has_value()) << copied.error();
    }
    ASSERT_TRUE(fs::is_regular_file(root + deps->interp)) << "the loader " << deps->interp;

    // Data, the same for every architecture: from this machine.
    for (const char* f : {"/etc/ssl/certs/ca-certificates.crt", "/etc/hosts"}) {
      ASSERT_TRUE(fs::is_regular_file(f))
          << f << " is missing on this machine (package ca-certificates)";
      auto copied = CopyInto(root, "", f);
      ASSERT_TRUE(copied.has_value()) << copied.error();
    }
    fs::create_directories(root + "/tmp");
    fs::permissions(root + "/tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(root + fs::path(kPluginInRoot).parent_path().string());
    ASSERT_NO_THROW(fs::copy_file(binary, root + kPluginInRoot));
    pluginOnHost_ = root + kPluginInRoot;

    kubestub::Options o;
    o.Tokens = {{"e2e-token", "orvanta"}};
    auto api = kubestub::Server::Start(o);
    ASSERT_TRUE(api.has_value()) << api.error().Text();
    api_ = std::move(*api);
    std::ofstream(root + kKubeconfigInRoot)
        << kubestub::Kubeconfig(*api_, {{"token", "e2e-token"}});

    tools::driver::Options opts;
    opts.root = root;
    opts.binary = kPluginInRoot;
    opts.env["KUBECONFIG"] = kKubeconfigInRoot;
    opts.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
    opts.autoMTLS = true;
    auto p = tools::driver::PluginProcess::Start(std::move(opts));
    ASSERT_TRUE(p.has_value()) << "starting the plugin in " << root << ": " << p.error().Text();
    plugin_ = std::move(*p);
    ASSERT_FALSE(plugin_->handshake().serverCertDER.empty()) << "mutual TLS is on";
    restore_ = generated::RestoreItemAction::NewStub(plugin_->Channel());
    lister_ = generated::PluginLister::NewStub(plugin_->Channel());
    backup_ = v2::BackupItemAction::NewStub(plugin_->Channel());
  }

  void TearDown() override {
    if (plugin_) {
      auto st = plugin_->ShutdownAndWait();
      EXPECT_TRUE(st.has_value() && st->exited && st->code == 0)
          << (st ? st->String() : st.error().Text()) << "; stderr:\n"
          << plugin_->Stderr();
      plugin_.reset();
    }
  }

  grpc::Status Backup(const char* action, const std::string& item, v2::ExecuteResponse* out) {
    v2::ExecuteRequest req;
    req.set_plugin(action);
    req.set_item(item);
    req.set_backup(kBackupJSON);
    return backup_->Execute(Ctx().get(), req, out);
  }

  // Every file the running plugin has mapped is the binary or one of glibc's
  // shared objects, from inside the root: nothing was loaded (dlopen
  // included) that the image lacks, and nothing from the host.
  void ExpectOnlyGlibcMapped() {
    ExpectOnlyGlibcMappedBy(plugin_->pid(), pluginOnHost_, emulator_, root_->path() + "/");
  }

  std::optional<ImageRoot> root_;  // declared first: removed after everything that uses it
  std::string pluginOnHost_;
  std::string emulator_;  // the qemu binary running a foreign binary, or ""
  std::unique_ptr<kubestub::Server> api_;
  std::unique_ptr<tools::driver::PluginProcess> plugin_;
  std::unique_ptr<generated::RestoreItemAction::Stub> restore_;
  std::unique_ptr<generated::PluginLister::Stub> lister_;
  std::unique_ptr<v2::BackupItemAction::Stub> backup_;
};

TEST_F(ReleaseRootTest, ListsItsPlugins) {
  generated::ListPluginsResponse resp;
  auto st = lister_->ListPlugins(Ctx().get(), generated::Empty(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::vector<std::string> got;
  for (const auto& p : resp.plugins()) got.push_back(p.kind() + " " + p.name());
  EXPECT_EQ(got, FivePluginsInOrder());
}

TEST_F(ReleaseRootTest, VolumeSnapshotRestore) {
  const std::string item =
      R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":"snap-1",)"
      R"("namespace":"ns","labels":{"kapp.k14s.io/app":"1709287530"}},"spec":{"source":{"persistentVolumeClaimName":"pvc"}}})";
  generated::RestoreItemActionExecuteRequest req;
  req.set_plugin(kVolumeSnapshotRestore);
  req.set_item(item);
  req.set_itemfrombackup(item);
  req.set_restore(R"({"apiVersion":"orvanta.io/v1","kind":"Restore","metadata":{"name":"r"}})");
  generated::RestoreItemActionExecuteResponse resp;
  auto st = restore_->Execute(Ctx().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(resp.skiprestore());
  auto got = Obj(resp.item());
  EXPECT_EQ(platform::json::Write(got["metadata"].at("annotations")),
            R"({"kapp.k14s.io/owned-for-deletion":""})");
  ExpectOnlyGlibcMapped();
}

TEST_F(ReleaseRootTest, NamespaceBackupThroughTheClusterClient) {
  ASSERT_TRUE(api_->Add(kubestub::SyntheticApp("apps", "cert-manager", "1709287530")));
  ASSERT_TRUE(api_->Add(kubestub::SyntheticPackageInstall("apps", "cert-manager")));
  const std::string ns =
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"cert-manager","uid":"u-1",)"
      R"("labels":{"kapp.k14s.io/app":"1709287530"}},"spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active"}})";
  v2::ExecuteResponse resp;
  auto st = Backup(kNamespaceAction, ns, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Ids(resp.additionalitems()),
            std::vector<std::string>{"packageinstalls.packaging.carvel.dev apps/cert-manager"});
  EXPECT_GT(api_->RequestCount("/apis/kappctrl.k14s.io/v1alpha1/apps"), 0u);
  ExpectOnlyGlibcMapped();
}

TEST_F(ReleaseRootTest, PackageInstallBackupThroughTheClusterClient) {
  ASSERT_TRUE(api_->Add(kubestub::SyntheticApp("apps", "cert-manager", "1709287530")));
  ASSERT_TRUE(
      api_->Add(kubestub::SyntheticConfigMap("apps", "cert-manager.app", {{"spec", "{}"}})));
  v2::ExecuteResponse resp;
  auto st = Backup(
      kPackageInstallAction,
      boost::json::serialize(kubestub::SyntheticPackageInstall("apps", "cert-manager")), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Ids(resp.additionalitems()), (std::vector<std::string>{
                                             "apps.kappctrl.k14s.io apps/cert-manager",
                                             "serviceaccounts apps/cert-manager-sa",
                                             "secrets apps/cert-manager-values",
                                             "secrets apps/cert-manager-registry",
                                             "secrets apps/cert-manager-values",
                                             "configmaps apps/cert-manager-overlays",
                                             "configmaps apps/cert-manager.app",
                                         }));
  ExpectOnlyGlibcMapped();
}

TEST_F(ReleaseRootTest, FailingCallCarriesItsStack) {
  FailingBackupCarriesItsStack(*api_, [&](const std::string& item, v2::ExecuteResponse* out) {
    return Backup(kPackageInstallAction, item, out);
  });
  ExpectOnlyGlibcMapped();
}

// The same failing call by the release binary outside the root, on this
// machine, where every library is at hand: what it opens at run time is
// loaded there and shows in its memory map, where in the image the dlopen
// fails and leaves nothing to see.
TEST(ReleaseBinaryOnThisMachine, FailingCallOpensNothingButGlibc) {
  const std::string binary = testsupport::EnvPath("ORVANTA_RELEASE_PLUGIN");
  ASSERT_TRUE(fs::is_regular_file(binary))
      << "no release binary at " << binary << "; run `make release` (`make test` builds it)";
  auto deps = ReadElfDeps(binary);
  ASSERT_TRUE(deps.has_value()) << deps.error();
  auto self = ReadElfDeps("/proc/self/exe");
  ASSERT_TRUE(self.has_value()) << self.error();
  if (deps->machine != self->machine) GTEST_SKIP() << binary << " is another machine's";
  char tmpl[] = "/tmp/orvanta-host-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
  const std::string dir = tmpl;
  kubestub::Options o;
  o.Tokens = {{"e2e-token", "orvanta"}};
  auto api = kubestub::Server::Start(o);
  ASSERT_TRUE(api.has_value()) << api.error().Text();
  std::ofstream(dir + "/kubeconfig") << kubestub::Kubeconfig(**api, {{"token", "e2e-token"}});
  tools::driver::Options opts;
  opts.binary = binary;
  opts.env["KUBECONFIG"] = dir + "/kubeconfig";
  opts.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
  opts.autoMTLS = true;
  auto p = tools::driver::PluginProcess::Start(std::move(opts));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto backup = v2::BackupItemAction::NewStub((*p)->Channel());
  FailingBackupCarriesItsStack(**api, [&](const std::string& item, v2::ExecuteResponse* out) {
    v2::ExecuteRequest req;
    req.set_plugin(kPackageInstallAction);
    req.set_item(item);
    req.set_backup(kBackupJSON);
    return backup->Execute(Ctx().get(), req, out);
  });
  ExpectOnlyGlibcMappedBy((*p)->pid(), fs::canonical(binary).string(), "", "/");
  auto st = (*p)->ShutdownAndWait();
  EXPECT_TRUE(st.has_value() && st->exited && st->code == 0)
      << (st ? st->String() : st.error().Text()) << "; stderr:\n"
      << (*p)->Stderr();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace actions_e2e
