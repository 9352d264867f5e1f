# Linux programs on musl: g++ compiles against musl's headers and links musl's libc
# through the specs file that Debian's musl packages install. The program uses only
# the C library, so nothing of the C++ runtime is referenced, and none of it linked.
# (Why the release builds are static: cmake/static-linking.cmake.)
# Set before including: musl_specs, musl_package, and musl_arch_flags (may be empty).
if(NOT EXISTS "${musl_specs}")
    message(FATAL_ERROR "${musl_specs} not found: install ${musl_package}")
endif()
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs} ${musl_arch_flags}")
