# Release linking (ORVANTA_STATIC=ON): the plugin runs in a container that holds
# glibc and little else, so third-party code is linked from Debian's static
# archives and the C++ runtime goes in with -static-libstdc++ -static-libgcc.
#
# Nothing is opened at run time either: the cluster client speaks HTTPS with
# Boost.Beast (header-only) over the OpenSSL and zlib archives linked here, so
# the program never calls dlopen and needs no library the image lacks.
#
# Defines the interface targets third_party_base, third_party_ssl,
# third_party_grpc and third_party_kube with the same meaning as the dynamic
# build; every target of
# the build links through them, so tests and benchmarks link like the binary.

# The only libraries that stay shared: glibc's.
set(ORVANTA_GLIBC_LIBS c m dl rt pthread resolv util anl)

# _orvanta_archive(<out-var> <name>): full path of lib<name>.a as the compiler
# driver finds it (this also searches GCC's own directory, where libatomic.a
# lives), or FATAL_ERROR.
function(_orvanta_archive out name)
  set(sysroot "")
  if(CMAKE_SYSROOT)
    set(sysroot "--sysroot=${CMAKE_SYSROOT}")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${sysroot} -print-file-name=lib${name}.a
                  OUTPUT_VARIABLE p OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${p}" OR NOT EXISTS "${p}")
    message(FATAL_ERROR "ORVANTA_STATIC: no static archive lib${name}.a")
  endif()
  cmake_path(NORMAL_PATH p)
  set(${out} ${p} PARENT_SCOPE)
endfunction()

# _orvanta_static_libs(<out-var> <pkg-config module>...): the link items of
# `pkg-config --static --libs`, with -lfoo replaced by libfoo.a except for
# glibc's. Repeats are dropped keeping the last one, which keeps pkg-config's
# dependency order (a library after everything that uses it).
function(_orvanta_static_libs out)
  execute_process(COMMAND pkg-config --static --libs ${ARGN}
                  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ORVANTA_STATIC: pkg-config --static --libs ${ARGN} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(items "")
  foreach(f ${flags})
    if(f MATCHES "^-l(.+)$")
      set(name ${CMAKE_MATCH_1})
      if(name IN_LIST ORVANTA_GLIBC_LIBS)
        continue()  # added once below, after every archive
      else()
        _orvanta_archive(a ${name})
        list(APPEND items ${a})
      endif()
    elseif(f STREQUAL "-pthread")
      continue()
    elseif(CMAKE_SYSROOT AND f MATCHES "^-L${CMAKE_SYSROOT}/")
      continue()  # a cross build's sysroot folders, which the compiler searches anyway
    elseif(f MATCHES "^-Wl,--(push|pop)-state" OR f MATCHES "^-Wl,--(no-)?as-needed$")
      continue()  # wrapped around -latomic only; an archive needs no as-needed
    else()
      message(FATAL_ERROR "ORVANTA_STATIC: unexpected link flag '${f}' from pkg-config ${ARGN}")
    endif()
  endforeach()
  list(REVERSE items)
  list(REMOVE_DUPLICATES items)
  list(REVERSE items)
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# OpenSSL goes in as archive paths, which CMake keeps where the lists put
# them (after gRPC, after yaml-cpp). Its imported targets are pointed at the
# same archives, so a target linking OpenSSL::SSL directly (tools/kubestub)
# gets the static copy too, whatever FindOpenSSL cached; CMake may place that
# one early, but the paths still come after every archive that needs them.
_orvanta_archive(_ssl ssl)
_orvanta_archive(_crypto crypto)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${_ssl})
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${_crypto})
set(_openssl ${_ssl} ${_crypto})

# Boost (JSON here, URL in third_party_kube) comes static through its own
# CMake package (Boost_USE_STATIC_LIBS is set before find_package). elfutils'
# libdw, which symbolises error stacks, brings libelf and the compression
# libraries its ELF reader decodes with (zlib, xz, bzip2). Its debuginfod
# client is linked in but never called: the symbolizer gives libdwfl callbacks
# of its own, so nothing is dlopen'ed.
_orvanta_static_libs(_dw libdw)
add_library(third_party_base INTERFACE)
target_link_libraries(third_party_base INTERFACE Boost::json ${_dw} Threads::Threads)

add_library(third_party_ssl INTERFACE)
target_link_libraries(third_party_ssl INTERFACE ${_openssl})

# gRPC's pkg-config file does not list grpc++_reflection: it goes first.
_orvanta_archive(_reflection grpc++_reflection)
_orvanta_static_libs(_grpc grpc++ protobuf)
add_library(third_party_grpc INTERFACE)
target_include_directories(third_party_grpc INTERFACE
  $<TARGET_PROPERTY:gRPC::grpc++,INTERFACE_INCLUDE_DIRECTORIES> ${Protobuf_INCLUDE_DIRS})
target_link_libraries(third_party_grpc INTERFACE
  ${_reflection} ${_grpc} ${_openssl} dl m rt Threads::Threads)

_orvanta_archive(_yaml yaml-cpp)
_orvanta_archive(_z z)
add_library(third_party_kube INTERFACE)
target_include_directories(third_party_kube INTERFACE
  $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(third_party_kube INTERFACE Boost::url ${_yaml} ${_openssl} ${_z} Threads::Threads)

# Our own code in sections of its own so --gc-sections can drop what the
# program never reaches. --no-as-needed undoes Debian's default --as-needed:
# CMake writes a shared library once, possibly before the archives that use
# it, and --as-needed would drop it there. The shared libraries left are
# glibc's, needed by every program.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections -Wl,--no-as-needed)
# The program stays position-independent, so the loader relocates some forty
# thousand pointers at every start. Packed (DT_RELR) they take a few
# kilobytes instead of a megabyte the loader would read in, and 1.5 MB less
# resident memory. Needs glibc 2.36, which the program requires already.
# Debian 12's arm64 linker does not pack them (it ignores the option with a
# warning), so the option goes to the amd64 link only.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
# The C++ runtime goes in statically, except in a program that also loads a
# shared C++ library (Debian's Google Benchmark is only shared): it brings
# libstdc++.so.6 with it, and two copies of the runtime in one process do not
# share their state (locales, iostreams, exception handling).
set(_shared_cxx "$<BOOL:$<TARGET_PROPERTY:ORVANTA_SHARED_CXX_RUNTIME>>")
add_link_options("$<$<NOT:${_shared_cxx}>:-static-libstdc++>" "$<$<NOT:${_shared_cxx}>:-static-libgcc>")

# Once every target is defined: a target that links a third-party package
# directly (not through third_party_*) would put the shared library back into
# the program, next to the static copy. Refuse it here rather than find two
# copies in a running process.
function(_orvanta_static_check dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l ${libs} ${ilibs})
      if(l MATCHES "^(gRPC::|protobuf::|Boost::|ZLIB::|yaml-cpp$)" AND NOT t MATCHES "^third_party_")
        message(FATAL_ERROR "ORVANTA_STATIC: target ${t} links ${l} directly; "
                            "link third_party_base/_grpc/_kube instead")
      endif()
      if(l STREQUAL "benchmark::benchmark")
        set_target_properties(${t} PROPERTIES ORVANTA_SHARED_CXX_RUNTIME ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    _orvanta_static_check(${d})
  endforeach()
endfunction()
function(_orvanta_static_check_all)
  _orvanta_static_check(${CMAKE_SOURCE_DIR})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orvanta_static_check_all)

# What the release binary may load: glibc alone, one soname a line in
# cmake/AllowedNeeded.txt, which scripts/dist.sh reads too. Checked after
# every link of the binary (cmake/CheckNeeded.cmake).
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/AllowedNeeded.txt ORVANTA_ALLOWED_NEEDED)
