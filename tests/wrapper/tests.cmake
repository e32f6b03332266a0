# The window tests carry the real skin zip (102) and icon (101), as the installer does.
if(TARGET test_wrapper_gui)
  kestrio_embed_resource(test_wrapper_gui 102 ZIPRES ${KESTRIO_SKIN_ZIP})
  kestrio_embed_resource(test_wrapper_gui 101 ICON ${CMAKE_SOURCE_DIR}/skin/img/icon.png)
endif()
