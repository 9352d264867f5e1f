# What the program links statically. Decided here, and read by the tests and the
# packaging:
# - WHICHCPU_STATIC, the release presets' `static` trait: the whole program, C library
#   included, in one file. Static, because the program must start in minimal
#   containers and empty roots and on old machines whose C library cannot be changed;
#   on musl, whose start-up is a handful of system calls (glibc's issues dozens of
#   CPUID queries of its own, each a trap to the hypervisor on a virtual machine). Not
#   position-independent for the same reason: a static PIE relocates itself at every
#   start, and the start is most of this program's run; it reads no input, so there is
#   nothing for address randomisation to protect against. (The packages' lint
#   settings point here.)
# - Windows: the compiler's runtime goes into the .exe, so that the program needs no
#   DLL beyond what Windows ships.
option(WHICHCPU_STATIC "Link the program statically: the tests expect it to run anywhere" OFF)
if(WHICHCPU_STATIC)
    add_link_options(-static)
endif()
if(MINGW)
    add_link_options(-static)
elseif(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    set(CMAKE_MSVC_RUNTIME_LIBRARY MultiThreaded)
endif()
