// A fake processor for the unit tests: it answers from a register dump
// (processor_dumps.h), records each leaf it is asked, and may lack CPUID.
#ifndef WHICHCPU_FAKE_PROCESSOR_H
#define WHICHCPU_FAKE_PROCESSOR_H

#include <stdint.h>
#include <string.h>

#include <utility>
#include <vector>

#include "processor_dumps.h"

using LeafAsked = std::pair<uint32_t, uint32_t>;  // leaf, subleaf

struct FakeProcessor {
    RegisterDump dump;
    std::vector<LeafAsked> asked;
    bool has_cpuid = true;
};

inline bool has_cpuid_fake(void *processor) {
    return static_cast<FakeProcessor *>(processor)->has_cpuid;
}

inline void query_fake(void *processor, uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
    auto *fake = static_cast<FakeProcessor *>(processor);
    fake->asked.emplace_back(leaf, subleaf);
    memset(registers, 0, 4 * sizeof(uint32_t));
    for (const LeafRegisters &row : fake->dump) {
        if (row.leaf == leaf) {
            memcpy(registers, row.registers, sizeof row.registers);
        }
    }
}

#endif
