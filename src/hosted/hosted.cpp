#include "hosted.h"

#include <errno.h>
#include <string.h>

int run_whichcpu(IdentificationCheck has_identification, IdentificationQuery query,
                 void *processor, FILE *out, FILE *err) {
    if (!has_identification(processor)) {
        fputs(no_cpuid_line, err);
        return no_cpuid_outcome;
    }
    return finish_output(out, err, print_processor_report(query, processor, out));
}

static void print_to_stream(void *stream, const char *line_template, const char *text) {
    fprintf(static_cast<FILE *>(stream), line_template, text);
}

int print_processor_report(IdentificationQuery query, void *processor, FILE *out) {
    return write_processor_report(query, processor, print_to_stream, out);
}

int finish_output(FILE *out, FILE *err, int report_status) {
    // A write that failed earlier leaves its errno behind when the flush has nothing
    // left to write; a failing flush sets a fresh one.
    if (fflush(out) == 0 && ferror(out) == 0) {
        return report_status;
    }
    int reason = errno != 0 ? errno : EIO;
    fprintf(err, write_error_template, strerror(reason));
    return write_error_outcome;
}
