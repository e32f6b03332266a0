# kestrio_platform_library(NAME [DEPS ...]): a library from every .cpp/.c of the calling folder
# (recursively), registered so the program and the tests link it.
function(kestrio_platform_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(kplatform_${name} STATIC ${_srcs})
  target_link_libraries(kplatform_${name} PUBLIC kestrio_deps ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY KESTRIO_PLATFORM_LIBS kplatform_${name})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/Resources.cmake)
