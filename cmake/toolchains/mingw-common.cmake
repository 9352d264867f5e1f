# Cross-builds a Windows console program with Debian's mingw-w64 toolchain.
# The posix thread model is the one whose C++ library has std::mutex, which
# GoogleTest needs; the program itself uses only the C runtime.
# Set before including: mingw_triplet, mingw_bits, mingw_processor, mingw_arch_flags.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${mingw_processor})
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_CXX_FLAGS_INIT "${mingw_arch_flags}")
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Tests of Windows programs run under Wine, with the loader of the program's bitness.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../tests/runners/wine-run" --bits ${mingw_bits})
