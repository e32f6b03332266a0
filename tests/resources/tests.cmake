# Resources embedded into the resource layer's own test executable.
if(TARGET test_resources_unit)
  kestrio_embed_resource(test_resources_unit 102 ZIPRES ${CMAKE_CURRENT_LIST_DIR}/data/sample.bin)
  kestrio_embed_resource(test_resources_unit 103 CUSTOM ${CMAKE_CURRENT_LIST_DIR}/data/empty.bin)
  kestrio_embed_resource(test_resources_unit 104 CUSTOM ${CMAKE_CURRENT_LIST_DIR}/data/sample.bin)
endif()
