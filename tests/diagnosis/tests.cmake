# The diagnosis tests read the archives back with libarchive (in a file of its own).
if(TARGET test_diagnosis_integration)
  target_sources(test_diagnosis_integration PRIVATE ${CMAKE_CURRENT_LIST_DIR}/read_7z.cpp)
  target_link_libraries(test_diagnosis_integration PRIVATE PkgConfig::LIBARCHIVE)
endif()
