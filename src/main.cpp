// whichcpu: prints the vendor identification and brand string that the processor
// reports through CPUID. Takes no input; the exit status tells the outcome.
#if !(defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64))
#error "whichcpu needs the x86 CPUID instruction: build it for an x86 or x86-64 target"
#endif

#include "report.h"

#include <string.h>
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

static void query_processor(void *, uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
#if defined(_MSC_VER)
    int words[4];
    __cpuidex(words, static_cast<int>(leaf), static_cast<int>(subleaf));
    memcpy(registers, words, sizeof words);
#else
    // The raw instruction, not __get_cpuid: that one asks an extra leaf first.
    __cpuid_count(leaf, subleaf, registers[0], registers[1], registers[2], registers[3]);
#endif
}

int main() {
    int status = print_processor_report(query_processor, nullptr, stdout);
    return finish_output(stdout, stderr, status);
}
