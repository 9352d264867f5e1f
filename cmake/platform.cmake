# What this build is, worked out once from the toolchain: the system, the bitness,
# the C library and how its programs run here. The packaging and the test suites read
# these variables; the harnesses and scripts/release read the description written
# from them (cmake/build-description.cmake).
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
if(whichcpu_system MATCHES "^(bios|dos)$")
    set(whichcpu_real_mode ON)
    set(whichcpu_bits 16)  # real mode, though the compiled code is the 386's
endif()
# The kind of program the build makes, and how it ends a line: an executable of Linux
# (ELF) ends it with LF; one of Windows (PE) writes through msvcrt's text-mode streams,
# and the UEFI application, the BIOS boot program (a boot sector and the sectors it
# loads) and the DOS .COM program through consoles that take CR LF.
if(whichcpu_system MATCHES "^(linux|windows)$")
    set(whichcpu_program_kind executable)
elseif(whichcpu_system STREQUAL "uefi")
    set(whichcpu_program_kind uefi-application)
elseif(whichcpu_system STREQUAL "bios")
    set(whichcpu_program_kind bios-boot-program)
else()
    set(whichcpu_program_kind dos-com)
endif()
if(whichcpu_system STREQUAL "linux")
    set(whichcpu_line_end "\n")
else()
    set(whichcpu_line_end "\r\n")
endif()
# The platform as OCI names it (the release's manifest and image); real mode's is
# the PC's, from the 8086.
if(whichcpu_real_mode)
    set(whichcpu_platform ${whichcpu_system}/8086)
elseif(whichcpu_bits EQUAL 64)
    set(whichcpu_platform ${whichcpu_system}/amd64)
else()
    set(whichcpu_platform ${whichcpu_system}/386)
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

# Windows programs run under Wine, through the toolchain's emulator (wine-run and the
# bitness of its loader), and UEFI programs on OVMF under qemu-system (uefi-run); every
# hosted program runs under qemu-user of its bitness on an emulated processor.
if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(whichcpu_runs_under wine)
    set(whichcpu_runner ${CMAKE_CROSSCOMPILING_EMULATOR})
elseif(whichcpu_freestanding)
    set(whichcpu_runs_under ${whichcpu_system})
    set(whichcpu_runner ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
    set(whichcpu_runs_under native)
    set(whichcpu_runner "")
endif()
if(whichcpu_freestanding)
    set(whichcpu_qemu "")  # qemu-system or DOSBox, through the runner
elseif(whichcpu_bits EQUAL 64)
    set(whichcpu_qemu qemu-x86_64)
else()
    set(whichcpu_qemu qemu-i386)
endif()
