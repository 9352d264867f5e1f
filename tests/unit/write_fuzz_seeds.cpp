// Writes the fuzzer's seeds into the folder it is given: one file for each register
// dump of a real processor (processor_dumps.h), as the fuzzer reads its input (the
// blocks of leaf 0, 0x80000000 and 0x80000002 to 0x80000004, 16 bytes each, in that
// order; a leaf the dump does not list, zero).
#include "processor_dumps.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: write_fuzz_seeds FOLDER\n");
        return 2;
    }
    const uint32_t leaves[5] = {0, 0x80000000U, 0x80000002U, 0x80000003U, 0x80000004U};
    for (const NamedDump &named : real_processor_dumps) {
        uint32_t blocks[5][4] = {};
        for (size_t i = 0; i < 5; ++i) {
            for (const LeafRegisters &row : *named.dump) {
                if (row.leaf == leaves[i]) {
                    memcpy(blocks[i], row.registers, sizeof blocks[i]);
                }
            }
        }
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", argv[1], named.name);
        FILE *seed = fopen(path, "wb");
        if (seed == nullptr || fwrite(blocks, sizeof blocks, 1, seed) != 1 || fclose(seed) != 0) {
            perror(path);
            return 1;
        }
    }
    return 0;
}
