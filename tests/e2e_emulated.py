#!/usr/bin/env python3
"""A Linux program on processor models emulated by qemu-user: named models with the
answer each is known to give, property edge cases (xlevel, model-id, vendor), and
every model qemu lists, each compared with the raw answer that the cpuid_dump oracle,
built the same way, reads there. A model on which the C runtime itself does not start
is reported as refused; a static program must start on all of them."""
import os
import unittest

from harness import NO_64_BIT_MODE, check_models, main, require_runner, run

# Named models with the answer they are known to give.
NAMED_MODELS = {
    64: {
        "qemu64": (b"AuthenticAMD", b"QEMU Virtual CPU version 2.5+"),
        "Haswell-v1": (b"GenuineIntel", b"Intel Core Processor (Haswell)"),
        "core2duo": (b"GenuineIntel", b"Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz"),
        "EPYC-Rome": (b"AuthenticAMD", b"AMD EPYC-Rome Processor"),
        "Dhyana": (b"HygonGenuine", b"Hygon Dhyana Processor"),
        "Skylake-Server-v1": (b"GenuineIntel", b"Intel Xeon Processor (Skylake)"),
    },
    32: {
        "pentium3": (b"GenuineIntel", None),
        "coreduo": (b"GenuineIntel", b"Genuine Intel(R) CPU           T2600  @ 2.16GHz"),
        "athlon": (b"AuthenticAMD", b"QEMU Virtual CPU version 2.5+"),
        "qemu32": (b"GenuineIntel", b"QEMU Virtual CPU version 2.5+"),
    },
}
# Property edge cases, on a model that answers AuthenticAMD and the same brand in
# both bitnesses.
BASE_MODEL = {64: "qemu64", 32: "athlon"}
BASE_BRAND = b"QEMU Virtual CPU version 2.5+"
PROPERTY_CASES = {
    "{base},xlevel=0x80000003": (b"AuthenticAMD", None),
    "{base},xlevel=0x80000004": (b"AuthenticAMD", BASE_BRAND),
    "{base},xlevel=0x80000000": (b"AuthenticAMD", None),
    "{base},xlevel=0": (b"AuthenticAMD", None),
    "{base},model-id=   three leading spaces": (b"AuthenticAMD", b"   three leading spaces"),
    "{base},model-id=trailing spaces   ": (b"AuthenticAMD", b"trailing spaces   "),
    "{base},model-id=" + "0123456789abcdef" * 3: (b"AuthenticAMD", b"0123456789abcdef" * 3),
    "{base},model-id=" + "0123456789abcdef" * 3 + "cut": (b"AuthenticAMD", b"0123456789abcdef" * 3),
    "{base},model-id=": (b"AuthenticAMD", b""),
    "Haswell-v1,vendor=AuthenticAMD": (b"AuthenticAMD", b"Intel Core Processor (Haswell)"),
    "{base},vendor=TwelveLetter": (b"TwelveLetter", BASE_BRAND),
    "{base},vendor=NotAnyVendor,xlevel=0x80000003": (b"NotAnyVendor", None),
}


class EmulatedProcessors(unittest.TestCase):
    def setUp(self):
        require_runner(self.build, emulated=True)

    def test_named_models_and_property_edge_cases(self):
        bits = self.build.bits
        cases = dict(NAMED_MODELS[bits], **{cpu.format(base=BASE_MODEL[bits]): answer
                                            for cpu, answer in PROPERTY_CASES.items()})
        refused = check_models(self, cases, workers=os.cpu_count())
        if self.build.static:
            self.assertEqual(refused, {}, "a static program must start on every processor")

    def test_every_listed_model_agrees_with_its_raw_answer(self):
        listing = run([self.build.qemu, "-cpu", "help"]).stdout.decode().splitlines()  # exits 1
        models = [line.split()[1] for line in listing if line.startswith("x86 ")]
        self.assertGreater(len(models), 10)
        refused = check_models(self, dict.fromkeys(models), workers=os.cpu_count())
        if self.build.static:
            allowed = {NO_64_BIT_MODE} if self.build.bits == 64 else set()  # the one refusal it may meet
            self.assertLessEqual(set(refused.values()), allowed)


if __name__ == "__main__":
    main(__doc__, [EmulatedProcessors])
