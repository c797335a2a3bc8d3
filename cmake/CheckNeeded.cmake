# cmake -DBINARY=<program> -DALLOWED=<soname;...> -P CheckNeeded.cmake
# Fails when the program would load a shared library outside ALLOWED: the
# release image holds glibc and little else, so anything more must be a
# decision, not an accident of the link line.
#
# Also fails when the program exports a symbol of its own. libcurl is opened
# later with dlopen and brings its own OpenSSL and zlib; a symbol the program
# exported (after -rdynamic, say) would take precedence over theirs, so
# libcurl would run on our static OpenSSL, or call our curl_* forwarders
# instead of its own functions. The only definitions allowed in the dynamic
# symbol table are glibc's data the program holds copies of (environ, stderr).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${BINARY} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" lines "${out}")
set(bad "")
foreach(l ${lines})
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" so "${l}")
  if(NOT so IN_LIST ALLOWED)
    list(APPEND bad ${so})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${BINARY} needs shared libraries a release build must not load: ${bad}")
endif()

execute_process(COMMAND nm -D --defined-only ${BINARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D ${BINARY} failed")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(exported "")
foreach(l ${lines})
  if(l STREQUAL "" OR l MATCHES "@GLIBC_[0-9.]+$")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" sym "${l}")
  list(APPEND exported ${sym})
endforeach()
if(exported)
  list(LENGTH exported n)
  list(SUBLIST exported 0 10 some)
  message(FATAL_ERROR "${BINARY} exports ${n} symbols of its own (libcurl would bind to them): ${some}")
endif()
