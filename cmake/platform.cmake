# What this build is, worked out once from the toolchain: the system, the bitness,
# the C library and how its programs run here. The packaging and the test suites read
# these variables; the harnesses and scripts/release read the description written
# from them (cmake/build-description.cmake).

# Each system's facts, one entry each:
#   FRONT_END  the folder of src/ whose CMakeLists.txt builds its program (the root
#              adds it);
#   KIND       the kind of program it makes;
#   LINE_END   how the program ends a line: an executable of Linux (ELF) with LF; one
#              of Windows (PE) writes through msvcrt's text-mode streams, and the UEFI
#              application, the BIOS boot program (a boot sector and the sectors it
#              loads) and the DOS .COM program through consoles that take CR LF;
#   PLATFORM   its architecture as OCI names it, after the system (the release's
#              manifest and image): for 64 and for 32 bits, or one for any (real mode's
#              is the PC's, from the 8086);
#   RUNS_UNDER what runs its programs where the toolchain names a runner
#              (CMAKE_CROSSCOMPILING_EMULATOR): Windows' Wine (wine-run and the
#              bitness of its loader), the UEFI programs' OVMF under qemu-system
#              (uefi-run), bios-run, dos-run; with none, they run natively;
#   QEMU       the qemu-user that runs its programs on an emulated processor, for 64
#              and for 32 bits, or none (qemu-system or DOSBox, through the runner).
function(whichcpu_system_facts system)
    cmake_parse_arguments(PARSE_ARGV 1 facts "" "FRONT_END;KIND;LINE_END;RUNS_UNDER" "PLATFORM;QEMU")
    foreach(fact FRONT_END KIND LINE_END PLATFORM RUNS_UNDER QEMU)
        set(whichcpu_${system}_${fact} "${facts_${fact}}" PARENT_SCOPE)
    endforeach()
endfunction()
whichcpu_system_facts(linux FRONT_END hosted KIND executable LINE_END LF
    PLATFORM amd64 386 RUNS_UNDER native QEMU qemu-x86_64 qemu-i386)
whichcpu_system_facts(windows FRONT_END hosted KIND executable LINE_END CRLF
    PLATFORM amd64 386 RUNS_UNDER wine QEMU qemu-x86_64 qemu-i386)
whichcpu_system_facts(uefi FRONT_END uefi KIND uefi-application LINE_END CRLF
    PLATFORM amd64 386 RUNS_UNDER uefi QEMU none)
whichcpu_system_facts(bios FRONT_END real_mode KIND bios-boot-program LINE_END CRLF
    PLATFORM 8086 RUNS_UNDER bios QEMU none)
whichcpu_system_facts(dos FRONT_END real_mode KIND dos-com LINE_END CRLF
    PLATFORM 8086 RUNS_UNDER dos QEMU none)

math(EXPR whichcpu_bits "${CMAKE_SIZEOF_VOID_P} * 8")
if(WIN32)
    set(whichcpu_system windows)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Generic")
    # A program on bare firmware or DOS, as its toolchain names it: uefi
    # (uefi-common.cmake), bios or dos (real-mode-common.cmake).
    set(whichcpu_system ${whichcpu_bare_system})
    set(whichcpu_freestanding ON)  # no C library, no operating system's loader
else()
    set(whichcpu_system linux)
endif()
if(NOT DEFINED whichcpu_${whichcpu_system}_KIND)
    message(FATAL_ERROR "no system \"${whichcpu_system}\" in cmake/platform.cmake's table")
endif()
set(whichcpu_front_end ${whichcpu_${whichcpu_system}_FRONT_END})
set(whichcpu_program_kind ${whichcpu_${whichcpu_system}_KIND})
if(whichcpu_front_end STREQUAL "real_mode")
    set(whichcpu_real_mode ON)
    set(whichcpu_bits 16)  # real mode, though the compiled code is the 386's
endif()
if(whichcpu_${whichcpu_system}_LINE_END STREQUAL "LF")
    set(whichcpu_line_end "\n")
else()
    set(whichcpu_line_end "\r\n")
endif()
# A fact of two values is the 64-bit one and the 32-bit one.
function(whichcpu_fact_for_bits variable fact)
    list(LENGTH fact values)
    if(values EQUAL 2 AND whichcpu_bits EQUAL 32)
        list(GET fact 1 fact)
    else()
        list(GET fact 0 fact)
    endif()
    set(${variable} ${fact} PARENT_SCOPE)
endfunction()
whichcpu_fact_for_bits(architecture "${whichcpu_${whichcpu_system}_PLATFORM}")
set(whichcpu_platform ${whichcpu_system}/${architecture})
whichcpu_fact_for_bits(whichcpu_qemu "${whichcpu_${whichcpu_system}_QEMU}")
if(whichcpu_qemu STREQUAL "none")
    set(whichcpu_qemu "")
endif()
if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT whichcpu_${whichcpu_system}_RUNS_UNDER STREQUAL "native")
    set(whichcpu_runs_under ${whichcpu_${whichcpu_system}_RUNS_UNDER})
    set(whichcpu_runner ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
    set(whichcpu_runs_under native)
    set(whichcpu_runner "")
endif()

if(whichcpu_freestanding)
    set(whichcpu_c_library none)
elseif(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    set(whichcpu_c_library ucrt)  # Wine's ucrtbase.dll, or Visual Studio's on Windows
elseif(MINGW)
    set(whichcpu_c_library msvcrt)
else()
    include(CheckCXXSymbolExists)
    check_cxx_symbol_exists(__GLIBC__ stdio.h whichcpu_on_glibc)
    if(whichcpu_on_glibc)
        set(whichcpu_c_library glibc)
    else()
        set(whichcpu_c_library musl)
    endif()
endif()
