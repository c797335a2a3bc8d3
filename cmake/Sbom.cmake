# The SBOM of each release program (ORVANTA_STATIC): a CycloneDX 1.5 JSON
# file beside the program, <program>.cdx.json, listing the Debian packages
# whose archives, objects and shared libraries its link used.
#
# The link writes a map (<program>.map, -Wl,-Map); tools/sbom reads which
# archives contributed members and which objects and libraries were loaded,
# and asks dpkg which package ships each (in a cross build, the sysroot's
# database for what lies in the sysroot). Nothing is listed by hand, so a
# library linked tomorrow shows up in tomorrow's SBOM, and one no package
# ships fails the build.
#
# The SBOMs are written by the target orvanta-sbom (`make release-amd64` and
# `make release-arm64` build it), which runs every time it is asked for: the
# version and commit it records follow git, also when no source changed and
# the program was not linked again. It is quick (a few dpkg-query calls).
#
# The writer runs on the build machine: a cross build
# compiles it with the host's compiler, against the host's Boost.JSON
# (header-only here) and OpenSSL.
if(CMAKE_CROSSCOMPILING)
  set(_sbom_cxx c++)
else()
  set(_sbom_cxx ${CMAKE_CXX_COMPILER})
endif()
set(ORVANTA_SBOM_TOOL ${CMAKE_BINARY_DIR}/orvanta-sbom-writer)
add_custom_command(OUTPUT ${ORVANTA_SBOM_TOOL}
  COMMAND ${_sbom_cxx} -std=c++23 -O2 ${CMAKE_SOURCE_DIR}/tools/sbom/main.cc
          -o ${ORVANTA_SBOM_TOOL} -lcrypto
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/sbom/main.cc
  COMMENT "Building the host's SBOM writer"
  VERBATIM)
add_custom_target(orvanta_sbom_tool DEPENDS ${ORVANTA_SBOM_TOOL})

# The packages' root: the sysroot in a cross build.
if(CMAKE_SYSROOT)
  set(_sbom_root ${CMAKE_SYSROOT})
else()
  set(_sbom_root /)
endif()

add_custom_target(orvanta-sbom)

# orvanta_sbom(<program>): the link of <program> writes its map, and
# orvanta-sbom writes <program>.cdx.json from it.
function(orvanta_sbom name)
  target_link_options(${name} PRIVATE "-Wl,-Map=$<TARGET_FILE:${name}>.map")
  add_custom_target(${name}-sbom
    COMMAND ${ORVANTA_SBOM_TOOL} --map $<TARGET_FILE:${name}>.map --binary $<TARGET_FILE:${name}>
            --source-dir ${CMAKE_SOURCE_DIR} --root ${_sbom_root}
            --output $<TARGET_FILE:${name}>.cdx.json
    COMMENT "SBOM of ${name}"
    VERBATIM)
  add_dependencies(${name}-sbom ${name} orvanta_sbom_tool)
  add_dependencies(orvanta-sbom ${name}-sbom)
endfunction()
