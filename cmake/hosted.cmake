# The hosted program, on Linux and Windows: the core (whichcpu_core) on standard
# output (src/hosted/hosted.cpp) and its start (src/hosted/main.cpp). Printing that
# way needs nothing of the C++ runtime either: that is what lets the release build
# link statically against a small C library. The library whichcpu_hosted holds the
# core's objects too, for the program and the tests.

# The MSVC-style builds prove those code paths; on a Linux host they link Wine's
# start-up code (LGPL), so none of them ships.
if(WHICHCPU_SHIPPED AND CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    message(FATAL_ERROR "an MSVC-style build does not ship: on Linux it links Wine's start-up code (LGPL)")
endif()

add_library(whichcpu_hosted STATIC src/hosted/hosted.cpp)
target_include_directories(whichcpu_hosted PUBLIC src/hosted)
target_link_libraries(whichcpu_hosted PUBLIC whichcpu_core)
target_link_libraries(whichcpu_hosted PRIVATE whichcpu_program_flags)

add_executable(whichcpu src/hosted/main.cpp)
target_link_libraries(whichcpu PRIVATE whichcpu_hosted whichcpu_program_flags)

if(MINGW)
    # Debian builds mingw-w64's start-up objects and its own printf for the i686 only:
    # they execute CMOV, which the 486, Pentium, K6, C3 and Geode that 32-bit Windows
    # ran on lack, so the program would die before it printed a byte. Neither is
    # linked. Windows' own C runtime, msvcrt.dll, prints, flushes and exits, and the
    # program starts itself (src/hosted/main.cpp). Both Windows programs are built
    # this way.
    target_compile_definitions(whichcpu_hosted PUBLIC __USE_MINGW_ANSI_STDIO=0)
    target_compile_definitions(whichcpu PRIVATE WHICHCPU_OWN_START)
    target_link_options(whichcpu PRIVATE -nostartfiles -nostdlib)
    target_link_libraries(whichcpu PRIVATE msvcrt)
endif()

if(whichcpu_strip_comment)  # cmake/size.cmake
    add_custom_command(TARGET whichcpu POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --remove-section .comment $<TARGET_FILE:whichcpu> VERBATIM)
endif()
set(whichcpu_program "$<TARGET_FILE:whichcpu>")
