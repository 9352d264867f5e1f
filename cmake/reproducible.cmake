# The same sources build to the same bytes, wherever they lie and whenever they are
# built: no build folder in what the compiler writes (debug information, file names)
# and no time stamp in a PE header. Each toolchain's spelling side by side. Packed
# files take their times from cmake/source-date-epoch.cmake.
#
# The source folder is taken out of file names only where a build ships (the `shipped`
# trait), for the release's bytes, and never where the caller's flags carry a map of
# their own: a distribution's flags put the sources where its debug packages collect
# them and its debugger looks (Debian's "." for the source root, Fedora's and Arch's
# debugedit rewriting the absolute names to /usr/src/debug), and a map of ours after
# theirs would win, leaving names relative to no folder a debugger knows.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(callers_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} ${CMAKE_C_FLAGS} ${CMAKE_ASM_FLAGS}")
if(WHICHCPU_SHIPPED AND NOT callers_flags MATCHES "-f(file|debug|macro)-prefix-map=")
    set(whichcpu_map_source_folder ON)
endif()
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    add_link_options(/Brepro)  # cl.exe itself has no option for the build folder
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND whichcpu_map_source_folder)
        add_compile_options("/clang:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
    endif()
else()
    if(whichcpu_map_source_folder)
        add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
    endif()
    if(MINGW)
        add_link_options(-Wl,--no-insert-timestamp)
    endif()
endif()
