// CPUID register dumps of real processors, one row per leaf: leaf, EAX, EBX, ECX, EDX.
// Leaves a dump does not list answer zero, as on processors that report nothing there.
#ifndef WHICHCPU_PROCESSOR_DUMPS_H
#define WHICHCPU_PROCESSOR_DUMPS_H

#include <stdint.h>

#include <vector>

struct LeafRegisters {
    uint32_t leaf;
    uint32_t registers[4];  // EAX, EBX, ECX, EDX
};

using RegisterDump = std::vector<LeafRegisters>;

// Extended leaves up to 0x80000008, brand ending in zero bytes.
inline const RegisterDump intel_core_i7_8700k = {
    {0x00000000, {0x00000016, 0x756e6547, 0x6c65746e, 0x49656e69}},
    {0x80000000, {0x80000008, 0x00000000, 0x00000000, 0x00000000}},
    {0x80000002, {0x65746e49, 0x2952286c, 0x726f4320, 0x4d542865}},
    {0x80000003, {0x37692029, 0x3037382d, 0x43204b30, 0x40205550}},
    {0x80000004, {0x372e3320, 0x7a484730, 0x00000000, 0x00000000}},
};

// The brand is padded with trailing spaces to 47 bytes.
inline const RegisterDump amd_ryzen_7_5800x = {
    {0x00000000, {0x00000010, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x80000000, {0x80000020, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x80000002, {0x20444d41, 0x657a7952, 0x2037206e, 0x30303835}},
    {0x80000003, {0x2d382058, 0x65726f43, 0x6f725020, 0x73736563}},
    {0x80000004, {0x2020726f, 0x20202020, 0x20202020, 0x00202020}},
};

// Highest extended leaf exactly 0x80000004, brand right-aligned with leading spaces.
inline const RegisterDump intel_pentium_4_northwood = {
    {0x00000000, {0x00000002, 0x756e6547, 0x6c65746e, 0x49656e69}},
    {0x80000000, {0x80000004, 0x00000000, 0x00000000, 0x00000000}},
    {0x80000002, {0x20202020, 0x20202020, 0x20202020, 0x6e492020}},
    {0x80000003, {0x286c6574, 0x50202952, 0x69746e65, 0x52286d75}},
    {0x80000004, {0x20342029, 0x20555043, 0x30342e32, 0x007a4847}},
};

// No extended leaves: leaf 0x80000000 answers with the data of the highest basic
// leaf (leaf 2, cache descriptors), far below 0x80000000.
inline const RegisterDump intel_pentium_iii_coppermine = {
    {0x00000000, {0x00000002, 0x756e6547, 0x6c65746e, 0x49656e69}},
    {0x80000000, {0x03020101, 0x00000000, 0x00000000, 0x0c040882}},
};

// Every dump above by name, with the vendor and brand (nullptr: none offered) that the
// processor showed: the report tests check each (report_test.cpp), and the fuzzer's
// seeds are written from them (write_fuzz_seeds.cpp).
struct NamedDump {
    const char *name;
    const RegisterDump *dump;
    const char *vendor;
    const char *brand;
};
inline const NamedDump real_processor_dumps[] = {
    {"intel_core_i7_8700k", &intel_core_i7_8700k, "GenuineIntel", "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz"},
    {"amd_ryzen_7_5800x", &amd_ryzen_7_5800x, "AuthenticAMD", "AMD Ryzen 7 5800X 8-Core Processor             "},
    {"intel_pentium_4_northwood", &intel_pentium_4_northwood, "GenuineIntel",
     "              Intel(R) Pentium(R) 4 CPU 2.40GHz"},
    {"intel_pentium_iii_coppermine", &intel_pentium_iii_coppermine, "GenuineIntel", nullptr},
};

#endif
