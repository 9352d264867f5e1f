// Test oracle: prints the raw registers of every leaf whichcpu may ask, one line per
// leaf as "leaf eax ebx ecx edx" in hex, so tests can work out the expected report
// from the processor's own answer without going through the report code.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

int main() {
    static const uint32_t leaves[] = {0, 0x80000000u, 0x80000002u, 0x80000003u, 0x80000004u};
    for (uint32_t leaf : leaves) {
        uint32_t registers[4];  // EAX, EBX, ECX, EDX
#if defined(_MSC_VER)
        int words[4];
        __cpuidex(words, static_cast<int>(leaf), 0);
        memcpy(registers, words, sizeof registers);
#else
        __cpuid_count(leaf, 0, registers[0], registers[1], registers[2], registers[3]);
#endif
        printf("%08x %08x %08x %08x %08x\n", leaf, registers[0], registers[1], registers[2], registers[3]);
    }
    return 0;
}
