#!/usr/bin/env python3
"""The program on a processor without CPUID, as gdb makes the real one look: a 386
cannot set the ID bit of EFLAGS, so after each PUSHF that the program executes, the
bit is cleared in the image on the stack (gdb_older_processor.py). A static 32-bit
Linux program runs under gdb itself; a 32-bit Windows program runs under Wine on an
emulated model, and gdb stops it through qemu-user's gdb stub. The glibc builds
cannot be tried: glibc's start-up executes CPUID itself before main. x86-64 builds
take CPUID as given.

The real-mode programs (the BIOS boot program, the DOS program on the stand-in for
DOS) run on qemu-system, stopped through its gdb stub, as a 386 and also as a 286
and an 8086, whose FLAGS bits 12-15 gdb holds clear or set in the same way: on
those, none of the compiled code may run, and the start before it is held to 8086
instructions, which the disassembly shows, but for one SMSW, which of the three only
the 286 reaches. The DOS program on DOS 1 as an 8086 gets its one line and asks
nothing more of DOS."""
import json
import os
import pathlib
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import (DOS_1_CALLS, DOS_1_LINE, NEXT_DEVICE, NO_CPUID_LINE, PRESS_A_KEY, attempts, command, disassembly,
                     line_ends, main, program_stderr, require_runner, run_program, symbol, under_wine)
from models import MODELS, expected_from_dump, expected_report
from tools import GDB, on_gdb_stub, require_seabios, require_tool, run

WINE_MODEL = "athlon"  # any model that Wine starts on: the run under Wine is emulated
GDB_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_older_processor.py")


def gdb_settings(instructions, processor, folder, real_mode_base=None):
    """What the gdb script needs: the PUSHFs, with the bytes each pushes, the CPUIDs and
    SMSWs it counts, the processor it makes this one look like. A real-mode program lies
    in memory from linear address `real_mode_base` on; its PUSHF pushes 2 bytes, and
    PUSHFL 4, which is what PUSHF pushes in a 32-bit program."""
    base = real_mode_base or 0
    settings = {"processor": processor, "result": os.path.join(folder, "result"),
                "pushf": {base + address: 2 if real_mode_base is not None and mnemonic == "pushf" else 4
                          for address, _, mnemonic, _ in instructions if mnemonic.startswith("pushf")},
                "counted": {name: [base + address for address, _, mnemonic, _ in instructions if mnemonic == name]
                            for name in ("cpuid", "smsw")}}
    if real_mode_base is not None:
        settings["real_mode"] = True
    return settings


def gdb_script(settings, *program):
    """gdb's arguments that run the gdb script with `settings` (on `program`)."""
    return ["-ex", f"python settings = {settings!r}", "-x", GDB_SCRIPT, *program]


class WithoutCpuid(unittest.TestCase):
    def setUp(self):
        require_tool("gdb")
        self.cpu = WINE_MODEL if under_wine(self.build) else None
        require_runner(self.build, emulated=self.cpu is not None)

    def under_gdb(self, hide_cpuid):
        """What the program wrote to standard output and error, and the counts of the
        PUSHF and CPUID instructions it executed, with its exit status."""
        instructions, _ = disassembly(self.build.program)
        with tempfile.TemporaryDirectory() as folder:
            settings = gdb_settings(instructions, "386" if hide_cpuid else None, folder)

            if under_wine(self.build):
                settings["socket"] = os.path.join(folder, "gdb")

                def under_the_stub():  # which listens once Wine's prefix is ready
                    gdb, pid, program = on_gdb_stub(command(self.build, self.build.program, self.cpu),
                                                    settings["socket"], gdb_script(settings), timeout=120,
                                                    env=dict(os.environ, QEMU_GDB=settings["socket"]))
                    return pid, program.stderr, (gdb, program.stdout, program.stderr, program.returncode)
                gdb, out, err, status = attempts(self.build, under_the_stub)
            else:
                settings.update(out=os.path.join(folder, "out"), err=os.path.join(folder, "err"))
                gdb = run(GDB + gdb_script(settings, self.build.program))
                out, err = (pathlib.Path(settings[name]).read_bytes() for name in ("out", "err"))
            self.assertEqual(gdb.returncode, 0, gdb.stderr)
            counts = json.loads(pathlib.Path(settings["result"]).read_bytes())
        if under_wine(self.build):
            self.assertEqual(status, counts["status"])
        return out, program_stderr(err), counts

    def test_a_386_gets_one_line_status_2_and_no_cpuid(self):
        out, err, counts = self.under_gdb(hide_cpuid=True)
        self.assertEqual((out, err, counts["status"]),
                         (b"", line_ends(self.build, NO_CPUID_LINE), 2))
        self.assertEqual(counts["cpuid"], 0)
        self.assertGreater(counts["pushf"], 0)

    def test_the_same_binary_under_gdb_unchanged_prints_the_report(self):
        dump = run_program(self.build, command(self.build, self.build.oracle, self.cpu)).stdout
        expected, expected_status = expected_from_dump(self.build, dump)
        out, err, counts = self.under_gdb(hide_cpuid=False)
        self.assertEqual((out, err, counts["status"]), (expected, b"", expected_status))
        # Every query was seen: leaves 0 and 0x80000000, and the brand's three.
        self.assertEqual(counts["cpuid"], 5 if expected_status == 0 else 2)
        self.assertGreater(counts["pushf"], 0)


def real_mode_base(build):
    """What turns a real-mode program's linked addresses into the linear ones where it
    runs: nothing for the boot program, which the BIOS loads at 0000:7C00, where it is
    linked; for the DOS program, the start of the stand-in's PROGRAM_SEGMENT
    (tests/fixtures/dos_stand_in.S, its symbols in its ELF image beside it), at whose
    offset 100h it loads a .COM program, as DOS would in a segment of its choosing."""
    if build.system == "bios":
        return 0
    return symbol(os.path.splitext(build.stand_in)[0] + ".elf", "PROGRAM_SEGMENT") * 16


REAL_MODE_MODEL = "Haswell"  # one with a brand: without the check, the report would show
# The 8086's instructions as objdump spells them in 16-bit code (-M i8086), without an
# operand or address size prefix, with or without a size suffix (b, w). What the 80186 added (PUSH of an immediate, PUSHA,
# ENTER, a shift by an immediate count, IMUL by an immediate) and every later
# addition are not among them, nor is any 32-bit register.
I8086 = re.compile(r"(mov|push|pop|pushf|popf|xchg|lea|lds|les|lahf|sahf|cbw|cwd|xlat|in|out|add|adc|sub|sbb|cmp"
                   r"|inc|dec|neg|not|and|or|xor|test|mul|imul|div|idiv|shl|sal|shr|sar|rol|ror|rcl|rcr|aaa|aas|aam"
                   r"|aad|daa|das|jmp|ljmp|call|lcall|ret|lret|iret|int|int3|into|j[a-z]+|loop|loope|loopne|jcxz"
                   r"|lods|stos|movs|cmps|scas|rep[a-z]*|cli|sti|cld|std|clc|stc|cmc|hlt|nop|wait|lock)[bw]?")
LATER_OPERANDS = re.compile(r"%e[a-z]{2}|%[fg]s|%cr|%dr")


def beyond_8086(mnemonic, operands):
    if not I8086.fullmatch(mnemonic) or LATER_OPERANDS.search(operands):
        return True
    base, immediate = mnemonic.rstrip("bw"), operands.startswith("$")
    return (base == "push" and immediate) or (base in ("shl", "sal", "shr", "sar", "rol", "ror", "rcl", "rcr")
                                               and immediate) or (base == "imul" and "," in operands)


class RealModeUnderGdb(unittest.TestCase):
    """What the real-mode classes share: a run of the program made to look older."""
    maxDiff = None

    def setUp(self):
        require_tool("gdb")
        require_seabios()

    def as_older(self, processor, *runner_options):
        """The run of the program on REAL_MODE_MODEL made to look like `processor`: its
        standard output (the serial line for the BIOS program), its standard error and
        status (the DOS program; for the BIOS program, what followed the key, and
        bios-run's status), and the gdb script's counts."""
        instructions, _ = disassembly(self.build.symbols, real_mode=True)
        with tempfile.TemporaryDirectory() as folder:
            settings = gdb_settings(instructions, processor, folder, real_mode_base(self.build))
            settings["socket"] = os.path.join(folder, "gdb")
            options = ["--gdb", settings["socket"], "--cpu", REAL_MODE_MODEL, *runner_options]
            if self.build.system == "dos":
                options += ["--stand-in", self.build.stand_in]
            gdb, _, program = on_gdb_stub(self.build.runner + options + [self.build.program], settings["socket"],
                                          gdb_script(settings))
            out, err = program.stdout, program.stderr
            self.assertEqual(gdb.returncode, 0, gdb.stderr)
            counts = json.loads(pathlib.Path(settings["result"]).read_bytes())
        if self.build.system == "bios":
            err = err.splitlines(keepends=True)[-1]  # bios-run's last line: what followed the key
        return out, err, program.returncode, counts

    def expected(self, report, status):
        """What the runner shows of a run whose report (or line) is `report`."""
        if self.build.system == "bios":
            return (report + line_ends(self.build, PRESS_A_KEY),
                    (NEXT_DEVICE + "\n").encode(), 0)
        return (report, b"", status) if status != 2 else (b"", report, 2)


class RealModeWithoutCpuid(RealModeUnderGdb):
    def test_on_each_processor_before_cpuid_the_message_and_no_cpuid(self):
        no_cpuid = line_ends(self.build, NO_CPUID_LINE)
        for processor in ("386", "286", "8086"):
            with self.subTest(processor=processor):
                out, err, status, counts = self.as_older(processor)
                self.assertEqual((out, err, status), self.expected(no_cpuid, 2))
                self.assertEqual(counts["cpuid"], 0)
                # Before the 386, the compiled code never ran: it alone pushes 4 bytes.
                self.assertEqual(counts["pushf32"] > 0, processor == "386")
                # SMSW runs only where bits 12-15 stayed clear: past the 8086's branch,
                # and not where a 386 sets them.
                self.assertEqual(counts["smsw"], 1 if processor == "286" else 0)

    def test_the_same_program_unchanged_under_gdb_prints_the_report(self):
        report, status = expected_report(self.build, *MODELS[REAL_MODE_MODEL].answer)
        out, err, code, counts = self.as_older(None)
        self.assertEqual((out, err, code), self.expected(report, status))
        self.assertEqual(counts["cpuid"], 5)

    def test_the_start_holds_only_8086_instructions_before_the_compiled_code(self):
        # From the entry to the end of the start (start_end, in the linker script),
        # but for the two that follow the check on a 386 (zeroing ESP's upper half and
        # the call of the compiled code) and one SMSW, a 286 instruction, reached only
        # where the 8086 and 80186 branch was not taken (as gdb counts it in
        # test_on_each_processor_before_cpuid_the_message_and_no_cpuid): it tells a 286
        # from a 386 or later in virtual-8086 mode.
        instructions, _ = disassembly(self.build.symbols, real_mode=True)
        start_end = symbol(self.build.symbols, "start_end")
        start = [(address, mnemonic, operands) for address, _, mnemonic, operands in instructions if address < start_end]
        on_the_386 = [i for i, (_, mnemonic, _) in enumerate(start) if mnemonic == "calll"]
        self.assertEqual(len(on_the_386), 1, start)
        smsw = [i for i, (_, mnemonic, _) in enumerate(start) if mnemonic == "smsw"]
        self.assertEqual(len(smsw), 1, start)
        allowed = {on_the_386[0] - 1, on_the_386[0], smsw[0]}
        self.assertEqual([start[on_the_386[0] - 1][1], start[on_the_386[0]][1]], ["movzwl", "calll"])
        beyond = [(hex(address), mnemonic, operands) for i, (address, mnemonic, operands) in enumerate(start)
                  if i not in allowed and beyond_8086(mnemonic, operands)]
        self.assertEqual(beyond, [])
        self.assertGreater(len(start), 20)


class DosOneOnAnOlderProcessor(RealModeUnderGdb):
    def test_on_dos_1_an_8086_gets_the_line_and_nothing_after_it(self):
        # A DOS 1 PC has an 8088: what follows the line in the program is for DOS 2 and
        # the 386, and none of it may run. The compiled code alone pushes 4 bytes.
        with tempfile.TemporaryDirectory() as folder:
            calls = os.path.join(folder, "calls")
            out, err, status, counts = self.as_older("8086", "--dos", "1", "--calls", calls)
            made = pathlib.Path(calls).read_text().splitlines()
        self.assertEqual((out, err, status, made), (line_ends(self.build, DOS_1_LINE), b"", 0, DOS_1_CALLS))
        self.assertEqual(counts["pushf32"], 0)


if __name__ == "__main__":
    main(__doc__, [WithoutCpuid, RealModeWithoutCpuid, DosOneOnAnOlderProcessor])
