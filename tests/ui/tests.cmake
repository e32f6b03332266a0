# The window tests carry the real skin zip (102) and icon (101), as the installer does, and give
# the other process the zip's path.
if(TARGET test_ui_gui)
  kestrio_embed_resource(test_ui_gui 102 ZIPRES ${KESTRIO_SKIN_ZIP})
  kestrio_embed_resource(test_ui_gui 101 ICON ${CMAKE_SOURCE_DIR}/skin/img/icon.png)
  target_compile_definitions(test_ui_gui PRIVATE KESTRIO_SKIN_ZIP_PATH="${KESTRIO_SKIN_ZIP}")
endif()
