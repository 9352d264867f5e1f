# The language the program is written in: C++17 without exceptions or RTTI, so that
# the program needs nothing of the C++ runtime beyond the C library. Each compiler's
# spelling side by side. The program's own code takes them, with the warnings, by
# linking the interface target whichcpu_program_flags.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    # CMake's defaults turn exceptions and RTTI on for every target; they go, so that
    # the program's own options override nothing (cl warns about that).
    string(REGEX REPLACE " */(EHsc|GR)( |$)" " " CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS}")
    set(whichcpu_lean /permissive- /EHs-c- /GR-)
else()
    set(whichcpu_lean -fno-exceptions -fno-rtti)
endif()
