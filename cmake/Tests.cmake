# Every tests/**/*_test.cc is one GoogleTest executable. What it links follows
# from where it lives: tests/platform/<m>/ links platform_<m>; tests/pkg/ and
# tests/e2e/ link the whole system. tests/support/ holds shared test helpers.
include(GoogleTest)

# The shared helpers are header-only, in two sets. test_support_base needs no
# more than GoogleTest and the module a low-level test links; test_support
# adds the whole system and the end-to-end helpers.
add_library(test_support_base INTERFACE)
target_sources(test_support_base INTERFACE FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR} FILES
  ${CMAKE_SOURCE_DIR}/tests/support/env.h ${CMAKE_SOURCE_DIR}/tests/support/kube.h
  ${CMAKE_SOURCE_DIR}/tests/support/silent_resolver.h)
target_link_libraries(test_support_base INTERFACE GTest::gtest GTest::gmock)

add_library(test_support INTERFACE)
target_sources(test_support INTERFACE FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR} FILES
  ${CMAKE_SOURCE_DIR}/tests/support/actions_e2e.h
  ${CMAKE_SOURCE_DIR}/tests/support/log_messages.h
  ${CMAKE_SOURCE_DIR}/tests/support/rbac.h
  ${CMAKE_SOURCE_DIR}/tests/support/services_e2e.h
  ${CMAKE_SOURCE_DIR}/tests/support/transport_e2e.h)
target_link_libraries(test_support INTERFACE test_support_base orvanta_system)

# The Kubernetes API stand-in serves the system's end-to-end tests and benchmarks.
if(TARGET kubestub)
  target_link_libraries(test_support INTERFACE kubestub)
endif()

# tests/e2e/release_root_test.cc runs the release binary, which its own tree
# builds (`make release`); `make test` builds it first and passes its path.
set(ORVANTA_RELEASE_PLUGIN "${CMAKE_SOURCE_DIR}/build-release/orvanta-plugin-carvel" CACHE FILEPATH
    "The release plugin binary that the release-root test runs in a glibc-only root")

file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/*_test.cc)
foreach(t ${test_srcs})
  string(REGEX REPLACE "\\.cc$" "" n ${t})
  string(REPLACE "/" "_" n ${n})
  add_executable(${n} ${CMAKE_SOURCE_DIR}/${t})
  if(t MATCHES "^tests/platform/([a-z]+)/")
    target_link_libraries(${n} PRIVATE platform_${CMAKE_MATCH_1} GTest::gtest GTest::gmock GTest::gtest_main
                          test_support_base)
    # The cluster client's tests talk to the local API stand-in.
    if(CMAKE_MATCH_1 STREQUAL "kube" AND TARGET kubestub)
      target_link_libraries(${n} PRIVATE kubestub)
    endif()
  else()
    target_link_libraries(${n} PRIVATE test_support GTest::gtest_main)
  endif()
  gtest_discover_tests(${n} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
  list(APPEND test_targets ${n})
endforeach()
# The inspection tool's end-to-end tests run the built tool.
foreach(t tests_e2e_inspect_test tests_e2e_exec_credential_test)
  if(TARGET ${t})
    add_dependencies(${t} orvanta-carvel-inspect)
  endif()
endforeach()

# Tests and benchmarks find the source tree and the programs they start
# through their environment (tests/support/env.h), never through a path
# compiled in: a path of the clone in a compile definition makes that
# compilation miss the compiler cache in every other clone. CTest sets the
# variables on every discovered test, from a script it runs after the
# discovery (gtest_discover_tests passes a property's list value on as several
# values); scripts/bench.sh sources the same list as test-env.sh.
set(test_env "ORVANTA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "ORVANTA_PLUGIN_BINARY=$<TARGET_FILE:orvanta-plugin-carvel>"
  "ORVANTA_INSPECT_BINARY=$<TARGET_FILE:orvanta-carvel-inspect>"
  "ORVANTA_RELEASE_PLUGIN=${ORVANTA_RELEASE_PLUGIN}"
  "ORVANTA_TESTPLUGIN=$<TARGET_FILE:transport_testplugin>"
  "ORVANTA_SERVICES_TESTPLUGINS=$<TARGET_FILE:orvanta-test-plugins>"
  "ORVANTA_GRPC_FLOOR_SERVER=$<TARGET_FILE:grpc_floor_server>")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-env.cmake CONTENT "\
foreach(target ${test_targets})
  foreach(test IN LISTS \${target}_TESTS)
    set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${test_env}\")
  endforeach()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/test-env.cmake)
list(TRANSFORM test_env REPLACE "^([A-Z_]+)=(.*)$" "export \\1='\\2'" OUTPUT_VARIABLE test_env_sh)
list(JOIN test_env_sh "\n" test_env_sh)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-env.sh CONTENT "${test_env_sh}\n")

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

# The plugin image's entrypoint (scripts/image-entrypoint.sh) installs over a
# running copy and fails cleanly, in a root laid out as the image's from the
# host's busybox-static; skipped (77) without root. `make release-test` runs
# the same checks on the built image.
add_test(NAME image_entrypoint COMMAND ${CMAKE_SOURCE_DIR}/scripts/image-entrypoint-test.sh --synthetic)
set_tests_properties(image_entrypoint PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

include(cmake/SbomTests.cmake)
