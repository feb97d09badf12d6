# SPDX-License-Identifier: MIT
# What other builds find Kestrix by: the CMake package (find_package(Kestrix),
# with kestrix_add_wad) in lib/cmake/Kestrix/ and the pkg-config file of the
# header-only reader in share/pkgconfig/, as it holds no library. Both find
# the prefix from their own place, so a moved prefix still works.
include(CMakePackageConfigHelpers)
set(KESTRIX_INSTALL_CMAKE_DIR lib/cmake/Kestrix)
configure_file(${KESTRIX_PACKAGING_DIR}/KestrixConfig.cmake.in
               ${KESTRIX_GENERATED_DIR}/KestrixConfig.cmake @ONLY)
# Before 1.0 a minor version may change what kvq or the reader do.
write_basic_package_version_file(${KESTRIX_GENERATED_DIR}/KestrixConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${KESTRIX_GENERATED_DIR}/KestrixConfig.cmake ${KESTRIX_GENERATED_DIR}/KestrixConfigVersion.cmake
        DESTINATION ${KESTRIX_INSTALL_CMAKE_DIR})
configure_file(${KESTRIX_PACKAGING_DIR}/kestrix.pc.in ${KESTRIX_GENERATED_DIR}/kestrix.pc @ONLY)
install(FILES ${KESTRIX_GENERATED_DIR}/kestrix.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig)
