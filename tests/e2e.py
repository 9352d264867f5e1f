#!/usr/bin/env python3
"""End-to-end tests of the built whichcpu program.

The expected report is worked out from the processor's raw answer, as printed by the
cpuid_dump oracle built with the same toolchain; on the host it is checked against the
kernel's /proc/cpuinfo as well. With --qemu the program also runs on emulated
processor models; with --wine the program is a Windows console program run under Wine.

Under CI=true a missing tool fails the run instead of skipping.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from missing_tools import chroot_command, require_tool

ARGS = None  # set in main()
OBJDUMP = "objdump"  # the machine's binutils read ELF and PE alike
BRAND_LEAVES_FROM = 0x80000004


def wine_loader():
    return "/usr/lib/wine/wine64" if ARGS.bits == 64 else "/usr/lib/wine/wine"


def command(program, cpu=None):
    """The command line that runs `program` natively or under Wine, on the host's
    processor or on an emulated cpu."""
    if ARGS.wine:
        return [ARGS.wine, "--bits", str(ARGS.bits)] + (["--cpu", cpu] if cpu else []) + [program]
    if cpu is not None:
        return [ARGS.qemu, "-cpu", cpu, program]
    return [program]


def run(argv, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, timeout=120, **kwargs)


def program_stderr(stderr):
    """What the program wrote to standard error, without the emulator's own warnings."""
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"qemu-") or b": warning: " not in line)


def line_ends(text):
    """Windows text-mode streams write each line feed as CR LF."""
    return text.replace(b"\n", b"\r\n") if ARGS.wine else text


def expected_report(vendor, brand):
    """The report and exit status for a vendor and a brand (None: no brand offered)."""
    report = b"Vendor reported:\n'" + vendor + b"'\n"
    if brand is None:
        return line_ends(report + b"No CPU Brand available...\n"), 255
    return line_ends(report + b"Brand reported:\n'" + brand + b"'\n"), 0


def expected_from_dump(dump_output):
    """The report and exit status that the raw registers call for."""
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
    return expected_report(vendor, brand)


def report_lines(stdout):
    """The text inside the quotes of the vendor line and, if present, the brand line."""
    lines = stdout.replace(b"\r\n", b"\n").split(b"\n")
    vendor = lines[1][1:-1]
    brand = lines[3][1:-1] if lines[2] == b"Brand reported:" else None
    return vendor, brand


class Host(unittest.TestCase):
    """The program on the machine's own processor (natively or under Wine)."""

    @classmethod
    def setUpClass(cls):
        if ARGS.wine:
            require_tool(wine_loader())
        dump = run(command(ARGS.dump))
        assert dump.returncode == 0, dump.stderr
        cls.expected, cls.expected_status = expected_from_dump(dump.stdout)

    def assert_report(self, result):
        self.assertEqual(result.stdout, self.expected)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, self.expected_status)

    def test_report_is_the_processors_own_answer(self):
        self.assert_report(run(command(ARGS.program)))

    def test_agrees_with_the_kernel(self):
        try:
            with open("/proc/cpuinfo", "rb") as cpuinfo:
                fields = dict(line.split(b":", 1) for line in cpuinfo.read().split(b"\n\n")[0].splitlines()
                              if b":" in line)
        except OSError:
            self.skipTest("no /proc/cpuinfo")
        vendor, brand = report_lines(run(command(ARGS.program)).stdout)
        self.assertEqual(vendor, fields[b"vendor_id\t"].strip())
        if brand is not None:
            # The kernel trims the spaces around the brand; the program keeps them.
            self.assertEqual(brand.strip(b" "), fields[b"model name\t"].strip())

    def test_arguments_and_environment_change_nothing(self):
        for arguments, environment in [
            (["--help"], None),
            (["-v", "x" * 4000, ""], None),
            ([], {}),
            (["--version"], {"LANG": "de_DE.UTF-8", "LC_ALL": "C", "POSIXLY_CORRECT": "1"}),
        ]:
            with self.subTest(arguments=arguments, environment=environment):
                if ARGS.wine and environment is not None:
                    environment = dict(environment, **{k: v for k, v in os.environ.items()
                                                       if k in ("WINEPREFIX", "PATH", "HOME")})
                self.assert_report(run(command(ARGS.program) + arguments, env=environment))

    def test_same_bytes_through_a_pipe_and_into_a_file(self):
        pipe = subprocess.Popen(command(ARGS.program), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        reader = subprocess.run(["cat"], stdin=pipe.stdout, stdout=subprocess.PIPE, timeout=120)
        pipe.stdout.close()
        self.assertEqual(pipe.stderr.read(), b"")
        pipe.stderr.close()
        self.assertEqual(pipe.wait(timeout=120), self.expected_status)
        self.assertEqual(reader.stdout, self.expected)
        with tempfile.TemporaryFile() as file:
            result = run(command(ARGS.program), stdout=file)
            file.seek(0)
            self.assertEqual(file.read(), self.expected)
            self.assertEqual(result.returncode, self.expected_status)
            self.assertEqual(result.stderr, b"")

    def test_full_disk_is_a_write_error(self):
        with open("/dev/full", "wb") as full:
            result = run(command(ARGS.program), stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.replace(b"\r\n", b"\n"),
                         b"whichcpu: write error: No space left on device\n")

    def test_closed_standard_output_is_a_write_error(self):
        result = run(["sh", "-c", 'exec "$@" >&-', "sh"] + command(ARGS.program))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.replace(b"\r\n", b"\n"),
                         b"whichcpu: write error: Bad file descriptor\n")

    def test_reader_gone_ends_like_a_unix_tool(self):
        if ARGS.wine:
            self.skipTest("no SIGPIPE on Windows")
        for ignored, expected_status, expected_stderr in [
            (False, -signal.SIGPIPE, b""),
            (True, 1, b"whichcpu: write error: Broken pipe\n"),
        ]:
            with self.subTest(sigpipe_ignored=ignored):
                read_end, write_end = os.pipe()
                os.close(read_end)
                preexec = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignored else None
                result = run(command(ARGS.program), stdout=write_end, preexec_fn=preexec)
                os.close(write_end)
                self.assertEqual(result.returncode, expected_status)
                self.assertEqual(result.stderr, expected_stderr)


class Static(unittest.TestCase):
    """A static program needs nothing of the system it lands on."""

    def setUp(self):
        if not ARGS.static:
            self.skipTest("the program is not linked statically")

    def test_has_no_program_interpreter(self):
        with open(ARGS.program, "rb") as program:
            elf = program.read()
        self.assertEqual(elf[:5], b"\x7fELF" + bytes([ARGS.bits // 32]))  # ELFCLASS32 or 64
        if ARGS.bits == 64:
            phoff, = struct.unpack_from("<Q", elf, 0x20)
            phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
        else:
            phoff, = struct.unpack_from("<I", elf, 0x1c)
            phentsize, phnum = struct.unpack_from("<HH", elf, 0x2a)
        segment_types = {struct.unpack_from("<I", elf, phoff + i * phentsize)[0] for i in range(phnum)}
        PT_DYNAMIC, PT_INTERP = 2, 3
        self.assertFalse(segment_types & {PT_DYNAMIC, PT_INTERP})

    def test_runs_in_an_empty_root(self):
        chroot = chroot_command()
        expected = expected_from_dump(run(command(ARGS.dump)).stdout)
        with tempfile.TemporaryDirectory() as root:
            shutil.copy(ARGS.program, os.path.join(root, "whichcpu"))
            result = run(chroot + [root, "/whichcpu"], env={})
        self.assertEqual((result.stdout, result.returncode, result.stderr), expected + (b"",))


class WithoutCpuid(unittest.TestCase):
    """The program on a processor without CPUID, as gdb makes the real one look: a 386
    cannot set the ID bit of EFLAGS, so after each PUSHF that the program executes, the
    bit is cleared in the image on the stack (tests/gdb_as_386.py). A static 32-bit
    Linux program runs under gdb itself; a 32-bit Windows program runs under Wine on an
    emulated model, and gdb stops it through qemu-user's gdb stub. The glibc builds
    cannot be tried: glibc's start-up executes CPUID itself before main. x86-64 builds
    take CPUID as given."""

    WINE_MODEL = "athlon"  # any model that Wine starts on: the run under Wine is emulated

    def setUp(self):
        if ARGS.bits != 32 or not (ARGS.static or ARGS.wine):
            self.skipTest("not a 32-bit program whose own code runs first")
        for tool in ["gdb", OBJDUMP] + ([ARGS.qemu, wine_loader()] if ARGS.wine else []):
            require_tool(tool)
        self.cpu = self.WINE_MODEL if ARGS.wine else None

    def under_gdb(self, hide_cpuid):
        """What the program wrote to standard output and error, and the counts of the
        PUSHF and CPUID instructions it executed, with its exit status."""
        instructions, _ = disassembly(ARGS.program)
        settings = {"hide_cpuid": hide_cpuid,
                    "pushf": [address for address, _, mnemonic, _ in instructions if mnemonic.startswith("pushf")],
                    "cpuid": [address for address, _, mnemonic, _ in instructions if mnemonic == "cpuid"]}
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_as_386.py")
        with tempfile.TemporaryDirectory() as folder:
            settings["result"] = os.path.join(folder, "result")

            def gdb_command():
                return ["gdb", "-batch", "-nx", "-ex", f"python settings = {settings!r}", "-x", script]

            if ARGS.wine:
                settings["socket"] = os.path.join(folder, "gdb")
                program = subprocess.Popen(command(ARGS.program, self.cpu), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           env=dict(os.environ, QEMU_GDB=settings["socket"]))
                for _ in range(1200):  # qemu opens the socket once Wine's prefix is ready
                    if os.path.exists(settings["socket"]) or program.poll() is not None:
                        break
                    time.sleep(0.1)
                gdb = run(gdb_command())
                out, err = program.communicate(timeout=120)
            else:
                settings.update(out=os.path.join(folder, "out"), err=os.path.join(folder, "err"))
                gdb = run(gdb_command() + [ARGS.program])
                out, err = (pathlib.Path(settings[name]).read_bytes() for name in ("out", "err"))
            self.assertEqual(gdb.returncode, 0, gdb.stderr)
            counts = json.loads(pathlib.Path(settings["result"]).read_bytes())
        if ARGS.wine:
            self.assertEqual(program.returncode, counts["status"])
        return out, program_stderr(err), counts

    def test_a_386_gets_one_line_status_2_and_no_cpuid(self):
        out, err, counts = self.under_gdb(hide_cpuid=True)
        self.assertEqual((out, err, counts["status"]),
                         (b"", line_ends(b"whichcpu: this processor has no CPUID instruction\n"), 2))
        self.assertEqual(counts["cpuid"], 0)
        self.assertGreater(counts["pushf"], 0)

    def test_the_same_binary_under_gdb_unchanged_prints_the_report(self):
        expected, expected_status = expected_from_dump(run(command(ARGS.dump, self.cpu)).stdout)
        out, err, counts = self.under_gdb(hide_cpuid=False)
        self.assertEqual((out, err, counts["status"]), (expected, b"", expected_status))
        # Every query was seen: leaves 0 and 0x80000000, and the brand's three.
        self.assertEqual(counts["cpuid"], 5 if expected_status == 0 else 2)
        self.assertGreater(counts["pushf"], 0)


# Instructions that a 486 lacks, as objdump and qemu spell them (AT&T, with or without
# a size suffix): the Pentium's (RDTSC, RDMSR, CMPXCHG8B, MMX), the P6's (CMOV, FCMOV,
# FCOMI, RDPMC, SYSENTER, the long NOPs and hint NOPs of 0F 18-1F, ENDBR among them)
# and later ones. CPUID is not among them: late 486s have it, and the program
# executes it only once it has checked for it (WithoutCpuid).
BEYOND_486 = re.compile(r"cmov|fcmov|fu?comi|rdtsc|rdmsr|wrmsr|rdpmc|cmpxchg(8|16)b|sys(enter|exit|call|ret)"
                        r"|fxsave|fxrstor|xsave|xrstor|prefetch|movnt|[lms]fence|clflush|popcnt|lzcnt|tzcnt"
                        r"|movbe|crc32|rdrand|rdseed|endbr|f?emms")
NEWER_REGISTERS = re.compile(r"%[xyz]?mm")  # MMX, SSE and AVX registers


def beyond_486(mnemonic, operands):
    return bool(BEYOND_486.match(mnemonic) or NEWER_REGISTERS.search(operands)
                or (mnemonic.startswith("nop") and operands.strip()))


def disassembly(program):
    """(address, function, mnemonic, operands) of every instruction in the program's
    code, and its entry point, as objdump reads them."""
    entry = int(re.search(r"start address 0x([0-9a-f]+)", run([OBJDUMP, "-f", program]).stdout.decode())[1], 16)
    listing = run([OBJDUMP, "-d", "--no-show-raw-insn", program]).stdout.decode()
    instructions, function = [], None
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            function = header[1]
        fields = re.match(r"^ *([0-9a-f]+):\t(\S+) *(.*)$", line)
        if fields:
            instructions.append((int(fields[1], 16), function, fields[2], fields[3]))
    return instructions, entry


def executed_instructions(log):
    """(address, mnemonic, operands) of each instruction in qemu's translation log."""
    for line in log.splitlines():
        fields = re.match(r"^0x([0-9a-f]+): +(?:[0-9a-f]{2} )+ +(\S+) *(.*)$", line)
        if fields:
            yield int(fields[1], 16), fields[2], fields[3]


class On486(unittest.TestCase):
    """A shipped 32-bit program holds and executes nothing that a 486 lacks, apart
    from CPUID behind its check. The disassembly shows what the file holds; qemu's log
    of the code it translated shows what a run executed inside the program's own code:
    a 486 cannot start Wine, so the Windows program runs on a later model and the log
    is checked instead."""

    maxDiff = None

    def setUp(self):
        if ARGS.bits != 32:
            self.skipTest("not a 32-bit program")
        require_tool(OBJDUMP)
        self.instructions, self.entry = disassembly(ARGS.program)
        self.assertGreater(len(self.instructions), 50)

    def test_the_program_holds_no_instruction_a_486_lacks(self):
        found = [f"{address:#x} <{function}>: {mnemonic} {operands}"
                 for address, function, mnemonic, operands in self.instructions if beyond_486(mnemonic, operands)]
        self.assertEqual(found, [], f"{len(found)} instructions that a 486 lacks")

    def test_no_run_executes_an_instruction_a_486_lacks(self):
        require_tool(ARGS.qemu)
        if ARGS.wine:
            require_tool(wine_loader())
        start = min(address for address, *_ in self.instructions)
        end = max(address for address, *_ in self.instructions) + 16
        functions = {address: function for address, function, *_ in self.instructions}
        # pentium3: a model with CMOV, so that the run goes on past one and shows all.
        cases = [("report", "coreduo", None, 0), ("no-brand notice", "pentium3", None, 255),
                 ("write error", "pentium3", "/dev/full", 1)]

        def run_logged(case):
            name, cpu, output, status = case
            with tempfile.TemporaryDirectory() as folder:
                log = os.path.join(folder, "in_asm")
                env = dict(os.environ, QEMU_LOG="in_asm", QEMU_LOG_FILENAME=log,
                           QEMU_DFILTER=f"{start:#x}..{end - 1:#x}")
                with open(output or os.devnull, "wb") as out:
                    result = run(command(ARGS.program, cpu), env=env, stdout=out)
                with open(log) as text:
                    return case, result.returncode, list(executed_instructions(text.read()))

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            outcomes = list(pool.map(run_logged, cases))
        for (name, cpu, _, status), returncode, executed in outcomes:
            with self.subTest(run=name, cpu=cpu):
                self.assertEqual(returncode, status)
                addresses = {address for address, *_ in executed}
                self.assertIn(self.entry, addresses, "the log does not show the program's own code")
                found = [f"{address:#x} <{functions.get(address)}>: {mnemonic} {operands}"
                         for address, mnemonic, operands in executed
                         if start <= address < end and beyond_486(mnemonic, operands)]
                self.assertEqual(found, [], f"executed {len(found)} instructions that a 486 lacks")


# Named models with the answer they are known to give, and property edge cases.
NAMED_MODELS = [
    ("qemu64", b"AuthenticAMD", b"QEMU Virtual CPU version 2.5+"),
    ("Haswell-v1", b"GenuineIntel", b"Intel Core Processor (Haswell)"),
    ("core2duo", b"GenuineIntel", b"Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz"),
    ("EPYC-Rome", b"AuthenticAMD", b"AMD EPYC-Rome Processor"),
    ("Dhyana", b"HygonGenuine", b"Hygon Dhyana Processor"),
    ("Skylake-Server-v1", b"GenuineIntel", b"Intel Xeon Processor (Skylake)"),
]
NAMED_32BIT_MODELS = [
    ("pentium3", b"GenuineIntel", None),
    ("coreduo", b"GenuineIntel", b"Genuine Intel(R) CPU           T2600  @ 2.16GHz"),
    ("athlon", b"AuthenticAMD", b"QEMU Virtual CPU version 2.5+"),
    ("qemu32", b"GenuineIntel", b"QEMU Virtual CPU version 2.5+"),
]
PROPERTY_CASES = [
    ("{base},xlevel=0x80000003", b"AuthenticAMD", None),
    ("{base},xlevel=0x80000004", b"AuthenticAMD", b"QEMU Virtual CPU version 2.5+"),
    ("{base},xlevel=0x80000000", b"AuthenticAMD", None),
    ("{base},xlevel=0", b"AuthenticAMD", None),
    ("{base},model-id=   three leading spaces", b"AuthenticAMD", b"   three leading spaces"),
    ("{base},model-id=trailing spaces   ", b"AuthenticAMD", b"trailing spaces   "),
    ("{base},model-id=" + "0123456789abcdef" * 3, b"AuthenticAMD", b"0123456789abcdef" * 3),
    ("{base},model-id=" + "0123456789abcdef" * 3 + "cut", b"AuthenticAMD", b"0123456789abcdef" * 3),
    ("{base},model-id=", b"AuthenticAMD", b""),
    ("Haswell-v1,vendor=AuthenticAMD", b"AuthenticAMD", b"Intel Core Processor (Haswell)"),
    ("{base},vendor=TwelveLetter", b"TwelveLetter", b"QEMU Virtual CPU version 2.5+"),
    ("{base},vendor=NotAnyVendor,xlevel=0x80000003", b"NotAnyVendor", None),
]


# The Windows programs meet far fewer models, as each start of Wine under qemu takes
# seconds: one without a brand, named ones with a brand, and property edge cases.
# Cases that qemu or Wine itself refuses are reported, and must be the known ones.
WINDOWS_MODELS = {
    32: NAMED_32BIT_MODELS[:3],
    64: NAMED_32BIT_MODELS[:1] + [
        ("Penryn", b"GenuineIntel", b"Intel Core 2 Duo P9xxx (Penryn Class Core 2)"),
        ("EPYC-Rome", b"AuthenticAMD", b"AMD EPYC-Rome Processor")],
}
WINDOWS_PROPERTY_CASES = [
    ("{base},model-id=  spaces around  ", b"AuthenticAMD", b"  spaces around  "),
    ("{base},xlevel=0x80000003", b"AuthenticAMD", None),
    ("{base},vendor=NotAnyVendor", b"NotAnyVendor", b"QEMU Virtual CPU version 2.5+"),
]
# Refused as they stand: pentium3 has no 64-bit mode, and the 64-bit Wine loader's
# glibc does not start on a vendor that it does not know.
REFUSED_UNDER_WINE = {32: set(), 64: {"pentium3", "qemu64,vendor=NotAnyVendor"}}
# The model the property cases change: AuthenticAMD with the same brand in both
# bitnesses, and one that the C runtime starts on.
BASE_MODEL = {32: "athlon", 64: "qemu64"}


def with_base(cases):
    return [(cpu.format(base=BASE_MODEL[ARGS.bits]), vendor, brand) for cpu, vendor, brand in cases]


class EmulatedProcessors(unittest.TestCase):
    """The program on processor models emulated by qemu-user (under Wine: the Wine
    loader runs under qemu-user, and the Windows program with it)."""

    def setUp(self):
        if ARGS.wine:
            require_tool(wine_loader())
        if ARGS.qemu is None:
            self.skipTest("no --qemu given")
        require_tool(ARGS.qemu)

    def skip_under_wine(self):
        if ARGS.wine:
            self.skipTest("too slow under Wine: test_windows_models covers the Windows programs")

    def runtime_starts(self, cpu):
        """Whether the C runtime the program is built on starts on this model at all."""
        dump = run(command(ARGS.dump, cpu))
        return dump.returncode == 0, dump

    def dump_and_run(self, cpu):
        """The report the raw registers call for and what the program did, on one model;
        (None, the reason) when the runtime does not start there."""
        starts, dump = self.runtime_starts(cpu)
        if not starts:
            return None, program_stderr(dump.stderr).decode(errors="replace").strip()
        result = run(command(ARGS.program, cpu))
        return expected_from_dump(dump.stdout), (result.stdout, result.returncode, program_stderr(result.stderr))

    def check_model(self, cpu, expected, expected_status):
        result = run(command(ARGS.program, cpu))
        self.assertEqual((result.stdout, result.returncode, program_stderr(result.stderr)),
                         (expected, expected_status, b""), cpu)

    def test_windows_models(self):
        if not ARGS.wine:
            self.skipTest("not a Windows program")
        cases = WINDOWS_MODELS[ARGS.bits] + with_base(WINDOWS_PROPERTY_CASES)

        def check(case):
            return (case, *self.dump_and_run(case[0]))

        # Each run is a Wine start under emulation: all of them side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            outcomes = list(pool.map(check, cases))
        refused = {}
        for (cpu, vendor, brand), from_dump, actual in outcomes:
            if from_dump is None:
                refused[cpu] = actual
                continue
            with self.subTest(cpu=cpu):
                self.assertEqual(from_dump, expected_report(vendor, brand), "the raw answer is not the model's")
                self.assertEqual(actual, from_dump + (b"",))
        print(f"\n{len(cases) - len(refused)} of {len(cases)} cases checked", file=sys.stderr)
        for cpu, reason in refused.items():
            print(f"not run on {cpu}, refused: {reason}", file=sys.stderr)
        self.assertEqual(set(refused), REFUSED_UNDER_WINE[ARGS.bits])

    def test_named_models_and_property_edge_cases(self):
        self.skip_under_wine()
        cases = (NAMED_MODELS if ARGS.bits == 64 else NAMED_32BIT_MODELS) + with_base(PROPERTY_CASES)
        not_started = []
        for cpu, vendor, brand in cases:
            with self.subTest(cpu=cpu):
                starts, _ = self.runtime_starts(cpu)
                if not starts:
                    not_started.append(cpu)
                    continue
                self.check_model(cpu, *expected_report(vendor, brand))
        if not_started:
            print(f"\nnot run, the C runtime does not start: {', '.join(not_started)}", file=sys.stderr)
        if ARGS.static:
            self.assertEqual(not_started, [], "a static program must start on every processor")

    def test_every_listed_model_agrees_with_its_raw_answer(self):
        self.skip_under_wine()
        listing = run([ARGS.qemu, "-cpu", "help"]).stdout.decode().splitlines()
        models = [line.split()[1] for line in listing if line.startswith("x86 ")]
        self.assertGreater(len(models), 10)

        def check(cpu):
            return (cpu, *self.dump_and_run(cpu))

        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            outcomes = list(pool.map(check, models))
        not_started = {}
        for cpu, expected, actual in outcomes:
            if expected is None:
                not_started.setdefault(actual, []).append(cpu)
                continue
            with self.subTest(cpu=cpu):
                self.assertEqual(actual, expected + (b"",))
        checked = len(models) - sum(len(cpus) for cpus in not_started.values())
        print(f"\n{checked} of {len(models)} models checked", file=sys.stderr)
        for reason, cpus in not_started.items():
            print(f"not run on {', '.join(cpus)}: {reason}", file=sys.stderr)
        if ARGS.static:
            # Only the emulator itself may refuse: models without 64-bit mode. A 32-bit
            # static program runs on every model.
            allowed = {"The selected x86 CPU does not support 64 bit mode"} if ARGS.bits == 64 else set()
            self.assertLessEqual(set(not_started), allowed)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="the whichcpu program under test")
    parser.add_argument("--dump", required=True, help="the cpuid_dump oracle, built the same way")
    parser.add_argument("--qemu", help="qemu-x86_64 or qemu-i386, to run on emulated models "
                        "(under Wine, the toolchain's wine-run starts it)")
    parser.add_argument("--bits", type=int, choices=(32, 64), default=64)
    parser.add_argument("--wine", help="cmake/toolchains/wine-run, which runs a Windows program")
    parser.add_argument("--static", action="store_true",
                        help="the program is linked statically, so it must run everywhere")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
