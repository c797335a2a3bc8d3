// A plain main for a fuzz target built without libFuzzer (g++, with
// ORVANTA_FUZZ_STANDALONE): it runs each file named on the command line, or
// every file of each folder named, once through LLVMFuzzerTestOneInput, so a
// corpus or a saved crash replays under any compiler. A failing input aborts
// inside the target, as it would under libFuzzer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Runs one file through the target; false when it cannot be read.
inline bool ReplayFile(const std::filesystem::path& f) {
  std::ifstream in(f, std::ios::binary);
  if (!in) {
    std::cerr << f.string() << ": cannot read\n";
    return false;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return true;
}

// Each file runs as it is found: nothing is kept between inputs, so the
// process's memory shows the target's alone.
int main(int argc, char** argv) {
  size_t n = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (!e.is_regular_file()) continue;
        if (!ReplayFile(e.path())) return 1;
        ++n;
      }
    } else {
      if (!ReplayFile(p)) return 1;
      ++n;
    }
  }
  std::cout << n << " inputs replayed\n";
  return 0;
}
