# Where `cmake --install` puts the program, its pages and documentation, and
# the Debian package that `cpack -G DEB` builds from the same install.
set(VRIX_DOCDIR ${CMAKE_INSTALL_DOCDIR})

install(TARGETS vrix vrix-kimage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed as Debian expects them.
set(VRIX_MAN_PAGES vrix.8 vrix-kimage.8)
foreach(page ${VRIX_MAN_PAGES})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page})
  list(APPEND VRIX_MAN_GZ ${PROJECT_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(vrix_man_pages ALL DEPENDS ${VRIX_MAN_GZ})
install(FILES ${VRIX_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The documentation directory is the distribution location of the version
# report: it holds the FAQ and the manual page as vrix_man.
install(FILES docs/FAQ docs/image-format.md docs/live-mapping.md docs/fuzzing.md
        DESTINATION ${VRIX_DOCDIR} OPTIONAL)
install(FILES docs/vrix.8 DESTINATION ${VRIX_DOCDIR} RENAME vrix_man)
install(FILES docs/copyright DESTINATION ${VRIX_DOCDIR})
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/changelog)
add_custom_target(vrix_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${VRIX_DOCDIR})

install(FILES scripts/completion/vrix DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES scripts/completion/vrix DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vrix-kimage)

set(CPACK_PACKAGE_NAME vrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vrix maintainers <vrix@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list the files that processes hold open")
set(CPACK_PACKAGE_DESCRIPTION "vrix lists the files that running processes hold open:\nregular files, directories, devices, FIFOs, pipes, Internet and UNIX-domain\nsockets, routing sockets and event queues, with each process's current\ndirectory, root directory and program text. It can also list kernel\nimage files written by vrix-kimage.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
