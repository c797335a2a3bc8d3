# Every tests/**/*_test.cc is one GoogleTest executable. What it links follows
# from where it lives: tests/platform/<m>/ links platform_<m>; tests/pkg/ and
# tests/e2e/ link the whole system. tests/support/ holds shared test helpers.
include(GoogleTest)

# The shared helpers are header-only, in two sets. test_support_base needs no
# more than GoogleTest and the module a low-level test links; test_support
# adds the whole system and the end-to-end helpers.
add_library(test_support_base INTERFACE)
target_sources(test_support_base INTERFACE FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR} FILES
  ${CMAKE_SOURCE_DIR}/tests/support/kube.h)
target_link_libraries(test_support_base INTERFACE GTest::gtest GTest::gmock)

add_library(test_support INTERFACE)
target_sources(test_support INTERFACE FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR} FILES
  ${CMAKE_SOURCE_DIR}/tests/support/actions_e2e.h
  ${CMAKE_SOURCE_DIR}/tests/support/log_messages.h
  ${CMAKE_SOURCE_DIR}/tests/support/services_e2e.h
  ${CMAKE_SOURCE_DIR}/tests/support/transport_e2e.h)
target_link_libraries(test_support INTERFACE test_support_base orvanta_system)
target_compile_definitions(test_support INTERFACE
  ORVANTA_BUILD_DIR="${CMAKE_BINARY_DIR}" ORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# The Kubernetes API stand-in serves the system's end-to-end tests and benchmarks.
if(TARGET kubestub)
  target_link_libraries(test_support INTERFACE kubestub)
endif()

file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/*_test.cc)
foreach(t ${test_srcs})
  string(REGEX REPLACE "\\.cc$" "" n ${t})
  string(REPLACE "/" "_" n ${n})
  add_executable(${n} ${CMAKE_SOURCE_DIR}/${t})
  if(t MATCHES "^tests/platform/([a-z]+)/")
    target_link_libraries(${n} PRIVATE platform_${CMAKE_MATCH_1} GTest::gtest GTest::gmock GTest::gtest_main
                          test_support_base)
    target_compile_definitions(${n} PRIVATE
      ORVANTA_BUILD_DIR="${CMAKE_BINARY_DIR}" ORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # The cluster client's tests talk to the local API stand-in.
    if(CMAKE_MATCH_1 STREQUAL "kube" AND TARGET kubestub)
      target_link_libraries(${n} PRIVATE kubestub)
    endif()
  else()
    target_link_libraries(${n} PRIVATE test_support GTest::gtest_main)
  endif()
  gtest_discover_tests(${n} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endforeach()

# tests/e2e/release_root_test.cc runs the release binary, which its own tree
# builds (`make release`); `make test` builds it first and passes its path.
set(ORVANTA_RELEASE_PLUGIN "${CMAKE_SOURCE_DIR}/build-release/orvanta-plugin-carvel" CACHE FILEPATH
    "The release plugin binary that the release-root test runs in a glibc-only root")
if(TARGET tests_e2e_release_root_test)
  target_compile_definitions(tests_e2e_release_root_test PRIVATE
    ORVANTA_RELEASE_PLUGIN="${ORVANTA_RELEASE_PLUGIN}")
endif()

# The inspection tool's end-to-end tests run the built tool.
foreach(t tests_e2e_inspect_test tests_e2e_exec_credential_test)
  if(TARGET ${t} AND TARGET orvanta-carvel-inspect)
    target_compile_definitions(${t} PRIVATE
      ORVANTA_INSPECT_BINARY="$<TARGET_FILE:orvanta-carvel-inspect>")
    add_dependencies(${t} orvanta-carvel-inspect)
  endif()
endforeach()

# Every fuzz target also builds with g++ and a plain main (fuzz/replay_main.h)
# that runs each input of its corpus once: what fuzzing found stays found in
# `make test`. The fuzzing itself is `make fuzz` (clang-19, libFuzzer).
file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cc)
foreach(f ${fuzz_srcs})
  get_filename_component(n ${f} NAME_WE)
  add_executable(${n}_replay ${f})
  target_compile_definitions(${n}_replay PRIVATE ORVANTA_FUZZ_STANDALONE)
  target_link_libraries(${n}_replay PRIVATE orvanta_system)
  add_test(NAME fuzz_corpus.${n} COMMAND ${n}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${n})
  set_tests_properties(fuzz_corpus.${n} PROPERTIES TIMEOUT 120)
endforeach()

if(benchmark_FOUND)
  file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cc)
  foreach(b ${bench_srcs})
    get_filename_component(n ${b} NAME_WE)
    add_executable(${n} ${b})
    target_link_libraries(${n} PRIVATE test_support benchmark::benchmark)
    if(TARGET kubestub)
      target_link_libraries(${n} PRIVATE kubestub)
    endif()
  endforeach()
endif()

# Every tracked C++ file is as clang-format and .clang-format make it (`make format`).
add_test(NAME format_check COMMAND ${CMAKE_SOURCE_DIR}/scripts/format.sh --check)
set_tests_properties(format_check PROPERTIES TIMEOUT 120)

include(cmake/SbomTests.cmake)
