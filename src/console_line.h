// One part of the report, or one of the program's own lines, as a line for a console
// that takes UCS-2 and starts a new line only on CR LF: the firmware's, and any other
// that is not a C library's text stream. Freestanding, as the report is.
#ifndef WHICHCPU_CONSOLE_LINE_H
#define WHICHCPU_CONSOLE_LINE_H

#include <stddef.h>
#include <stdint.h>

// Room for the longest line a front end writes: a template of up to 64 characters with
// a text of up to 64 (the report's texts end within its 65-byte buffer), each byte
// doubled if it were a line feed, and the terminating zero.
enum { console_line_capacity = 2 * (64 + 64) + 1 };

// Writes `line_template` with `text` in place of its %s into `line`, each byte as the
// character of that code and each line feed as CR LF, and a terminating zero. Returns
// false, with `line` holding only what fitted, when the whole line would take more
// than `capacity` characters with its zero.
bool build_console_line(uint16_t *line, size_t capacity, const char *line_template, const char *text);

#endif
