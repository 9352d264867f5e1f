// The report on a firmware's text consoles, with each outcome as an EFI_STATUS. Needs
// nothing of the firmware but the two consoles it writes to, so that it also runs in
// a host's tests, with consoles of their own.
#ifndef WHICHCPU_UEFI_CONSOLE_H
#define WHICHCPU_UEFI_CONSOLE_H

extern "C" {
#include <efi.h>
}

#include "report.h"

// The status of each outcome, as an EFI_STATUS that a shell script can branch on
// (%lasterror%) and the boot manager reports. A brand is success. The others are
// errors, with the high bit set, as the hosted program's are failing statuses too (no
// brand is -1 there, which a boot manager would otherwise take for an error code of
// its own): the processor offers no brand string, Not Found; the report could not be
// written, Device Error, as the console itself says of a failed write; no CPUID,
// Unsupported.
const EFI_STATUS no_brand_status = EFI_NOT_FOUND;
const EFI_STATUS write_error_status = EFI_DEVICE_ERROR;
const EFI_STATUS no_cpuid_status = EFI_UNSUPPORTED;

// The whole run: without CPUID, one line on `err` and no_cpuid_status, nothing on
// `out`; otherwise the report on `out`, and when the console refused any of it, one
// line "whichcpu: write error: <reason>" on `err` and write_error_status.
EFI_STATUS write_report_to_consoles(IdentificationCheck has_identification, IdentificationQuery query,
                                    void *processor, SIMPLE_TEXT_OUTPUT_INTERFACE *out,
                                    SIMPLE_TEXT_OUTPUT_INTERFACE *err);

// One of the program's own lines on a console, whatever the console says of it.
void write_line_to_console(SIMPLE_TEXT_OUTPUT_INTERFACE *console, const char *line);

#endif
