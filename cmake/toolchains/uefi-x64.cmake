# x64 UEFI applications, from the machine's g++.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(uefi_arch x64)
set(gnu_efi_arch x86_64)
set(gnu_efi_libraries /usr/lib)
include(${CMAKE_CURRENT_LIST_DIR}/uefi-common.cmake)
