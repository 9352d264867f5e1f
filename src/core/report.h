// The processor identification report: what the processor calls itself, in a fixed
// shape that scripts can rely on byte for byte. This part needs nothing of a C library
// but memcpy and memset, so that every platform runs the same code: each hands over
// its processor and a writer for its console.
#ifndef WHICHCPU_REPORT_H
#define WHICHCPU_REPORT_H

#include <stdint.h>

// One CPUID query: the leaf goes in EAX, the subleaf in ECX, and the four registers
// come back in the order EAX, EBX, ECX, EDX. The program hands over the real
// instruction (processor.h); tests hand over a fake processor, passed through
// `processor`.
typedef void (*CpuidQuery)(void *processor, uint32_t leaf, uint32_t subleaf, uint32_t registers[4]);

// The CPUID check: whether the processor has the instruction at all. The 386 and early
// 486 do not, and executing it there is an illegal instruction.
typedef bool (*CpuidCheck)(void *processor);

// Writes one part of the report to a platform's console: `line_template` is a
// printf format with at most one %s, which takes `text`, a zero-terminated string.
typedef void (*ReportWriter)(void *console, const char *line_template, const char *text);

// The outcomes of a run. Each front end turns them into its platform's status (an exit
// status, an ERRORLEVEL, an EFI_STATUS) in one table of its own, which alone decides
// them, or tells them by its text alone. The numbers decide no status: they are those
// of the exit statuses, so that a table that gives them again (or their low byte, as
// the ERRORLEVELs do) compiles to no code, where a real-mode program counts its bytes.
enum Outcome : int {
    brand_outcome = 0,        // the vendor and brand lines
    no_brand_outcome = -1,    // the vendor lines and the notice: the processor offers no brand
    write_error_outcome = 1,  // the report did not reach its reader (write_error_template)
    no_cpuid_outcome = 2,     // the processor has no CPUID instruction (no_cpuid_line)
};

// Writes the vendor lines and then either the brand lines (returns brand_outcome) or
// the no-brand notice (returns no_brand_outcome). Queries leaves 0 and 0x80000000, then
// 0x80000002 to 0x80000004 only when the processor offers them, each with subleaf 0.
Outcome write_processor_report(CpuidQuery query, void *processor, ReportWriter write,
                               void *console);

// The lines every front end writes of its own: the processor has no CPUID at all; the
// report did not reach its reader, with the reason in place of %s. Each is one line on
// the platform's error stream.
constexpr const char *no_cpuid_line = "whichcpu: this processor has no CPUID instruction\n";
constexpr const char *write_error_template = "whichcpu: write error: %s\n";

#endif
