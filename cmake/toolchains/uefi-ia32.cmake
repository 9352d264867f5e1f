# IA32 UEFI applications (the 32-bit firmware of Atom tablets and netbooks and of early
# Intel Macs), from Debian's i686 cross toolchain.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(uefi_arch ia32)
set(gnu_efi_arch ia32)
set(gnu_efi_libraries /usr/lib32)
include(${CMAKE_CURRENT_LIST_DIR}/uefi-common.cmake)
