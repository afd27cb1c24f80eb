# The libraries of the Windows build, from the folder that scripts/build-windows prepares
# (QUILLON_WIN_DEPS, searched through the toolchain's find root): the same target names as the
# Linux build's pkg-config and find_package results, so the modules' own CMake files stay alike.
find_path(QUILLON_NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLON_NLOHMANN_INCLUDE})

find_path(QUILLON_SODIUM_INCLUDE sodium.h REQUIRED)
find_library(QUILLON_SODIUM_LIBRARY NAMES libsodium.a REQUIRED)
add_library(PkgConfig::SODIUM STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION ${QUILLON_SODIUM_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLON_SODIUM_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)

# libarchive, static, for the backups: its gzip filter needs mingw's zlib, its random numbers
# advapi32.
find_path(QUILLON_ARCHIVE_INCLUDE archive.h REQUIRED)
find_library(QUILLON_ARCHIVE_LIBRARY NAMES libarchive.a REQUIRED)
find_library(QUILLON_ZLIB_LIBRARY NAMES libz.a REQUIRED)
add_library(LibArchive::LibArchive STATIC IMPORTED GLOBAL)
set_target_properties(LibArchive::LibArchive PROPERTIES
  IMPORTED_LOCATION ${QUILLON_ARCHIVE_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLON_ARCHIVE_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES "${QUILLON_ZLIB_LIBRARY};advapi32")

# cpp-httplib as its single header; it speaks through Winsock.
find_path(QUILLON_HTTPLIB_INCLUDE httplib.h REQUIRED)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLON_HTTPLIB_INCLUDE}
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

# GoogleTest from the sources of Debian's libgtest-dev, built with the cross compiler.
if(QUILLON_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
