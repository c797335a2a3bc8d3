# orvanta_library(<folder> SRCS <file>... HDRS <file>... DEPS <target>...)
# The library of one folder of platform/ or pkg/, named after the folder
# (platform/kube is platform_kube), with its sources and headers listed by
# hand, relative to the folder, and the libraries its includes need. A folder
# of headers only is an interface library.
#
# A source or header of the folder that the lists leave out stops the
# configure step: a new file joins its library by being named there, never by
# where it happens to lie.
function(orvanta_library dir)
  cmake_parse_arguments(L "" "" "SRCS;HDRS;DEPS" ${ARGN})
  string(REPLACE "/" "_" name ${dir})
  set(here ${CMAKE_SOURCE_DIR}/${dir})
  file(GLOB present CONFIGURE_DEPENDS RELATIVE ${here} ${here}/*.cc ${here}/*.h)
  set(listed ${L_SRCS} ${L_HDRS})
  foreach(f ${present})
    if(NOT f IN_LIST listed)
      message(FATAL_ERROR "${dir}/${f} is in no library: list it in ${name} (CMakeLists.txt)")
    endif()
  endforeach()
  foreach(f ${listed})
    if(NOT EXISTS ${here}/${f})
      message(FATAL_ERROR "${name} lists ${dir}/${f}, which does not exist")
    endif()
  endforeach()
  list(TRANSFORM L_SRCS PREPEND ${here}/)
  list(TRANSFORM L_HDRS PREPEND ${here}/)
  if(L_SRCS)
    add_library(${name} STATIC ${L_SRCS} ${L_HDRS})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE ${L_HDRS})
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR} ${ORVANTA_GEN_DIR})
  target_link_libraries(${name} ${scope} ${L_DEPS})
endfunction()
