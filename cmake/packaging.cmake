# What ships: the install layout, the Debian package and the RPM of a Linux build,
# the zip and the Windows Installer package of a Windows build and the source tarball.
include(GNUInstallDirs)
if(WIN32 AND NOT whichcpu_shipped)
    return()  # a build that proves the MSVC-style code paths (CMakeLists.txt)
endif()

set(WHICHCPU_MAINTAINER "The whichcpu developers <whichcpu@whichcpu.invalid>" CACHE STRING
    "Maintainer of the Debian package and packager of the RPM, as \"Name <address>\": a packager sets their own")

set(packed "${PROJECT_BINARY_DIR}/packed")
if(whichcpu_shipped)
    # What the linker took besides the program's own code, read off its map by
    # packaging/linked-code.py: the notices that travel with the program, the Debian
    # copyright file and, for a release, the bill of materials all come from it.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    target_link_options(whichcpu PRIVATE "-Wl,-Map=${PROJECT_BINARY_DIR}/whichcpu.map")
    add_custom_command(TARGET whichcpu POST_BUILD
        COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/packaging/linked-code.py"
                --map "${PROJECT_BINARY_DIR}/whichcpu.map" --out "${packed}"
                --licence "${PROJECT_SOURCE_DIR}/LICENSE" --compiler "${CMAKE_CXX_COMPILER}" VERBATIM)
endif()

if(WIN32)
    # A zip to unpack anywhere: the program, its README, its licence and the notices of
    # what it links side by side.
    install(TARGETS whichcpu RUNTIME DESTINATION .)
    install(FILES README.md LICENSE "${packed}/NOTICES" DESTINATION .)
else()
    # Debian's layout: a compressed man page and changelog, and a machine-readable
    # copyright file (linked-code.py).
    configure_file(man/whichcpu.1.in "${packed}/whichcpu.1" @ONLY)
    configure_file(packaging/changelog "${packed}/changelog" COPYONLY)
    # gzip -n: no name and no time stamp in the header, so the bytes depend on the text alone.
    add_custom_command(OUTPUT "${packed}/whichcpu.1.gz" "${packed}/changelog.gz"
        COMMAND gzip -9nkf "${packed}/whichcpu.1" "${packed}/changelog"
        DEPENDS "${packed}/whichcpu.1" "${packed}/changelog" VERBATIM)
    add_custom_target(compressed_documents ALL DEPENDS "${packed}/whichcpu.1.gz" "${packed}/changelog.gz")

    install(TARGETS whichcpu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES "${packed}/whichcpu.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES "${packed}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # What each kind of package wants beside: Debian a copyright file in the
    # documents and a lintian override, an RPM distribution the licence in its own
    # folder; both the notices. The package of each kind takes its own component
    # (cpack-project-config). Only the static builds are packed.
    if(whichcpu_shipped)
        install(FILES "${packed}/copyright" "${packed}/NOTICES" DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian)
        install(FILES packaging/lintian-overrides COMPONENT debian
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME whichcpu)
        install(FILES LICENSE "${packed}/NOTICES" DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/whichcpu
            COMPONENT rpm)
    endif()
endif()

set(CPACK_PACKAGE_NAME whichcpu)
set(CPACK_PACKAGE_VENDOR "The whichcpu developers")
set(CPACK_PACKAGE_CONTACT "${WHICHCPU_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
configure_file(cmake/cpack-project-config.cmake.in cpack-project-config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-project-config.cmake")
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME ${whichcpu_windows_name})
else()
    set(CPACK_GENERATOR DEB RPM)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WHICHCPU_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "whichcpu asks the processor itself which processor it is: it prints the\n"
        "vendor identification and the brand string that the x86 CPUID instruction\n"
        "reports, byte for byte, and tells through its exit status whether a brand\n"
        "was offered.")
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
        set(CPACK_RPM_PACKAGE_ARCHITECTURE i686)
    else()
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
        set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
    endif()
    if(NOT WHICHCPU_STATIC)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    endif()
    include(cmake/rpm.cmake)
endif()
if(WIN32)
    # The Windows Installer package (cmake/msi.cmake), from what the zip holds. Its
    # upgrade code and its component's code stay fixed for each architecture, so a
    # newer version replaces an older one in place; the product code is made from the
    # upgrade code and the version.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(msi_arch x64)
        set(msi_upgrade_code 39743792-E649-407C-8EBB-68461D3522EA)
        set(msi_component_code 163BF600-F2B9-42E6-8AA8-D92A2D832500)
        set(msi_program_files ProgramFiles64Folder)
        set(msi_win64 yes)
    else()
        set(msi_arch x86)
        set(msi_upgrade_code E32F1E76-DE7F-4E49-9D36-21B3D274FC7D)
        set(msi_component_code 7E934557-7993-4B44-8899-25619CA43C28)
        set(msi_program_files ProgramFilesFolder)  # Program Files (x86) on 64-bit Windows
        set(msi_win64 no)
    endif()
    string(UUID msi_product_code NAMESPACE ${msi_upgrade_code} NAME ${PROJECT_VERSION} TYPE SHA1 UPPER)
    configure_file(packaging/whichcpu.wxs.in whichcpu.wxs @ONLY)
    set(WHICHCPU_MSI "${PROJECT_BINARY_DIR}/whichcpu-${PROJECT_VERSION}-${whichcpu_windows_name}.msi")
    add_custom_target(msi
        COMMAND ${CMAKE_COMMAND} "-DBUILD=${PROJECT_BINARY_DIR}" "-DWXS=${PROJECT_BINARY_DIR}/whichcpu.wxs"
                "-DOUTPUT=${WHICHCPU_MSI}" -DARCH=${msi_arch} -DUPGRADE_CODE=${msi_upgrade_code}
                "-DSUBJECT=whichcpu ${PROJECT_VERSION}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
                -P "${PROJECT_SOURCE_DIR}/cmake/msi.cmake"
        DEPENDS whichcpu
        COMMENT "Packing whichcpu-${PROJECT_VERSION}-${whichcpu_windows_name}.msi" VERBATIM)
endif()

# CPack's source package is the commit's files, as the tarball below
# (cpack-project-config).
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME whichcpu-${PROJECT_VERSION})
include(CPack)

# The source tarball: exactly the files of the last commit, nothing generated.
set(WHICHCPU_TARBALL "${PROJECT_BINARY_DIR}/whichcpu-${PROJECT_VERSION}.tar.gz")
add_custom_target(dist
    COMMAND git -C "${PROJECT_SOURCE_DIR}" archive --format=tar.gz
            --prefix=whichcpu-${PROJECT_VERSION}/ -o "${WHICHCPU_TARBALL}" HEAD
    COMMENT "Packing whichcpu-${PROJECT_VERSION}.tar.gz from the last commit" VERBATIM)
