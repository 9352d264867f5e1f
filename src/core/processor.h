// The processor this program runs on, for the report (report.h).
#ifndef WHICHCPU_PROCESSOR_H
#define WHICHCPU_PROCESSOR_H

#include <stdint.h>

// The CPUID check on this processor: it has the instruction exactly when a program can
// change the ID bit of EFLAGS. Every x86-64 processor has it.
bool processor_has_cpuid(void *processor);

// One CPUID query on this processor, as CpuidQuery describes it.
void query_processor(void *processor, uint32_t leaf, uint32_t subleaf, uint32_t registers[4]);

#endif
