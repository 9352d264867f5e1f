# The real-mode programs of a PC before UEFI, from Debian's i686 cross toolchain,
# which compiles 16-bit code for the 386 (-m16, src/real_mode/CMakeLists.txt) with
# the i386 C headers the report takes its memcpy from, and assembles the starts.
# Set before including: whichcpu_bare_system (bios, dos), the program's host.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_ASM_COMPILER i686-linux-gnu-gcc)
set(CMAKE_OBJCOPY i686-linux-gnu-objcopy)
# Nothing is linked against a C library, in a try-compile either.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
