# SPDX-License-Identifier: MIT
# kestrix.exe: the window as a native Win32 program over the same behaviour,
# with the system's common controls; statically linked like kvq.exe, so that
# it needs no DLL beyond the system's own (and stravo.dll beside it).
add_library(kestrix_win32_view STATIC win32_form.cpp win32_speed_button.cpp)
target_include_directories(kestrix_win32_view PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(kestrix_win32_view PUBLIC kestrix_form comctl32 ole32 shell32 uuid user32 gdi32)

add_executable(kestrix WIN32 win32_main.cpp kestrix_window.rc)
set_target_properties(kestrix PROPERTIES OUTPUT_NAME kestrix)
target_link_options(kestrix PRIVATE -municode)
target_link_libraries(kestrix PRIVATE kestrix_win32_view)
add_dependencies(kestrix stravo)
