"""What emulated processors answer, and the report that an answer calls for: one table
of qemu -cpu models (`MODELS`, with its property edge cases, each row naming the suites
that run it: `models_for`) and one of Bochs's
(`BOCHS_MODELS`), each with the (vendor, brand) it is known to give, from which each
platform's suite chooses its rows; the report and status that a vendor and a brand
call for, and those that a raw answer calls for, as the cpuid_dump oracle prints its
registers (worked out here from the registers alone, never by the program's code);
and the program run beside the oracle on many models at once (`check_models`), with
the reasons for which a model may refuse a build before its own code runs."""
import dataclasses
import struct
import sys

from harness import command, line_ends, program_stderr, run_program, under_wine
from tools import in_parallel

LAST_BRAND_LEAF = 0x80000004  # a processor has a brand when its highest extended leaf reaches it


# The report that an answer calls for.

def expected_report(build, vendor, brand):
    """The report and exit status for a vendor and a brand (None: no brand offered)."""
    report = b"Vendor reported:\n'" + vendor + b"'\n"
    if brand is None:
        return line_ends(build, report + b"No CPU Brand available...\n"), 255
    return line_ends(build, report + b"Brand reported:\n'" + brand + b"'\n"), 0


def expected_from_dump(build, dump_output):
    """The report and exit status that the raw registers, as cpuid_dump prints them,
    call for."""
    registers = {}
    for line in dump_output.decode("ascii").splitlines():
        leaf, *words = (int(field, 16) for field in line.split())
        registers[leaf] = words  # EAX, EBX, ECX, EDX
    _, ebx, ecx, edx = registers[0]
    vendor = struct.pack("<3I", ebx, edx, ecx).split(b"\0")[0]
    brand = None
    if registers[0x80000000][0] >= LAST_BRAND_LEAF:
        brand = b"".join(struct.pack("<4I", *registers[leaf])
                         for leaf in (0x80000002, 0x80000003, 0x80000004)).split(b"\0")[0]
    return expected_report(build, vendor, brand)


# What emulated processors answer: one table of qemu -cpu models, each row the (vendor,
# brand) the model is known to give (None: no brand offered) and the suites that run it,
# a suite's name alone for each of its widths or with the one width that runs it. Each
# suite asks the table for its rows (models_for) and meets a few models of its own:
# the named vendors (Intel, AMD, Hygon), no brand (the 486, the Pentium III, xlevel just
# below the last brand leaf), a brand at that leaf, brands with spaces around them or of
# all 48 bytes, and vendors that qemu is told to report. e2e_emulated, whose starts are
# cheap, has most of them and every model qemu lists besides; under Wine each start
# takes seconds, so e2e_wine has the fewest.
SUITE_WIDTHS = {"emulated": (64, 32), "wine": (64, 32), "uefi": (64, 32),
                "real_mode": (32,)}  # the BIOS and the DOS programs, on qemu-system-i386


@dataclasses.dataclass(frozen=True)
class Model:
    """A row of MODELS: what the model answers, and where it runs ("SUITE" or
    "SUITE:BITS", space-separated; a property case on its base only at that base's
    width, `bits`)."""
    vendor: bytes
    brand: bytes
    runs: str = ""
    bits: int = None

    @property
    def answer(self):
        return self.vendor, self.brand

    def runs_in(self, suite, bits):
        return (bits in SUITE_WIDTHS[suite] and self.bits in (None, bits)
                and any(run in (suite, f"{suite}:{bits}") for run in self.runs.split()))


QEMU_BRAND = b"QEMU Virtual CPU version 2.5+"
FILLED_BRAND = b"0123456789abcdef" * 3  # all 48 bytes, no zero among them
MODELS = {
    "qemu64": Model(b"AuthenticAMD", QEMU_BRAND, "emulated:64"),
    "qemu32": Model(b"GenuineIntel", QEMU_BRAND, "emulated:32"),
    "athlon": Model(b"AuthenticAMD", QEMU_BRAND, "emulated:32 wine:32 uefi:32"),
    "pentium3": Model(b"GenuineIntel", None, "emulated:32 wine uefi:32 real_mode"),
    "486": Model(b"GenuineIntel", None, "real_mode"),
    "coreduo": Model(b"GenuineIntel", b"Genuine Intel(R) CPU           T2600  @ 2.16GHz",
                     "emulated:32 wine:32 uefi:32 real_mode"),
    "core2duo": Model(b"GenuineIntel", b"Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz", "emulated:64"),
    "Penryn": Model(b"GenuineIntel", b"Intel Core 2 Duo P9xxx (Penryn Class Core 2)", "wine:64"),
    "Haswell": Model(b"GenuineIntel", b"Intel Core Processor (Haswell)", "uefi:64 real_mode"),
    "Haswell-v1": Model(b"GenuineIntel", b"Intel Core Processor (Haswell)", "emulated:64"),
    "Haswell-v1,vendor=AuthenticAMD": Model(b"AuthenticAMD", b"Intel Core Processor (Haswell)", "emulated"),
    "Skylake-Server-v1": Model(b"GenuineIntel", b"Intel Xeon Processor (Skylake)", "emulated:64"),
    "EPYC-Rome": Model(b"AuthenticAMD", b"AMD EPYC-Rome Processor", "emulated:64 wine:64 uefi:64 real_mode"),
    "Dhyana": Model(b"HygonGenuine", b"Hygon Dhyana Processor", "emulated:64 uefi:64 real_mode"),
}
# Property edge cases on the two models that answer AuthenticAMD and the same brand,
# qemu64 (64-bit) and athlon (32-bit): "{base},<properties>", where a suite runs it at
# that base's width.
PROPERTY_CASES = {
    "xlevel=0x80000003": Model(b"AuthenticAMD", None, "emulated wine uefi:64 real_mode"),
    "xlevel=0x80000004": Model(b"AuthenticAMD", QEMU_BRAND, "emulated uefi real_mode"),
    "xlevel=0x80000000": Model(b"AuthenticAMD", None, "emulated"),
    "xlevel=0": Model(b"AuthenticAMD", None, "emulated"),
    "model-id=   three leading spaces": Model(b"AuthenticAMD", b"   three leading spaces", "emulated"),
    "model-id=trailing spaces   ": Model(b"AuthenticAMD", b"trailing spaces   ", "emulated"),
    "model-id=  spaces around  ": Model(b"AuthenticAMD", b"  spaces around  ", "wine uefi:32 real_mode"),
    "model-id=   spaces around   ": Model(b"AuthenticAMD", b"   spaces around   ", "uefi:64"),
    "model-id=" + FILLED_BRAND.decode(): Model(b"AuthenticAMD", FILLED_BRAND, "emulated uefi real_mode"),
    "model-id=" + FILLED_BRAND.decode() + "cut": Model(b"AuthenticAMD", FILLED_BRAND, "emulated"),  # qemu keeps 48
    "model-id=": Model(b"AuthenticAMD", b"", "emulated"),
    "vendor=TwelveLetter": Model(b"TwelveLetter", QEMU_BRAND, "emulated uefi:64"),
    "vendor=NotAnyVendor": Model(b"NotAnyVendor", QEMU_BRAND, "wine real_mode"),
    "vendor=NotAnyVendor,xlevel=0x80000003": Model(b"NotAnyVendor", None, "emulated uefi:32"),
}
PROPERTY_BASE = {64: "qemu64", 32: "athlon"}
for bits, base in PROPERTY_BASE.items():
    MODELS.update({f"{base},{properties}": dataclasses.replace(model, bits=bits)
                   for properties, model in PROPERTY_CASES.items()})
# The same for Bochs's `cpu: model=` values (Bochs 2.7), as the BIOS program showed
# them on the screen there; the BIOS suite runs each.
BOCHS_MODELS = {
    "corei7_haswell_4770": (b"GenuineIntel", b"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz"),
    "ryzen": (b"AuthenticAMD", b"AMD Ryzen 7 1700 Eight-Core Processor          "),
}


def models_for(suite, bits):
    """The rows of MODELS that `suite` runs at `bits`: {cpu: (vendor, brand)}."""
    return {cpu: model.answer for cpu, model in MODELS.items() if model.runs_in(suite, bits)}


# A case run on an emulated processor.

@dataclasses.dataclass
class ModelRun:
    """The program on one model: refused (why the loader or the C runtime did not
    start there, as the oracle built the same way shows), or ran, with the report the
    model's raw answer calls for and what the program did, each as (stdout, status,
    stderr)."""
    cpu: str
    refused: str = None
    expected: tuple = None
    actual: tuple = None


def on_model(build, cpu):
    dump = run_program(build, command(build, build.oracle, cpu))
    if dump.returncode != 0:
        return ModelRun(cpu, refused=program_stderr(dump.stderr).decode(errors="replace").strip()
                       or f"status {dump.returncode}")
    result = run_program(build, command(build, build.program, cpu))
    return ModelRun(cpu, expected=expected_from_dump(build, dump.stdout) + (b"",),
                   actual=(result.stdout, result.returncode, program_stderr(result.stderr)))


# Why a model may refuse to start a build's programs at all, before their own code
# runs, as the oracle shows it: qemu-x86_64 on a model without 64-bit mode; glibc's
# own refusal of a vendor it does not know, in a dynamic glibc program or the 64-bit
# Wine loader; the i386 glibc's start-up, which executes instructions of the i686,
# on the models that lack them.
NO_64_BIT_MODE = "The selected x86 CPU does not support 64 bit mode"
UNKNOWN_VENDOR = "libc.so.6: CPU ISA level is lower than required"
BEFORE_THE_I686 = "qemu: uncaught target signal 4 (Illegal instruction)"
MODELS_BEFORE_THE_I686 = {"486", "486-v1", "pentium", "pentium-v1", "base"}


def refusal_is_expected(build, cpu, reason):
    """Whether `reason` is one for which the model `cpu` may refuse this build."""
    glibc_loader = build.c_library == "glibc" and not build.static or under_wine(build) and build.bits == 64
    return ((build.bits == 64 and reason == NO_64_BIT_MODE)
            or (glibc_loader and "vendor=" in cpu and reason.endswith(UNKNOWN_VENDOR))
            or (build.c_library == "glibc" and build.bits == 32 and reason.startswith(BEFORE_THE_I686)
                and cpu in MODELS_BEFORE_THE_I686))


def check_models(test, cases, workers=None):
    """Runs the program on each model in `cases` side by side and checks each that
    ran. `cases` maps a model to the (vendor, brand) it is known to answer, or to
    None. A model that refused to start the oracle must have done so for a reason
    this build expects (refusal_is_expected). Reports the refused ones and returns
    them, model to reason."""
    refused = {}
    for outcome in in_parallel(lambda cpu: on_model(test.build, cpu), cases, workers).values():
        if outcome.refused is not None:
            refused[outcome.cpu] = outcome.refused
            with test.subTest(cpu=outcome.cpu):
                test.assertTrue(refusal_is_expected(test.build, outcome.cpu, outcome.refused),
                                f"refused for a reason this build does not expect: {outcome.refused}")
            continue
        with test.subTest(cpu=outcome.cpu):
            if cases[outcome.cpu] is not None:
                test.assertEqual(outcome.expected, expected_report(test.build, *cases[outcome.cpu]) + (b"",),
                                 "the raw answer is not the model's")
            test.assertEqual(outcome.actual, outcome.expected)
    print(f"\n{len(cases) - len(refused)} of {len(cases)} models checked", file=sys.stderr)
    for reason in dict.fromkeys(refused.values()):
        print(f"refused on {', '.join(cpu for cpu in refused if refused[cpu] == reason)}: {reason}", file=sys.stderr)
    return refused

