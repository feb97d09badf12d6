# SPDX-License-Identifier: MIT
# The Windows build: kvq.exe and stravo.dll cross-built with mingw-w64 against
# the static libzip and libdeflate that scripts/build-windows-deps puts in
# KESTRIX_WINDOWS_DEPS_PREFIX. Everything is linked statically, the C and C++
# runtimes of gcc included, so that kvq.exe and stravo.dll are all that a user
# copies.
set(KESTRIX_WINDOWS_DEPS_PREFIX "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Where scripts/build-windows-deps installed libzip and libdeflate")
set(deps ${KESTRIX_WINDOWS_DEPS_PREFIX})
foreach(library zip deflate)
  if(NOT EXISTS ${deps}/lib/lib${library}.a)
    message(FATAL_ERROR "${deps}/lib/lib${library}.a is missing: run scripts/build-windows-deps")
  endif()
endforeach()
find_library(KESTRIX_MINGW_ZLIB NAMES libz.a REQUIRED)

# The same target names as the pkg-config ones on Linux, so that the source
# tree's CMake files name one set of libraries.
add_library(PkgConfig::LIBDEFLATE INTERFACE IMPORTED)
target_include_directories(PkgConfig::LIBDEFLATE SYSTEM INTERFACE ${deps}/include)
target_compile_definitions(PkgConfig::LIBDEFLATE INTERFACE LIBDEFLATE_STATIC)
target_link_libraries(PkgConfig::LIBDEFLATE INTERFACE ${deps}/lib/libdeflate.a)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_include_directories(PkgConfig::LIBZIP SYSTEM INTERFACE ${deps}/include)
target_compile_definitions(PkgConfig::LIBZIP INTERFACE ZIP_STATIC)
target_link_libraries(PkgConfig::LIBZIP INTERFACE ${deps}/lib/libzip.a ${KESTRIX_MINGW_ZLIB} advapi32)
set(LIBDEFLATE_INCLUDE_DIRS ${deps}/include)
set(LIBDEFLATE_LIBRARY_DIRS ${deps}/lib)

# The POSIX calls that the core makes directly, in their Windows form; see
# src/platform/windows/posix_compat.hpp.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-include$<SEMICOLON>${PROJECT_SOURCE_DIR}/src/platform/windows/posix_compat.hpp>)
add_compile_definitions(_FILE_OFFSET_BITS=64 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
                        _WIN32_WINNT=0x0A00)
add_link_options(-static -static-libgcc -static-libstdc++)

# Every program carries the manifest that makes UTF-8 its code page, so that
# arguments, file names and the text of narrow file calls are UTF-8 as on
# Linux, and that lets it use paths beyond 260 characters.
set(KESTRIX_WINDOWS_MANIFEST_RC ${PROJECT_SOURCE_DIR}/src/platform/windows/kestrix.rc)

# POSIX headers that mingw lacks, standing for platform/windows/posix_compat.hpp.
include_directories(SYSTEM ${PROJECT_SOURCE_DIR}/src/platform/windows/posix_headers)
