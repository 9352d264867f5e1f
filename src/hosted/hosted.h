// The report on a hosted C library: written to standard streams, with the failure of
// a write told by the exit status.
#ifndef WHICHCPU_HOSTED_H
#define WHICHCPU_HOSTED_H

#include <stdio.h>

#include "report.h"

// The whole run: without CPUID, one line on `err` and no_cpuid_outcome, nothing on
// `out`; otherwise the report, flushed, with the status of finish_output.
int run_whichcpu(IdentificationCheck has_identification, IdentificationQuery query,
                 void *processor, FILE *out, FILE *err);

// The report (write_processor_report) printed to `out` with fprintf.
int print_processor_report(IdentificationQuery query, void *processor, FILE *out);

// Flushes `out` and returns `report_status` when everything reached it; otherwise
// writes one line "whichcpu: write error: <reason>" to `err` and returns
// write_error_outcome, so a report that was lost never looks like a success.
int finish_output(FILE *out, FILE *err, int report_status);

#endif
