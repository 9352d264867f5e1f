#!/usr/bin/env python3
"""The real-mode programs on emulated PCs, each run compared with the answer each
processor model is known to give, line ends included. The BIOS program boots on
SeaBIOS under qemu-system-i386 (cmake/toolchains/bios-run) from each kind of medium,
with and without a serial port: it shows the report, says that a key continues,
waits for one and hands the machine to the next boot device, or restarts it where
the BIOS comes back. The DOS program runs in
DOSBox, whose processors give no brand, with its output redirected to a file and its
ERRORLEVEL read by a batch file; and, for the models' brands and for DOS refusing or
cutting short its writes, on SeaBIOS with a stand-in for DOS (tests/dos_stand_in.S),
through cmake/toolchains/dos-run: also as DOS 1 has it, with SP just short of and at
the room its stack needs, with that stack measured against what the start allows,
and in virtual-8086 mode under a monitor (tests/v86_monitor.S) of each policy for
FLAGS bits 12-15."""
import concurrent.futures
import re
import subprocess
import unittest

from harness import (FILLED_BRAND, PRESS_A_KEY, expected_report, free_port, line_ends, main, models, require_seabios,
                     require_tool, run)

# Chosen as the other tables are: the named vendors (Intel, AMD, Hygon), no brand
# (the 486, the Pentium III, xlevel just below the last brand leaf), a brand at that
# leaf, one with spaces around it, one of all 48 bytes, and a vendor qemu is told to
# report (harness.MODELS holds what each answers).
CASES = models(32, ["486", "pentium3", "coreduo", "Haswell", "EPYC-Rome", "Dhyana",
                    "{base},model-id=  spaces around  ", "{base},model-id=" + FILLED_BRAND.decode(),
                    "{base},xlevel=0x80000003", "{base},xlevel=0x80000004", "{base},vendor=NotAnyVendor"])
NEXT_DEVICE = "after the key: next boot device"
# DOSBox's processors: those without CPUID, and those with it, which answer
# GenuineIntel with no extended leaves.
DOSBOX_NO_CPUID = ["386", "386_slow", "386_prefetch"]
DOSBOX_NO_BRAND = ["486_slow", "pentium_slow", "auto"]
# The V86 monitor's policies for FLAGS bits 12-15 (dos-run --v86, tests/v86_monitor.S).
V86_POLICIES = ["iopl-3", "hidden", "shown-iopl-3", "kept"]


def in_parallel(function, cases):
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        return dict(zip(cases, pool.map(function, cases)))


class BiosProgram(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        require_seabios()
        require_tool(self.build.runner[0])

    def boot(self, *options, medium=None):
        """The serial line's (or the screen's) text, and what followed the key."""
        result = run(self.build.runner + list(options) + [medium or self.build.program], timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-3000:])
        return result.stdout, result.stderr.decode().splitlines()[-1]

    def expected(self, cpu):
        report, _ = expected_report(self.build, *CASES[cpu])
        return report + line_ends(self.build, PRESS_A_KEY), NEXT_DEVICE

    def test_each_model_of_the_table_on_the_serial_line(self):
        outcomes = in_parallel(lambda cpu: self.boot("--cpu", cpu), list(CASES))
        for cpu in CASES:
            with self.subTest(cpu=cpu):
                self.assertEqual(outcomes[cpu], self.expected(cpu))

    def test_from_each_medium(self):
        media = {"floppy": ["--from", "floppy"], "hard disk": ["--from", "disk"],
                 "USB stick (xhci)": ["--from", "usb", "--usb", "xhci"],
                 "USB stick (ehci)": ["--from", "usb", "--usb", "ehci"],
                 "USB stick (uhci)": ["--from", "usb", "--usb", "uhci"]}
        outcomes = in_parallel(lambda name: self.boot("--cpu", "Haswell", *media[name]), list(media))
        for name in media:
            with self.subTest(medium=name):
                self.assertEqual(outcomes[name], self.expected("Haswell"))

    def test_without_a_serial_port_the_screen_shows_it_and_the_keyboard_continues(self):
        # Nothing waits on a port that is not there: the report reaches the screen, and
        # a key from the keyboard hands the machine on.
        screen, after = self.boot("--cpu", "coreduo", "--no-serial")
        report, _ = self.expected("coreduo")
        self.assertTrue(screen.endswith(b"\r\n" + report), screen.decode(errors="replace"))
        self.assertEqual(after, NEXT_DEVICE)


    def test_a_bios_that_comes_back_from_int_18h_gets_a_restart(self):
        # SeaBIOS never returns from int 18h; gdb, on qemu's stub, points its vector at
        # an IRET once the program has reached the hand-back, as a BIOS without a
        # next boot device may do, and the program restarts the machine (qemu, run
        # without reboots, ends).
        require_tool("gdb")
        symbols = run(["nm", self.build.symbols]).stdout.decode()
        hand_back = int(re.search(r"(?m)^([0-9a-f]+) \w hand_back$", symbols)[1], 16)
        port = free_port()
        machine = subprocess.Popen(self.build.runner + ["--cpu", "pentium3", "--gdb", str(port), self.build.program],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        iret, vector_18h = 0x500, 0x18 * 4  # free memory below the boot sector; the vector's place
        gdb = run(["gdb", "-batch", "-nx", "-ex", "set tcp connect-timeout 60", "-ex", f"target remote 127.0.0.1:{port}",
                   "-ex", f"break *{hand_back:#x}", "-ex", "continue", "-ex", f"set {{unsigned char}}{iret:#x} = 0xcf",
                   "-ex", f"set {{unsigned int}}{vector_18h:#x} = {iret:#x}", "-ex", "delete", "-ex", "continue"],
                  timeout=300)
        out, err = machine.communicate(timeout=300)
        self.assertEqual((out, err.decode().splitlines()[-1]), (self.expected("pentium3")[0], "after the key: restart"))
        self.assertEqual(gdb.returncode, 0, gdb.stderr)


class DosProgram(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        require_tool(self.build.runner[0])

    def dos(self, *options):
        result = run(self.build.runner + list(options) + [self.build.program], timeout=300)
        return result.stdout, result.returncode, result.stderr

    def test_in_dosbox_without_cpuid_and_without_a_brand(self):
        require_tool("dosbox")
        cputypes = DOSBOX_NO_CPUID + DOSBOX_NO_BRAND
        outcomes = in_parallel(lambda cputype: self.dos("--cputype", cputype), cputypes)
        no_brand, _ = expected_report(self.build, b"GenuineIntel", None)
        for cputype in cputypes:
            with self.subTest(cputype=cputype):
                # DOSBox's shell redirects standard output alone: the no-CPUID line on
                # standard error is checked on the stand-in.
                out, status, _ = outcomes[cputype]
                self.assertEqual((out, status), (b"", 2) if cputype in DOSBOX_NO_CPUID else (no_brand, 255))

    def stand_in(self, *options, cpu):
        require_seabios()
        return self.dos("--stand-in", self.build.stand_in, "--cpu", cpu, *options)

    def test_each_model_of_the_table_on_the_stand_in(self):
        outcomes = in_parallel(lambda cpu: self.stand_in(cpu=cpu), list(CASES))
        for cpu, answer in CASES.items():
            with self.subTest(cpu=cpu):
                self.assertEqual(outcomes[cpu], expected_report(self.build, *answer) + (b"",))

    def test_a_write_that_dos_refuses_or_cuts_short_is_one_line_on_standard_error(self):
        report, _ = expected_report(self.build, *CASES["Haswell"])
        cases = {"refused at once": (["--refuse", "5"], b"", b"Access denied"),
                 "an invalid handle": (["--refuse", "6"], b"", b"Invalid handle"),
                 "a full disk at once": (["--accept", "0"], b"", b"Insufficient disk space"),
                 "a full disk within the last line": (["--accept", str(len(report) - 3)], report[:-3],
                                                      b"Insufficient disk space")}
        outcomes = in_parallel(lambda name: self.stand_in(*cases[name][0], cpu="Haswell"), list(cases))
        for name, (_, out, reason) in cases.items():
            with self.subTest(case=name):
                self.assertEqual(outcomes[name], (out, 1, b"whichcpu: write error: " + reason + b"\r\n"))

    def test_a_brand_offered_or_not_with_the_whole_report_written_exactly(self):
        # Standard output takes exactly the report: nothing is cut short by one byte.
        report, _ = expected_report(self.build, *CASES["Haswell"])
        self.assertEqual(self.stand_in("--accept", str(len(report)), cpu="Haswell"), (report, 0, b""))

    def test_under_a_v86_monitor_each_policy_gives_the_model_s_report(self):
        # The unchanged program in virtual-8086 mode (tests/v86_monitor.S), INT 21h
        # reflected to the stand-in: at hardware IOPL 3, and at IOPL 0 with the monitor
        # showing FLAGS bits 12-15 clear, IOPL as 3, or IOPL and NT as the program popped
        # them. None of them makes a 386 or later look like a 286.
        cases = [(policy, cpu) for policy in V86_POLICIES for cpu in ("Haswell", "pentium3")]
        outcomes = in_parallel(lambda case: self.stand_in("--v86", case[0], cpu=case[1]), cases)
        for policy, cpu in cases:
            with self.subTest(policy=policy, cpu=cpu):
                self.assertEqual(outcomes[policy, cpu], expected_report(self.build, *CASES[cpu]) + (b"",))

    def symbol(self, name):
        """The value of one of the program's symbols (the start's and dos.ld's)."""
        return int(re.search(rf"(?m)^([0-9a-f]+) \w {name}$", run(["nm", self.build.symbols]).stdout.decode())[1], 16)

    def test_on_dos_1_one_line_through_its_functions_and_int_20h(self):
        # DOS 1 does nothing for the functions the program writes and exits with: had the
        # program gone on, nothing would end it but dos-run's timeout.
        report, _ = expected_report(self.build, *CASES["Haswell"])
        cases = {1: (b"whichcpu: this program needs DOS 2.0 or later\r\n", 0), 2: (report, 0)}
        outcomes = in_parallel(lambda version: self.stand_in("--dos", str(version), cpu="Haswell"), list(cases))
        for version, (out, status) in cases.items():
            with self.subTest(dos=version):
                self.assertEqual(outcomes[version], (out, status, b""))

    def test_too_little_room_for_the_stack_is_one_line_and_status_3(self):
        # DOS sets SP at the end of the memory it gives the program: the room from the
        # image's end up to SP is what the start weighs against the stack it needs.
        need = self.symbol("image_end") + self.symbol("STACK_USED") + self.symbol("STACK_ALLOWANCE")
        report, _ = expected_report(self.build, *CASES["Haswell"])
        cases = {"2 bytes short": (need - 2, (b"", 3, b"whichcpu: not enough memory\r\n")),
                 "just enough": (need, (report, 0, b"")),
                 "a whole segment": (0xfffe, (report, 0, b""))}
        outcomes = in_parallel(lambda name: self.stand_in("--sp", str(cases[name][0]), cpu="Haswell"), list(cases))
        for name, (_, expected) in cases.items():
            with self.subTest(case=name):
                self.assertEqual(outcomes[name], expected)

    def test_the_stack_the_program_touches_stays_within_what_the_start_measured(self):
        # The start's STACK_USED is this measure's most, over the models and the ways the
        # report ends; its allowance on top is for others' pushes, not the program's.
        report, _ = expected_report(self.build, *CASES["Haswell"])
        write_error = b"whichcpu: write error: Insufficient disk space\r\n"
        cases = {cpu: ([], cpu, expected_report(self.build, *answer) + (b"",)) for cpu, answer in CASES.items()}
        cases.update({"refused": (["--refuse", "5"], "Haswell", (b"", 1, b"whichcpu: write error: Access denied\r\n")),
                      "cut short": (["--accept", "9"], "Haswell", (report[:9], 1, write_error))})
        image_end, stack_used = self.symbol("image_end"), self.symbol("STACK_USED")
        outcomes = in_parallel(lambda name: self.stand_in("--measure-stack", str(image_end), *cases[name][0],
                                                          cpu=cases[name][1]), list(cases))
        for name, (_, _, expected) in cases.items():
            with self.subTest(case=name):
                out, status, err = outcomes[name]
                err, used = re.fullmatch(rb"(.*)stack used: (\d+) bytes\n", err, re.S).groups()
                self.assertEqual((out, status, err), expected)
                self.assertLessEqual(int(used), stack_used)


if __name__ == "__main__":
    main(__doc__, [BiosProgram, DosProgram])
