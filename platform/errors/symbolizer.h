// Code addresses to function, file and line, through elfutils' libdw.
//
// A Symbolizer holds one libdwfl session (Dwfl) over the objects it was told
// of. libdw maps each ELF file and decodes only what a lookup needs (the
// symbol table, the one compilation unit that covers the address and its line
// table), keeping what it decoded for the next lookup. For the running process
// the program and its shared libraries are reported on demand, at the
// addresses they were loaded at (a position-independent program's load bias
// included); the program is read through /proc/self/exe, or by the path it
// was started by where there is no /proc (a bare root).
//
// The answer, for an address inside an instruction (a return address minus
// one): the function from the symbol table, demangled, clone suffixes such as
// "[clone .cold]" kept; when the address lies in code inlined into that
// function, the file and line of the outermost inlined call, otherwise the
// line table's row for the address. Files are as the line table records them:
// the build maps the repository root away, so ours are repository-relative.
//
// Nothing is looked up elsewhere: no separate debug files, no build-ID paths,
// no debuginfod (so nothing is ever dlopen'ed). A Symbolizer is not
// thread-safe; the process's one instance lives behind the error library's
// lock (errors.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::errors {

struct SymbolLocation {
  std::string function;  // empty when unknown
  std::string file;      // empty when unknown
  int64_t line = 0;
};

class Symbolizer {
 public:
  // The running process: addresses as they are in this process.
  static std::unique_ptr<Symbolizer> ForProcess();
  // The ELF file at path, at its link-time addresses (for looking at another
  // binary). Null when the file cannot be read as ELF.
  static std::unique_ptr<Symbolizer> ForFile(const std::string& path);

  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  SymbolLocation Symbolize(uint64_t addr);

 private:
  struct Session;
  explicit Symbolizer(std::unique_ptr<Session> s);
  std::unique_ptr<Session> s_;
};

}  // namespace platform::errors
