# The engine tests extract with the archive kit, which checks the engine descriptor that the
# program writes out of resource 103: the test programs embed it as the installer does. Until the
# segmented download kit and the archive kit have their implementations in this tree, the tests
# link small stand-ins of their own instead (tests/engine/standin).
foreach(_t test_engine_unit test_engine_integration test_engine_e2e)
  if(NOT TARGET ${_t})
    continue()
  endif()
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/platform/download/CMakeLists.txt)
    target_sources(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/standin/download_standin.cpp)
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/platform/archive/CMakeLists.txt)
    kestrio_embed_resource(${_t} 103 CUSTOM "${KESTRIO_ARCHIVE_DESCRIPTOR}")
  else()
    target_sources(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/standin/archive_standin.cpp)
  endif()
endforeach()
