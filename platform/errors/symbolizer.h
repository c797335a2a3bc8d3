// The process's one symbolizer: code addresses to function, file and line.
//
// Error stacks are symbolised only when they are rendered, on whatever thread
// renders them, so this is shared by every thread and keeps its memory
// bounded. It reads the ELF file of the object that holds an address (the
// program through /proc/self/exe, or a shared library by its path) with
// pread, on demand: the symbol table for the function, and the DWARF of the
// one compilation unit that covers the address for the file and line. What it
// needs between calls is an address-sorted index of the functions and of the
// units' address ranges (16 bytes an entry): the release programs carry it in
// a section of their own, written at link time (BuildSymbolIndex); elsewhere it is
// built at the first call and kept. Nothing of the debug information itself
// stays in memory.
//
// The answer is what Boost.Stacktrace's libbacktrace backend gave before: the
// function from the symbol table, demangled (clone suffixes such as
// "[clone .cold]" included); and, when the address lies in code inlined into
// that function, the file and line of the outermost inlined call, otherwise
// the line table's row for the address. Files are as the line table records
// them (the build maps the repository root away, so ours are
// repository-relative).
#pragma once

#include <cstdint>
#include <string>

namespace platform::errors {

struct SymbolLocation {
  std::string function;  // empty when unknown
  std::string file;      // empty when unknown
  int64_t line = 0;
};

// pc is an address inside an instruction (a return address minus one).
// Thread-safe; calls are serialised.
SymbolLocation Symbolize(const void* pc);

// The symbolizer's two address indexes for the ELF file at path, as the
// bytes of the section the release link adds to the program (see
// tools/symindex). With it the first symbolisation of a process reads a few
// entries of the section instead of sorting the whole symbol table and
// walking every unit. Empty when the file cannot be read.
std::string BuildSymbolIndex(const std::string& path);

}  // namespace platform::errors
