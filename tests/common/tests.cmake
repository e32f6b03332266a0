# The shell helpers' tests extract a resource that their own executable holds.
if(TARGET test_common_unit)
  kestrio_embed_resource(test_common_unit 7001 KTESTBIN ${CMAKE_CURRENT_LIST_DIR}/data/embedded.bin)
endif()
