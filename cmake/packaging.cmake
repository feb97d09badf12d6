# SPDX-License-Identifier: MIT
# `make package` (cpack): the Debian package kestrix_<version>_amd64.deb,
# built from the same install rules as `cmake --install`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Kestrix developers <kestrix@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack game media into one AGK container file")
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrix turns a folder tree of game media into one container file (.wad) for
AGK applications: every media file, with its sprite-sheet companions, becomes
a standard zip package, and the container holds a small header, a scrambled
manifest and the packages.

The package holds the window program kestrix and the command-line tool kvq
for build pipelines, which also lists, checks and unpacks containers.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: what dpkg-shlibdeps finds in the programs and the module, at
# package time (cmake/package_depends.cmake.in says why not CPack's own
# search), and, for the window, which draws its texts in Tahoma, fonts-wine.
set(KESTRIX_WINDOW_FILE "")
set(KESTRIX_EXTRA_DEPENDS "")
if(TARGET kestrix)
  set(KESTRIX_WINDOW_FILE " \"$<TARGET_FILE:kestrix>\"")
  set(KESTRIX_EXTRA_DEPENDS ", fonts-wine")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake.in
               ${CMAKE_BINARY_DIR}/package_depends.cmake.gen @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake
     INPUT ${CMAKE_BINARY_DIR}/package_depends.cmake.gen)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
