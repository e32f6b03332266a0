# kestrio_lazy_libraries(TARGET LIBS <shared library paths> ARCHIVES <static library targets>
#                        [KEEP <library names>]):
# the functions that the archives take from those shared libraries reach them through stubs that
# load each library on its first call (cmake/gen_lazy_stubs.py), and the target links with
# --as-needed, so that it no longer names them. The window toolkit and its ~70 dependencies are
# then loaded only by a run that shows a window: the loader's start-up work (mapping and relocating
# every named library) is most of a short run's time. Libraries named in KEEP stay as they are.
# Without Python or off x86-64 the target links as before.
function(kestrio_lazy_libraries target)
  cmake_parse_arguments(A "" "" "LIBS;ARCHIVES;KEEP" ${ARGN})
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(NOT Python3_Interpreter_FOUND OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$"
     OR NOT CMAKE_NM OR NOT CMAKE_OBJDUMP)
    message(STATUS "${target}: shared libraries load at start (no lazy stubs here)")
    return()
  endif()
  set(_libs ${A_LIBS})
  list(REMOVE_DUPLICATES _libs)
  set(_lib_args "")
  foreach(_l IN LISTS _libs)
    get_filename_component(_name ${_l} NAME)
    set(_kept FALSE)
    foreach(_k IN LISTS A_KEEP)
      if(_name MATCHES "^lib${_k}\\.so")
        set(_kept TRUE)
      endif()
    endforeach()
    if(NOT _kept AND _l MATCHES "\\.so")
      list(APPEND _lib_args --lib ${_l})
    endif()
  endforeach()
  set(_archive_args "")
  set(_archive_files "")
  foreach(_a IN LISTS A_ARCHIVES)
    list(APPEND _archive_args --archive $<TARGET_FILE:${_a}>)
    list(APPEND _archive_files $<TARGET_FILE:${_a}>)
  endforeach()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_lazy_stubs.c)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/gen_lazy_stubs.py
            --nm ${CMAKE_NM} --objdump ${CMAKE_OBJDUMP} --out ${_out} ${_lib_args} ${_archive_args}
    DEPENDS ${A_ARCHIVES} ${_archive_files} ${CMAKE_SOURCE_DIR}/cmake/gen_lazy_stubs.py
    COMMENT "Writing the lazy-loading stubs of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
  target_link_options(${target} PRIVATE LINKER:--as-needed)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
