# The 64-bit Windows console program (PE32+), from mingw-w64's x86-64 toolchain: for
# Windows without 32-bit support (PE, Server Core without WoW64, Nano Server).
set(mingw_triplet x86_64-w64-mingw32)
set(mingw_bits 64)
set(mingw_processor AMD64)
set(mingw_arch_flags "")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
