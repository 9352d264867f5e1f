# The 32-bit Windows console program built by clang-cl and lld-link.
set(msvc_triplet i686-pc-windows-msvc)
set(msvc_bits 32)
set(msvc_processor x86)
set(wine_libraries /usr/lib/i386-linux-gnu/wine/i386-windows)
# Wine's import libraries carry no table of safe exception handlers.
set(msvc_link_flags /safeseh:no)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl-common.cmake)
