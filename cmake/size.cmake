# The smallest program, quickest to start: what the `smallest` trait's MinSizeRel
# adds to -Os for an ELF program (the static release binaries). No unwind tables, as
# nothing unwinds; unused functions and data dropped; no .comment section of the C
# library's objects, which nothing reads; and one read-execute and one read-write
# segment, as each mapping more is page faults more at every start. A build that
# ships is also stripped, with no build ID; a distribution's MinSizeRel keeps its
# debug information and build ID, for its own tools to split into a debug package.
if(CMAKE_BUILD_TYPE STREQUAL "MinSizeRel" AND whichcpu_system STREQUAL "linux")
    add_compile_options(-fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections -Wl,-z,noseparate-code)
    if(WHICHCPU_SHIPPED)
        add_link_options(-s -Wl,--build-id=none)
    endif()
    set(whichcpu_strip_comment ON)  # after the program's link, in src/hosted/CMakeLists.txt
endif()
