/*
 * Builds each line twice during compilation: first at full capacity to measure it, then at its
 * exact size.
 */
#include "real_mode.h"

extern "C" const FixedLine<fixed_line_size(no_cpuid_line)> real_mode_no_cpuid_text =
    fixed_line<fixed_line_size(no_cpuid_line)>(no_cpuid_line);
// 24 characters, CR LF and the zero: 27 bytes.
extern "C" const FixedLine<fixed_line_size(press_a_key_line)> real_mode_press_a_key_text =
    fixed_line<fixed_line_size(press_a_key_line)>(press_a_key_line);
// In the boot sector (real_mode.h).
extern "C" const FixedLine<fixed_line_size(cannot_load_line)> real_mode_cannot_load_text =
    fixed_line<fixed_line_size(cannot_load_line)>(cannot_load_line);
