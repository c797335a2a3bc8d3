# cmake -DBINARY=<program> -DALLOWED=<soname;...> -P CheckNeeded.cmake
# Fails when the program would load a shared library outside ALLOWED (the
# list of cmake/AllowedNeeded.txt, StaticLink.cmake): the release image holds
# glibc and little else, so anything more must be a decision, not an accident
# of the link line.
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

