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
    set(folder_maps "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
endif()
#
# The folder the compiler runs in, which the debug information names, is the build
# folder under Ninja, but under Makefiles the build folder of the target's own folder
# of sources (build/<preset>/src/hosted). Each of those is named as the build folder
# itself, as the maps that apply to it (ours or the caller's, the last that matches,
# as the compiler takes them) name it: the same bytes under either generator, and a
# distribution's debug information that names its build folder.
set(build_folder "${PROJECT_BINARY_DIR}")
string(REGEX MATCHALL "-f(file|debug)-prefix-map=[^ ]+" maps "${callers_flags} ${folder_maps}")
foreach(map IN LISTS maps)
    string(REGEX REPLACE "^-f[a-z]+-prefix-map=" "" map "${map}")
    string(FIND "${map}" "=" equals)
    string(SUBSTRING "${map}" 0 ${equals} old)
    math(EXPR after "${equals} + 1")
    string(SUBSTRING "${map}" ${after} -1 new)
    string(FIND "${PROJECT_BINARY_DIR}" "${old}" at)
    if(at EQUAL 0)
        string(LENGTH "${old}" old_length)
        string(SUBSTRING "${PROJECT_BINARY_DIR}" ${old_length} -1 rest)
        set(build_folder "${new}${rest}")
    endif()
endforeach()
list(APPEND folder_maps "-ffile-prefix-map=$<TARGET_PROPERTY:BINARY_DIR>=${build_folder}")
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    add_link_options(/Brepro)  # cl.exe itself has no option for the build folder
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        list(TRANSFORM folder_maps PREPEND /clang:)
        add_compile_options(${folder_maps})
    endif()
else()
    add_compile_options(${folder_maps})
    if(MINGW)
        add_link_options(-Wl,--no-insert-timestamp)
    endif()
endif()
