#include "uefi_console.h"

#include "console_line.h"

namespace {

// The EFI_STATUS of each outcome (report.h), which a shell script can branch on
// (%lasterror%) and the boot manager reports. A brand is success. The others are
// errors, with the high bit set, as the hosted program's are failing statuses too (no
// brand is -1 there, which a boot manager would otherwise take for an error code of
// its own): the processor offers no brand string, Not Found; the report could not be
// written, Device Error, as the console itself says of a failed write; no CPUID,
// Unsupported.
EFI_STATUS efi_status_of(Outcome outcome) {
    switch (outcome) {
        case brand_outcome:
            return EFI_SUCCESS;
        case no_brand_outcome:
            return EFI_NOT_FOUND;
        case write_error_outcome:
            return EFI_DEVICE_ERROR;
        case no_cpuid_outcome:
            return EFI_UNSUPPORTED;
    }
    __builtin_unreachable();  // the outcomes are all above
}

struct Console {
    SIMPLE_TEXT_OUTPUT_INTERFACE *out;
    EFI_STATUS failure;  // the first error a write returned, or EFI_SUCCESS
};

// Writes one part of the report, as the console takes it (console_line.h).
void write_to_console(void *console_pointer, const char *line_template, const char *text) {
    auto *console = static_cast<Console *>(console_pointer);
    CHAR16 line[console_line_capacity];
    EFI_STATUS status = EFI_BUFFER_TOO_SMALL;
    if (build_console_line(line, console_line_capacity, line_template, text)) {
        status = console->out->OutputString(console->out, line);
    }
    // A warning (an unknown glyph) still wrote the line; an error did not.
    if (EFI_ERROR(status) && !EFI_ERROR(console->failure)) {
        console->failure = status;
    }
}

// One line on a console, whatever the console says of it: the program's own lines,
// and the line of a failure, which has nowhere further to go.
void write_unchecked_line(SIMPLE_TEXT_OUTPUT_INTERFACE *out, const char *line_template, const char *text) {
    Console console{out, EFI_SUCCESS};
    write_to_console(&console, line_template, text);
}

const char *reason_of(EFI_STATUS status) {
    switch (status) {
        case EFI_DEVICE_ERROR:
            return "Device Error";
        case EFI_UNSUPPORTED:
            return "Unsupported";
        case EFI_BUFFER_TOO_SMALL:
            return "Buffer Too Small";
        default:
            return "Error";
    }
}

}  // namespace

EFI_STATUS write_report_to_consoles(CpuidCheck has_cpuid, CpuidQuery query,
                                    void *processor, SIMPLE_TEXT_OUTPUT_INTERFACE *out,
                                    SIMPLE_TEXT_OUTPUT_INTERFACE *err) {
    if (!has_cpuid(processor)) {
        write_unchecked_line(err, no_cpuid_line, "");
        return efi_status_of(no_cpuid_outcome);
    }
    Console console{out, EFI_SUCCESS};
    Outcome outcome = write_processor_report(query, processor, write_to_console, &console);
    if (EFI_ERROR(console.failure)) {
        write_unchecked_line(err, write_error_template, reason_of(console.failure));
        return efi_status_of(write_error_outcome);
    }
    // The report ends in a brand or the notice, no other outcome: said here, so that the
    // program chooses between two statuses of the table rather than keeping all four
    // (efi_status_of(outcome) makes each program 28 bytes larger).
    return outcome == brand_outcome ? efi_status_of(brand_outcome) : efi_status_of(no_brand_outcome);
}

void write_line_to_console(SIMPLE_TEXT_OUTPUT_INTERFACE *console, const char *line) {
    write_unchecked_line(console, line, "");
}
