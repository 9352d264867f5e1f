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
enable_language(ASM)
add_executable(whichcpu src/uefi/uefi.cpp src/uefi/uefi_console.cpp src/uefi/sbat.S)
include(cmake/gnu-efi-headers.cmake)
whichcpu_use_gnu_efi_headers(whichcpu ${gnu_efi_arch})
target_link_libraries(whichcpu PRIVATE whichcpu_core whichcpu_program_flags)
# What it shares with the BIOS boot program, the other that a firmware starts.
target_include_directories(whichcpu PRIVATE src/firmware)

# The program's SBAT record (Secure Boot Advanced Targeting), which shim reads before
# it starts the program and holds to the revocations in the machine's SbatLevel: shim's
# own line, which names the format, then the program's: component, generation, vendor,
# package, version (the changelog's), address. The generation is decided here alone;
# HACKING.md ("Secure Boot") says when it is raised. src/uefi/sbat.S puts the file in
# the section .sbat as it stands: no field may hold a comma, and nothing follows the
# last line.
set(whichcpu_sbat_generation 1)
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/sbat.csv" @ONLY CONTENT
"sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md
whichcpu,@whichcpu_sbat_generation@,The whichcpu developers,whichcpu,@PROJECT_VERSION@,https://downloads.example.org/whichcpu/
")
set_source_files_properties(src/uefi/sbat.S PROPERTIES INCLUDE_DIRECTORIES "${PROJECT_BINARY_DIR}"
    OBJECT_DEPENDS "${PROJECT_BINARY_DIR}/sbat.csv")
# gnu-efi's linker script with the section .sbat on a page of its own after the last
# that it loads, as objcopy takes each section where the ELF image has it.
set(gnu_efi_layout "${gnu_efi_libraries}/elf_${gnu_efi_arch}_efi.lds")
file(READ "${gnu_efi_layout}" layout)
set(last_loaded "\\.dynsym *: *{ *\\*\\(\\.dynsym\\) *}")
if(NOT layout MATCHES "${last_loaded}")
    message(FATAL_ERROR "${gnu_efi_layout} has no .dynsym section to put .sbat after: gnu-efi's layout has changed")
endif()
string(REGEX REPLACE "(${last_loaded})" "\\1\n  . = ALIGN(4096);\n  .sbat : { *(.sbat) }" layout "${layout}")
set(whichcpu_layout "${PROJECT_BINARY_DIR}/whichcpu-efi.lds")
file(CONFIGURE OUTPUT "${whichcpu_layout}" CONTENT "${layout}" @ONLY)
target_link_options(whichcpu PRIVATE -shared -nostdlib -Wl,-znocombreloc -Wl,-Bsymbolic
    "-Wl,-T,${whichcpu_layout}" "${gnu_efi_libraries}/crt0-efi-${gnu_efi_arch}.o")
set_target_properties(whichcpu PROPERTIES LINK_DEPENDS "${whichcpu_layout}")
target_link_libraries(whichcpu PRIVATE "${gnu_efi_libraries}/libgnuefi.a")
set_target_properties(whichcpu PROPERTIES SUFFIX ".so")
set(whichcpu_program "${PROJECT_BINARY_DIR}/whichcpu.efi")
# The sections an application needs, with its SBAT record, as an EFI application
# (subsystem 10) that declares NX_COMPAT (cmake/pe-nx-compat.py says why).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(TARGET whichcpu POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -j .text -j .sdata -j .data -j .dynamic -j .dynsym -j .rel -j .rela -j ".rel.*"
            -j ".rela.*" -j .reloc -j .sbat --target efi-app-${gnu_efi_arch} --subsystem=10
            $<TARGET_FILE:whichcpu> "${whichcpu_program}"
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/pe-nx-compat.py" "${whichcpu_program}" VERBATIM)
