# The 64-bit Windows console program built by clang-cl and lld-link.
set(msvc_triplet x86_64-pc-windows-msvc)
set(msvc_bits 64)
set(msvc_processor AMD64)
set(wine_libraries /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
set(msvc_link_flags "")
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl-common.cmake)
