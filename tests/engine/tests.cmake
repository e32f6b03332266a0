# The engine tests extract with the archive kit, which checks the engine descriptor that the
# program writes out of resource 103: the test programs embed it as the installer does.
foreach(_t test_engine_unit test_engine_integration test_engine_e2e)
  if(TARGET ${_t})
    kestrio_embed_resource(${_t} 103 CUSTOM "${KESTRIO_ARCHIVE_DESCRIPTOR}")
  endif()
endforeach()
