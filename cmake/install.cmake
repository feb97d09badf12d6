# `cmake --install build --prefix P`: the two programs, the compression module
# and its marker, the reader header, man pages, bash completion and, with the
# window, its desktop entry, icons and AppStream metainfo.
set(KESTRIX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(KESTRIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/packaging)
set(KESTRIX_APP_ID org.kestrix.Kestrix)

install(TARGETS kvq RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS stravo LIBRARY DESTINATION ${KESTRIX_INSTALL_MODULE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KESTRIX_PACKAGING_DIR}/installed DESTINATION ${KESTRIX_INSTALL_MODULE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/kestrix/wad_reader.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrix)
install(FILES ${KESTRIX_PACKAGING_DIR}/kvq.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kvq)
install(FILES ${KESTRIX_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Man pages and the changelog carry the project's version and are stored
# compressed, as Debian keeps them.
find_program(GZIP gzip REQUIRED)
string(TIMESTAMP KESTRIX_BUILD_DATE "%Y-%m-%d" UTC)
set(kestrix_compressed_files)
foreach(source kvq.1 kestrix.1 changelog)
  configure_file(${KESTRIX_PACKAGING_DIR}/${source}.in ${KESTRIX_GENERATED_DIR}/${source} @ONLY)
  add_custom_command(OUTPUT ${KESTRIX_GENERATED_DIR}/${source}.gz
    COMMAND ${GZIP} -9 -n -c ${KESTRIX_GENERATED_DIR}/${source} > ${KESTRIX_GENERATED_DIR}/${source}.gz
    DEPENDS ${KESTRIX_GENERATED_DIR}/${source} VERBATIM)
  list(APPEND kestrix_compressed_files ${KESTRIX_GENERATED_DIR}/${source}.gz)
endforeach()
add_custom_target(kestrix_docs ALL DEPENDS ${kestrix_compressed_files})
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
