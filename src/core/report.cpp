#include "report.h"

#include <string.h>

enum { EAX, EBX, ECX, EDX };

static const uint32_t highest_extended_leaf_query = 0x80000000U;
static const uint32_t first_brand_leaf = 0x80000002U;
static const uint32_t last_brand_leaf = 0x80000004U;

Outcome write_processor_report(CpuidQuery query, void *processor, ReportWriter write,
                               void *console) {
    uint32_t registers[4];
    // 65 zero bytes: whatever the processor returns, bytes 48 to 64 are never written,
    // so the text always ends within the buffer.
    char text[65];
    memset(text, 0, sizeof text);

    // The vendor is spelled across EBX, EDX, ECX, in that order; x86 is little-endian,
    // so copying each word lays its characters out in reading order.
    query(processor, 0, 0, registers);
    memcpy(text + 0, &registers[EBX], 4);
    memcpy(text + 4, &registers[EDX], 4);
    memcpy(text + 8, &registers[ECX], 4);
    write(console, "Vendor reported:\n'%s'\n", text);

    // Older processors answer an unknown extended leaf with basic-leaf data, which is
    // below 0x80000000 as an unsigned number and so counts as "no brand" too.
    query(processor, highest_extended_leaf_query, 0, registers);
    if (registers[EAX] < last_brand_leaf) {
        write(console, "No CPU Brand available...\n", text);
        return no_brand_outcome;
    }

    for (uint32_t part = 0; part < 3; ++part) {
        query(processor, first_brand_leaf + part, 0, registers);
        memcpy(text + sizeof registers * part, registers, sizeof registers);
    }
    write(console, "Brand reported:\n'%s'\n", text);
    return brand_outcome;
}
