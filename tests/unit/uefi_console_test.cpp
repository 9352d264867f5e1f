// The UEFI front end's consoles (src/uefi/uefi_console.cpp), built for the host with the
// firmware's headers: consoles that take every line, one that takes some, and one
// that refuses them all, as a firmware's console can.
#include "uefi_console.h"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "fake_processor.h"

namespace {

// A console that records what it was given, as text, and answers each write from the
// one numbered `refuse_from` on (counting from 0) with `answer`, the others with
// success. A line it refuses it does not write. Standard layout, so that the
// firmware's pointer to its interface is a pointer to it.
struct FakeConsole {
    SIMPLE_TEXT_OUTPUT_INTERFACE interface;
    EFI_STATUS answer;
    int refuse_from;
    int writes;
    char written[1024];
    size_t length;
};

static_assert(std::is_standard_layout<FakeConsole>::value, "the interface first");

EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *self, CHAR16 *line) {
    auto *console = reinterpret_cast<FakeConsole *>(self);
    EFI_STATUS answer = console->writes++ >= console->refuse_from ? console->answer : EFI_SUCCESS;
    if (!EFI_ERROR(answer)) {
        for (; *line != 0 && console->length < sizeof console->written; ++line) {
            console->written[console->length++] = static_cast<char>(*line < 128 ? *line : '?');
        }
    }
    return answer;
}

FakeConsole console_answering(EFI_STATUS answer, int refuse_from = 0) {
    FakeConsole console{};
    console.interface.OutputString = output_string;
    console.answer = answer;
    console.refuse_from = refuse_from;
    return console;
}

struct ConsoleRun {
    EFI_STATUS status;
    std::string out, err;
    std::vector<LeafAsked> asked;
};

ConsoleRun run_on(const RegisterDump &dump, FakeConsole out, bool has_cpuid = true) {
    FakeProcessor fake{dump, {}, has_cpuid};
    FakeConsole err = console_answering(EFI_SUCCESS);
    EFI_STATUS status = write_report_to_consoles(has_cpuid_fake, query_fake, &fake, &out.interface, &err.interface);
    return {status, std::string(out.written, out.length), std::string(err.written, err.length), fake.asked};
}

const char brand_report[] =
    "Vendor reported:\r\n'GenuineIntel'\r\nBrand reported:\r\n'Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz'\r\n";
const char no_brand_report[] = "Vendor reported:\r\n'GenuineIntel'\r\nNo CPU Brand available...\r\n";

TEST(UefiConsole, WritesTheReportWithCrLfAndItsStatus) {
    // A warning (a glyph the console lacks) still wrote the line.
    for (EFI_STATUS answer : {EFI_STATUS{EFI_SUCCESS}, EFI_STATUS{EFI_WARN_UNKNOWN_GLYPH}}) {
        ConsoleRun brand = run_on(intel_core_i7_8700k, console_answering(answer));
        EXPECT_EQ(brand.status, EFI_SUCCESS);
        EXPECT_EQ(brand.out, brand_report);
        EXPECT_EQ(brand.err, "");
        ConsoleRun no_brand = run_on(intel_pentium_iii_coppermine, console_answering(answer));
        EXPECT_EQ(no_brand.status, no_brand_status);
        EXPECT_EQ(no_brand.out, no_brand_report);
        EXPECT_EQ(no_brand.err, "");
    }
}

TEST(UefiConsole, AConsoleThatRefusesTheReportEndsInOneErrorLineAndTheWriteErrorStatus) {
    // Refused from the first line, or only from the last; either shape of the report.
    for (const RegisterDump *dump : {&intel_core_i7_8700k, &intel_pentium_iii_coppermine}) {
        for (int refuse_from : {0, 1}) {
            ConsoleRun run = run_on(*dump, console_answering(EFI_DEVICE_ERROR, refuse_from));
            EXPECT_EQ(run.status, write_error_status);
            EXPECT_EQ(run.err, "whichcpu: write error: Device Error\r\n");
        }
    }
    EXPECT_TRUE(EFI_ERROR(write_error_status));
}

TEST(UefiConsole, WithoutCpuidSaysSoOnStandardErrorAndAsksNothing) {
    ConsoleRun run = run_on(intel_core_i7_8700k, console_answering(EFI_SUCCESS), false);
    EXPECT_EQ(run.status, no_cpuid_status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "whichcpu: this processor has no CPUID instruction\r\n");
    EXPECT_TRUE(run.asked.empty());
}

}  // namespace
