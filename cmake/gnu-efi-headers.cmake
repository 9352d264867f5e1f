# gnu-efi's headers, the firmware's own types and services: for the UEFI programs, and
# for the host's unit test of their consoles. On x86_64 the firmware's services take
# its calling convention (Microsoft's), which GNU_EFI_USE_MS_ABI gives their pointers.
function(whichcpu_use_gnu_efi_headers target arch)
    if(NOT EXISTS /usr/include/efi/${arch}/efibind.h)
        message(FATAL_ERROR "gnu-efi's ${arch} headers not found: install gnu-efi")
    endif()
    target_include_directories(${target} SYSTEM PRIVATE /usr/include/efi /usr/include/efi/${arch})
    if(arch STREQUAL "x86_64")
        target_compile_definitions(${target} PRIVATE GNU_EFI_USE_MS_ABI)
    endif()
endfunction()
