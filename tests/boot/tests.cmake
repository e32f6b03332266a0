# The window test of the start-up reads the skin zip to stand in for the running installer's window.
if(TARGET test_boot_gui)
  target_compile_definitions(test_boot_gui PRIVATE KESTRIO_SKIN_ZIP_PATH="${KESTRIO_SKIN_ZIP}")
endif()
