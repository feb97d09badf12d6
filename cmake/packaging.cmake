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
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window draws its texts in Tahoma, which Debian ships in fonts-wine.
if(TARGET kestrix)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-wine)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
