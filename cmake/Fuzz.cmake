# -DORVANTA_FUZZ=ON: the build `make fuzz` runs (scripts/fuzz.sh, in
# build-fuzz/). The product's own libraries (CMakeLists.txt) are compiled with
# clang, instrumented for libFuzzer's coverage and checked by ASan and UBSan;
# fuzz/CMakeLists.txt links each target against them and libFuzzer's main.
# Nothing here names a source file, so a file that moves between folders
# moves in the fuzz build too.
#
# ORVANTA_FUZZ_ENGINE=none configures the same build without the libFuzzer
# flags, with any compiler: the check in `make test` (fuzz_configure, run by
# scripts/fuzz.sh --configure) does so where clang-19 is not installed, so a
# fuzz build that no longer configures fails there too.
set(ORVANTA_FUZZ_ENGINE libfuzzer CACHE STRING "libfuzzer, or none: configure only, any compiler")
set_property(CACHE ORVANTA_FUZZ_ENGINE PROPERTY STRINGS libfuzzer none)
# scripts/fuzz.sh builds RelWithDebInfo.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g")

if(ORVANTA_FUZZ_ENGINE STREQUAL "libfuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANTA_FUZZ needs clang for libFuzzer (scripts/fuzz.sh uses clang-19); "
                        "ORVANTA_FUZZ_ENGINE=none configures without it")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main (ORVANTA_FUZZ_LINK in fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(ORVANTA_FUZZ_LINK -fsanitize=fuzzer)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
  ]] ORVANTA_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT ORVANTA_HAVE_LIBFUZZER)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot link -fsanitize=fuzzer: "
                        "install libclang-rt-19-dev (scripts/fuzz.sh does)")
  endif()
elseif(ORVANTA_FUZZ_ENGINE STREQUAL "none")
  set(ORVANTA_FUZZ_LINK "")
else()
  message(FATAL_ERROR "ORVANTA_FUZZ_ENGINE is libfuzzer or none, not ${ORVANTA_FUZZ_ENGINE}")
endif()
