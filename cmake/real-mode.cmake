# The real-mode programs, freestanding and flat, as a PC before UEFI runs them: the
# BIOS boot program (whichcpu.bin: a boot sector and the sectors it loads) and the DOS
# program (WHICHCPU.COM). The report (src/report.cpp) and the processor
# (src/processor.cpp) as every build has them, compiled for 16-bit real mode on the
# 386 (as Linux compiles its real-mode boot code), behind a start in assembly that
# alone runs on an older processor (src/<system>_start.S, src/before_386.inc). No C
# library: the copies of src/freestanding.cpp, and the BIOS's or DOS's interrupts.
enable_language(ASM)
# Debian's gcc adds ENDBR32 to every function unless told not to, which no processor
# before the Pentium Pro has; and a 4-byte stack alignment is all real mode keeps.
set(real_mode_flags -m16 -march=i386 -ffreestanding -fno-pic -fno-stack-protector -fcf-protection=none
    -mpreferred-stack-boundary=2 -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections
    -fno-tree-loop-distribute-patterns)  # memcpy and memset stay loops (src/freestanding.cpp)
add_library(whichcpu_real_mode_start OBJECT src/${whichcpu_system}_start.S)
target_compile_options(whichcpu_real_mode_start PRIVATE -m16)
target_include_directories(whichcpu_real_mode_start PRIVATE src)
add_executable(whichcpu src/${whichcpu_system}.cpp src/real_mode_lines.cpp src/freestanding.cpp src/processor.cpp
    src/report.cpp $<TARGET_OBJECTS:whichcpu_real_mode_start>)
target_include_directories(whichcpu PRIVATE src)
target_compile_options(whichcpu PRIVATE ${real_mode_flags})
target_link_libraries(whichcpu PRIVATE whichcpu_program_flags)
set(real_mode_layout "${PROJECT_SOURCE_DIR}/src/${whichcpu_system}.ld")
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
