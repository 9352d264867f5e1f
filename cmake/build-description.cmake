# Writes build.json into the build folder at configure time: what this build is
# (cmake/platform.cmake), what it ships (cmake/packages.cmake) and the programs the
# tests run. Every test harness, scripts/release and the release's tools in
# packaging/ read it, and derive none of it again. An empty value is written as null,
# an empty list as [].
set(whichcpu_description "{}")
function(whichcpu_describe key kind value)
    if(kind STREQUAL "strings")
        set(json "[]")
        if(value)
            list(JOIN value "\", \"" json)
            set(json "[\"${json}\"]")
        endif()
    elseif(kind STREQUAL "flag")
        if(value)
            set(json true)
        else()
            set(json false)
        endif()
    elseif(value STREQUAL "")
        set(json null)
    elseif(kind STREQUAL "string")
        set(json "\"${value}\"")
    else()
        set(json "${value}")  # a number
    endif()
    string(JSON whichcpu_description SET "${whichcpu_description}" ${key} "${json}")
    set(whichcpu_description "${whichcpu_description}" PARENT_SCOPE)
endfunction()

whichcpu_describe(preset string "${WHICHCPU_PRESET}")
whichcpu_describe(version string "${PROJECT_VERSION}")
whichcpu_describe(source string "${PROJECT_SOURCE_DIR}")
whichcpu_describe(build string "${PROJECT_BINARY_DIR}")
if(NOT WHICHCPU_RELEASE_COMMAND_TEST)
    whichcpu_describe(system string "${whichcpu_system}")
    whichcpu_describe(bits number "${whichcpu_bits}")
    whichcpu_describe(platform string "${whichcpu_platform}")
    whichcpu_describe(c_library string "${whichcpu_c_library}")
    whichcpu_describe(static flag "${WHICHCPU_STATIC}")
    whichcpu_describe(runs_under string "${whichcpu_runs_under}")
    whichcpu_describe(runner strings "${whichcpu_runner}")
    whichcpu_describe(qemu string "${whichcpu_qemu}")
    # The program, its kind and its line end (as JSON spells it), as
    # cmake/platform.cmake decides them.
    whichcpu_describe(program string "${whichcpu_program}")
    whichcpu_describe(program_kind string "${whichcpu_program_kind}")
    whichcpu_describe(line_end string "${whichcpu_line_end}")
    if(TARGET cpuid_dump)
        whichcpu_describe(oracle string "$<TARGET_FILE:cpuid_dump>")
    endif()
    # A real-mode program's ELF image, whose symbols the tests read (the flat program
    # has none), and the DOS program's stand-in for DOS
    # (tests/fixtures/dos_stand_in.S).
    if(whichcpu_real_mode)
        whichcpu_describe(symbols string "$<TARGET_FILE:whichcpu>")
    endif()
    whichcpu_describe(stand_in string "${whichcpu_stand_in}")
    whichcpu_describe(fixtures string "${PROJECT_BINARY_DIR}/tests")  # the flat fixtures (tests/CMakeLists.txt)
    # What it ships (cmake/packages.cmake): each kind of package it makes, in the order
    # the release packs them, as its MANIFEST names the kind, and how it is made:
    # {"kind": KIND, "cpack": GENERATOR} or {"kind": KIND, "target": KIND, "file": FILE};
    # the architecture names that Debian and RPM give it, the platform under which the
    # release's container image holds the program, and the name under which the
    # release's boot images hold a UEFI program.
    set(packages "[]")
    foreach(kind IN LISTS whichcpu_packages)
        list(GET whichcpu_package_${kind} 0 how)
        list(GET whichcpu_package_${kind} 1 what)
        if(how STREQUAL "CPACK")
            set(package "{\"kind\": \"${kind}\", \"cpack\": \"${what}\"}")
        else()
            set(package "{\"kind\": \"${kind}\", \"target\": \"${kind}\", \"file\": \"${what}\"}")
        endif()
        string(JSON at LENGTH "${packages}")
        string(JSON packages SET "${packages}" ${at} "${package}")
    endforeach()
    string(JSON whichcpu_description SET "${whichcpu_description}" packages "${packages}")
    whichcpu_describe(debian_architecture string "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
    whichcpu_describe(rpm_architecture string "${CPACK_RPM_PACKAGE_ARCHITECTURE}")
    whichcpu_describe(image_platform string "${whichcpu_image_platform}")
    whichcpu_describe(boot_name string "${whichcpu_boot_name}")
    # Who packs it (cmake/packages.cmake), for the packages that scripts/release makes
    # of several builds (packaging/boot-package).
    whichcpu_describe(maintainer string "${WHICHCPU_MAINTAINER}")
endif()
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/build.json" CONTENT "${whichcpu_description}\n")
