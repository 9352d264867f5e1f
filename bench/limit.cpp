// The limit of the job: a static program without any C library that makes the same
// five CPUID queries as whichcpu, lays out the same report and writes it with one
// write, then exits. Nothing that answers this way can be faster.
#include <stdint.h>

namespace {

void cpuid(uint32_t leaf, uint32_t registers[4]) {
    __asm__ volatile("cpuid"
                     : "=a"(registers[0]), "=b"(registers[1]), "=c"(registers[2]), "=d"(registers[3])
                     : "a"(leaf), "c"(0));
}

// Appends the zero-terminated `text`, or at most `limit` bytes of it.
char *append(char *to, const char *text, uint32_t limit = 0xffffffffU) {
    for (uint32_t i = 0; i < limit && text[i] != '\0'; ++i) {
        *to++ = text[i];
    }
    return to;
}

[[noreturn]] void exit_with(long status) {
    __asm__ volatile("syscall" : : "a"(231L), "D"(status));  // exit_group
    __builtin_unreachable();
}

}  // namespace

// Entered with the stack as the kernel leaves it, one word off what a call leaves.
extern "C" [[noreturn, gnu::force_align_arg_pointer]] void _start() {
    uint32_t vendor[4] = {};
    uint32_t registers[4];
    cpuid(0, registers);
    vendor[0] = registers[1];
    vendor[1] = registers[3];
    vendor[2] = registers[2];
    char report[160];
    char *end = append(report, "Vendor reported:\n'");
    end = append(end, reinterpret_cast<const char *>(vendor), 12);
    end = append(end, "'\n");
    cpuid(0x80000000U, registers);
    long status = 255;
    if (registers[0] >= 0x80000004U) {
        uint32_t brand[12];
        for (uint32_t i = 0; i < 3; ++i) {
            cpuid(0x80000002U + i, brand + 4 * i);
        }
        end = append(end, "Brand reported:\n'");
        end = append(end, reinterpret_cast<const char *>(brand), 48);
        end = append(end, "'\n");
        status = 0;
    } else {
        end = append(end, "No CPU Brand available...\n");
    }
    long written;
    __asm__ volatile("syscall"
                     : "=a"(written)
                     : "a"(1L), "D"(1L), "S"(report), "d"(end - report)
                     : "rcx", "r11", "memory");  // write
    exit_with(written == end - report ? status : 1);
}
