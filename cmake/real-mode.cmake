# The real-mode programs, freestanding and flat, as a PC before UEFI runs them: the
# BIOS boot program (whichcpu.bin: a boot sector and the sectors it loads) and the DOS
# program (WHICHCPU.COM). The core (whichcpu_core) as every build has it, compiled for
# 16-bit real mode on the 386 (as Linux compiles its real-mode boot code), and a front
# end in src/real_mode, behind a start in assembly that alone runs on an older
# processor (<system>_start.S, before_386.inc), laid out by <system>.ld. No C library:
# the core's memcpy and memset, and the BIOS's or DOS's interrupts.
enable_language(ASM)
set(real_mode_source "${PROJECT_SOURCE_DIR}/src/real_mode")
# Debian's gcc adds ENDBR32 to every function unless told not to, which no processor
# before the Pentium Pro has; and a 4-byte stack alignment is all real mode keeps.
target_compile_options(whichcpu_program_flags INTERFACE -m16 -march=i386 -ffreestanding -fno-pic
    -fno-stack-protector -fcf-protection=none -mpreferred-stack-boundary=2 -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections
    -fno-tree-loop-distribute-patterns)  # memcpy and memset stay loops (src/core/freestanding.cpp)
add_library(whichcpu_real_mode_start OBJECT "${real_mode_source}/${whichcpu_system}_start.S")
target_compile_options(whichcpu_real_mode_start PRIVATE -m16)
add_executable(whichcpu "${real_mode_source}/${whichcpu_system}.cpp" "${real_mode_source}/real_mode_lines.cpp"
    $<TARGET_OBJECTS:whichcpu_real_mode_start>)
target_link_libraries(whichcpu PRIVATE whichcpu_core whichcpu_program_flags)
# What the BIOS boot program shares with the UEFI program, the other that a firmware starts.
target_include_directories(whichcpu PRIVATE "${PROJECT_SOURCE_DIR}/src/firmware")
set(real_mode_layout "${real_mode_source}/${whichcpu_system}.ld")
target_link_options(whichcpu PRIVATE -m16 -nostdlib -static -Wl,--gc-sections -Wl,--build-id=none
    -Wl,--no-warn-rwx-segments "-Wl,-T,${real_mode_layout}")
set_target_properties(whichcpu PROPERTIES SUFFIX ".elf" LINK_DEPENDS "${real_mode_layout}")
if(whichcpu_system STREQUAL "dos")
    set(whichcpu_program "${PROJECT_BINARY_DIR}/WHICHCPU.COM")
else()
    set(whichcpu_program "${PROJECT_BINARY_DIR}/whichcpu.bin")
endif()
# The image as it lies in memory, which is the file.
add_custom_command(TARGET whichcpu POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:whichcpu> "${whichcpu_program}" VERBATIM)
