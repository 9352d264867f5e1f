"""The harness that every Python suite runs through: `main`, which hands each test
class the build under test as its description (build.json, which CMake writes) and,
for a Windows build, a Wine instance of the test's own (wine_instance.py); how a
program of the build runs (natively, under qemu-user, under Wine); what the programs
print besides the report; and what binutils read of a program (its instructions, its
symbols). Beside it: tools.py (running commands, and what a missing tool means),
models.py (emulated processors and the reports their answers call for),
wine_instance.py and packing.py (packing a build, copies of the sources)."""
import argparse
import contextlib
import os
import re
import sys
import tempfile
import types
import unittest

from tools import require_tool, started_run, succeed
from wine_instance import WineInstance

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import build_description  # noqa: E402  the one reader of build.json and the presets

# What a program that a firmware started says after its report (src/firmware/press_a_key.h).
PRESS_A_KEY = b"Press a key to continue.\n"
# What the DOS program says on DOS 1 (dos.cpp's dos_version_line), and all it may ask
# of DOS 1, as dos-run --calls lists it: the version, the line, the end.
DOS_1_LINE = b"whichcpu: this program needs DOS 2.0 or later\n"
DOS_1_CALLS = ["int 21h AH=30h", "int 21h AH=09h", "int 20h"]
# What the program says on a processor without CPUID (report.h's no_cpuid_line).
NO_CPUID_LINE = b"whichcpu: this processor has no CPUID instruction\n"
# What bios-run says last of a machine that went on to the next boot device after the key.
NEXT_DEVICE = "after the key: next boot device"
OBJDUMP = "objdump"  # the machine's binutils read ELF and PE alike


def description_of(build_folder):
    """What a build is, as CMake wrote it into build.json (cmake/build-description.cmake),
    its fields as attributes."""
    return types.SimpleNamespace(**build_description.description(build_folder))


def main(doc, classes):
    """Runs the test classes named on the command line (all by default), each given the
    build's description as its `build`."""
    parser = argparse.ArgumentParser(description=doc)
    parser.add_argument("--build-description", required=True, help="build.json of the build under test")
    parser.add_argument("suites", nargs="*", help="test classes to run: " + ", ".join(c.__name__ for c in classes))
    arguments = parser.parse_args()
    build = description_of(os.path.dirname(os.path.abspath(arguments.build_description)))
    cleanups = contextlib.ExitStack()
    if under_wine(build):
        # One Wine instance for the test's programs, booted at the first of them.
        folder = cleanups.enter_context(tempfile.TemporaryDirectory(prefix="whichcpu-wine-"))
        build.wine = WineInstance(build.runner, folder, cleanups.callback)
    suite = unittest.TestSuite()
    for test_class in classes:
        if not arguments.suites or test_class.__name__ in arguments.suites:
            bound = type(test_class.__name__, (test_class,), {"build": build, "__doc__": test_class.__doc__,
                                                     "__module__": test_class.__module__})
            suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(bound))
    passed = False
    try:
        passed = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    finally:
        try:
            cleanups.close()
        except AssertionError as failure:
            print(f"the clean-up failed: {failure}", file=sys.stderr)
            passed = False
    sys.exit(0 if passed else 1)


# How a program of the build runs.

def under_wine(build):
    # A build that makes no program of its own (release-command) runs none anywhere.
    return getattr(build, "runs_under", None) == "wine"


def require_runner(build, emulated=False):
    """Goes on when what runs the build's programs is here: Wine's loader (as wine-run
    names it) for a Windows program, and qemu-user for an emulated processor."""
    if under_wine(build):
        require_tool(build.runner[0])
        require_tool(succeed(build.runner + ["--loader"]).decode().strip())
    if emulated:
        require_tool(build.qemu)


def command(build, program, cpu=None):
    """The command line that runs `program` natively or under Wine (in the test's
    instance), on the host's processor or on the emulated model `cpu`."""
    if under_wine(build):
        return build.wine.command([program], cpu)
    if cpu is not None:
        return [build.qemu, "-cpu", cpu, program]
    return [program]


def attempts(build, attempt):
    """What `attempt()` gives, which starts one program of the build: under Wine made
    once more where Wine failed that start (WineInstance.attempts)."""
    return build.wine.attempts(attempt) if under_wine(build) else attempt()[2]


def run_program(build, argv, **kwargs):
    """`run` of a command that starts one program of the build (`command`)."""
    return attempts(build, lambda: started_run(argv, **kwargs))


def program_stderr(stderr):
    """What the program wrote to standard error, without the emulator's own warnings."""
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"qemu-") or b": warning: " not in line)


def line_ends(build, text):
    """`text` with each line feed as the build's programs end a line: its description's
    line end (CR LF but on Linux: cmake/platform.cmake says why)."""
    return text.replace(b"\n", build.line_end.encode())

# What binutils read of a program.

def disassembly(program, real_mode=False):
    """(address, function, mnemonic, operands) of every instruction in the program's
    code, and its entry point; as 16-bit code for a real-mode program."""
    require_tool(OBJDUMP)
    entry = int(re.search(r"start address 0x([0-9a-f]+)", succeed([OBJDUMP, "-f", program]).decode())[1], 16)
    listing = succeed([OBJDUMP, "-d", "--no-show-raw-insn"] + (["-M", "i8086"] if real_mode else []) +
                      [program]).decode()
    instructions, function = [], None
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            function = header[1]
        fields = re.match(r"^ *([0-9a-f]+):\t(\S+) *(.*)$", line)
        if fields:
            instructions.append((int(fields[1], 16), function, fields[2], fields[3]))
    return instructions, entry


def symbol(image, name):
    """The value of one of the symbols of an ELF image, as nm lists them: a real-mode
    program's (its start's and its linker script's), a fixture's."""
    return int(re.search(rf"(?m)^([0-9a-f]+) \w {name}$", succeed(["nm", image]).decode())[1], 16)


def sections(program):
    """name -> (size, flags) of each section of a program, as `objdump -h` reads them
    (for a PE image, the size is its VirtualSize where that is the smaller; the flags
    as binutils name them: CODE for executable, READONLY where it is not writable)."""
    require_tool(OBJDUMP)
    listing = succeed([OBJDUMP, "-h", program]).decode()
    return {name: (int(size, 16), set(flags.split(", ")))
            for name, size, flags in re.findall(r"(?m)^ *\d+ (\S+) +([0-9a-f]+) .*\n +(.*)$", listing)}


def section_contents(program, name):
    """The bytes of one section of a program, as `objdump -s` dumps them."""
    require_tool(OBJDUMP)
    dump = succeed([OBJDUMP, "-s", "-j", name, program]).decode()
    return b"".join(bytes.fromhex("".join(re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})", line)[1].split()))
                    for line in dump.splitlines() if re.match(r"^ [0-9a-f]+ [0-9a-f]", line))
