// What the real-mode programs (the BIOS boot program and the DOS program) share
// between their starts in assembly (bios_start.S, dos_start.S) and their compiled
// code. The starts run on every processor from the 8086, and on one before the 386
// print a line on their own; the compiled code is for the 386 and later.
#ifndef WHICHCPU_REAL_MODE_H
#define WHICHCPU_REAL_MODE_H

#include "console_line.h"
#include "press_a_key.h"
#include "report.h"

// The program's own lines as the starts print them: zero-terminated, CR LF, built by
// the compiler (real_mode_lines.cpp).
// Byte-aligned, as the compiler would otherwise align them to 32 bytes, which a
// program of 2 KB cannot spare.
extern "C" __attribute__((aligned(1))) const FixedLine<fixed_line_size(no_cpuid_line)> real_mode_no_cpuid_text;
extern "C" __attribute__((aligned(1))) const FixedLine<fixed_line_size(press_a_key_line)> real_mode_press_a_key_text;

// The BIOS boot program's alone, which its boot sector holds (bios.ld) and prints when
// it finds the rest of the program neither in memory nor on the boot device, before it
// hands the machine back; where a byte counts, with no padding before it. A program
// without a boot sector (the DOS program) links it nowhere.
constexpr const char *cannot_load_line = "whichcpu: cannot read the rest of this program from the boot device\n";
extern "C" __attribute__((section(".boot.line"), aligned(1))) const FixedLine<fixed_line_size(cannot_load_line)>
    real_mode_cannot_load_text;

#endif
