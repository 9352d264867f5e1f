# Cross-builds a Windows console program the way Windows developers build: clang-cl
# (cl.exe's options) and lld-link, against the Microsoft-compatible C runtime headers
# and import libraries of Debian's libwine-dev, with Wine's start-up code (why none of
# these builds ships: src/hosted/CMakeLists.txt).
# Set before including: msvc_triplet, msvc_bits, msvc_processor, wine_libraries and
# msvc_link_flags (may be empty).
# LLVM 14 is Debian 12's: its clang package names no clang-cl on PATH, only
# clang-cl-14, so the tools are looked for by both names and in LLVM 14's own folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${msvc_processor})
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang-cl clang-cl-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib llvm-lib-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${msvc_triplet})
set(CMAKE_CXX_COMPILER_TARGET ${msvc_triplet})

set(wine_headers /usr/include/wine/wine)
if(NOT EXISTS "${wine_headers}/msvcrt/stdio.h" OR NOT EXISTS "${wine_libraries}/libucrtbase.a")
    message(FATAL_ERROR "Wine's C runtime headers or ${wine_libraries} not found: "
        "install libwine-dev (and libwine-dev:i386 for the 32-bit build)")
endif()
# /GS-: these libraries have no __security_cookie for the stack checks to use.
set(CMAKE_C_FLAGS_INIT "/imsvc ${wine_headers}/msvcrt /imsvc ${wine_headers}/windows /GS-")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# Wine's start-up code calls main; ucrtbase.dll and kernel32.dll come through their
# import libraries, and nothing else is linked. lld-link, like link.exe, reads the
# objects before any library, so the libraries can stand among the options.
set(CMAKE_EXE_LINKER_FLAGS_INIT "/subsystem:console /entry:mainCRTStartup /nodefaultlib ${msvc_link_flags} \
${wine_libraries}/libwinecrt0.a ${wine_libraries}/libucrtbase.a ${wine_libraries}/libkernel32.a")
# Not the libraries of a Windows SDK, which CMake names by default.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")
# Tests of Windows programs run under Wine, with the loader of the program's bitness.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../tests/runners/wine-run" --bits ${msvc_bits})
