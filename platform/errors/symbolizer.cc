#include "platform/errors/symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::errors {
namespace {

// A file mapped read-only by the symbolizer itself, for libelf to read in
// place. A lookup reads a few scattered parts of it (unit headers, one unit's
// DIEs and line table, the symbol table), and the kernel maps each page it
// faults in together with its cached neighbours. The pages are clean copies of
// the file, so they are handed back as a lookup leaves them and after it: they
// stay out of the process's resident memory, and a later lookup that needs one
// faults it in again. Owning the mapping is what makes that safe: libelf's own
// may be a heap copy of the file.
struct Image {
  void* base = MAP_FAILED;
  size_t size = 0;
  Elf* elf = nullptr;  // handed to libdwfl, which ends it
  ~Image() {
    if (base != MAP_FAILED) munmap(base, size);
  }
  // The pages that hold [offset, offset + length) of the file, and those the
  // kernel mapped around them (it maps up to 64 KB of cached file at a fault).
  void Release(uint64_t offset, uint64_t length) const {
    constexpr uint64_t kAround = 64 * 1024;
    uint64_t from = offset & ~(kAround - 1);
    uint64_t to = std::min<uint64_t>(size, (offset + length + kAround - 1) & ~(kAround - 1));
    if (from < to) madvise(static_cast<char*>(base) + from, to - from, MADV_DONTNEED);
  }
  void ReleaseAll() const { madvise(base, size, MADV_DONTNEED); }
};

// The image of the file at path; null when it is not a readable ELF file.
std::unique_ptr<Image> MapImage(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  auto img = std::make_unique<Image>();
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    img->size = static_cast<size_t>(st.st_size);
    img->base = mmap(nullptr, img->size, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);
  if (img->base == MAP_FAILED) return nullptr;
  img->elf = elf_memory(static_cast<char*>(img->base), img->size);
  if (img->elf == nullptr || elf_kind(img->elf) != ELF_K_ELF) {
    if (img->elf != nullptr) elf_end(img->elf);
    return nullptr;
  }
  return img;
}

// libdwfl asks these for the files of a module. The ELF file is the image
// the module was reported with; its DWARF is read from that file alone.
// (libdwfl's standard callbacks would also ask debuginfod, which means a
// dlopen and the network.)
int ElfOfImage(Dwfl_Module*, void** userdata, const char*, Dwarf_Addr, char**, Elf** elfp) {
  auto* img = static_cast<Image*>(*userdata);
  if (img != nullptr) *elfp = img->elf;
  return -1;
}
int NoDebuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                char**) {
  return -1;
}
const Dwfl_Callbacks kCallbacks = {
    .find_elf = ElfOfImage,
    .find_debuginfo = NoDebuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

// Reports the file at path as a module loaded at bias (0: at its link-time
// addresses). The session keeps its image.
Dwfl_Module* ReportImage(Dwfl* dwfl, const char* name, const char* path, GElf_Addr bias,
                         std::list<std::unique_ptr<Image>>* images) {
  auto img = MapImage(path);
  if (img == nullptr) return nullptr;
  // The module's addresses span its loaded segments; libdwfl takes the load
  // bias to be the module's start less the first segment's page.
  size_t phnum = 0;
  GElf_Addr low = 0, high = 0;
  bool first = true;
  if (elf_getphdrnum(img->elf, &phnum) == 0) {
    for (size_t i = 0; i < phnum; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(img->elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD) {
        continue;
      }
      if (first) low = ph.p_vaddr & -std::max<GElf_Xword>(ph.p_align, 1);
      first = false;
      high = std::max(high, ph.p_vaddr + ph.p_memsz);
    }
  }
  if (first) {
    elf_end(img->elf);
    return nullptr;
  }
  Dwfl_Module* mod = dwfl_report_module(dwfl, name, low + bias, high + bias);
  void** userdata = nullptr;
  if (mod == nullptr || dwfl_module_info(mod, &userdata, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == nullptr) {
    elf_end(img->elf);
    return nullptr;
  }
  *userdata = img.get();
  images->push_back(std::move(img));
  return mod;
}

struct LoadedObject {
  uintptr_t addr = 0;
  std::string path;  // empty: the program itself
  uintptr_t bias = 0;
  bool found = false;
};

int FindObject(dl_phdr_info* info, size_t, void* data) {
  auto* want = static_cast<LoadedObject*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (want->addr >= start && want->addr < start + ph.p_memsz) {
      want->path = info->dlpi_name ? info->dlpi_name : "";
      want->bias = info->dlpi_addr;
      want->found = true;
      return 1;
    }
  }
  return 0;
}

// Adds the loaded object that holds addr to the session, at its load bias.
bool ReportObjectAt(Dwfl* dwfl, uintptr_t addr, std::list<std::unique_ptr<Image>>* images) {
  LoadedObject obj;
  obj.addr = addr;
  dl_iterate_phdr(FindObject, &obj);
  if (!obj.found) return false;
  dwfl_report_begin_add(dwfl);
  Dwfl_Module* mod = nullptr;
  if (!obj.path.empty()) {
    mod = ReportImage(dwfl, obj.path.c_str(), obj.path.c_str(), obj.bias, images);
  } else {
    // The program has no name in the loader's list. Without /proc (a bare
    // root), the path it was started by, when that is absolute.
    mod = ReportImage(dwfl, "program", "/proc/self/exe", obj.bias, images);
    const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (mod == nullptr && execfn != nullptr && execfn[0] == '/') {
      mod = ReportImage(dwfl, "program", execfn, obj.bias, images);
    }
  }
  dwfl_report_end(dwfl, nullptr, nullptr);
  return mod != nullptr;
}

std::string Demangle(const char* name) {
  std::string out = name;
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d != nullptr) {
    if (status == 0) out = d;
    std::free(d);
  }
  return out;
}

// The functions of one module's symbol table, by address. libdwfl finds the
// symbol of an address by a scan of the whole table through its per-symbol
// accessors (a millisecond a lookup over the release program's 60,000
// symbols); read once with libelf and sorted, a lookup is a binary search.
// An entry is one integer, the function's offset from the module's start
// above its index in the table, so that the sort compares integers and the
// index takes 8 bytes a function; sizes and names are read from the table.
struct FunctionIndex {
  Elf* elf = nullptr;
  Elf_Data* symbols = nullptr;
  size_t strtab = 0;                // section index of the names
  GElf_Addr base = 0;               // the module's start, as loaded
  std::vector<uint64_t> functions;  // offset from base << 32 | index in the table
};

bool IsFunction(const GElf_Sym& sym) {
  int type = GELF_ST_TYPE(sym.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && sym.st_shndx != SHN_UNDEF &&
         sym.st_value != 0 && sym.st_name != 0 && sym.st_size <= UINT32_MAX;
}

// Higher is preferred: global, unique, weak, local (libdwfl's order).
int BindingRank(const GElf_Sym& sym) {
  switch (GELF_ST_BIND(sym.st_info)) {
    case STB_GLOBAL:
      return 3;
    case STB_GNU_UNIQUE:
      return 2;
    case STB_WEAK:
      return 1;
    default:
      return 0;
  }
}

FunctionIndex IndexFunctions(Dwfl_Module* mod, const Image* img) {
  FunctionIndex index;
  Dwarf_Addr bias = 0;
  index.elf = dwfl_module_getelf(mod, &bias);
  if (index.elf == nullptr) return index;
  // The full symbol table, or (a stripped shared library) the dynamic one.
  Elf_Scn* table = nullptr;
  GElf_Shdr tableHeader;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(index.elf, scn)) != nullptr;) {
    GElf_Shdr h;
    if (gelf_getshdr(scn, &h) == nullptr) continue;
    if (h.sh_type == SHT_SYMTAB || (h.sh_type == SHT_DYNSYM && table == nullptr)) {
      table = scn;
      tableHeader = h;
      if (h.sh_type == SHT_SYMTAB) break;
    }
  }
  index.symbols = table != nullptr ? elf_getdata(table, nullptr) : nullptr;
  if (index.symbols == nullptr || tableHeader.sh_entsize == 0) return index;
  index.strtab = tableHeader.sh_link;
  size_t count = tableHeader.sh_size / tableHeader.sh_entsize;
  if (count > UINT32_MAX) return index;
  // Offsets from the module's start: its code spans less than 4 GB.
  GElf_Addr start = 0;
  dwfl_module_info(mod, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  index.base = start;
  // Two passes, so that the index is allocated once at its size; the table's
  // pages are handed back as each pass leaves them.
  constexpr size_t kChunk = 4096;
  for (int pass = 0; pass < 2; ++pass) {
    size_t n = 0;
    for (size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(index.symbols, static_cast<int>(i), &sym) != nullptr && IsFunction(sym) &&
          sym.st_value + bias >= start && sym.st_value + bias - start <= UINT32_MAX) {
        if (pass == 1) index.functions.push_back((sym.st_value + bias - start) << 32 | i);
        ++n;
      }
      if (img != nullptr && (i % kChunk == 0 || i + 1 == count)) {
        uint64_t end = tableHeader.sh_offset + (i + 1) * tableHeader.sh_entsize;
        uint64_t length = kChunk * tableHeader.sh_entsize;
        img->Release(end > length ? end - length : 0, length);
      }
    }
    if (pass == 0) index.functions.reserve(n);
  }
  std::sort(index.functions.begin(), index.functions.end());
  return index;
}

// The name of the function that holds addr, or null. Among the functions at
// one address, the largest, and among those of one size the one libdwfl
// would name: the strongest binding, then the first in the table.
const char* FunctionAt(const FunctionIndex& index, GElf_Addr addr) {
  const auto& fs = index.functions;
  if (addr < index.base || addr - index.base > UINT32_MAX) return nullptr;
  uint64_t offset = addr - index.base;
  auto it = std::upper_bound(fs.begin(), fs.end(), offset << 32 | UINT32_MAX);
  if (it == fs.begin()) return nullptr;
  uint64_t start = *std::prev(it) >> 32;
  GElf_Sym best;
  bool found = false;
  for (auto alias = it; alias != fs.begin() && (*std::prev(alias) >> 32) == start; --alias) {
    auto symIndex = static_cast<uint32_t>(*std::prev(alias));
    GElf_Sym sym;
    if (gelf_getsym(index.symbols, static_cast<int>(symIndex), &sym) == nullptr) continue;
    int rank = BindingRank(sym);
    // Walking down the table's order: on a tie the earlier one wins.
    if (!found || sym.st_size > best.st_size ||
        (sym.st_size == best.st_size && rank >= BindingRank(best))) {
      best = sym;
      found = true;
    }
  }
  if (!found || (best.st_size != 0 && offset - start >= best.st_size)) return nullptr;
  return elf_strptr(index.elf, index.strtab, best.st_name);
}

// libdw reads the header of every unit before the one it looks for, once.
// Read them here one at a time, handing each one's pages back, so that the
// first lookup does not take the whole of .debug_info into memory (the
// kernel maps 64 KB around each header it faults in).
void InternUnits(Dwfl_Module* mod, const Image& img) {
  Dwarf_Addr bias = 0;
  Dwarf* dw = dwfl_module_getdwarf(mod, &bias);
  Elf* elf = dwfl_module_getelf(mod, &bias);
  size_t names = 0;
  if (dw == nullptr || elf == nullptr || elf_getshdrstrndx(elf, &names) != 0) return;
  uint64_t info = 0;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
    GElf_Shdr h;
    const char* name = gelf_getshdr(scn, &h) ? elf_strptr(elf, names, h.sh_name) : nullptr;
    if (name != nullptr && std::string_view(name) == ".debug_info") info = h.sh_offset;
  }
  if (info == 0) return;
  Dwarf_Off off = 0, next = 0;
  size_t headerSize = 0;
  while (dwarf_nextcu(dw, off, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    dwarf_offdie(dw, off + headerSize, &unit);
    img.Release(info + off, headerSize);
    off = next;
  }
}

// Whether pc may lie below die: it has no addresses of its own (a namespace,
// a class, a block of no code) or its ranges hold pc.
bool MayHold(Dwarf_Die* die, Dwarf_Addr pc) {
  if (!dwarf_hasattr(die, DW_AT_low_pc) && !dwarf_hasattr(die, DW_AT_ranges)) return true;
  return dwarf_haspc(die, pc) > 0;
}

// Below parent, the outermost inlined subroutine whose ranges hold pc. The
// walk enters only the DIEs that may hold it, so it reads a small part of the
// unit.
bool FindInlinedCall(Dwarf_Die* parent, Dwarf_Addr pc, Dwarf_Die* out) {
  Dwarf_Die child;
  if (dwarf_child(parent, &child) != 0) return false;
  do {
    switch (dwarf_tag(&child)) {
      case DW_TAG_inlined_subroutine:
        if (dwarf_haspc(&child, pc) > 0) {
          *out = child;
          return true;
        }
        break;
      case DW_TAG_subprogram:
      case DW_TAG_lexical_block:
      case DW_TAG_try_block:
      case DW_TAG_catch_block:
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        if (MayHold(&child, pc) && FindInlinedCall(&child, pc, out)) return true;
        break;
      default:
        break;
    }
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

// File and line of addr: the call site of the outermost inlined call that
// covers it, or else the line table's row for it.
void FileLine(Dwfl_Module* mod, Dwarf_Addr addr, SymbolLocation* loc) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(mod, addr, &bias);
  if (cu == nullptr) return;
  Dwarf_Die call;
  Dwarf_Attribute attr;
  Dwarf_Word fileIndex = 0, line = 0;
  Dwarf_Files* files = nullptr;
  if (FindInlinedCall(cu, addr - bias, &call) &&
      dwarf_formudata(dwarf_attr(&call, DW_AT_call_file, &attr), &fileIndex) == 0 &&
      dwarf_formudata(dwarf_attr(&call, DW_AT_call_line, &attr), &line) == 0 &&
      dwarf_getsrcfiles(cu, &files, nullptr) == 0) {
    if (const char* file = dwarf_filesrc(files, fileIndex, nullptr, nullptr)) {
      loc->file = file;
      loc->line = static_cast<int64_t>(line);
      return;
    }
  }
  Dwfl_Line* row = dwfl_module_getsrc(mod, addr);
  int rowLine = 0;
  const char* file =
      row != nullptr ? dwfl_lineinfo(row, nullptr, &rowLine, nullptr, nullptr, nullptr) : nullptr;
  if (file == nullptr) return;
  loc->file = file;
  loc->line = rowLine;
}

}  // namespace

struct Symbolizer::Session {
  Dwfl* dwfl = nullptr;
  bool process = false;
  std::list<std::unique_ptr<Image>> images;  // unmapped after dwfl_end
  std::unordered_map<Dwfl_Module*, FunctionIndex> functions;
  ~Session() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

Symbolizer::Symbolizer(std::unique_ptr<Session> s) : s_(std::move(s)) {}
Symbolizer::~Symbolizer() = default;

std::unique_ptr<Symbolizer> Symbolizer::ForProcess() {
  auto s = std::make_unique<Session>();
  s->dwfl = dwfl_begin(&kCallbacks);
  if (s->dwfl == nullptr) return nullptr;
  s->process = true;
  return std::unique_ptr<Symbolizer>(new Symbolizer(std::move(s)));
}

std::unique_ptr<Symbolizer> Symbolizer::ForFile(const std::string& path) {
  auto s = std::make_unique<Session>();
  s->dwfl = dwfl_begin(&kCallbacks);
  if (s->dwfl == nullptr) return nullptr;
  dwfl_report_begin(s->dwfl);
  Dwfl_Module* mod = ReportImage(s->dwfl, path.c_str(), path.c_str(), 0, &s->images);
  dwfl_report_end(s->dwfl, nullptr, nullptr);
  if (mod == nullptr) return nullptr;
  return std::unique_ptr<Symbolizer>(new Symbolizer(std::move(s)));
}

SymbolLocation Symbolizer::Symbolize(uint64_t addr) {
  SymbolLocation loc;
  Dwfl_Module* mod = dwfl_addrmodule(s_->dwfl, addr);
  if (mod == nullptr && s_->process && ReportObjectAt(s_->dwfl, addr, &s_->images)) {
    mod = dwfl_addrmodule(s_->dwfl, addr);
  }
  if (mod == nullptr) return loc;
  void** userdata = nullptr;
  dwfl_module_info(mod, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  const Image* img = userdata != nullptr ? static_cast<const Image*>(*userdata) : nullptr;
  auto [it, added] = s_->functions.try_emplace(mod);
  if (added) {
    it->second = IndexFunctions(mod, img);
    if (img != nullptr) InternUnits(mod, *img);
  }
  if (const char* name = FunctionAt(it->second, addr)) loc.function = Demangle(name);
  FileLine(mod, addr, &loc);
  if (img != nullptr) img->ReleaseAll();
  return loc;
}

}  // namespace platform::errors
