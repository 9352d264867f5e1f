// The report on a hosted C library: written to standard streams, with the failure of
// a write told by the exit status.
#ifndef WHICHCPU_HOSTED_H
#define WHICHCPU_HOSTED_H

#include <stdio.h>

#include "report.h"

// The whole run: without CPUID, one line on `err` and nothing on `out` (no_cpuid_outcome);
// otherwise the report, flushed, with the outcome of finish_output. Returns the
// outcome's exit status (hosted.cpp).
int run_whichcpu(CpuidCheck has_cpuid, CpuidQuery query,
                 void *processor, FILE *out, FILE *err);

// The report (write_processor_report) printed to `out` with fprintf.
Outcome print_processor_report(CpuidQuery query, void *processor, FILE *out);

// Flushes `out` and returns `report_outcome` when everything reached it; otherwise
// writes one line "whichcpu: write error: <reason>" to `err` and returns
// write_error_outcome, so a report that was lost never looks like a success.
Outcome finish_output(FILE *out, FILE *err, Outcome report_outcome);

#endif
