// One part of the report, or one of the program's own lines, as a line for a console
// that starts a new line only on CR LF and is not a C library's text stream: the
// firmware's (UCS-2), the BIOS's screen and serial port, and DOS's standard handles
// (bytes). Freestanding, as the report is; constexpr, so that a line the program
// writes before it may run compiled code (real_mode.h) is built by the compiler.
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
template <typename Character>
constexpr bool build_console_line(Character *line, size_t capacity, const char *line_template,
                                  const char *text) {
    size_t length = 0;
    bool fits = capacity > 0;
    auto put = [&](char byte) {
        // A line feed takes two characters, and the zero needs one more.
        size_t needed = byte == '\n' ? 2 : 1;
        if (!fits || length + needed >= capacity) {
            fits = false;
            return;
        }
        if (byte == '\n') {
            line[length++] = '\r';
        }
        line[length++] = static_cast<Character>(static_cast<unsigned char>(byte));
    };
    for (const char *c = line_template; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] == 's') {
            for (const char *t = text; *t != '\0'; ++t) {
                put(*t);
            }
            ++c;
        } else {
            put(*c);
        }
    }
    if (capacity > 0) {
        line[length] = 0;
    }
    return fits;
}

// A line without text, built by the compiler into an array of its exact size: for
// code that prints a zero-terminated string and nothing else.
template <size_t Size>
struct FixedLine {
    char bytes[Size];
};

template <size_t Size = console_line_capacity>
constexpr FixedLine<Size> fixed_line(const char *line_template) {
    FixedLine<Size> line{};
    build_console_line(line.bytes, Size, line_template, "");
    return line;
}

// The size of fixed_line(line_template) with its zero, for its template argument.
constexpr size_t fixed_line_size(const char *line_template) {
    FixedLine<console_line_capacity> whole = fixed_line(line_template);
    size_t size = 1;
    while (whole.bytes[size - 1] != '\0') {
        ++size;
    }
    return size;
}

#endif
