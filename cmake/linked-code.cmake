# What the linker took besides the program's own code, read off its map by
# packaging/linked-code.py after each link of a build that ships: the notices that
# travel with the program, the Debian copyright file, the fields of the packages that
# name what is linked (package-fields.cmake, read by cpack-project-config) and, for a
# release, the bill of materials all come from it. It runs with Debian's own python3,
# whose python3-debian reads the copyright files. Each front end's CMakeLists.txt
# includes it last, as a step after the program's own (CMake takes those only from the
# folder that made the target).
if(NOT WHICHCPU_SHIPPED)
    return()
endif()
set(packed "${PROJECT_BINARY_DIR}/packed")
target_link_options(whichcpu PRIVATE "-Wl,-Map=${PROJECT_BINARY_DIR}/whichcpu.map")
add_custom_command(TARGET whichcpu POST_BUILD
    COMMAND "${PROJECT_SOURCE_DIR}/packaging/linked-code.py"
            --map "${PROJECT_BINARY_DIR}/whichcpu.map" --out "${packed}"
            --licence "${PROJECT_SOURCE_DIR}/LICENSE" --compiler "${CMAKE_CXX_COMPILER}" VERBATIM)
