# What `cmake --install` puts in place. Every build installs the program and its
# documents; a build that ships also installs the notices of the code it links
# (cmake/linked-code.cmake) and what each kind of package wants beside them, each
# kind's files in a component of its own (cpack-project-config).
include(GNUInstallDirs)
set(packed "${PROJECT_BINARY_DIR}/packed")
if(whichcpu_freestanding)
    # For an EFI system partition, a stick, a floppy or a DOS folder: the program, its
    # licence and notices.
    install(FILES "${whichcpu_program}" LICENSE DESTINATION .)
    if(WHICHCPU_SHIPPED)
        install(FILES "${packed}/NOTICES" DESTINATION .)
    endif()
    return()
endif()
if(WIN32)
    # A folder to unpack anywhere: the program, its README, its licence and the
    # notices of what it links side by side.
    install(TARGETS whichcpu RUNTIME DESTINATION .)
    install(FILES README.md LICENSE DESTINATION .)
    if(WHICHCPU_SHIPPED)
        install(FILES "${packed}/NOTICES" DESTINATION .)
    endif()
    return()
endif()

# Debian's layout: a compressed man page and changelog, and a machine-readable
# copyright file (linked-code.py).
# The man page carries the source date (cmake/man-page.cmake).
add_custom_target(man_page COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DVERSION=${PROJECT_VERSION}" "-DOUT=${packed}/whichcpu.1" -P "${PROJECT_SOURCE_DIR}/cmake/man-page.cmake"
    BYPRODUCTS "${packed}/whichcpu.1" VERBATIM)
configure_file(packaging/changelog "${packed}/changelog" COPYONLY)
# gzip -n: no name and no time stamp in the header, so the bytes depend on the text alone.
add_custom_command(OUTPUT "${packed}/whichcpu.1.gz" "${packed}/changelog.gz"
    COMMAND gzip -9nkf "${packed}/whichcpu.1" "${packed}/changelog"
    DEPENDS "${packed}/whichcpu.1" "${packed}/changelog" VERBATIM)
add_custom_target(compressed_documents ALL DEPENDS "${packed}/whichcpu.1.gz" "${packed}/changelog.gz")
add_dependencies(compressed_documents man_page)

install(TARGETS whichcpu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${packed}/whichcpu.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${packed}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian wants a copyright file in the documents and a lintian override, an RPM
# distribution the licence in its own folder; both the notices.
if(WHICHCPU_SHIPPED)
    install(FILES "${packed}/copyright" "${packed}/NOTICES" DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian)
    install(FILES packaging/lintian-overrides COMPONENT debian
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME whichcpu)
    install(FILES LICENSE "${packed}/NOTICES" DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/whichcpu
        COMPONENT rpm)
endif()
