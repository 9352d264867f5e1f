// whichcpu as a BIOS boot program: the same report on the screen and the first serial
// port, for a PC booted from a stick, a disk, a floppy or a CD. Its start
// (bios_start.S) calls it on a 386 or later, and then says that a key continues,
// waits for one and hands the machine back. It has no status: its outcome is its text.
#include "console_line.h"
#include "processor.h"
#include "real_mode.h"
#include "report.h"

namespace {

void write_text(const char *text) {
    // The start's routine, a near call with the text in SI.
    __asm__ volatile("callw bios_write_text" : "+S"(text) : : "eax", "ebx", "ecx", "edx", "memory", "cc");
}

// Writes one part of the report, as the screen and the serial line take it
// (console_line.h). There is nowhere to say more: a BIOS's teletype output and a
// serial port report no failure.
void write_to_screen_and_serial(void * /*console*/, const char *line_template, const char *text) {
    char line[console_line_capacity];
    build_console_line(line, sizeof line, line_template, text);
    write_text(line);
}

}  // namespace

extern "C" void bios_report() {
    if (!processor_has_cpuid(nullptr)) {
        write_text(real_mode_no_cpuid_text.bytes);  // the start's own line, already built
        return;
    }
    write_processor_report(query_processor, nullptr, write_to_screen_and_serial, nullptr);
}
