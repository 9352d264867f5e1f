# 32-bit x86 Linux programs from Debian's i686 cross toolchain (g++-i686-linux-gnu,
# glibc from libc6-dev-i386-cross). Unlike g++-multilib, it installs beside the
# i386 musl that linux-x86-static links against.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
