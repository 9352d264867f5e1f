// The report on a firmware's text consoles, with each outcome as an EFI_STATUS. Needs
// nothing of the firmware but the two consoles it writes to, so that it also runs in
// a host's tests, with consoles of their own.
#ifndef WHICHCPU_UEFI_CONSOLE_H
#define WHICHCPU_UEFI_CONSOLE_H

extern "C" {
#include <efi.h>
}

#include "report.h"

// The whole run: without CPUID, one line on `err`, nothing on `out`; otherwise the
// report on `out`, and when the console refused any of it, one line "whichcpu: write
// error: <reason>" on `err`. Returns the outcome's EFI_STATUS (uefi_console.cpp).
EFI_STATUS write_report_to_consoles(CpuidCheck has_cpuid, CpuidQuery query,
                                    void *processor, SIMPLE_TEXT_OUTPUT_INTERFACE *out,
                                    SIMPLE_TEXT_OUTPUT_INTERFACE *err);

// One of the program's own lines on a console, whatever the console says of it.
void write_line_to_console(SIMPLE_TEXT_OUTPUT_INTERFACE *console, const char *line);

#endif
