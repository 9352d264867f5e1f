# The static release builds on musl. Static, because the program must start in
# minimal containers and empty roots and on old machines whose C library cannot be
# changed; on musl, whose start-up is a handful of system calls (glibc's issues
# dozens of CPUID queries of its own, each a trap to the hypervisor on a virtual
# machine). Not position-independent for the same reason: a static PIE relocates
# itself at every start, and the start is most of this program's run; it reads no
# input, so there is nothing for address randomisation to protect against. (The
# packages' lint settings point here.) The program uses only the C library, so g++
# compiles against musl's headers and links musl's libc: nothing of the C++ runtime
# is referenced, so nothing of it is linked in.
# Set before including: musl_specs, and musl_arch_flags (may be empty).
if(NOT EXISTS "${musl_specs}")
    message(FATAL_ERROR "${musl_specs} not found: install ${musl_package}")
endif()
set(CMAKE_CXX_FLAGS_INIT
    "-specs=${musl_specs} ${musl_arch_flags} -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections")
# One read-execute and one read-write segment: each mapping more is page faults
# more at every start.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -s -Wl,--gc-sections -Wl,-z,noseparate-code -Wl,--build-id=none")
