// Test oracle: prints the raw registers of every leaf whichcpu may ask, one line per
// leaf as "leaf eax ebx ecx edx" in hex, so tests can work out the expected report
// from the processor's own answer without going through the report code.
#include <stdint.h>
#include <stdio.h>

#include <cpuid.h>

int main() {
    static const uint32_t leaves[] = {0, 0x80000000u, 0x80000002u, 0x80000003u, 0x80000004u};
    for (uint32_t leaf : leaves) {
        uint32_t eax, ebx, ecx, edx;
        __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
        printf("%08x %08x %08x %08x %08x\n", leaf, eax, ebx, ecx, edx);
    }
    return 0;
}
