# i386 Linux programs on musl (Debian's musl-dev:i386), with code for the 486, so
# that they start on every x86 processor that Linux runs on.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i486)
set(musl_specs /usr/lib/i386-linux-musl/musl-gcc.specs)
set(musl_package "musl-dev:i386")
set(musl_arch_flags "-march=i486")
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
