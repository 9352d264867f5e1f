# x86-64 Linux programs on musl (Debian's musl-tools).
set(musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
set(musl_package musl-tools)
set(musl_arch_flags "")
set(CMAKE_CXX_COMPILER g++)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
