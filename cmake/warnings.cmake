# The warnings every build must be clean of, and errors in every build (a packager on
# a newer compiler turns that off with cmake's --compile-no-warning-as-error). Each
# compiler's spelling side by side; targets take them as ${whichcpu_warnings}.
set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    set(whichcpu_warnings /W4)
    # Visual Studio's headers mark strerror as deprecated in favour of strerror_s,
    # which no other C library has; one thread calls it once, so it is safe here.
    add_compile_definitions(_CRT_SECURE_NO_WARNINGS)
else()
    set(whichcpu_warnings -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
endif()
