# Writes build.json into the build folder at configure time: what this build is
# (cmake/platform.cmake), what it ships (cmake/packages.cmake) and the programs the
# tests run. Every test harness, scripts/release and the release's tools in
# packaging/ read it, and derive none of it again. An empty value is written as null,
# an empty list as [].
#
# Included before any folder is added: a folder that builds a field of its own hands
# it over with whichcpu_describe (the tests' stand-in for DOS), and the description is
# written once the top folder is read, whatever the order of the folders.
set_property(GLOBAL PROPERTY whichcpu_description "{}")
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
        set(json "${value}")  # a number, or JSON as it stands
    endif()
    get_property(description GLOBAL PROPERTY whichcpu_description)
    string(JSON description SET "${description}" ${key} "${json}")
    set_property(GLOBAL PROPERTY whichcpu_description "${description}")
endfunction()

# The fields of the top folder, read at its end.
function(whichcpu_write_description)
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
        # has none), and the DOS program's stand-in for DOS, which the tests build and
        # hand over (null where they do not).
        if(whichcpu_real_mode)
            whichcpu_describe(symbols string "$<TARGET_FILE:whichcpu>")
        endif()
        get_property(given GLOBAL PROPERTY whichcpu_description)
        string(JSON stand_in ERROR_VARIABLE not_given GET "${given}" stand_in)
        if(not_given)
            whichcpu_describe(stand_in string "")
        endif()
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
        whichcpu_describe(packages json "${packages}")
        whichcpu_describe(debian_architecture string "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
        whichcpu_describe(rpm_architecture string "${CPACK_RPM_PACKAGE_ARCHITECTURE}")
        whichcpu_describe(image_platform string "${whichcpu_image_platform}")
        whichcpu_describe(boot_name string "${whichcpu_boot_name}")
        # Who packs it (cmake/packages.cmake), for the packages that scripts/release makes
        # of several builds (packaging/boot-package).
        whichcpu_describe(maintainer string "${WHICHCPU_MAINTAINER}")
    endif()
    get_property(description GLOBAL PROPERTY whichcpu_description)
    file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/build.json" CONTENT "${description}\n")
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL whichcpu_write_description)
