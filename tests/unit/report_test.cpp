// The report (src/core/report.cpp) against a fake processor (fake_processor.h), fed
// with the register dumps of real processors (processor_dumps.h), each with what it
// showed, and with edge cases: its bytes, its status and the leaves it asks; the
// write error and its line; no CPUID; the console line builder on every template with
// the longest texts a report can hold, and its bound.
#include "console_line.h"
#include "hosted.h"
#include "press_a_key.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_processor.h"

namespace {

using namespace std::string_literals;

std::string read_back(FILE *stream) {
    std::string text;
    rewind(stream);
    int c;
    while ((c = fgetc(stream)) != EOF) {
        text += static_cast<char>(c);
    }
    return text;
}

struct Report {
    std::string text;
    Outcome outcome;
    std::vector<LeafAsked> asked;
};

Report run_report(const RegisterDump &dump) {
    FakeProcessor fake{dump, {}};
    FILE *out = tmpfile();
    EXPECT_NE(out, nullptr);
    Outcome outcome = print_processor_report(query_fake, &fake, out);
    Report report{read_back(out), outcome, fake.asked};
    fclose(out);
    return report;
}

const std::vector<LeafAsked> brand_leaves = {
    {0, 0}, {0x80000000, 0}, {0x80000002, 0}, {0x80000003, 0}, {0x80000004, 0}};
const std::vector<LeafAsked> no_brand_leaves = {{0, 0}, {0x80000000, 0}};

// A vendor and a highest extended leaf, followed by brand leaves that spell `brand`.
RegisterDump with_brand(uint32_t highest_extended_leaf, const std::string &brand) {
    char bytes[48] = {};
    memcpy(bytes, brand.data(), std::min(brand.size(), sizeof bytes));
    RegisterDump dump = {
        {0x00000000, {0x0000000d, 0x756e6547, 0x6c65746e, 0x49656e69}},
        {0x80000000, {highest_extended_leaf, 0, 0, 0}},
    };
    for (uint32_t part = 0; part < 3; ++part) {
        LeafRegisters row{0x80000002 + part, {}};
        memcpy(row.registers, bytes + 16 * part, 16);
        dump.push_back(row);
    }
    return dump;
}

struct ReportCase {
    const char *name;
    RegisterDump dump;
    std::string expected_text;
    Outcome expected_outcome;
    std::vector<LeafAsked> expected_asked;
};

const char intel_vendor[] = "Vendor reported:\n'GenuineIntel'\n";
const char no_brand[] = "No CPU Brand available...\n";

std::vector<ReportCase> report_cases() {
    // The real processors first, each with what it showed (processor_dumps.h).
    std::vector<ReportCase> cases;
    for (const NamedDump &real : real_processor_dumps) {
        std::string vendor = "Vendor reported:\n'"s + real.vendor + "'\n";
        if (real.brand == nullptr) {
            cases.push_back({real.name, *real.dump, vendor + no_brand, no_brand_outcome, no_brand_leaves});
        } else {
            cases.push_back({real.name, *real.dump, vendor + "Brand reported:\n'" + real.brand + "'\n", brand_outcome,
                             brand_leaves});
        }
    }
    std::vector<ReportCase> edges = {
        {"HighestExtendedLeafOneShort", with_brand(0x80000003, "never asked"),
         std::string(intel_vendor) + no_brand, no_brand_outcome, no_brand_leaves},
        {"HighestExtendedLeafIsTheQueryItself", with_brand(0x80000000, "never asked"),
         std::string(intel_vendor) + no_brand, no_brand_outcome, no_brand_leaves},
        {"SignatureLikeAnswerBelowExtendedRange", with_brand(0x000006f2, "never asked"),
         std::string(intel_vendor) + no_brand, no_brand_outcome, no_brand_leaves},
        {"HighestExtendedLeafAllOnes", with_brand(0xffffffff, "Top"),
         std::string(intel_vendor) + "Brand reported:\n'Top'\n", brand_outcome, brand_leaves},
        {"BrandFillsAll48BytesWithoutZero",
         with_brand(0x80000004, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv"),
         std::string(intel_vendor) + "Brand reported:\n'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv'\n",
         brand_outcome, brand_leaves},
        {"ZeroByteInsideBrand", with_brand(0x80000008, "Brand\0hidden after the zero byte"s),
         std::string(intel_vendor) + "Brand reported:\n'Brand'\n", brand_outcome, brand_leaves},
        {"EmptyBrand", with_brand(0x80000008, ""),
         std::string(intel_vendor) + "Brand reported:\n''\n", brand_outcome, brand_leaves},
        {"ZeroByteInsideVendor",
         {{0x00000000, {0x00000001, 0x00006241, 0x64636261, 0x65666768}}},  // "Ab\0\0" first
         "Vendor reported:\n'Ab'\n" + std::string(no_brand), no_brand_outcome, no_brand_leaves},
    };
    cases.insert(cases.end(), edges.begin(), edges.end());
    return cases;
}

class ReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, PrintsWhatTheProcessorSaysAndAsksOnlyTheLeavesItNeeds) {
    const ReportCase &c = GetParam();
    Report report = run_report(c.dump);
    EXPECT_EQ(report.text, c.expected_text);
    EXPECT_EQ(report.outcome, c.expected_outcome);
    EXPECT_EQ(report.asked, c.expected_asked);
}

INSTANTIATE_TEST_SUITE_P(Processors, ReportTest, testing::ValuesIn(report_cases()),
                         [](const testing::TestParamInfo<ReportCase> &param) { return param.param.name; });

// A stream opened for reading refuses every write, on any C runtime.
FILE *unwritable_stream() {
    const char *path = "finish_output_read_only.txt";
    FILE *create = fopen(path, "w");
    EXPECT_NE(create, nullptr);
    fclose(create);
    FILE *stream = fopen(path, "r");
    EXPECT_NE(stream, nullptr);
    remove(path);  // stays readable while open on POSIX; Windows refuses and leaves it
    return stream;
}

TEST(FinishOutput, KeepsTheReportOutcomeWhenEverythingWasWritten) {
    for (Outcome report_outcome : {brand_outcome, no_brand_outcome}) {
        FILE *out = tmpfile();
        FILE *err = tmpfile();
        fputs("Vendor reported:\n", out);
        EXPECT_EQ(finish_output(out, err, report_outcome), report_outcome);
        EXPECT_EQ(read_back(out), "Vendor reported:\n");
        EXPECT_EQ(read_back(err), "");
        fclose(out);
        fclose(err);
    }
}

TEST(FinishOutput, TurnsAFailedWriteIntoTheWriteErrorWithOneLineOnStandardError) {
    for (Outcome report_outcome : {brand_outcome, no_brand_outcome}) {
        FILE *out = unwritable_stream();
        FILE *err = tmpfile();
        errno = 0;
        fputs("Vendor reported:\n", out);
        int reason = errno;
        EXPECT_EQ(finish_output(out, err, report_outcome), write_error_outcome);
        std::string expected = "whichcpu: write error: ";
        expected += strerror(reason != 0 ? reason : EIO);
        EXPECT_EQ(read_back(err), expected + "\n");
        fclose(out);
        fclose(err);
    }
}

// A failed write whose reason is gone by the time the output is finished (errno
// cleared since) still names one, never "Success".
TEST(FinishOutput, NamesAnInputOutputErrorWhenTheFailedWriteLeftNoReason) {
    FILE *out = unwritable_stream();
    FILE *err = tmpfile();
    fputs("Vendor reported:\n", out);
    errno = 0;
    EXPECT_EQ(finish_output(out, err, brand_outcome), write_error_outcome);
    EXPECT_EQ(read_back(err), std::string("whichcpu: write error: ") + strerror(EIO) + "\n");
    fclose(out);
    fclose(err);
}

TEST(RunWhichcpu, WithoutCpuidSaysSoOnStandardErrorAndAsksNothing) {
    FakeProcessor fake{intel_core_i7_8700k, {}, false};
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    EXPECT_EQ(run_whichcpu(has_cpuid_fake, query_fake, &fake, out, err), 2);
    EXPECT_EQ(read_back(out), "");
    EXPECT_EQ(read_back(err), "whichcpu: this processor has no CPUID instruction\n");
    EXPECT_TRUE(fake.asked.empty());
    fclose(out);
    fclose(err);
}

TEST(RunWhichcpu, WithCpuidPrintsTheReportWithItsExitStatus) {
    // The exit statuses as the README gives them: 0 with a brand, -1 without.
    struct Case {
        const RegisterDump *dump;
        int exit_status;
    };
    for (Case c : {Case{&intel_core_i7_8700k, 0}, Case{&intel_pentium_iii_coppermine, -1}}) {
        FakeProcessor fake{*c.dump, {}};
        FILE *out = tmpfile();
        FILE *err = tmpfile();
        int status = run_whichcpu(has_cpuid_fake, query_fake, &fake, out, err);
        Report expected = run_report(*c.dump);
        EXPECT_EQ(status, c.exit_status);
        EXPECT_EQ(read_back(out), expected.text);
        EXPECT_EQ(read_back(err), "");
        EXPECT_EQ(fake.asked, expected.asked);
        fclose(out);
        fclose(err);
    }
}

// Every template a front end hands the console line builder: the report's, as a
// writer sees them in both shapes, and the program's own lines.
void record_template(void *templates, const char *line_template, const char * /*text*/) {
    static_cast<std::vector<std::string> *>(templates)->push_back(line_template);
}

std::vector<std::string> every_template() {
    std::vector<std::string> templates = {no_cpuid_line, write_error_template, press_a_key_line};
    for (const RegisterDump *dump : {&intel_core_i7_8700k, &intel_pentium_iii_coppermine}) {
        FakeProcessor fake{*dump, {}};
        write_processor_report(query_fake, &fake, record_template, &templates);
    }
    return templates;
}

// The console's line for a template and a text: each byte as the character of its
// code, each line feed as CR LF.
std::u16string console_text(const std::string &line_template, const std::string &text) {
    std::string line = line_template;
    size_t place = line.find("%s");
    if (place != std::string::npos) {
        line.replace(place, 2, text);
    }
    std::u16string characters;
    for (char byte : line) {
        if (byte == '\n') {
            characters += u'\r';
        }
        characters += static_cast<char16_t>(static_cast<unsigned char>(byte));
    }
    return characters;
}

std::u16string built(const uint16_t *line) {
    std::u16string characters;
    for (; *line != 0; ++line) {
        characters += static_cast<char16_t>(*line);
    }
    return characters;
}

TEST(ConsoleLine, HoldsEveryTemplateWithTheLongestTextsAReportCanHold) {
    // The report's texts end within its 65-byte buffer: at most 64 bytes, which may
    // be line feeds or bytes above 127.
    const std::string texts[] = {"", std::string(64, 'x'), std::string(64, '\n'), "Caf\xc3\xa9 \xff"};
    std::vector<std::string> templates = every_template();
    EXPECT_EQ(templates.size(), 7U);  // both shapes of the report, and the program's three lines
    for (const std::string &line_template : templates) {
        for (const std::string &text : texts) {
            uint16_t line[console_line_capacity];
            ASSERT_TRUE(build_console_line(line, console_line_capacity, line_template.c_str(), text.c_str()))
                << line_template;
            EXPECT_EQ(built(line), console_text(line_template, text)) << line_template;
        }
    }
}

TEST(ConsoleLine, InBytesEachLineIsTheSameAndTheCompilerBuildsTheStartsLinesToTheirSize) {
    // The BIOS and DOS programs write bytes; their starts print lines the compiler
    // built, each in an array of its exact size.
    for (const std::string &line_template : every_template()) {
        char bytes[console_line_capacity];
        ASSERT_TRUE(build_console_line(bytes, sizeof bytes, line_template.c_str(), "text"));
        std::u16string wide;
        for (const char *c = bytes; *c != '\0'; ++c) {
            wide += static_cast<char16_t>(static_cast<unsigned char>(*c));
        }
        EXPECT_EQ(wide, console_text(line_template, "text"));
    }
    constexpr auto no_cpuid = fixed_line<fixed_line_size(no_cpuid_line)>(no_cpuid_line);
    constexpr auto press_a_key = fixed_line<fixed_line_size(press_a_key_line)>(press_a_key_line);
    EXPECT_EQ(std::string(no_cpuid.bytes, sizeof no_cpuid.bytes),
              std::string("whichcpu: this processor has no CPUID instruction\r\n", 52));
    EXPECT_EQ(std::string(press_a_key.bytes, sizeof press_a_key.bytes), std::string("Press a key to continue.\r\n", 27));
}

TEST(ConsoleLine, RefusesALineLongerThanItsRoomAndWritesNothingBeyondIt) {
    // "'xxxxxxxxxx'\n" takes 14 characters as the console writes it, and a zero.
    struct Case {
        size_t capacity;
        bool fits;
    };
    for (Case c : {Case{15, true}, Case{14, false}, Case{13, false}, Case{1, false}}) {
        uint16_t line[20];
        for (uint16_t &character : line) {
            character = 0xabcd;
        }
        EXPECT_EQ(build_console_line(line, c.capacity, "'%s'\n", "xxxxxxxxxx"), c.fits) << c.capacity;
        std::u16string written = built(line);
        EXPECT_LT(written.size(), c.capacity);
        EXPECT_EQ(written, console_text("'%s'\n", "xxxxxxxxxx").substr(0, written.size()));
        EXPECT_TRUE(written.empty() || written.back() != u'\r') << "a CR without its LF";
        for (size_t i = c.capacity; i < 20; ++i) {
            EXPECT_EQ(line[i], 0xabcd) << c.capacity;
        }
    }
}

}  // namespace
