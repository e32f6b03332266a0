# The archive kit's test program: resource 103 from the same descriptor file the installer embeds,
# and the libarchive writer for hostile archives.
if(TARGET test_archive_unit)
  kestrio_embed_resource(test_archive_unit 103 CUSTOM "${KESTRIO_ARCHIVE_DESCRIPTOR}")
  target_sources(test_archive_unit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/write_7z.cpp)
  target_link_libraries(test_archive_unit PRIVATE PkgConfig::LIBARCHIVE)
endif()
