/*
 * Expands the template through one bounded append step; after the first character that does not
 * fit, everything later is dropped, so the result is a clean prefix.
 */
#include "console_line.h"

bool build_console_line(uint16_t *line, size_t capacity, const char *line_template, const char *text) {
    size_t length = 0;
    bool fits = capacity > 0;
    auto put = [&](char byte) {
        // A line feed takes two characters, and the zero needs one more.
        size_t needed = byte == '\n' ? 2 : 1;
        // With capacity 4 and length 2, a letter fits (3) but a line feed does not (4).
        if (!fits || length + needed >= capacity) {
            fits = false;
            return;
        }
        if (byte == '\n') {
            line[length++] = '\r';
        }
        // Without the unsigned step, a negative char such as 0xE9 would widen to 0xFFE9.
        line[length++] = static_cast<unsigned char>(byte);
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
