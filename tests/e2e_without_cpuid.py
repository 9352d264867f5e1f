#!/usr/bin/env python3
"""The program on a processor without CPUID, as gdb makes the real one look: a 386
cannot set the ID bit of EFLAGS, so after each PUSHF that the program executes, the
bit is cleared in the image on the stack (gdb_as_386.py). A static 32-bit Linux
program runs under gdb itself; a 32-bit Windows program runs under Wine on an
emulated model, and gdb stops it through qemu-user's gdb stub. The glibc builds
cannot be tried: glibc's start-up executes CPUID itself before main. x86-64 builds
take CPUID as given."""
import json
import os
import pathlib
import subprocess
import tempfile
import time
import unittest

from harness import (command, disassembly, expected_from_dump, line_ends, main, program_stderr, require_runner,
                     require_tool, run, under_wine)

WINE_MODEL = "athlon"  # any model that Wine starts on: the run under Wine is emulated
GDB_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_as_386.py")


class WithoutCpuid(unittest.TestCase):
    def setUp(self):
        require_tool("gdb")
        self.cpu = WINE_MODEL if under_wine(self.build) else None
        require_runner(self.build, emulated=self.cpu is not None)

    def under_gdb(self, hide_cpuid):
        """What the program wrote to standard output and error, and the counts of the
        PUSHF and CPUID instructions it executed, with its exit status."""
        instructions, _ = disassembly(self.build.program)
        settings = {"hide_cpuid": hide_cpuid,
                    "pushf": [address for address, _, mnemonic, _ in instructions if mnemonic.startswith("pushf")],
                    "cpuid": [address for address, _, mnemonic, _ in instructions if mnemonic == "cpuid"]}
        with tempfile.TemporaryDirectory() as folder:
            settings["result"] = os.path.join(folder, "result")

            def gdb_command():
                return ["gdb", "-batch", "-nx", "-ex", f"python settings = {settings!r}", "-x", GDB_SCRIPT]

            if under_wine(self.build):
                settings["socket"] = os.path.join(folder, "gdb")
                program = subprocess.Popen(command(self.build, self.build.program, self.cpu),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           env=dict(os.environ, QEMU_GDB=settings["socket"]))
                for _ in range(1200):  # qemu opens the socket once Wine's prefix is ready
                    if os.path.exists(settings["socket"]) or program.poll() is not None:
                        break
                    time.sleep(0.1)
                gdb = run(gdb_command())
                out, err = program.communicate(timeout=120)
            else:
                settings.update(out=os.path.join(folder, "out"), err=os.path.join(folder, "err"))
                gdb = run(gdb_command() + [self.build.program])
                out, err = (pathlib.Path(settings[name]).read_bytes() for name in ("out", "err"))
            self.assertEqual(gdb.returncode, 0, gdb.stderr)
            counts = json.loads(pathlib.Path(settings["result"]).read_bytes())
        if under_wine(self.build):
            self.assertEqual(program.returncode, counts["status"])
        return out, program_stderr(err), counts

    def test_a_386_gets_one_line_status_2_and_no_cpuid(self):
        out, err, counts = self.under_gdb(hide_cpuid=True)
        self.assertEqual((out, err, counts["status"]),
                         (b"", line_ends(self.build, b"whichcpu: this processor has no CPUID instruction\n"), 2))
        self.assertEqual(counts["cpuid"], 0)
        self.assertGreater(counts["pushf"], 0)

    def test_the_same_binary_under_gdb_unchanged_prints_the_report(self):
        dump = run(command(self.build, self.build.oracle, self.cpu)).stdout
        expected, expected_status = expected_from_dump(self.build, dump)
        out, err, counts = self.under_gdb(hide_cpuid=False)
        self.assertEqual((out, err, counts["status"]), (expected, b"", expected_status))
        # Every query was seen: leaves 0 and 0x80000000, and the brand's three.
        self.assertEqual(counts["cpuid"], 5 if expected_status == 0 else 2)
        self.assertGreater(counts["pushf"], 0)


if __name__ == "__main__":
    main(__doc__, [WithoutCpuid])
