// The processor this program runs on: the CPUID query on the real instruction, and the
// CPUID check. Every platform's front end hands these to the report.
#if !(defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64))
#error "whichcpu needs the x86 CPUID instruction: build it for an x86 or x86-64 target"
#endif

#include "processor.h"

#if defined(_MSC_VER)
#include <intrin.h>
#include <string.h>
#else
#include <cpuid.h>
#endif

// A processor has CPUID exactly when a program can change the ID bit of EFLAGS.
bool processor_has_cpuid(void * /*processor*/) {
#if defined(__x86_64__) || defined(_M_X64)
    return true;  // every x86-64 processor has it
#else
    const uint32_t eflags_id_bit = 1U << 21;
#if defined(_MSC_VER)
    uintptr_t before = __readeflags();
    __writeeflags(before ^ eflags_id_bit);
    uintptr_t after = __readeflags();
    __writeeflags(before);
    return ((before ^ after) & eflags_id_bit) != 0;
#else
    uint32_t before = 0, after = 0;
    __asm__ volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl %2, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"  // try to flip the ID bit
        "pushfl\n\t"
        "popl %1\n\t"  // and read back whether it stayed flipped
        "pushl %0\n\t"
        "popfl"  // then put EFLAGS back as it was
        : "=&r"(before), "=&r"(after)
        : "i"(eflags_id_bit)
        : "cc");
    return ((before ^ after) & eflags_id_bit) != 0;
#endif
#endif
}

void query_processor(void * /*processor*/, uint32_t leaf, uint32_t subleaf,
                            uint32_t registers[4]) {
#if defined(_MSC_VER)
    int words[4];
    __cpuidex(words, static_cast<int>(leaf), static_cast<int>(subleaf));
    memcpy(registers, words, sizeof words);
#else
    // The raw instruction, not __get_cpuid: that one makes an extra query first.
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
    registers[0] = eax;
    registers[1] = ebx;
    registers[2] = ecx;
    registers[3] = edx;
#endif
}
