# gnu-efi's headers, the firmware's own types and services: for the UEFI programs, and
# for the host's unit test of their consoles. On x86_64 the firmware's services take
# its calling convention (Microsoft's), which GNU_EFI_USE_MS_ABI gives their pointers.
set(whichcpu_gnu_efi_headers /usr/include/efi)  # Debian's gnu-efi

# Whether gnu-efi's headers for `arch` are here, in `found`.
function(whichcpu_have_gnu_efi_headers found arch)
    if(EXISTS ${whichcpu_gnu_efi_headers}/${arch}/efibind.h)
        set(${found} ON PARENT_SCOPE)
    else()
        set(${found} OFF PARENT_SCOPE)
    endif()
endfunction()

function(whichcpu_use_gnu_efi_headers target arch)
    whichcpu_have_gnu_efi_headers(found ${arch})
    if(NOT found)
        message(FATAL_ERROR "gnu-efi's ${arch} headers not found: install gnu-efi")
    endif()
    target_include_directories(${target} SYSTEM PRIVATE ${whichcpu_gnu_efi_headers} ${whichcpu_gnu_efi_headers}/${arch})
    if(arch STREQUAL "x86_64")
        target_compile_definitions(${target} PRIVATE GNU_EFI_USE_MS_ABI)
    endif()
endfunction()
