# The same sources build to the same bytes, wherever they lie and whenever they are
# built: no build folder in what the compiler writes (debug information, file names)
# and no time stamp in a PE header. Each toolchain's spelling side by side. Packed
# files take their times from cmake/source-date-epoch.cmake.
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    add_link_options(/Brepro)  # cl.exe itself has no option for the build folder
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_compile_options("/clang:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
    endif()
else()
    add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
    if(MINGW)
        add_link_options(-Wl,--no-insert-timestamp)
    endif()
endif()
