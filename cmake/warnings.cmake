# The warnings every build must be clean of. Each compiler's spelling side by side;
# targets take them by linking the interface target whichcpu_warnings. They are
# errors for developers only (the `warnings-as-errors` trait, which every preset with
# tests has): a packager who builds the source tarball with the next compiler sees
# its new warnings and still gets the program.
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    set(whichcpu_warnings /W4)
    # Visual Studio's headers mark strerror as deprecated in favour of strerror_s,
    # which no other C library has; one thread calls it once, so it is safe here.
    add_compile_definitions(_CRT_SECURE_NO_WARNINGS)
else()
    set(whichcpu_warnings -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
endif()
add_library(whichcpu_warnings INTERFACE)
target_compile_options(whichcpu_warnings INTERFACE ${whichcpu_warnings})
