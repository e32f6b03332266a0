# Every library comes from Debian packages installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(OPENGL REQUIRED IMPORTED_TARGET opengl)
pkg_check_modules(GLX REQUIRED IMPORTED_TARGET glx)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

# One interface target for the libraries most code needs.
add_library(kestrio_deps INTERFACE)
target_link_libraries(kestrio_deps INTERFACE
  Threads::Threads fmt::fmt nlohmann_json::nlohmann_json CLI11::CLI11
  SQLiteCpp PkgConfig::SQLITE3 OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB CURL::libcurl
  PkgConfig::HTTPLIB PkgConfig::PCRE2 ${CMAKE_DL_LIBS})
target_include_directories(kestrio_deps INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)

if(KESTRIO_TESTS OR KESTRIO_BENCH)
  find_package(GTest REQUIRED)
endif()
if(KESTRIO_BENCH)
  find_package(benchmark REQUIRED)
endif()
