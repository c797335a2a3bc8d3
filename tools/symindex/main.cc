// symindex BINARY OUT: writes the symbolizer's address indexes of BINARY (an
// ELF program) to OUT, for the release link to embed in the program itself
// (objcopy --add-section). See platform/errors/symbolizer.h.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/errors/symbolizer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: symindex BINARY OUT\n");
    return 2;
  }
  std::string index = platform::errors::BuildSymbolIndex(argv[1]);
  if (index.empty()) {
    std::fprintf(stderr, "symindex: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(index.data(), static_cast<std::streamsize>(index.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "symindex: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
