# The 32-bit Windows console program (PE32), from mingw-w64's i686 toolchain, with
# code for the 486, the oldest processor 32-bit Windows runs on.
set(mingw_triplet i686-w64-mingw32)
set(mingw_bits 32)
set(mingw_processor x86)
set(mingw_arch_flags -march=i486)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
