# SPDX-License-Identifier: MIT
# libFuzzer builds (clang only): every target gets coverage instrumentation;
# the fuzz targets themselves link the fuzzer's main. Not part of the tests.
option(KESTRIX_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)
if(KESTRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTRIX_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
