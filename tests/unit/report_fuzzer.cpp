// libFuzzer target: arbitrary bytes become the register blocks of a fake processor
// (leaf 0, 0x80000000, 0x80000002, 0x80000003, 0x80000004, 16 bytes each, missing
// bytes zero), and the report must be exactly what those registers spell, in one of
// its two shapes, asking only the leaves it may ask; written to a console through the
// console line builder, the same report in UCS-2 with CR LF. Seeded with the register
// dumps of real processors (write_fuzz_seeds.cpp).
#include "console_line.h"
#include "hosted.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint32_t leaves[5] = {0, 0x80000000U, 0x80000002U, 0x80000003U, 0x80000004U};

struct FuzzProcessor {
    uint32_t blocks[5][4];
    uint32_t asked[8];
    size_t asked_count;
};

void check(bool holds) {
    if (!holds) {
        abort();
    }
}

void query_fuzz(void *processor, uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
    auto *fake = static_cast<FuzzProcessor *>(processor);
    check(subleaf == 0 && fake->asked_count < 5);
    check(leaf == leaves[fake->asked_count]);  // in order, and none other
    memcpy(registers, fake->blocks[fake->asked_count], 16);
    fake->asked[fake->asked_count++] = leaf;
}

// Appends `bytes` up to its first zero byte, at most `limit` bytes.
size_t append_text(char *to, size_t at, const char *bytes, size_t limit) {
    size_t length = strnlen(bytes, limit);
    memcpy(to + at, bytes, length);
    return at + length;
}

size_t append(char *to, size_t at, const char *text) {
    return append_text(to, at, text, strlen(text));
}

// What a UCS-2 console was given, line after line.
struct ConsoleCopy {
    uint16_t text[512];
    size_t length;
};

void write_to_console_copy(void *copy_pointer, const char *line_template, const char *text) {
    auto *copy = static_cast<ConsoleCopy *>(copy_pointer);
    uint16_t line[console_line_capacity];
    check(build_console_line(line, console_line_capacity, line_template, text));
    for (const uint16_t *character = line; *character != 0; ++character) {
        check(copy->length < sizeof copy->text / sizeof copy->text[0]);
        copy->text[copy->length++] = *character;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzProcessor fake = {};
    memcpy(fake.blocks, data, size < sizeof fake.blocks ? size : sizeof fake.blocks);

    static char printed[256];
    FILE *out = fmemopen(printed, sizeof printed, "w");
    check(out != nullptr);
    Outcome outcome = print_processor_report(query_fuzz, &fake, out);
    check(fflush(out) == 0 && ferror(out) == 0);
    size_t printed_length = static_cast<size_t>(ftell(out));
    fclose(out);

    char vendor[12];
    memcpy(vendor + 0, &fake.blocks[0][1], 4);  // EBX
    memcpy(vendor + 4, &fake.blocks[0][3], 4);  // EDX
    memcpy(vendor + 8, &fake.blocks[0][2], 4);  // ECX
    char expected[256];
    size_t length = append(expected, 0, "Vendor reported:\n'");
    length = append_text(expected, length, vendor, sizeof vendor);
    length = append(expected, length, "'\n");
    bool has_brand = fake.blocks[1][0] >= 0x80000004U;
    if (has_brand) {
        length = append(expected, length, "Brand reported:\n'");
        length = append_text(expected, length, reinterpret_cast<const char *>(fake.blocks[2]), 48);
        length = append(expected, length, "'\n");
    } else {
        length = append(expected, length, "No CPU Brand available...\n");
    }

    check(outcome == (has_brand ? brand_outcome : no_brand_outcome));
    check(fake.asked_count == (has_brand ? 5U : 2U));
    check(printed_length == length && memcmp(printed, expected, length) == 0);

    fake.asked_count = 0;
    static ConsoleCopy console;
    console.length = 0;
    check(write_processor_report(query_fuzz, &fake, write_to_console_copy, &console) == outcome);
    size_t at = 0;
    for (size_t i = 0; i < length; ++i) {
        if (expected[i] == '\n') {
            check(at < console.length && console.text[at++] == '\r');
        }
        check(at < console.length && console.text[at++] == static_cast<unsigned char>(expected[i]));
    }
    check(at == console.length);
    return 0;
}
