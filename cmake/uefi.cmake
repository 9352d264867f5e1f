# The UEFI application whichcpu.efi: the core (whichcpu_core) on the firmware's
# consoles (src/uefi/uefi_console.cpp) and its start (src/uefi/uefi.cpp);
# freestanding: no C library, gnu-efi's start-up code and nothing else
# (cmake/toolchains/uefi-common.cmake).
set(gnu_efi_flags -ffreestanding -fshort-wchar -fpic -fno-stack-protector -fno-strict-aliasing
    # memcpy and memset are the program's own (src/core/freestanding.cpp); their loops stay loops.
    -fno-tree-loop-distribute-patterns)
if(gnu_efi_arch STREQUAL "x86_64")
    # No red zone, which an interrupt in the firmware would overwrite.
    list(APPEND gnu_efi_flags -mno-red-zone)
endif()
target_compile_options(whichcpu_program_flags INTERFACE ${gnu_efi_flags})
# Linked as an ELF shared object, which gnu-efi's linker script lays out for objcopy.
add_executable(whichcpu src/uefi/uefi.cpp src/uefi/uefi_console.cpp)
include(cmake/gnu-efi-headers.cmake)
whichcpu_use_gnu_efi_headers(whichcpu ${gnu_efi_arch})
target_link_libraries(whichcpu PRIVATE whichcpu_core whichcpu_program_flags)
# What it shares with the BIOS boot program, the other that a firmware starts.
target_include_directories(whichcpu PRIVATE src/firmware)
target_link_options(whichcpu PRIVATE -shared -nostdlib -Wl,-znocombreloc -Wl,-Bsymbolic
    "-Wl,-T,${gnu_efi_libraries}/elf_${gnu_efi_arch}_efi.lds" "${gnu_efi_libraries}/crt0-efi-${gnu_efi_arch}.o")
target_link_libraries(whichcpu PRIVATE "${gnu_efi_libraries}/libgnuefi.a")
set_target_properties(whichcpu PROPERTIES SUFFIX ".so")
set(whichcpu_program "${PROJECT_BINARY_DIR}/whichcpu.efi")
# The sections an application needs, as an EFI application (subsystem 10).
add_custom_command(TARGET whichcpu POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -j .text -j .sdata -j .data -j .dynamic -j .dynsym -j .rel -j .rela -j ".rel.*"
            -j ".rela.*" -j .reloc --target efi-app-${gnu_efi_arch} --subsystem=10 $<TARGET_FILE:whichcpu>
            "${whichcpu_program}" VERBATIM)
