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
#
# The folder the compiler runs in, which the debug information names, is the build
# folder under Ninja, but under Makefiles that of the target's folder of the sources
# (build/<preset>/src/hosted): mapped to the build folder as the source map makes it,
# after that map, so that it wins, the bytes are the same under either.
if(WHICHCPU_SHIPPED AND NOT callers_flags MATCHES "-f(file|debug|macro)-prefix-map=")
    set(whichcpu_map_source_folder ON)
    set(build_folder "${PROJECT_BINARY_DIR}")
    string(FIND "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}/" at)
    if(at EQUAL 0)
        string(LENGTH "${PROJECT_SOURCE_DIR}/" source_length)
        string(SUBSTRING "${PROJECT_BINARY_DIR}" ${source_length} -1 build_folder)
    endif()
    set(folder_maps "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
        "-ffile-prefix-map=$<TARGET_PROPERTY:BINARY_DIR>=${build_folder}")
endif()
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    add_link_options(/Brepro)  # cl.exe itself has no option for the build folder
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND whichcpu_map_source_folder)
        list(TRANSFORM folder_maps PREPEND /clang:)
        add_compile_options(${folder_maps})
    endif()
else()
    if(whichcpu_map_source_folder)
        add_compile_options(${folder_maps})
    endif()
    if(MINGW)
        add_link_options(-Wl,--no-insert-timestamp)
    endif()
endif()
