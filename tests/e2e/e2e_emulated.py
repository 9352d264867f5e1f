#!/usr/bin/env python3
"""A Linux program on processor models emulated by qemu-user: named models with the
answer each is known to give, property edge cases (xlevel, model-id, vendor), and
every model qemu lists, each compared with the raw answer that the cpuid_dump oracle,
built the same way, reads there. A model on which the C runtime itself does not start
is reported as refused; a static program must start on all of them."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import main, require_runner
from models import NO_64_BIT_MODE, check_models, models_for
from tools import run


class EmulatedProcessors(unittest.TestCase):
    def setUp(self):
        require_runner(self.build, emulated=True)

    def test_named_models_and_property_edge_cases(self):
        refused = check_models(self, models_for("emulated", self.build.bits), workers=os.cpu_count())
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
