// whichcpu as a DOS program (WHICHCPU.COM): the same report, CR LF, through DOS to
// standard output, so that redirection and pipes take it, and each outcome as its
// ERRORLEVEL. Its start (dos_start.S) calls it on a 386 or later and exits with what
// it returns; the start's own lines and statuses are here too.
#include "console_line.h"
#include "dos_functions.h"
#include "processor.h"
#include "report.h"

#include <stdint.h>

namespace {

// The ERRORLEVEL of each outcome (report.h), which a batch file reads (the README's
// table): the hosted programs' exit statuses, in the one byte that DOS keeps (no
// brand's -1 is 255); and one of the DOS program alone, too little memory for its stack.
constexpr uint8_t errorlevel_of(Outcome outcome) {
    switch (outcome) {
        case brand_outcome:
            return 0;
        case no_brand_outcome:
            return 255;
        case write_error_outcome:
            return 1;
        case no_cpuid_outcome:
            return 2;
    }
    __builtin_unreachable();  // the outcomes are all above
}
const uint8_t not_enough_memory_errorlevel = 3;

// The DOS program's own lines, which its start prints (dos_start.S): DOS is older than
// 2.0, whose functions the program writes and exits through (this line goes through
// DOS 1's, to standard output); the memory DOS gave the program leaves too little room
// for its stack.
constexpr const char *dos_version_line = "whichcpu: this program needs DOS 2.0 or later\n";
constexpr const char *not_enough_memory_line = "whichcpu: not enough memory\n";

enum : uint16_t { standard_output = DOS_STANDARD_OUTPUT, standard_error = DOS_STANDARD_ERROR };
// What went wrong with standard output: nothing, a DOS error code, a write that DOS
// cut short, which is how it tells of a full disk, or a line too long to build.
enum : uint16_t { written = 0, cut_short = 0xffff, too_long = 0xfffe };

// DOS's function 40h: writes `length` bytes to `handle`. Returns written, cut_short,
// or the error code that DOS gave.
uint16_t write_to_handle(uint16_t handle, const char *bytes, uint16_t length) {
    uint16_t result = DOS_WRITE << 8;
    bool failed = false;
    __asm__ volatile("int $0x21" : "+a"(result), "=@ccc"(failed) : "b"(handle), "c"(length), "d"(bytes) : "memory");
    if (failed) {
        return result;
    }
    return result == length ? written : cut_short;
}

// Writes one part of the report, or a line of the program's own, as a line
// (console_line.h); returns too_long when it does not fit, else what write_to_handle
// returns.
uint16_t write_line(uint16_t handle, const char *line_template, const char *text) {
    char line[console_line_capacity];
    if (!build_console_line(line, sizeof line, line_template, text)) {
        return too_long;
    }
    uint16_t length = 0;
    while (line[length] != '\0') {
        ++length;
    }
    return write_to_handle(handle, line, length);
}

// The report's writer: the first failure stays in *failure, and once one write has
// failed, the report has nothing more to say.
void write_to_standard_output(void *failure_pointer, const char *line_template, const char *text) {
    auto *failure = static_cast<uint16_t *>(failure_pointer);
    if (*failure == written) {
        *failure = write_line(standard_output, line_template, text);
    }
}

// DOS's own words for what it refused.
const char *reason_of(uint16_t failure) {
    switch (failure) {
        case cut_short:
            return "Insufficient disk space";
        case DOS_ACCESS_DENIED:
            return "Access denied";
        case DOS_INVALID_HANDLE:
            return "Invalid handle";
        case too_long:
            return "Line too long";
        default:
            return "Write fault";
    }
}

// A line for DOS's function 09h, which writes up to a '$': the zero turned into one.
template <size_t Size>
constexpr FixedLine<Size> dollar_terminated_line(const char *line_template) {
    FixedLine<Size> line = fixed_line<Size>(line_template);
    line.bytes[Size - 1] = '$';
    return line;
}

}  // namespace

// What the start (dos_start.S) prints and exits with before it calls dos_main.
extern "C" const FixedLine<fixed_line_size(dos_version_line)> dos_version_text =
    dollar_terminated_line<fixed_line_size(dos_version_line)>(dos_version_line);
extern "C" const FixedLine<fixed_line_size(not_enough_memory_line)> dos_not_enough_memory_text =
    fixed_line<fixed_line_size(not_enough_memory_line)>(not_enough_memory_line);
extern "C" const uint8_t dos_not_enough_memory_status = not_enough_memory_errorlevel;
extern "C" const uint8_t dos_no_cpuid_status = errorlevel_of(no_cpuid_outcome);

extern "C" uint8_t dos_main() {
    if (!processor_has_cpuid(nullptr)) {
        write_line(standard_error, no_cpuid_line, "");
        return errorlevel_of(no_cpuid_outcome);
    }
    uint16_t failure = written;
    Outcome outcome = write_processor_report(query_processor, nullptr, write_to_standard_output, &failure);
    if (failure != written) {
        write_line(standard_error, write_error_template, reason_of(failure));
        return errorlevel_of(write_error_outcome);
    }
    return errorlevel_of(outcome);
}
