// What the programs that a firmware starts (the UEFI program, the BIOS boot program)
// share: the line they say after the report, before they wait for a key and hand the
// machine back. On the console, not the error stream.
#ifndef WHICHCPU_PRESS_A_KEY_H
#define WHICHCPU_PRESS_A_KEY_H

constexpr const char *press_a_key_line = "Press a key to continue.\n";

#endif
