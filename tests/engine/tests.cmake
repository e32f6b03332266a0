# Until the segmented download kit and the archive kit have their implementations in this tree,
# the engine tests link small stand-ins of their own (tests/engine/standin).
foreach(_t test_engine_unit test_engine_integration test_engine_e2e)
  if(TARGET ${_t})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/platform/download/CMakeLists.txt)
      target_sources(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/standin/download_standin.cpp)
    endif()
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/platform/archive/CMakeLists.txt)
      target_sources(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/standin/archive_standin.cpp)
    endif()
  endif()
endforeach()
