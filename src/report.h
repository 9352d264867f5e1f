// The processor identification report: what the processor calls itself, in a fixed
// shape that scripts can rely on byte for byte.
#ifndef WHICHCPU_REPORT_H
#define WHICHCPU_REPORT_H

#include <stdint.h>
#include <stdio.h>

// One CPUID query: the leaf goes in EAX, the subleaf in ECX, and the four registers
// come back in the order EAX, EBX, ECX, EDX. The program hands over the real
// instruction; tests hand over a fake processor, passed through `processor`.
typedef void (*IdentificationQuery)(void *processor, uint32_t leaf, uint32_t subleaf,
                                    uint32_t registers[4]);

// Whether the processor has the CPUID instruction at all: the 386 and early 486 do
// not, and executing it there is an illegal instruction.
typedef bool (*IdentificationCheck)(void *processor);

// The whole run: without CPUID, one line on `err` and status 2, nothing on `out`;
// otherwise the report, flushed, with the status of finish_output.
int run_whichcpu(IdentificationCheck has_identification, IdentificationQuery query,
                 void *processor, FILE *out, FILE *err);

// Writes the vendor lines and then either the brand lines (returns 0) or the
// no-brand notice (returns -1). Asks leaves 0 and 0x80000000, then 0x80000002 to
// 0x80000004 only when the processor offers them, each with subleaf 0.
int print_processor_report(IdentificationQuery query, void *processor, FILE *out);

// Flushes `out` and returns `report_status` when everything reached it; otherwise
// writes one line "whichcpu: write error: <reason>" to `err` and returns 1, so a
// report that was lost never looks like a success.
int finish_output(FILE *out, FILE *err, int report_status);

#endif
