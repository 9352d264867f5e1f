// whichcpu: prints the vendor identification and brand string that the processor
// reports through CPUID. Takes no input; the exit status tells the outcome.
#if !(defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64))
#error "whichcpu needs the x86 CPUID instruction: build it for an x86 or x86-64 target"
#endif

#include "report.h"

#if defined(_MSC_VER)
#include <intrin.h>
#include <string.h>
#else
#include <cpuid.h>
#endif

static void query_processor(void * /*processor*/, uint32_t leaf, uint32_t subleaf,
                            uint32_t registers[4]) {
#if defined(_MSC_VER)
    int words[4];
    __cpuidex(words, static_cast<int>(leaf), static_cast<int>(subleaf));
    memcpy(registers, words, sizeof words);
#else
    // The raw instruction, not __get_cpuid: that one asks an extra leaf first.
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
    registers[0] = eax;
    registers[1] = ebx;
    registers[2] = ecx;
    registers[3] = edx;
#endif
}

int main() {
    int status = print_processor_report(query_processor, nullptr, stdout);
    return finish_output(stdout, stderr, status);
}
