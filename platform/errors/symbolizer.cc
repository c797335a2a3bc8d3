#include "platform/errors/symbolizer.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::errors {
namespace {

// DWARF numbers this reader needs (DWARF 5, section 7).
enum : uint64_t {
  kTagLexicalBlock = 0x0b,
  kTagSubprogram = 0x2e,
  kAtSibling = 0x01,
  kTagInlinedSubroutine = 0x1d,
  kAtStmtList = 0x10,
  kAtLowPC = 0x11,
  kAtHighPC = 0x12,
  kAtCompDir = 0x1b,
  kAtRanges = 0x55,
  kAtCallFile = 0x58,
  kAtCallLine = 0x59,
};
enum : uint64_t {
  kFormAddr = 0x01,
  kFormBlock2 = 0x03,
  kFormBlock4 = 0x04,
  kFormData2 = 0x05,
  kFormData4 = 0x06,
  kFormData8 = 0x07,
  kFormString = 0x08,
  kFormBlock = 0x09,
  kFormBlock1 = 0x0a,
  kFormData1 = 0x0b,
  kFormFlag = 0x0c,
  kFormSdata = 0x0d,
  kFormStrp = 0x0e,
  kFormUdata = 0x0f,
  kFormRefAddr = 0x10,
  kFormRef1 = 0x11,
  kFormRef2 = 0x12,
  kFormRef4 = 0x13,
  kFormRef8 = 0x14,
  kFormRefUdata = 0x15,
  kFormIndirect = 0x16,
  kFormSecOffset = 0x17,
  kFormExprloc = 0x18,
  kFormFlagPresent = 0x19,
  kFormStrx = 0x1a,
  kFormAddrx = 0x1b,
  kFormRefSup4 = 0x1c,
  kFormStrpSup = 0x1d,
  kFormData16 = 0x1e,
  kFormLineStrp = 0x1f,
  kFormRefSig8 = 0x20,
  kFormImplicitConst = 0x21,
  kFormLoclistx = 0x22,
  kFormRnglistx = 0x23,
  kFormRefSup8 = 0x24,
  kFormStrx1 = 0x25,
  kFormStrx2 = 0x26,
  kFormStrx3 = 0x27,
  kFormStrx4 = 0x28,
  kFormAddrx1 = 0x29,
  kFormAddrx2 = 0x2a,
  kFormAddrx3 = 0x2b,
  kFormAddrx4 = 0x2c,
  kFormGnuAddrIndex = 0x1f01,
  kFormGnuStrIndex = 0x1f02,
  kFormGnuRefAlt = 0x1f20,
  kFormGnuStrpAlt = 0x1f21,
};

// A bounds-checked little-endian cursor over bytes read from the file. Any
// read past the end sets `bad` and yields zeros, so a damaged section ends
// the lookup instead of the process.
struct Cursor {
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  bool bad = false;

  Cursor() = default;
  Cursor(const uint8_t* b, size_t n) : p(b), end(b + n) {}
  size_t Left() const { return static_cast<size_t>(end - p); }
  bool Done() const { return bad || p >= end; }
  bool Skip(uint64_t n) {
    if (bad || n > Left()) {
      bad = true;
      p = end;
      return false;
    }
    p += n;
    return true;
  }
  uint64_t Fixed(int n) {
    if (bad || static_cast<size_t>(n) > Left()) {
      bad = true;
      p = end;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    p += n;
    return v;
  }
  uint64_t U8() { return Fixed(1); }
  uint64_t U16() { return Fixed(2); }
  uint64_t U32() { return Fixed(4); }
  uint64_t U64() { return Fixed(8); }
  uint64_t Uleb() {
    uint64_t v = 0;
    int shift = 0;
    while (true) {
      if (bad || p >= end) {
        bad = true;
        return 0;
      }
      uint8_t b = *p++;
      if (shift < 64) v |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) return v;
    }
  }
  int64_t Sleb() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b = 0;
    do {
      if (bad || p >= end) {
        bad = true;
        return 0;
      }
      b = *p++;
      if (shift < 64) v |= int64_t(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
    return v;
  }
  // A NUL-terminated string in place.
  std::string_view Str() {
    const uint8_t* z = bad ? nullptr : static_cast<const uint8_t*>(std::memchr(p, 0, Left()));
    if (z == nullptr) {
      bad = true;
      p = end;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(p), static_cast<size_t>(z - p));
    p = z + 1;
    return s;
  }
  // An initial length: 32-bit, or 64-bit DWARF after 0xffffffff.
  uint64_t Length(int* offsetSize) {
    uint64_t n = U32();
    *offsetSize = 4;
    if (n == 0xffffffff) {
      n = U64();
      *offsetSize = 8;
    }
    return n;
  }
};

struct Section {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool present = false;
};

// The value of one attribute as far as this reader cares: a number, or a
// string that is either in place or at an offset of a string section.
struct AttrValue {
  uint64_t form = 0;
  uint64_t u = 0;
  std::string_view s;
  bool usable = true;  // false: an index into a table this reader does not read
};

struct AttrSpec {
  uint64_t name = 0;
  uint64_t form = 0;
  int64_t implicitConst = 0;
};

struct Abbrev {
  uint64_t tag = 0;  // 0: no such code
  bool children = false;
  uint32_t first = 0;  // its attributes: specs[first, first + count)
  uint32_t count = 0;
};

// A unit's abbreviation table, by code (GCC numbers them 1, 2, 3, ...).
struct AbbrevTable {
  std::vector<Abbrev> byCode;
  std::vector<AttrSpec> specs;
  const Abbrev* Find(uint64_t code) const {
    return code < byCode.size() && byCode[code].tag != 0 ? &byCode[code] : nullptr;
  }
  std::span<const AttrSpec> Attrs(const Abbrev& a) const {
    return {specs.data() + a.first, a.count};
  }
};

// 16 bytes each: the indexes of a large program stay a few megabytes.
struct Func {
  uint64_t addr = 0;
  uint32_t size = 0;
  uint32_t name = 0;  // offset into the string table
};

struct UnitRange {
  uint64_t lo = 0;
  uint32_t len = 0;
  uint32_t unit = 0;  // offset of the unit in .debug_info
};

// One file entry of a line table header: its name (in place or at an offset
// of a string section) and its directory's index.
struct FileEntry {
  AttrValue name;
  uint64_t dir = 0;
};

// The embedded index: a header of eight little-endian 64-bit words (magic,
// format, function count, unit count, and the sizes of .symtab, .strtab,
// .debug_info and .debug_rnglists it was built from, so that a file changed
// after the link, stripped say, does not use a stale index), then the
// functions and the unit ranges, 16 bytes each, sorted by address.
constexpr char kIndexSection[] = ".orvanta.symindex";
constexpr uint64_t kIndexMagic = 0x5845444e494d5953;  // "SYMINDEX"
constexpr uint64_t kIndexFormat = 1;
constexpr uint64_t kIndexHeader = 64;

}  // namespace
std::string BuildSymbolIndex(const std::string& path);
namespace {

class Image {
 public:
  // Null when the file is not a readable 64-bit little-endian ELF file.
  static std::unique_ptr<Image> Open(const std::string& path);
  ~Image() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The demangled name of the function at addr (a link-time address), or "".
  std::string Function(uint64_t addr);
  // File and line of addr from the DWARF; false when there is none.
  bool FileLine(uint64_t addr, std::string* file, int64_t* line);
  // The object has debug information this reader cannot use (compressed
  // sections, or parts missing).
  bool UnreadableDebugInfo() const { return unreadableDebug_; }

 private:
  bool Read(uint64_t off, void* out, size_t n) const;
  bool ReadSection(const Section& s, uint64_t off, uint64_t n, std::vector<uint8_t>* out) const;
  std::string StringAt(const Section& s, uint64_t off) const;
  std::string StringOf(const AttrValue& v) const;
  void IndexFunctions();
  void IndexUnits();
  Func FuncAt(size_t i) const;
  UnitRange UnitAt(size_t i) const;
  bool UseEmbeddedIndex();
  friend std::string platform::errors::BuildSymbolIndex(const std::string& path);
  // stopAt: a code whose entry is all that is needed; 0 reads the whole table.
  bool ReadAbbrevs(uint64_t off, uint64_t stopAt, AbbrevTable* out) const;
  bool ReadAttr(Cursor& c, uint64_t form, int64_t implicitConst, int addrSize, int offSize,
                int version, AttrValue* v) const;
  enum class RangeWalk { kFound, kEnd, kTruncated };
  template <class Fn>
  bool ForEachRange(uint64_t rangesOff, uint64_t base, int addrSize, bool v5, Fn fn) const;
  template <class Fn>
  static RangeWalk WalkRanges(Cursor& c, uint64_t base, int addrSize, bool v5, Fn& fn);
  bool LineOf(uint64_t stmtList, uint64_t addr, std::optional<uint64_t> callFile,
              std::string_view compDir, std::string* file, int64_t* line) const;

  int fd_ = -1;
  uint64_t fileSize_ = 0;
  Section symtab_, strtab_, info_, abbrev_, line_, str_, lineStr_, rnglists_, ranges_;
  bool unreadableDebug_ = false;
  bool functionsIndexed_ = false;
  bool unitsIndexed_ = false;
  std::vector<Func> funcs_;
  std::vector<UnitRange> units_;
  // The same two tables, sorted at link time and embedded in the file
  // (BuildSymbolIndex): looked up with pread, nothing to build or keep.
  Section index_;
  bool embedded_ = false;
  size_t embeddedFuncs_ = 0, embeddedUnits_ = 0;
  struct Window {
    const Section* section = nullptr;
    uint64_t off = 0;
    std::vector<uint8_t> bytes;
  };
  mutable Window rangesWindow_;
};

bool Image::Read(uint64_t off, void* out, size_t n) const {
  if (off > fileSize_ || n > fileSize_ - off) return false;
  auto* b = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t r = ::pread(fd_, b, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    off += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Image::ReadSection(const Section& s, uint64_t off, uint64_t n,
                        std::vector<uint8_t>* out) const {
  if (!s.present || off > s.size || n > s.size - off) return false;
  out->resize(n);
  return Read(s.offset + off, out->data(), n);
}

std::string Image::StringAt(const Section& s, uint64_t off) const {
  std::string out;
  char buf[256];
  while (s.present && off < s.size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, s.size - off));
    if (!Read(s.offset + off, buf, n)) return {};
    const char* z = static_cast<const char*>(std::memchr(buf, 0, n));
    out.append(buf, z ? static_cast<size_t>(z - buf) : n);
    if (z || out.size() > 65536) break;
    off += n;
  }
  return out;
}

std::string Image::StringOf(const AttrValue& v) const {
  switch (v.form) {
    case kFormString:
      return std::string(v.s);
    case kFormStrp:
      return StringAt(str_, v.u);
    case kFormLineStrp:
      return StringAt(lineStr_, v.u);
    default:
      return {};
  }
}

std::unique_ptr<Image> Image::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto img = std::unique_ptr<Image>(new Image());
  img->fd_ = fd;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end <= 0) return nullptr;
  img->fileSize_ = static_cast<uint64_t>(end);

  Elf64_Ehdr eh;
  if (!img->Read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr)) {
    return nullptr;
  }
  uint64_t shnum = eh.e_shnum;
  uint64_t shstrndx = eh.e_shstrndx;
  Elf64_Shdr first;
  if (!img->Read(eh.e_shoff, &first, sizeof first)) return nullptr;
  if (shnum == 0) shnum = first.sh_size;
  if (shstrndx == SHN_XINDEX) shstrndx = first.sh_link;
  if (shnum == 0 || shnum > 1 << 20 || shstrndx >= shnum) return nullptr;
  std::vector<Elf64_Shdr> sh(shnum);
  if (!img->Read(eh.e_shoff, sh.data(), shnum * sizeof(Elf64_Shdr))) return nullptr;
  Section names{sh[shstrndx].sh_offset, sh[shstrndx].sh_size, true};

  Section dynsym, dynstr;
  for (uint64_t i = 1; i < shnum; ++i) {
    const auto& h = sh[i];
    if (h.sh_type == SHT_NOBITS) continue;
    std::string name = img->StringAt(names, h.sh_name);
    Section s{h.sh_offset, h.sh_size, true};
    bool compressed = (h.sh_flags & SHF_COMPRESSED) != 0;
    Section* debug = nullptr;
    if (name == ".symtab" && h.sh_type == SHT_SYMTAB) {
      img->symtab_ = s;
      if (h.sh_link < shnum)
        img->strtab_ = Section{sh[h.sh_link].sh_offset, sh[h.sh_link].sh_size, true};
    } else if (name == ".dynsym" && h.sh_type == SHT_DYNSYM) {
      dynsym = s;
      if (h.sh_link < shnum) dynstr = Section{sh[h.sh_link].sh_offset, sh[h.sh_link].sh_size, true};
    } else if (name == ".debug_info") {
      debug = &img->info_;
    } else if (name == ".debug_abbrev") {
      debug = &img->abbrev_;
    } else if (name == ".debug_line") {
      debug = &img->line_;
    } else if (name == ".debug_str") {
      debug = &img->str_;
    } else if (name == ".debug_line_str") {
      debug = &img->lineStr_;
    } else if (name == ".debug_rnglists") {
      debug = &img->rnglists_;
    } else if (name == ".debug_ranges") {
      debug = &img->ranges_;
    } else if (name == kIndexSection) {
      img->index_ = s;
    } else if (name.starts_with(".zdebug_")) {
      img->unreadableDebug_ = true;
    }
    if (debug != nullptr) {
      if (compressed) {
        img->unreadableDebug_ = true;
      } else {
        *debug = s;
      }
    }
  }
  if (!img->symtab_.present) {
    img->symtab_ = dynsym;
    img->strtab_ = dynstr;
  }
  if (img->info_.present && (!img->abbrev_.present || !img->line_.present)) {
    img->unreadableDebug_ = true;
  }
  img->embedded_ = img->UseEmbeddedIndex();
  return img;
}

void Image::IndexFunctions() {
  functionsIndexed_ = true;
  if (!symtab_.present || !strtab_.present) return;
  constexpr size_t kChunk = 2730;  // symbols per read, about 64 KB
  std::vector<Elf64_Sym> syms;
  uint64_t count = symtab_.size / sizeof(Elf64_Sym);
  funcs_.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; i += kChunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, count - i));
    syms.resize(n);
    if (!Read(symtab_.offset + i * sizeof(Elf64_Sym), syms.data(), n * sizeof(Elf64_Sym))) break;
    for (const auto& s : syms) {
      int type = ELF64_ST_TYPE(s.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value == 0)
        continue;
      if (s.st_name >= strtab_.size || s.st_size > UINT32_MAX) continue;
      funcs_.push_back(
          Func{s.st_value, static_cast<uint32_t>(s.st_size), static_cast<uint32_t>(s.st_name)});
    }
  }
  // Aliases share an address: keep the one with the largest size first.
  std::sort(funcs_.begin(), funcs_.end(), [](const Func& a, const Func& b) {
    return a.addr != b.addr ? a.addr < b.addr : a.size > b.size;
  });
  funcs_.shrink_to_fit();
}

std::string Demangle(const std::string& name) {
  std::string out = name;
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (d != nullptr) {
    if (status == 0) out = d;
    std::free(d);
  }
  return out;
}

// The last entry of a table sorted by address whose address is <= addr, or
// count when there is none. at(i) gives entry i's address.
template <class At>
size_t LastAtOrBelow(size_t count, uint64_t addr, At at) {
  size_t lo = 0, hi = count;  // the answer + 1 lies in [lo, hi]
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (at(mid) <= addr) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? count : lo - 1;
}

std::string Image::Function(uint64_t addr) {
  size_t count = 0;
  if (embedded_) {
    count = embeddedFuncs_;
  } else {
    if (!functionsIndexed_) IndexFunctions();
    count = funcs_.size();
  }
  size_t i = LastAtOrBelow(count, addr, [&](size_t k) { return FuncAt(k).addr; });
  if (i == count) return {};
  // Among aliases the sorted order puts the largest first: step back to it.
  Func f = FuncAt(i);
  while (i > 0) {
    Func prev = FuncAt(i - 1);
    if (prev.addr != f.addr) break;
    f = prev;
    --i;
  }
  if (f.size != 0 && addr - f.addr >= f.size) return {};
  std::string name = StringAt(strtab_, f.name);
  return name.empty() ? name : Demangle(name);
}

Func Image::FuncAt(size_t i) const {
  if (!embedded_) return funcs_[i];
  uint8_t b[16];
  if (!Read(index_.offset + kIndexHeader + 16 * i, b, sizeof b)) return Func{};
  Cursor c(b, sizeof b);
  Func f;
  f.addr = c.U64();
  f.size = static_cast<uint32_t>(c.U32());
  f.name = static_cast<uint32_t>(c.U32());
  return f;
}

UnitRange Image::UnitAt(size_t i) const {
  if (!embedded_) return units_[i];
  uint8_t b[16];
  if (!Read(index_.offset + kIndexHeader + 16 * (embeddedFuncs_ + i), b, sizeof b))
    return UnitRange{};
  Cursor c(b, sizeof b);
  UnitRange u;
  u.lo = c.U64();
  u.len = static_cast<uint32_t>(c.U32());
  u.unit = static_cast<uint32_t>(c.U32());
  return u;
}

// The address ranges of every unit, from the unit's own DIE: low_pc and
// high_pc, or its range list. (.debug_aranges would be quicker to read, but
// GCC leaves the cold parts of functions out of it.)
void Image::IndexUnits() {
  unitsIndexed_ = true;
  uint64_t off = 0;
  AbbrevTable abbrevs;
  while (off + 11 < info_.size && off <= UINT32_MAX) {
    uint8_t head[24];
    uint64_t headLen = std::min<uint64_t>(sizeof head, info_.size - off);
    if (!Read(info_.offset + off, head, headLen)) break;
    Cursor h(head, headLen);
    int offSize = 4;
    uint64_t unitLen = h.Length(&offSize);
    uint64_t lenSize = offSize == 4 ? 4 : 12;
    if (h.bad || unitLen > info_.size - off - lenSize) break;
    uint64_t next = off + lenSize + unitLen;
    int version = static_cast<int>(h.U16());
    int addrSize = 8;
    uint64_t abbrevOff = 0;
    bool compileUnit = true;
    if (version >= 5) {
      uint64_t unitType = h.U8();
      compileUnit = unitType == 1 || unitType == 3;
      addrSize = static_cast<int>(h.U8());
      abbrevOff = h.Fixed(offSize);
    } else {
      abbrevOff = h.Fixed(offSize);
      addrSize = static_cast<int>(h.U8());
    }
    uint64_t dieAt = off + static_cast<uint64_t>(h.p - head);
    if (h.bad || !compileUnit || version < 2 || version > 5 || (addrSize != 4 && addrSize != 8) ||
        dieAt >= next) {
      off = next;
      continue;
    }
    std::vector<uint8_t> die;
    if (!ReadSection(info_, dieAt, std::min<uint64_t>(4096, next - dieAt), &die)) break;
    Cursor c(die.data(), die.size());
    uint64_t code = c.Uleb();
    const Abbrev* ab =
        code != 0 && ReadAbbrevs(abbrevOff, code, &abbrevs) ? abbrevs.Find(code) : nullptr;
    if (ab != nullptr) {
      uint64_t lo = 0, hi = 0, ranges = 0;
      bool haveLo = false, haveHi = false, hiIsOffset = false, haveRanges = false, ok = true;
      for (const auto& a : abbrevs.Attrs(*ab)) {
        AttrValue v;
        if (!ReadAttr(c, a.form, a.implicitConst, addrSize, offSize, version, &v)) {
          ok = false;
          break;
        }
        if (!v.usable) continue;
        if (a.name == kAtLowPC && a.form == kFormAddr) {
          lo = v.u;
          haveLo = true;
        } else if (a.name == kAtHighPC) {
          hi = v.u;
          haveHi = true;
          hiIsOffset = a.form != kFormAddr;
        } else if (a.name == kAtRanges) {
          ranges = v.u;
          haveRanges = true;
        }
      }
      if (ok && haveRanges) {
        ForEachRange(ranges, haveLo ? lo : 0, addrSize, version >= 5, [&](uint64_t b, uint64_t e) {
          if (b != 0 && e > b && e - b <= UINT32_MAX) {
            units_.push_back(
                UnitRange{b, static_cast<uint32_t>(e - b), static_cast<uint32_t>(off)});
          }
          return false;
        });
      } else if (ok && haveLo && haveHi) {
        uint64_t e = hiIsOffset ? lo + hi : hi;
        if (lo != 0 && e > lo && e - lo <= UINT32_MAX) {
          units_.push_back(
              UnitRange{lo, static_cast<uint32_t>(e - lo), static_cast<uint32_t>(off)});
        }
      }
    }
    off = next;
  }
  std::sort(units_.begin(), units_.end(),
            [](const UnitRange& a, const UnitRange& b) { return a.lo < b.lo; });
  units_.shrink_to_fit();
}

bool Image::ReadAbbrevs(uint64_t off, uint64_t stopAt, AbbrevTable* out) const {
  // A unit's table is small but its length is not recorded: read a window
  // and widen it until the table's end (or the wanted entry) fits.
  for (uint64_t window = 16384;; window *= 4) {
    if (off >= abbrev_.size) return false;
    uint64_t n = std::min(window, abbrev_.size - off);
    std::vector<uint8_t> buf;
    if (!ReadSection(abbrev_, off, n, &buf)) return false;
    Cursor c(buf.data(), buf.size());
    out->byCode.clear();
    out->specs.clear();
    bool complete = false;
    while (!c.Done()) {
      uint64_t code = c.Uleb();
      if (code == 0) {
        complete = !c.bad;
        break;
      }
      if (code > (1u << 20)) return false;
      Abbrev a;
      a.tag = c.Uleb();
      a.children = c.U8() != 0;
      a.first = static_cast<uint32_t>(out->specs.size());
      while (!c.bad) {
        AttrSpec s;
        s.name = c.Uleb();
        s.form = c.Uleb();
        if (s.form == kFormImplicitConst) s.implicitConst = c.Sleb();
        if (s.name == 0 && s.form == 0) break;
        out->specs.push_back(s);
      }
      if (c.bad) break;
      a.count = static_cast<uint32_t>(out->specs.size() - a.first);
      if (out->byCode.size() <= code) out->byCode.resize(code + 1);
      out->byCode[code] = a;
      if (code == stopAt) {
        complete = true;
        break;
      }
    }
    if (complete) return true;
    if (n == abbrev_.size - off) return false;
  }
}

bool Image::ReadAttr(Cursor& c, uint64_t form, int64_t implicitConst, int addrSize, int offSize,
                     int version, AttrValue* v) const {
  v->form = form;
  v->u = 0;
  v->s = {};
  v->usable = true;
  switch (form) {
    case kFormAddr:
      v->u = c.Fixed(addrSize);
      break;
    case kFormData1:
    case kFormRef1:
    case kFormFlag:
      v->u = c.U8();
      break;
    case kFormData2:
    case kFormRef2:
      v->u = c.U16();
      break;
    case kFormData4:
    case kFormRef4:
    case kFormRefSup4:
      v->u = c.U32();
      break;
    case kFormData8:
    case kFormRef8:
    case kFormRefSig8:
    case kFormRefSup8:
      v->u = c.U64();
      break;
    case kFormData16:
      c.Skip(16);
      break;
    case kFormSdata:
      v->u = static_cast<uint64_t>(c.Sleb());
      break;
    case kFormUdata:
    case kFormRefUdata:
      v->u = c.Uleb();
      break;
    case kFormString:
      v->s = c.Str();
      break;
    case kFormStrp:
    case kFormLineStrp:
    case kFormSecOffset:
    case kFormStrpSup:
    case kFormGnuRefAlt:
    case kFormGnuStrpAlt:
      v->u = c.Fixed(offSize);
      break;
    case kFormRefAddr:
      v->u = c.Fixed(version <= 2 ? addrSize : offSize);
      break;
    case kFormBlock1:
      c.Skip(c.U8());
      break;
    case kFormBlock2:
      c.Skip(c.U16());
      break;
    case kFormBlock4:
      c.Skip(c.U32());
      break;
    case kFormBlock:
    case kFormExprloc:
      c.Skip(c.Uleb());
      break;
    case kFormFlagPresent:
      v->u = 1;
      break;
    case kFormImplicitConst:
      v->u = static_cast<uint64_t>(implicitConst);
      break;
    case kFormStrx:
    case kFormAddrx:
    case kFormLoclistx:
    case kFormRnglistx:
    case kFormGnuAddrIndex:
    case kFormGnuStrIndex:
      v->u = c.Uleb();
      v->usable = false;
      break;
    case kFormStrx1:
    case kFormAddrx1:
      v->u = c.U8();
      v->usable = false;
      break;
    case kFormStrx2:
    case kFormAddrx2:
      v->u = c.U16();
      v->usable = false;
      break;
    case kFormStrx3:
    case kFormAddrx3:
      v->u = c.Fixed(3);
      v->usable = false;
      break;
    case kFormStrx4:
    case kFormAddrx4:
      v->u = c.U32();
      v->usable = false;
      break;
    case kFormIndirect: {
      uint64_t f = c.Uleb();
      if (f == kFormIndirect) return false;
      return ReadAttr(c, f, implicitConst, addrSize, offSize, version, v);
    }
    default:
      return false;  // a form whose size is unknown: the rest cannot be read
  }
  return !c.bad;
}

// Calls fn(begin, end) for each range of the list at rangesOff
// (.debug_rnglists for DWARF 5, .debug_ranges before) until fn returns true;
// returns whether one did.
template <class Fn>
bool Image::ForEachRange(uint64_t rangesOff, uint64_t base, int addrSize, bool v5, Fn fn) const {
  const Section& s = v5 ? rnglists_ : ranges_;
  if (!s.present || rangesOff >= s.size) return false;
  // One unit's lists lie together and its DIEs name them in order, so a
  // window over the section serves most lists without another read.
  auto& w = rangesWindow_;
  for (uint64_t want = 65536;; want *= 16) {
    uint64_t windowEnd = w.off + w.bytes.size();
    if (w.section != &s || rangesOff < w.off || rangesOff >= windowEnd ||
        (windowEnd - rangesOff < std::min<uint64_t>(want / 16, 4096) && windowEnd < s.size) ||
        want > 65536) {
      w.section = nullptr;
      if (!ReadSection(s, rangesOff, std::min<uint64_t>(s.size - rangesOff, want), &w.bytes))
        return false;
      w.section = &s;
      w.off = rangesOff;
    }
    Cursor c(w.bytes.data() + (rangesOff - w.off), w.bytes.size() - (rangesOff - w.off));
    RangeWalk r = WalkRanges(c, base, addrSize, v5, fn);
    if (r != RangeWalk::kTruncated) return r == RangeWalk::kFound;
    // The list runs past the window: read it whole (fn may see its first
    // ranges twice).
    if (w.off + w.bytes.size() >= s.size || want >= (uint64_t(1) << 28)) return false;
  }
}

template <class Fn>
Image::RangeWalk Image::WalkRanges(Cursor& c, uint64_t base, int addrSize, bool v5, Fn& fn) {
  uint64_t maxAddr = addrSize == 8 ? ~uint64_t(0) : 0xffffffffu;
  while (!c.Done()) {
    uint64_t lo = 0, hi = 0;
    if (!v5) {
      lo = c.Fixed(addrSize);
      hi = c.Fixed(addrSize);
      if (c.bad) break;
      if (lo == 0 && hi == 0) return RangeWalk::kEnd;
      if (lo == maxAddr) {
        base = hi;
        continue;
      }
      lo += base;
      hi += base;
    } else {
      switch (c.U8()) {
        case 0:
          return RangeWalk::kEnd;
        case 1:
          c.Uleb();
          continue;  // base_addressx: not read here
        case 2:
          c.Uleb();
          c.Uleb();
          continue;  // startx_endx
        case 3:
          c.Uleb();
          c.Uleb();
          continue;  // startx_length
        case 4:
          lo = base + c.Uleb();
          hi = base + c.Uleb();
          break;  // offset_pair
        case 5:
          base = c.Fixed(addrSize);
          continue;  // base_address
        case 6:
          lo = c.Fixed(addrSize);
          hi = c.Fixed(addrSize);
          break;  // start_end
        case 7:
          lo = c.Fixed(addrSize);
          hi = lo + c.Uleb();
          break;  // start_length
        default:
          return RangeWalk::kEnd;  // unknown entry kind: nothing more can be read
      }
    }
    if (c.bad) break;
    if (fn(lo, hi)) return RangeWalk::kFound;
  }
  return RangeWalk::kTruncated;
}

bool Image::FileLine(uint64_t addr, std::string* file, int64_t* line) {
  if (!info_.present || !abbrev_.present || !line_.present) return false;
  size_t count = 0;
  if (embedded_) {
    count = embeddedUnits_;
  } else {
    if (!unitsIndexed_) IndexUnits();
    count = units_.size();
  }
  size_t i = LastAtOrBelow(count, addr, [&](size_t k) { return UnitAt(k).lo; });
  if (i == count) return false;
  UnitRange u = UnitAt(i);
  if (addr - u.lo >= u.len) return false;
  const uint64_t unitOff = u.unit;

  // The unit's header, then the whole unit: its DIEs are walked once.
  uint8_t head[24];
  uint64_t headLen =
      std::min<uint64_t>(sizeof head, info_.size > unitOff ? info_.size - unitOff : 0);
  if (headLen < 11 || !Read(info_.offset + unitOff, head, headLen)) return false;
  Cursor h(head, headLen);
  int offSize = 4;
  uint64_t unitLen = h.Length(&offSize);
  uint64_t lenSize = offSize == 4 ? 4 : 12;
  if (unitLen > info_.size - unitOff - lenSize || unitLen > (uint64_t(1) << 30)) return false;
  std::vector<uint8_t> unit;
  if (!ReadSection(info_, unitOff + lenSize, unitLen, &unit)) return false;
  Cursor c(unit.data(), unit.size());
  int version = static_cast<int>(c.U16());
  int addrSize = 8;
  uint64_t abbrevOff = 0;
  if (version >= 5) {
    uint64_t unitType = c.U8();
    addrSize = static_cast<int>(c.U8());
    abbrevOff = c.Fixed(offSize);
    if (unitType != 1 /* compile */ && unitType != 3 /* partial */) return false;
  } else if (version >= 2) {
    abbrevOff = c.Fixed(offSize);
    addrSize = static_cast<int>(c.U8());
  } else {
    return false;
  }
  if (c.bad || (addrSize != 4 && addrSize != 8)) return false;
  AbbrevTable abbrevs;
  if (!ReadAbbrevs(abbrevOff, 0, &abbrevs)) return false;

  // Walk the DIEs: the unit's own first (its line table, base address and
  // directory), then the first inlined call that covers addr. DIEs come
  // parents first, so that is the outermost one, inlined straight into the
  // function the address belongs to.
  std::optional<uint64_t> stmtList;
  std::string compDir;
  uint64_t base = 0;
  std::optional<uint64_t> callFile;
  int64_t callLine = 0;
  bool first = true;
  int depth = 0;
  while (!c.Done()) {
    uint64_t code = c.Uleb();
    if (code == 0) {
      if (--depth <= 0) break;
      continue;
    }
    const Abbrev* ab = abbrevs.Find(code);
    if (ab == nullptr) return false;
    const Abbrev& a = *ab;
    uint64_t lo = 0, hi = 0, ranges = 0, cf = 0, cl = 0, sibling = 0;
    bool haveLo = false, haveHi = false, hiIsOffset = false, haveRanges = false, haveCall = false;
    for (const auto& s : abbrevs.Attrs(a)) {
      AttrValue v;
      if (!ReadAttr(c, s.form, s.implicitConst, addrSize, offSize, version, &v)) return false;
      if (!v.usable) continue;
      switch (s.name) {
        case kAtLowPC:
          lo = v.u;
          haveLo = s.form == kFormAddr;
          break;
        case kAtHighPC:
          hi = v.u;
          haveHi = true;
          hiIsOffset = s.form != kFormAddr;
          break;
        case kAtRanges:
          ranges = v.u;
          haveRanges = true;
          break;
        case kAtCallFile:
          cf = v.u;
          haveCall = true;
          break;
        case kAtCallLine:
          cl = v.u;
          break;
        case kAtSibling:
          if (s.form == kFormRef1 || s.form == kFormRef2 || s.form == kFormRef4 ||
              s.form == kFormRef8 || s.form == kFormRefUdata) {
            sibling = v.u;
          }
          break;
        case kAtStmtList:
          if (first) stmtList = v.u;
          break;
        case kAtCompDir:
          if (first) compDir = StringOf(v);
          break;
        default:
          break;
      }
    }
    if (first) {
      first = false;
      if (haveLo) base = lo;
      if (!a.children) break;
      depth = 1;
      continue;
    }
    bool isCode =
        a.tag == kTagSubprogram || a.tag == kTagInlinedSubroutine || a.tag == kTagLexicalBlock;
    bool covers = false;
    if (isCode) {
      if (haveLo && haveHi) {
        uint64_t end = hiIsOffset ? lo + hi : hi;
        covers = lo <= addr && addr < end;
      } else if (haveRanges) {
        covers = ForEachRange(ranges, base, addrSize, version >= 5, [&](uint64_t b, uint64_t e) {
          return b != 0 && b <= addr && addr < e;
        });
      }
    }
    if (covers && a.tag == kTagInlinedSubroutine && haveCall) {
      callFile = cf;
      callLine = static_cast<int64_t>(cl);
      break;
    }
    // Code elsewhere: what is inlined into it is elsewhere too, so skip its
    // children when the DIE says where they end (sibling offsets count from
    // the unit's start, before its length).
    if (isCode && !covers && (haveLo || haveRanges) && a.children && sibling > lenSize &&
        sibling - lenSize > static_cast<uint64_t>(c.p - unit.data()) &&
        sibling - lenSize <= unit.size()) {
      c.p = unit.data() + (sibling - lenSize);
      continue;
    }
    if (a.children) ++depth;
  }
  if (!stmtList) return false;
  if (!LineOf(*stmtList, addr, callFile, compDir, file, line)) return false;
  if (callFile) *line = callLine;
  return !file->empty();
}

// Reads the line table at stmtList. With callFile, only that file entry's
// name is wanted; otherwise the row covering addr gives file and line.
bool Image::LineOf(uint64_t stmtList, uint64_t addr, std::optional<uint64_t> callFile,
                   std::string_view compDir, std::string* file, int64_t* line) const {
  uint8_t head[12];
  if (stmtList >= line_.size || line_.size - stmtList < 4) return false;
  uint64_t headLen = std::min<uint64_t>(sizeof head, line_.size - stmtList);
  if (!Read(line_.offset + stmtList, head, headLen)) return false;
  Cursor h(head, headLen);
  int offSize = 4;
  uint64_t len = h.Length(&offSize);
  uint64_t lenSize = offSize == 4 ? 4 : 12;
  if (len > line_.size - stmtList - lenSize || len > (uint64_t(1) << 30)) return false;
  std::vector<uint8_t> buf;
  if (!ReadSection(line_, stmtList + lenSize, len, &buf)) return false;
  Cursor c(buf.data(), buf.size());
  int version = static_cast<int>(c.U16());
  if (version < 2 || version > 5) return false;
  int addrSize = 8;
  if (version >= 5) {
    addrSize = static_cast<int>(c.U8());
    c.U8();  // segment selector size
  }
  uint64_t headerLen = c.Fixed(offSize);
  if (c.bad || headerLen > c.Left()) return false;
  Cursor program(c.p + headerLen, c.Left() - headerLen);
  uint64_t minInst = c.U8();
  if (version >= 4) c.U8();  // maximum operations per instruction: 1 on the targets built here
  c.U8();                    // default is_stmt: every row counts here
  int lineBase = static_cast<int8_t>(c.U8());
  uint64_t lineRange = c.U8();
  uint64_t opcodeBase = c.U8();
  if (c.bad || lineRange == 0 || opcodeBase == 0) return false;
  std::vector<uint8_t> argCounts(opcodeBase, 0);
  for (uint64_t i = 1; i < opcodeBase; ++i) argCounts[i] = static_cast<uint8_t>(c.U8());

  std::vector<AttrValue> dirs;
  std::vector<FileEntry> files;
  if (version >= 5) {
    auto readEntries = [&](bool isFile) {
      uint64_t nFormats = c.U8();
      std::vector<std::pair<uint64_t, uint64_t>> formats;
      for (uint64_t i = 0; i < nFormats && !c.bad; ++i) {
        uint64_t type = c.Uleb();
        uint64_t form = c.Uleb();
        formats.emplace_back(type, form);
      }
      uint64_t n = c.Uleb();
      for (uint64_t i = 0; i < n && !c.bad; ++i) {
        FileEntry e;
        for (const auto& [type, form] : formats) {
          AttrValue v;
          if (!ReadAttr(c, form, 0, addrSize, offSize, version, &v)) {
            c.bad = true;
            break;
          }
          if (type == 1 /* path */) e.name = v;
          if (type == 2 /* directory index */) e.dir = v.u;
        }
        if (isFile) {
          files.push_back(e);
        } else {
          dirs.push_back(e.name);
        }
      }
    };
    readEntries(false);
    readEntries(true);
  } else {
    // Before DWARF 5 directory 0 and file 0 are the unit's own; entries count from 1.
    AttrValue d0;
    d0.form = kFormString;
    d0.s = compDir;
    dirs.push_back(d0);
    while (!c.bad) {
      std::string_view s = c.Str();
      if (s.empty()) break;
      AttrValue v;
      v.form = kFormString;
      v.s = s;
      dirs.push_back(v);
    }
    files.push_back(FileEntry{});
    while (!c.bad) {
      std::string_view s = c.Str();
      if (s.empty()) break;
      FileEntry e;
      e.name.form = kFormString;
      e.name.s = s;
      e.dir = c.Uleb();
      c.Uleb();  // modification time
      c.Uleb();  // length
      files.push_back(e);
    }
  }
  if (c.bad) return false;

  auto fileName = [&](uint64_t index) -> std::string {
    if (index >= files.size()) return {};
    std::string name = StringOf(files[index].name);
    if (name.empty() || name.front() == '/') return name;
    if (files[index].dir >= dirs.size()) return name;
    std::string dir = StringOf(dirs[files[index].dir]);
    if (dir.empty()) return name;
    return dir + "/" + name;
  };

  if (callFile) {
    *file = fileName(*callFile);
    return true;
  }

  // Run the line program until a row's successor passes addr.
  struct Row {
    uint64_t addr = 0;
    uint64_t file = 1;
    int64_t line = 1;
  };
  Row cur, prev;
  bool havePrev = false;
  auto reset = [&] {
    cur = Row{};
    havePrev = false;
  };
  // Emits the current row; true when the previous row covers addr.
  auto emit = [&]() -> bool {
    if (havePrev && prev.addr <= addr && addr < cur.addr) return true;
    prev = cur;
    havePrev = true;
    return false;
  };
  reset();
  while (!program.Done()) {
    uint64_t op = program.U8();
    if (op >= opcodeBase) {
      uint64_t adj = op - opcodeBase;
      cur.addr += (adj / lineRange) * minInst;
      cur.line += lineBase + static_cast<int64_t>(adj % lineRange);
      if (emit()) break;
      continue;
    }
    switch (op) {
      case 0: {
        uint64_t n = program.Uleb();
        if (n == 0 || n > program.Left()) {
          program.bad = true;
          break;
        }
        Cursor ext(program.p, n);
        program.Skip(n);
        uint64_t sub = ext.U8();
        if (sub == 1) {  // end of sequence
          if (emit()) goto found;
          reset();
        } else if (sub == 2) {  // set address
          cur.addr = ext.Fixed(static_cast<int>(n - 1));
        }
        break;
      }
      case 1:
        if (emit()) goto found;
        break;  // copy
      case 2:
        cur.addr += program.Uleb() * minInst;
        break;
      case 3:
        cur.line += program.Sleb();
        break;
      case 4:
        cur.file = program.Uleb();
        break;
      case 5:
        program.Uleb();
        break;
      case 6:
      case 7:
      case 10:
      case 11:
        break;
      case 8:
        cur.addr += ((255 - opcodeBase) / lineRange) * minInst;
        break;
      case 9:
        cur.addr += program.U16();
        break;
      case 12:
        program.Uleb();
        break;
      default:
        for (int i = 0; i < argCounts[op]; ++i) program.Uleb();
        break;
    }
  }
  if (program.bad || !havePrev || !(prev.addr <= addr && addr < cur.addr)) return false;
found:
  *file = fileName(prev.file);
  *line = prev.line;
  return true;
}

bool Image::UseEmbeddedIndex() {
  if (!index_.present || index_.size < kIndexHeader) return false;
  uint8_t b[kIndexHeader];
  if (!Read(index_.offset, b, sizeof b)) return false;
  Cursor c(b, sizeof b);
  uint64_t magic = c.U64(), format = c.U64(), funcs = c.U64(), units = c.U64();
  uint64_t symtab = c.U64(), strtab = c.U64(), info = c.U64(), rnglists = c.U64();
  if (magic != kIndexMagic || format != kIndexFormat || symtab != symtab_.size ||
      strtab != strtab_.size || info != info_.size || rnglists != rnglists_.size) {
    return false;
  }
  if (funcs > index_.size / 16 || units > index_.size / 16 ||
      kIndexHeader + 16 * (funcs + units) != index_.size) {
    return false;
  }
  embeddedFuncs_ = static_cast<size_t>(funcs);
  embeddedUnits_ = static_cast<size_t>(units);
  return true;
}

// The last resort for objects whose debug information the reader above
// cannot use: GCC's libbacktrace, with one state for the whole process
// (thread-safe when created threaded), never one per thread.
void IgnoreError(void*, const char*, int) {}
int TakePCInfo(void* data, uintptr_t, const char* filename, int lineno, const char*) {
  auto* loc = static_cast<SymbolLocation*>(data);
  // Called innermost inlined function first; the last call is the function
  // the code was compiled into, with the line of the inlined call.
  if (filename != nullptr) {
    loc->file = filename;
    loc->line = lineno;
  }
  return 0;
}
backtrace_state* SharedBacktraceState() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

struct Object {
  std::string path;
  uint64_t bias = 0;
  bool found = false;
};

int FindObject(dl_phdr_info* info, size_t, void* data) {
  auto* want = static_cast<std::pair<uintptr_t, Object>*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (want->first >= start && want->first < start + ph.p_memsz) {
      want->second.path = info->dlpi_name ? info->dlpi_name : "";
      want->second.bias = info->dlpi_addr;
      want->second.found = true;
      return 1;
    }
  }
  return 0;
}

struct State {
  std::mutex mu;
  // Opened objects by path; null for one that could not be read. Bounded by
  // the number of objects mapped into the process.
  std::map<std::string, std::unique_ptr<Image>> images;
};

State& Shared() {
  static auto* s = new State();  // never destroyed: threads may render errors during exit
  return *s;
}

}  // namespace

SymbolLocation Symbolize(const void* pc) {
  SymbolLocation loc;
  std::pair<uintptr_t, Object> want{reinterpret_cast<uintptr_t>(pc), Object{}};
  dl_iterate_phdr(FindObject, &want);
  if (!want.second.found) return loc;
  // The program itself has no name in the loader's list.
  std::string path = want.second.path.empty() ? "/proc/self/exe" : want.second.path;
  uint64_t addr = want.first - want.second.bias;

  auto& st = Shared();
  std::lock_guard<std::mutex> lock(st.mu);
  auto [it, added] = st.images.try_emplace(path);
  if (added) {
    it->second = Image::Open(path);
    // Without /proc (a bare chroot), the path the program was started by,
    // when it is absolute.
    if (it->second == nullptr && want.second.path.empty()) {
      const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
      if (execfn != nullptr && execfn[0] == '/') it->second = Image::Open(execfn);
    }
  }
  Image* img = it->second.get();
  if (img == nullptr) return loc;
  loc.function = img->Function(addr);
  if (!img->FileLine(addr, &loc.file, &loc.line)) {
    loc.file.clear();
    loc.line = 0;
    if (img->UnreadableDebugInfo() && SharedBacktraceState() != nullptr) {
      backtrace_pcinfo(SharedBacktraceState(), reinterpret_cast<uintptr_t>(pc), TakePCInfo,
                       IgnoreError, &loc);
    }
  }
  return loc;
}

std::string BuildSymbolIndex(const std::string& path) {
  auto img = Image::Open(path);
  if (img == nullptr) return {};
  img->embedded_ = false;
  img->IndexFunctions();
  img->IndexUnits();
  std::string out;
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  for (uint64_t v :
       {kIndexMagic, kIndexFormat, uint64_t(img->funcs_.size()), uint64_t(img->units_.size()),
        img->symtab_.size, img->strtab_.size, img->info_.size, img->rnglists_.size}) {
    put(v, 8);
  }
  for (const auto& f : img->funcs_) {
    put(f.addr, 8);
    put(f.size, 4);
    put(f.name, 4);
  }
  for (const auto& u : img->units_) {
    put(u.lo, 8);
    put(u.len, 4);
    put(u.unit, 4);
  }
  return out;
}

}  // namespace platform::errors
