#!/usr/bin/env python3
"""The DOS program, each run compared byte for byte (line ends included) with the
answer each processor model is known to give: in DOSBox, with its output redirected to
a file and its ERRORLEVEL read by a batch file; and, for the models' brands and for
what DOS does with its calls, on SeaBIOS with a stand-in for DOS
(tests/fixtures/dos_stand_in.S), which records every call of DOS, through
tests/runners/dos-run, also in virtual-8086 mode under a monitor
(tests/fixtures/v86_monitor.S)."""
import os
import pathlib
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import DOS_1_CALLS, DOS_1_LINE, line_ends, main, symbol
from models import expected_report, models_for
from tools import each_as_expected, in_parallel, require_seabios, require_tool, run

# The models and what each answers (models.MODELS says which run here).
CASES = models_for("real_mode", 32)
# DOSBox's processors: those without CPUID, and those with it, which answer
# GenuineIntel with no extended leaves.
DOSBOX_NO_CPUID = ["386", "386_slow", "386_prefetch"]
DOSBOX_NO_BRAND = ["486_slow", "pentium_slow", "auto"]
# The V86 monitor's policies for FLAGS bits 12-15 (dos-run --v86,
# tests/fixtures/v86_monitor.S).
V86_POLICIES = ["iopl-3", "hidden", "shown-iopl-3", "kept"]


class DosProgram(unittest.TestCase):
    """Whatever DOS does with its calls (DOSBox; a stand-in that refuses or cuts short
    its writes, is DOS 1, leaves little room for the stack, or runs it in virtual-8086
    mode under a monitor of each policy for FLAGS bits 12-15), the program gives the
    model's report, or one line that says why, with its status, and nothing after it;
    and the stack it touches stays within what its start measured."""
    maxDiff = None

    def setUp(self):
        require_tool(self.build.runner[0])

    def dos(self, *options):
        result = run(self.build.runner + list(options) + [self.build.program], timeout=300)
        return result.stdout, result.returncode, result.stderr

    def test_in_dosbox_without_cpuid_and_without_a_brand(self):
        require_tool("dosbox")
        no_brand, _ = expected_report(self.build, b"GenuineIntel", None)
        # DOSBox's shell redirects standard output alone: the no-CPUID line on standard
        # error is checked on the stand-in.
        each_as_expected(self, lambda cputype: self.dos("--cputype", cputype)[:2],
                         {**dict.fromkeys(DOSBOX_NO_CPUID, (b"", 2)),
                          **dict.fromkeys(DOSBOX_NO_BRAND, (no_brand, 255))}, "cputype")

    def stand_in(self, *options, cpu):
        require_seabios()
        return self.dos("--stand-in", self.build.stand_in, "--cpu", cpu, *options)

    def stand_in_with_calls(self, *options, cpu):
        """stand_in()'s outcome, and every call the program made of DOS (dos-run --calls)."""
        with tempfile.TemporaryDirectory() as folder:
            calls = os.path.join(folder, "calls")
            outcome = self.stand_in("--calls", calls, *options, cpu=cpu)
            return outcome, pathlib.Path(calls).read_text().splitlines()

    def test_each_model_of_the_table_on_the_stand_in(self):
        each_as_expected(self, lambda cpu: self.stand_in(cpu=cpu),
                         {cpu: expected_report(self.build, *answer) + (b"",) for cpu, answer in CASES.items()}, "cpu")

    def test_a_write_that_dos_refuses_or_cuts_short_is_one_line_on_standard_error(self):
        report, _ = expected_report(self.build, *CASES["Haswell"])
        # A refusal is never forgotten: once a write has failed, a later one that DOS
        # takes (a printer mended) neither clears the error nor lets the report go on.
        cases = {"refused at once": (["--refuse", "5"], b"", b"Access denied"),
                 "refused once, the next write taken": (["--refuse", "5", "--refused-write", "1"], b"",
                                                        b"Access denied"),
                 "an invalid handle": (["--refuse", "6"], b"", b"Invalid handle"),
                 "a full disk at once": (["--accept", "0"], b"", b"Insufficient disk space"),
                 "a full disk within the last line": (["--accept", str(len(report) - 3)], report[:-3],
                                                      b"Insufficient disk space")}
        each_as_expected(self, lambda name: self.stand_in(*cases[name][0], cpu="Haswell"),
                         {name: (out, 1, b"whichcpu: write error: " + reason + b"\r\n")
                          for name, (_, out, reason) in cases.items()})

    def test_a_brand_offered_or_not_with_the_whole_report_written_exactly(self):
        # Standard output takes exactly the report: nothing is cut short by one byte.
        report, _ = expected_report(self.build, *CASES["Haswell"])
        self.assertEqual(self.stand_in("--accept", str(len(report)), cpu="Haswell"), (report, 0, b""))

    def test_under_a_v86_monitor_each_policy_gives_the_model_s_report(self):
        # The unchanged program in virtual-8086 mode (tests/fixtures/v86_monitor.S), INT
        # 21h reflected to the stand-in: at hardware IOPL 3, and at IOPL 0 with the monitor
        # showing FLAGS bits 12-15 clear, IOPL as 3, or IOPL and NT as the program popped
        # them. None of them makes a 386 or later look like a 286.
        cases = [(policy, cpu) for policy in V86_POLICIES for cpu in ("Haswell", "pentium3")]
        each_as_expected(self, lambda case: self.stand_in("--v86", case[0], cpu=case[1]),
                         {case: expected_report(self.build, *CASES[case[1]]) + (b"",) for case in cases},
                         ("policy", "cpu"))

    def test_on_dos_1_one_line_through_its_functions_and_int_20h_and_nothing_after_it(self):
        # DOS 1 does nothing for the functions the program writes and exits with, so a
        # program that went on after the line might still end, by chance: the stand-in's
        # record of every call shows that the line is the last thing asked of DOS 1.
        report, _ = expected_report(self.build, *CASES["Haswell"])
        cases = {1: ((line_ends(self.build, DOS_1_LINE), 0, b""), DOS_1_CALLS),
                 2: ((report, 0, b""), ["int 21h AH=30h", "int 21h AH=40h", "int 21h AH=40h", "int 21h AH=4ch"])}
        each_as_expected(self, lambda version: self.stand_in_with_calls("--dos", str(version), cpu="Haswell"), cases,
                         "dos")

    def test_too_little_room_for_the_stack_is_one_line_and_status_3(self):
        # DOS sets SP at the end of the memory it gives the program: the room from the
        # image's end up to SP is what the start weighs against the stack it needs.
        need = sum(symbol(self.build.symbols, name) for name in ("image_end", "STACK_USED", "STACK_ALLOWANCE"))
        report, _ = expected_report(self.build, *CASES["Haswell"])
        cases = {"2 bytes short": (need - 2, (b"", 3, b"whichcpu: not enough memory\r\n")),
                 "just enough": (need, (report, 0, b"")),
                 "a whole segment": (0xfffe, (report, 0, b""))}
        each_as_expected(self, lambda name: self.stand_in("--sp", str(cases[name][0]), cpu="Haswell"),
                         {name: expected for name, (_, expected) in cases.items()})

    def test_the_stack_the_program_touches_stays_within_what_the_start_measured(self):
        # The start's STACK_USED is this measure's most, over the models and the ways the
        # report ends; its allowance on top is for others' pushes, not the program's.
        report, _ = expected_report(self.build, *CASES["Haswell"])
        write_error = b"whichcpu: write error: Insufficient disk space\r\n"
        cases = {cpu: ([], cpu, expected_report(self.build, *answer) + (b"",)) for cpu, answer in CASES.items()}
        cases.update({"refused": (["--refuse", "5"], "Haswell", (b"", 1, b"whichcpu: write error: Access denied\r\n")),
                      "cut short": (["--accept", "9"], "Haswell", (report[:9], 1, write_error))})
        image_end, stack_used = symbol(self.build.symbols, "image_end"), symbol(self.build.symbols, "STACK_USED")
        outcomes = in_parallel(lambda name: self.stand_in("--measure-stack", str(image_end), *cases[name][0],
                                                          cpu=cases[name][1]), list(cases))
        for name, (_, _, expected) in cases.items():
            with self.subTest(case=name):
                out, status, err = outcomes[name]
                err, used = re.fullmatch(rb"(.*)stack used: (\d+) bytes\n", err, re.S).groups()
                self.assertEqual((out, status, err), expected)
                self.assertLessEqual(int(used), stack_used)


if __name__ == "__main__":
    main(__doc__, [DosProgram])
