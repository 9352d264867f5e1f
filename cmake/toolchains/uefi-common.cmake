# UEFI applications, with Debian's gnu-efi: its headers, start-up code (which relocates
# the image and calls efi_main) and linker script, linked into an ELF shared object
# that objcopy turns into a PE application. gnu-efi rather than mingw-w64 or lld-link
# with /subsystem:efi_application, which are here too: it is made for this, and comes
# with the firmware's own headers, which those would need typed again by hand. The
# machine's objcopy writes PE for x64 and IA32 alike. Their programs run on OVMF under
# qemu-system (uefi-run).
# Set before including: uefi_arch (x64, ia32), gnu_efi_arch (x86_64, ia32) and
# gnu_efi_libraries (the folder of crt0-efi-<arch>.o, its linker script and libgnuefi.a).
set(CMAKE_SYSTEM_NAME Generic)
set(whichcpu_bare_system uefi)
set(CMAKE_OBJCOPY objcopy)
# Nothing is linked against a C library, in a try-compile either.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
if(NOT EXISTS "${gnu_efi_libraries}/crt0-efi-${gnu_efi_arch}.o" OR NOT EXISTS /usr/include/efi/efi.h)
    message(FATAL_ERROR "gnu-efi's ${gnu_efi_arch} files not found: install gnu-efi")
endif()
# Where a firmware looks for a program of this architecture on removable media:
# \EFI\BOOT\BOOT<ARCH>.EFI (the packages and the boot images read it, through the
# build's description, and so does uefi-run).
string(TOUPPER "BOOT${uefi_arch}.EFI" uefi_boot_name)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../tests/runners/uefi-run" --arch ${uefi_arch} --boot-name ${uefi_boot_name})
