#!/usr/bin/env python3
"""A shipped 32-bit program holds and executes nothing that a 486 lacks, apart from
CPUID behind its check. The disassembly shows what the file holds; qemu's log of the
code it translated (-d in_asm) shows what a run executed inside the program's own
code. A 486 cannot start Wine, so a Windows program runs on later models and the log
is checked instead; a Linux program runs straight under qemu-i386 the same way."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import command, disassembly, main, require_runner, run_program
from tools import in_parallel

# Instructions that a 486 lacks, as objdump and qemu spell them (AT&T, with or without
# a size suffix): the Pentium's (RDTSC, RDMSR, CMPXCHG8B, MMX), the P6's (CMOV, FCMOV,
# FCOMI, RDPMC, SYSENTER, the long NOPs and hint NOPs of 0F 18-1F, ENDBR among them)
# and later ones. CPUID is not among them: late 486s have it, and the program
# executes it only once it has checked for it (e2e_without_cpuid.py).
BEYOND_486 = re.compile(r"cmov|fcmov|fu?comi|rdtsc|rdmsr|wrmsr|rdpmc|cmpxchg(8|16)b|sys(enter|exit|call|ret)"
                        r"|fxsave|fxrstor|xsave|xrstor|prefetch|movnt|[lms]fence|clflush|popcnt|lzcnt|tzcnt"
                        r"|movbe|crc32|rdrand|rdseed|endbr|f?emms")
NEWER_REGISTERS = re.compile(r"%[xyz]?mm")  # MMX, SSE and AVX registers
# The runs whose code is logged: pentium3 is a model with CMOV, so that a run goes on
# past one and shows all.
RUNS = [("report", "coreduo", None, 0), ("no-brand notice", "pentium3", None, 255),
        ("write error", "pentium3", "/dev/full", 1)]


def beyond_486(mnemonic, operands):
    return bool(BEYOND_486.match(mnemonic) or NEWER_REGISTERS.search(operands)
                or (mnemonic.startswith("nop") and operands.strip()))


def executed_instructions(log):
    """(address, mnemonic, operands) of each instruction in qemu's translation log."""
    for line in log.splitlines():
        fields = re.match(r"^0x([0-9a-f]+): +(?:[0-9a-f]{2} )+ +(\S+) *(.*)$", line)
        if fields:
            yield int(fields[1], 16), fields[2], fields[3]


class On486(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.instructions, self.entry = disassembly(self.build.program)
        self.assertGreater(len(self.instructions), 50)

    def test_the_program_holds_no_instruction_a_486_lacks(self):
        found = [f"{address:#x} <{function}>: {mnemonic} {operands}"
                 for address, function, mnemonic, operands in self.instructions if beyond_486(mnemonic, operands)]
        self.assertEqual(found, [], f"{len(found)} instructions that a 486 lacks")

    def test_no_run_executes_an_instruction_a_486_lacks(self):
        require_runner(self.build, emulated=True)
        start = min(address for address, *_ in self.instructions)
        end = max(address for address, *_ in self.instructions) + 16
        functions = {address: function for address, function, *_ in self.instructions}

        def run_logged(case):
            name, cpu, output, status = case
            with tempfile.TemporaryDirectory() as folder:
                log = os.path.join(folder, "in_asm")
                env = dict(os.environ, QEMU_LOG="in_asm", QEMU_LOG_FILENAME=log,
                           QEMU_DFILTER=f"{start:#x}..{end - 1:#x}")
                with open(output or os.devnull, "wb") as out:
                    result = run_program(self.build, command(self.build, self.build.program, cpu), env=env, stdout=out)
                with open(log) as text:
                    return result.returncode, list(executed_instructions(text.read()))

        for (name, cpu, _, status), (returncode, executed) in in_parallel(run_logged, RUNS).items():
            with self.subTest(run=name, cpu=cpu):
                self.assertEqual(returncode, status)
                addresses = {address for address, *_ in executed}
                self.assertIn(self.entry, addresses, "the log does not show the program's own code")
                found = [f"{address:#x} <{functions.get(address)}>: {mnemonic} {operands}"
                         for address, mnemonic, operands in executed
                         if start <= address < end and beyond_486(mnemonic, operands)]
                self.assertEqual(found, [], f"executed {len(found)} instructions that a 486 lacks")


if __name__ == "__main__":
    main(__doc__, [On486])
