#include "hosted.h"

#include <errno.h>
#include <string.h>

namespace {

// The exit status of each outcome (report.h), as the README's table gives it to shells
// and scripts: success for a brand, a failure for each of the others. No brand is -1,
// which Unix shells see as 255 and Windows as -1.
int exit_status_of(Outcome outcome) {
    switch (outcome) {
        case brand_outcome:
            return 0;
        case no_brand_outcome:
            return -1;
        case write_error_outcome:
            return 1;
        case no_cpuid_outcome:
            return 2;
    }
    // Never reached, as every outcome is above (and not every compiler of this file has
    // a word for that): the number itself, which keeps the table no code (why the
    // numbers are the exit statuses: report.h).
    return outcome;
}

}  // namespace

int run_whichcpu(CpuidCheck has_cpuid, CpuidQuery query,
                 void *processor, FILE *out, FILE *err) {
    if (!has_cpuid(processor)) {
        fputs(no_cpuid_line, err);
        return exit_status_of(no_cpuid_outcome);
    }
    return exit_status_of(finish_output(out, err, print_processor_report(query, processor, out)));
}

static void print_to_stream(void *stream, const char *line_template, const char *text) {
    fprintf(static_cast<FILE *>(stream), line_template, text);
}

Outcome print_processor_report(CpuidQuery query, void *processor, FILE *out) {
    return write_processor_report(query, processor, print_to_stream, out);
}

Outcome finish_output(FILE *out, FILE *err, Outcome report_outcome) {
    // A write that failed earlier leaves its errno behind when the flush has nothing
    // left to write; a failing flush sets a fresh one.
    if (fflush(out) == 0 && ferror(out) == 0) {
        return report_outcome;
    }
    int reason = errno != 0 ? errno : EIO;
    fprintf(err, write_error_template, strerror(reason));
    return write_error_outcome;
}
