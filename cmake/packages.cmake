# The packages of a build that ships, by CPack: the Debian package and the RPM of a
# Linux build, the zip of a Windows build (with its Windows Installer package,
# cmake/msi-target.cmake), and the source package; a UEFI or BIOS build's program
# alone, and a DOS build's zip (packaging/dos-zip). Each kind is named once, by
# whichcpu_package, with how it is made; the build's description carries them to
# scripts/release and the tests.
set(WHICHCPU_MAINTAINER "The whichcpu developers <whichcpu@whichcpu.invalid>" CACHE STRING
    "Maintainer of the Debian package and packager of the RPM, as \"Name <address>\": a packager sets their own")

# whichcpu_package(KIND CPACK GENERATOR) or whichcpu_package(KIND TARGET FILE): a kind
# of package that this build makes, as the release's MANIFEST names it, and how: by
# CPack's generator, or by the build's target named after the kind, which makes FILE.
macro(whichcpu_package kind how what)
    list(APPEND whichcpu_packages ${kind})
    set(whichcpu_package_${kind} ${how} "${what}")
endmacro()

# A program shipped alone, under its release name.
macro(whichcpu_ship_alone kind file)
    whichcpu_package(${kind} TARGET "${file}")
    add_custom_target(${kind} ALL COMMAND ${CMAKE_COMMAND} -E copy "${whichcpu_program}" "${file}"
        DEPENDS whichcpu VERBATIM)
endmacro()

if(whichcpu_system STREQUAL "uefi")
    # The release's boot images hold it as the firmware looks for it on removable media.
    whichcpu_ship_alone(efi "${PROJECT_BINARY_DIR}/whichcpu-${PROJECT_VERSION}-uefi-${uefi_arch}.efi")
    set(whichcpu_boot_name ${uefi_boot_name})  # the toolchain's (uefi-common.cmake)
    return()
endif()
if(whichcpu_system STREQUAL "bios")
    # For a floppy; the release's boot images hold it in their first sectors.
    whichcpu_ship_alone(bios "${PROJECT_BINARY_DIR}/whichcpu-${PROJECT_VERSION}-bios.bin")
    return()
endif()
if(whichcpu_system STREQUAL "dos")
    set(dos_zip "${PROJECT_BINARY_DIR}/whichcpu-${PROJECT_VERSION}-dos.zip")
    whichcpu_package(dos TARGET "${dos_zip}")
    add_custom_target(dos COMMAND "${PROJECT_SOURCE_DIR}/packaging/dos-zip" "${dos_zip}" "${whichcpu_program}"
        README.md LICENSE "${PROJECT_BINARY_DIR}/packed/NOTICES" WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        DEPENDS whichcpu VERBATIM)
    return()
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
    whichcpu_package(zip CPACK ZIP)
    set(CPACK_GENERATOR ZIP)
    if(whichcpu_bits EQUAL 64)
        set(CPACK_SYSTEM_NAME windows-x64)
    else()
        set(CPACK_SYSTEM_NAME windows-x86)
    endif()
    # The program as the zip holds it is signed by the packaging step, once CPack has
    # installed it, stripped, into its staging folder; `cmake --install` never signs.
    set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/sign-staged-program.cmake")
    include(cmake/msi-target.cmake)
    whichcpu_package(msi TARGET "${whichcpu_msi}")
else()
    whichcpu_package(deb CPACK DEB)
    whichcpu_package(rpm CPACK RPM)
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
    if(whichcpu_bits EQUAL 32)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
        set(CPACK_RPM_PACKAGE_ARCHITECTURE i686)
    else()
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
        set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
    endif()
    if(WHICHCPU_STATIC)
        # A static program needs nothing of the system: the release's container
        # image holds it alone, for this platform.
        set(whichcpu_image_platform ${whichcpu_platform})
    else()
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    endif()
    include(cmake/rpm.cmake)
endif()

# CPack's source package is the commit's files, as the dist tarball
# (cpack-project-config).
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME whichcpu-${PROJECT_VERSION})
include(CPack)
