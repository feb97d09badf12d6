# SPDX-License-Identifier: MIT
# `cmake --install build --prefix P`: the two programs, the compression module
# and its marker, the reader header with the CMake package and pkg-config file
# that find it, man pages, the completions for bash, zsh
# and fish, the licence and, with the window, its desktop entry, icons and
# AppStream metainfo.
#
# An install is whole or nothing: before the first file is copied, every file
# that the build makes is checked, and when one is missing (`cmake --install`
# builds nothing) the install stops with the list and copies nothing. The man
# pages and the changelog are written when the build folder is configured, so
# that a build of kvq alone (`make kvq`) installs completely.
set(KESTRIX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(KESTRIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/packaging)
set(KESTRIX_APP_ID org.kestrix.Kestrix)

set(kestrix_built_files $<TARGET_FILE:kvq> $<TARGET_FILE:stravo>)
if(TARGET kestrix AND NOT WIN32)
  list(APPEND kestrix_built_files $<TARGET_FILE:kestrix>)
  foreach(size 16 24 32 48 64 128 256)
    list(APPEND kestrix_built_files ${KESTRIX_GENERATED_DIR}/icons/${size}x${size}/${KESTRIX_APP_ID}.png)
  endforeach()
endif()
list(JOIN kestrix_built_files "\" \"" kestrix_built_list)
install(CODE "
  set(kestrix_missing)
  foreach(file IN ITEMS \"${kestrix_built_list}\")
    if(NOT EXISTS \"\${file}\")
      string(APPEND kestrix_missing \"\n  \${file}\")
    endif()
  endforeach()
  if(kestrix_missing)
    message(FATAL_ERROR \"Nothing was installed: these files are not built yet:\${kestrix_missing}\\n\"
      \"Build them first with: cmake --build ${CMAKE_BINARY_DIR}\")
  endif()
")

install(TARGETS kvq RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS stravo LIBRARY DESTINATION ${KESTRIX_INSTALL_MODULE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KESTRIX_PACKAGING_DIR}/installed DESTINATION ${KESTRIX_INSTALL_MODULE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/kestrix/wad_reader.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrix)
install(FILES ${KESTRIX_PACKAGING_DIR}/kvq.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kvq)
# Where Debian's zsh and fish look for the completions that packages bring.
install(FILES ${KESTRIX_PACKAGING_DIR}/kvq.zsh-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions RENAME _kvq)
install(FILES ${KESTRIX_PACKAGING_DIR}/kvq.fish-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d RENAME kvq.fish)
install(FILES ${KESTRIX_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The CMake package and the pkg-config file, after the check above.
include(${CMAKE_CURRENT_LIST_DIR}/package_config.cmake)

# Man pages and the changelog carry the project's version and are stored
# compressed, as Debian keeps them. They are made here, when the build folder is
# configured (configure_file configures it again when a source changes), so that
# every build installs them, whichever targets it built.
find_program(GZIP gzip REQUIRED)
string(TIMESTAMP KESTRIX_BUILD_DATE "%Y-%m-%d" UTC)
foreach(source kvq.1 kestrix.1 changelog)
  configure_file(${KESTRIX_PACKAGING_DIR}/${source}.in ${KESTRIX_GENERATED_DIR}/${source} @ONLY)
  execute_process(COMMAND ${GZIP} -9 -n -c ${KESTRIX_GENERATED_DIR}/${source}
                  OUTPUT_FILE ${KESTRIX_GENERATED_DIR}/${source}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${KESTRIX_GENERATED_DIR}/kvq.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KESTRIX_GENERATED_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(TARGET kestrix AND NOT WIN32)
  install(TARGETS kestrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${KESTRIX_GENERATED_DIR}/kestrix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${KESTRIX_PACKAGING_DIR}/${KESTRIX_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(${KESTRIX_PACKAGING_DIR}/${KESTRIX_APP_ID}.metainfo.xml.in
                 ${KESTRIX_GENERATED_DIR}/${KESTRIX_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${KESTRIX_GENERATED_DIR}/${KESTRIX_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

  # The icon is drawn once, as SVG; the PNG sizes are rendered from it.
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  set(icon_source ${KESTRIX_PACKAGING_DIR}/kestrix.svg)
  set(icon_files)
  foreach(size 16 24 32 48 64 128 256)
    set(icon ${KESTRIX_GENERATED_DIR}/icons/${size}x${size}/${KESTRIX_APP_ID}.png)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRIX_GENERATED_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${icon} ${icon_source}
      DEPENDS ${icon_source} VERBATIM)
    list(APPEND icon_files ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(kestrix_icons ALL DEPENDS ${icon_files})
  install(FILES ${icon_source} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${KESTRIX_APP_ID}.svg)
endif()
