# The sanitisers (the `sanitizers` trait) and the fuzzer (WHICHCPU_FUZZER, clang),
# which runs with the same sanitisers.
option(WHICHCPU_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(WHICHCPU_FUZZER "Build and run the libFuzzer target (clang)" OFF)
set(whichcpu_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
set(whichcpu_fuzzer_flags -fsanitize=fuzzer ${whichcpu_sanitizer_flags})
if(WHICHCPU_SANITIZE)
    add_compile_options(${whichcpu_sanitizer_flags} -fno-omit-frame-pointer)
    add_link_options(${whichcpu_sanitizer_flags})
endif()
