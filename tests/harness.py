"""What the test harnesses share: one `run`, the build under test handed to each test
class, how a program runs (natively, under qemu-user, under Wine), the report that a
processor's raw answer calls for, one outcome shape for a case run on an emulated
processor, what objdump reads of a program, and what a missing tool means (a skip,
and under CI=true a failure)."""
import argparse
import concurrent.futures
import dataclasses
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

BRAND_LEAVES_FROM = 0x80000004
OBJDUMP = "objdump"  # the machine's binutils read ELF and PE alike


def run(argv, timeout=120, **kwargs):
    """Runs a command to its end, its output captured and no input; the completed
    process, whatever its status: the caller judges it."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, timeout=timeout, **kwargs)


def succeed(argv, timeout=900, **kwargs):
    """`run` for a step that must succeed: its output, or an error that shows what it
    printed."""
    result = run(argv, timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{argv[0]} exited {result.returncode}: {(result.stderr or b'').decode(errors='replace')}")
    return result.stdout


def main(description, classes, add_arguments):
    """Runs the test classes named on the command line (all by default), each given
    the parsed arguments as its `build`."""
    parser = argparse.ArgumentParser(description=description)
    add_arguments(parser)
    parser.add_argument("suites", nargs="*", help="test classes to run: " + ", ".join(c.__name__ for c in classes))
    build = parser.parse_args()
    suite = unittest.TestSuite()
    for test_class in classes:
        if not build.suites or test_class.__name__ in build.suites:
            bound = type(test_class.__name__, (test_class,), {"build": build, "__doc__": test_class.__doc__,
                                                     "__module__": test_class.__module__})
            suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(bound))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)


def add_program_arguments(parser):
    """The arguments of every end-to-end harness: the program and how it runs."""
    parser.add_argument("--program", required=True, help="the whichcpu program under test")
    parser.add_argument("--dump", required=True, help="the cpuid_dump oracle, built the same way")
    parser.add_argument("--bits", type=int, choices=(32, 64), default=64)
    parser.add_argument("--qemu", required=True, help="qemu-x86_64 or qemu-i386, for emulated models")
    parser.add_argument("--wine", help="cmake/toolchains/wine-run: the program is a Windows program")
    parser.add_argument("--static", action="store_true", help="the program is linked statically")


# What a missing tool means.

def missing(what):
    """Skips the test for want of `what`; under CI=true that is a failure."""
    if os.environ.get("CI") == "true":
        raise AssertionError(f"{what} is missing (CI=true: a missing tool is a failure)")
    raise unittest.SkipTest(f"{what} is missing")


def require_tool(tool):
    """Goes on when `tool` is a command on PATH or an executable path."""
    if not shutil.which(tool):
        missing(tool)


def chroot_command():
    """The command that runs a program in another root: chroot, in a user namespace of
    its own for an ordinary user, which makes them root enough to chroot."""
    chroot = [shutil.which("chroot") or "/usr/sbin/chroot"]
    if os.geteuid() != 0:
        chroot = ["unshare", "--map-root-user"] + chroot
        if run(chroot + ["/", "true"]).returncode != 0:
            missing("a user namespace to chroot in")
    return chroot


# How a program of the build runs.

def require_runner(build, emulated=False):
    """Goes on when what runs the build's programs is here: Wine's loader (as wine-run
    names it) for a Windows program, and qemu-user for an emulated processor."""
    if build.wine:
        require_tool(build.wine)
        require_tool(succeed([build.wine, "--bits", str(build.bits), "--loader"]).decode().strip())
    if emulated:
        require_tool(build.qemu)


def command(build, program, cpu=None):
    """The command line that runs `program` natively or under Wine, on the host's
    processor or on the emulated model `cpu`."""
    if build.wine:
        return [build.wine, "--bits", str(build.bits)] + (["--cpu", cpu] if cpu else []) + [program]
    if cpu is not None:
        return [build.qemu, "-cpu", cpu, program]
    return [program]


def program_stderr(stderr):
    """What the program wrote to standard error, without the emulator's own warnings."""
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"qemu-") or b": warning: " not in line)


def line_ends(build, text):
    """Windows text-mode streams write each line feed as CR LF."""
    return text.replace(b"\n", b"\r\n") if build.wine else text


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
    if registers[0x80000000][0] >= BRAND_LEAVES_FROM:
        brand = b"".join(struct.pack("<4I", *registers[leaf])
                         for leaf in (0x80000002, 0x80000003, 0x80000004)).split(b"\0")[0]
    return expected_report(build, vendor, brand)


# A case run on an emulated processor.

@dataclasses.dataclass
class Outcome:
    """The program on one model: refused (why the loader or the C runtime did not
    start there, as the oracle built the same way shows), or ran, with the report the
    model's raw answer calls for and what the program did, each as (stdout, status,
    stderr)."""
    cpu: str
    refused: str = None
    expected: tuple = None
    actual: tuple = None


def on_model(build, cpu):
    dump = run(command(build, build.dump, cpu))
    if dump.returncode != 0:
        return Outcome(cpu, refused=program_stderr(dump.stderr).decode(errors="replace").strip()
                       or f"status {dump.returncode}")
    result = run(command(build, build.program, cpu))
    return Outcome(cpu, expected=expected_from_dump(build, dump.stdout) + (b"",),
                   actual=(result.stdout, result.returncode, program_stderr(result.stderr)))


def check_models(test, cases, workers=None):
    """Runs the program on each model in `cases` side by side and checks each that
    ran. `cases` maps a model to the (vendor, brand) it is known to answer, or to
    None. Reports the refused ones and returns them, model to reason, for the caller
    to judge."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or len(cases)) as pool:
        outcomes = list(pool.map(lambda cpu: on_model(test.build, cpu), cases))
    refused = {}
    for outcome in outcomes:
        if outcome.refused is not None:
            refused[outcome.cpu] = outcome.refused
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


# What objdump reads of a program.

def disassembly(program):
    """(address, function, mnemonic, operands) of every instruction in the program's
    code, and its entry point."""
    require_tool(OBJDUMP)
    entry = int(re.search(r"start address 0x([0-9a-f]+)", succeed([OBJDUMP, "-f", program]).decode())[1], 16)
    listing = succeed([OBJDUMP, "-d", "--no-show-raw-insn", program]).decode()
    instructions, function = [], None
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            function = header[1]
        fields = re.match(r"^ *([0-9a-f]+):\t(\S+) *(.*)$", line)
        if fields:
            instructions.append((int(fields[1], 16), function, fields[2], fields[3]))
    return instructions, entry
