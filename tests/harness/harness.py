"""What the test harnesses share: one `run`, the build under test handed to each test
class as its description (build.json, which CMake writes), how a program runs
(natively, under qemu-user, under Wine in an instance of the test's own), the report
that a processor's raw answer calls for, one outcome shape for a case run on an
emulated processor, what objdump reads of a program, packing a build and reading what
was packed, copies of the sources built at other places and times, and what a missing
tool means (a skip, and under CI=true a failure)."""
import argparse
import concurrent.futures
import contextlib
import dataclasses
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

LAST_BRAND_LEAF = 0x80000004  # a processor has a brand when its highest extended leaf reaches it
# What a program that a firmware started says after its report (src/firmware/press_a_key.h).
PRESS_A_KEY = b"Press a key to continue.\n"
# What the DOS program says on DOS 1 (dos.cpp's dos_version_line), and all it may ask
# of DOS 1, as dos-run --calls lists it: the version, the line, the end.
DOS_1_LINE = b"whichcpu: this program needs DOS 2.0 or later\n"
DOS_1_CALLS = ["int 21h AH=30h", "int 21h AH=09h", "int 20h"]
OBJDUMP = "objdump"  # the machine's binutils read ELF and PE alike


def run(argv, timeout=120, **kwargs):
    """Runs a command to its end, its output captured and no input; the completed
    process, whatever its status: the caller judges it."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, timeout=timeout, **kwargs)


def shown(output, limit=4000):
    """An output stream as a failure shows it: decoded, and only its end when long."""
    text = (output or b"").decode(errors="replace")
    return text if len(text) <= limit else f"[... {len(text) - limit} characters cut]" + text[-limit:]


def succeed(argv, timeout=900, **kwargs):
    """`run` for a step that must succeed: its standard output, or an error that shows
    the whole command line, its status and both its output streams."""
    result = run(argv, timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{shlex.join(map(str, argv))}\nexited {result.returncode}\n"
                             f"standard output:\n{shown(result.stdout)}\nstandard error:\n{shown(result.stderr)}")
    return result.stdout


def description_of(build_folder):
    """What a build is, as CMake wrote it into build.json (cmake/build-description.cmake)."""
    with open(os.path.join(build_folder, "build.json")) as text:
        return types.SimpleNamespace(**json.load(text))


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


# The BIOS that qemu-system-i386 boots, from the package seabios.
SEABIOS = "/usr/share/seabios/bios-256k.bin"


def require_seabios():
    """Goes on when qemu-system-i386 and its BIOS are here."""
    require_tool("qemu-system-i386")
    if not os.path.exists(SEABIOS):
        missing(f"SeaBIOS ({SEABIOS})")


def until_listening(socket_path, process):
    """Waits, a bounded while, until `process` (an emulator started with a gdb stub)
    listens on the Unix socket `socket_path`, or has ended. The socket lies in a folder
    of the test's own, which no other test can take, as it may a TCP port that was free
    when asked for."""
    for _ in range(1200):
        if os.path.exists(socket_path) or process.poll() is not None:
            return
        time.sleep(0.1)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now, for a server a test starts."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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


def run_program(build, argv, timeout=120, **kwargs):
    """`run` of a command that starts one program of the build (`command`)."""
    return attempts(build, lambda: started_run(argv, timeout, **kwargs))


def program_stderr(stderr):
    """What the program wrote to standard error, without the emulator's own warnings."""
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"qemu-") or b": warning: " not in line)


def line_ends(build, text):
    """`text` with each line feed as the build's programs end a line: its description's
    line end (CR LF but on Linux: cmake/platform.cmake says why)."""
    return text.replace(b"\n", build.line_end.encode())


# Wine in a prefix of a test's own.

def wine_processes(prefix, folder):
    """Each live process of the Wine prefix `prefix`, as (id, command line): its
    environment names the prefix, or its working directory lies inside `folder`, the
    test's scratch folder that holds the prefix (Wine's server works in a folder of
    TMPDIR). A zombie is dead, whatever its parent does about it."""
    found = []
    wanted = ("WINEPREFIX=" + prefix).encode()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        place = os.path.join("/proc", name)
        try:
            with open(os.path.join(place, "stat"), "rb") as stat:
                if stat.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open(os.path.join(place, "environ"), "rb") as environ:
                named = wanted in environ.read().split(b"\0")
            cwd = os.readlink(os.path.join(place, "cwd")).removesuffix(" (deleted)")
            with open(os.path.join(place, "cmdline"), "rb") as cmdline:
                argv = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # ended meanwhile, or not ours to read
            continue
        if named or cwd == folder or cwd.startswith(folder + os.sep):
            found.append((int(name), argv))
    return found


def wait_for_no_wine_processes(prefix, folder, seconds):
    """Waits until the prefix has no live process, for up to `seconds`; those left."""
    deadline = time.monotonic() + seconds
    while (left := wine_processes(prefix, folder)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return left


def end_wine_processes(prefix, folder):
    """Ends every process of the prefix that is still there, by its id, and says so for
    each; fails, naming them, if any survives that."""
    left = wait_for_no_wine_processes(prefix, folder, 5)  # wineserver -k may still be at work
    if not left:
        return
    print(f"had to end what was left of the Wine prefix {prefix}: {left}", file=sys.stderr)
    for signal_number in (signal.SIGTERM, signal.SIGKILL):
        for pid, _ in left:
            try:
                os.kill(pid, signal_number)
            except ProcessLookupError:
                pass
        left = wait_for_no_wine_processes(prefix, folder, 5)
        if not left:
            return
    raise AssertionError(f"processes of the Wine prefix {prefix} survive SIGKILL: {left}")


# The files of a template prefix that a copy shares with it, by hard link: Wine's own
# code and tables, copied from its installation, which only an update of the prefix
# rewrites (wine-run's template is never updated). Every other file is copied: Wine
# writes some in place, among them a registry file that has more than one link.
SHARED_SUFFIXES = (".dll", ".exe", ".drv", ".sys", ".ocx", ".cpl", ".acm", ".tlb", ".ax", ".ds", ".nls", ".vxd",
                   ".com", ".msstyles")


def copy_of_prefix(template, prefix):
    """A new prefix at `prefix` with what the template holds, in a tenth of a second
    where making one takes half a minute. Not the file in which Debian's Wine names its
    server's folder: each instance's server names its own."""
    for folder, folders, names in os.walk(template):
        place = os.path.join(prefix, os.path.relpath(folder, template))
        os.makedirs(place)
        for name in folders + names:
            source, copy = os.path.join(folder, name), os.path.join(place, name)
            if os.path.islink(source):
                os.symlink(os.readlink(source), copy)
            elif name in names and not (folder == template and name == "wineserver"):
                try:
                    if not name.lower().endswith(SHARED_SUFFIXES):
                        raise OSError("a file Wine may write")
                    os.link(source, copy)
                except OSError:  # also where the template lies on another file system
                    shutil.copy2(source, copy)


# What Wine itself writes to a program's standard error, as it begins each line.
WINE_OWN_LINE = re.compile(rb"(wine|wine client error|preloader)[: ]")


def started_run(argv, timeout=120, **kwargs):
    """`run` of a command that starts one program, as (its process id, what it wrote to
    standard error, its completed process), for `WineInstance.attempts`."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    with subprocess.Popen(argv, **kwargs) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise
    return process.pid, stderr, subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


class WineInstance:
    """A Wine instance of a test's own in `folder`, for the build's `runner` (wine-run):
    its prefix, a copy of wine-run's template, and one persistent server, started and
    booted before the first program and ended after the last. (A program started where
    no server runs boots an instance for itself alone, whose services inherit its
    streams and hold them for seconds after it exits; under load some of them crash
    into them.) The server's trace is its log, `server.log`, and what the instance's
    services write goes to `boot.log`. The clean-up, handed to `add_cleanup`, ends the
    server and then, by their ids, every process of the prefix that is left, says
    which it had to end, and fails if one survives, however the test went."""

    def __init__(self, runner, folder, add_cleanup):
        self.runner, self.folder = runner, folder
        self.prefix = os.path.join(folder, "prefix")
        self.server_log, self.boot_log = (os.path.join(folder, name) for name in ("server.log", "boot.log"))
        self.lock = threading.Lock()
        self.booted = None  # None, or how the boot went: True, or the error it raised
        add_cleanup(self.clean_up)

    def command(self, argv, cpu=None):
        """The command line that runs `argv` in the instance, on the host's processor or on
        the emulated model `cpu`; the instance is booted first, when it is not yet."""
        self.boot()
        return self.runner + ["--in", self.folder] + (["--cpu", cpu] if cpu else []) + list(argv)

    def run(self, *argv, cwd=None, **kwargs):
        """A program run in the instance, in `folder` unless told otherwise."""
        return self.attempts(lambda: started_run(self.command(argv), timeout=600, cwd=cwd or self.folder, **kwargs))

    def boot(self, started=lambda: None):
        """Starts the server, persistent (with -d, its trace in its log) and alone in the
        prefix, then boots the instance with its output in `boot.log`. `started` is
        called once it is up. Once only: a later call raises what the first one did."""
        with self.lock:
            if self.booted is None:
                self.booted = AssertionError("the boot of the Wine instance did not end")
                try:
                    self.start(started)
                    self.booted = True
                except BaseException as failure:
                    self.booted = failure
                    raise
            elif self.booted is not True:
                raise self.booted

    def start(self, started):
        if run(self.runner + ["--namespace"]).returncode != 0:
            missing("a mount namespace for Wine's processes (wine-run --namespace)")
        copy_of_prefix(succeed(self.runner + ["--template"]).decode().strip(), self.prefix)
        with open(self.server_log, "wb") as log:
            succeed(self.runner + ["--in", self.folder, "--server", "-p", "-d1"], stdout=subprocess.DEVNULL,
                    stderr=log)
        running = wine_processes(self.prefix, self.folder)
        assert len(running) == 1 and "wineserver" in running[0][1], f"not the persistent server alone: {running}"
        with open(self.boot_log, "wb") as log:
            boot = self.tried(lambda: started_run(self.runner + ["--in", self.folder, "--boot"], timeout=600,
                                                     cwd=self.folder, stdout=log, stderr=log))
        with open(self.boot_log, "rb") as log:
            assert boot.returncode == 0, f"wineboot exited {boot.returncode}: {shown(log.read())}"
        started()

    def clean_up(self):
        if self.booted is not None:
            run(self.runner + ["--in", self.folder, "--server", "-k"])
        end_wine_processes(self.prefix, self.folder)

    def attempts(self, attempt):
        """What `attempt()` gives, which starts one program in the instance and returns
        its process id, what it wrote to standard error (None: not known) and what the
        caller wants of it. When Wine itself failed that start, it is said on standard
        error and made once more: the server's log shows that the process never reached
        its program's entry point, and it either got as far as the server or wrote
        nothing but Wine's own words (qemu and the loader's C library, which refuse some
        models before Wine runs, say so in theirs). A run of the program, whatever it
        did, is never made again. The instance is booted first, when it is not yet."""
        self.boot()
        return self.tried(attempt)

    def tried(self, attempt):
        for number in (1, 2):
            mark = os.path.getsize(self.server_log)
            pid, stderr, wanted = attempt()
            trace, reached = self.trace_of(pid, mark)
            if reached or not trace and any(not WINE_OWN_LINE.match(line) for line in (stderr or b"").splitlines()):
                return wanted
            print(f"\nWine failed to start process {pid} (attempt {number} of 2): it never reached its program."
                  f"\nIts standard error:\n{shown(stderr, 2000)}\nThe end of the server's log of it "
                  f"({self.server_log}):\n{shown(b''.join(trace[-30:])) or '(nothing: it never got that far)'}",
                  file=sys.stderr)
        return wanted

    def trace_of(self, pid, mark):
        """The lines of the server's log about process `pid` from `mark` on, and whether
        they show it reach its program's entry point."""
        with open(self.server_log, "rb") as log:
            log.seek(mark)
            lines = log.read().splitlines(keepends=True)
        first = re.compile(rb"([0-9a-f]{4,}): init_first_thread\( unix_pid=%d," % pid)
        own = []
        for line in lines:
            if not own:
                found = first.match(line)
                if found:
                    thread = found[1] + b": "
                    own.append(line)
            elif line.startswith(thread):
                own.append(line)
                if line.startswith(thread + b"init_process_done() = 0 "):
                    return own, True
                if line.startswith(thread + b"*killed*"):  # its id may serve another thread from here on
                    break
        return own, False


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
    if registers[0x80000000][0] >= LAST_BRAND_LEAF:
        brand = b"".join(struct.pack("<4I", *registers[leaf])
                         for leaf in (0x80000002, 0x80000003, 0x80000004)).split(b"\0")[0]
    return expected_report(build, vendor, brand)


# What emulated processors answer: one table of qemu -cpu models and the (vendor,
# brand) each is known to give (None: no brand offered), from which each platform's
# harness chooses its rows.

QEMU_BRAND = b"QEMU Virtual CPU version 2.5+"
FILLED_BRAND = b"0123456789abcdef" * 3  # all 48 bytes, no zero among them
MODELS = {
    "qemu64": (b"AuthenticAMD", QEMU_BRAND),
    "qemu32": (b"GenuineIntel", QEMU_BRAND),
    "athlon": (b"AuthenticAMD", QEMU_BRAND),
    "pentium3": (b"GenuineIntel", None),
    "486": (b"GenuineIntel", None),
    "coreduo": (b"GenuineIntel", b"Genuine Intel(R) CPU           T2600  @ 2.16GHz"),
    "core2duo": (b"GenuineIntel", b"Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz"),
    "Penryn": (b"GenuineIntel", b"Intel Core 2 Duo P9xxx (Penryn Class Core 2)"),
    "Haswell": (b"GenuineIntel", b"Intel Core Processor (Haswell)"),
    "Haswell-v1": (b"GenuineIntel", b"Intel Core Processor (Haswell)"),
    "Haswell-v1,vendor=AuthenticAMD": (b"AuthenticAMD", b"Intel Core Processor (Haswell)"),
    "Skylake-Server-v1": (b"GenuineIntel", b"Intel Xeon Processor (Skylake)"),
    "EPYC-Rome": (b"AuthenticAMD", b"AMD EPYC-Rome Processor"),
    "Dhyana": (b"HygonGenuine", b"Hygon Dhyana Processor"),
}
# Property edge cases on the two models that answer AuthenticAMD and the same brand,
# qemu64 (64-bit) and athlon (32-bit): "{base},<properties>".
PROPERTY_CASES = {
    "xlevel=0x80000003": (b"AuthenticAMD", None),
    "xlevel=0x80000004": (b"AuthenticAMD", QEMU_BRAND),
    "xlevel=0x80000000": (b"AuthenticAMD", None),
    "xlevel=0": (b"AuthenticAMD", None),
    "model-id=   three leading spaces": (b"AuthenticAMD", b"   three leading spaces"),
    "model-id=trailing spaces   ": (b"AuthenticAMD", b"trailing spaces   "),
    "model-id=  spaces around  ": (b"AuthenticAMD", b"  spaces around  "),
    "model-id=   spaces around   ": (b"AuthenticAMD", b"   spaces around   "),
    "model-id=" + FILLED_BRAND.decode(): (b"AuthenticAMD", FILLED_BRAND),
    "model-id=" + FILLED_BRAND.decode() + "cut": (b"AuthenticAMD", FILLED_BRAND),  # qemu keeps 48 bytes
    "model-id=": (b"AuthenticAMD", b""),
    "vendor=TwelveLetter": (b"TwelveLetter", QEMU_BRAND),
    "vendor=NotAnyVendor": (b"NotAnyVendor", QEMU_BRAND),
    "vendor=NotAnyVendor,xlevel=0x80000003": (b"NotAnyVendor", None),
}
PROPERTY_BASE = {64: "qemu64", 32: "athlon"}
for base in PROPERTY_BASE.values():
    MODELS.update({f"{base},{properties}": answer for properties, answer in PROPERTY_CASES.items()})
# The same for Bochs's `cpu: model=` values (Bochs 2.7), as the BIOS program showed
# them on the screen there.
BOCHS_MODELS = {
    "corei7_haswell_4770": (b"GenuineIntel", b"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz"),
    "ryzen": (b"AuthenticAMD", b"AMD Ryzen 7 1700 Eight-Core Processor          "),
}


def models(bits, cpus):
    """The rows of MODELS for these qemu -cpu arguments, "{base}" in each standing for
    the property cases' base model of that bitness: {cpu: answer}."""
    chosen = [cpu.format(base=PROPERTY_BASE[bits]) for cpu in cpus]
    return {cpu: MODELS[cpu] for cpu in chosen}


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
    dump = run_program(build, command(build, build.oracle, cpu))
    if dump.returncode != 0:
        return Outcome(cpu, refused=program_stderr(dump.stderr).decode(errors="replace").strip()
                       or f"status {dump.returncode}")
    result = run_program(build, command(build, build.program, cpu))
    return Outcome(cpu, expected=expected_from_dump(build, dump.stdout) + (b"",),
                   actual=(result.stdout, result.returncode, program_stderr(result.stderr)))


# Why a model may refuse to start a build's programs at all, before their own code
# runs, as the oracle shows it: qemu-x86_64 on a model without 64-bit mode; glibc's
# own refusal of a vendor it does not know, in a dynamic glibc program or the 64-bit
# Wine loader; the i386 glibc's start-up, which executes instructions of the i686,
# on the models that lack them.
NO_64_BIT_MODE = "The selected x86 CPU does not support 64 bit mode"
UNKNOWN_VENDOR = "libc.so.6: CPU ISA level is lower than required"
BEFORE_THE_I686 = "qemu: uncaught target signal 4 (Illegal instruction)"
MODELS_BEFORE_THE_I686 = {"486", "486-v1", "pentium", "pentium-v1", "base"}


def refusal_is_expected(build, cpu, reason):
    """Whether `reason` is one for which the model `cpu` may refuse this build."""
    glibc_loader = build.c_library == "glibc" and not build.static or build.runs_under == "wine" and build.bits == 64
    return ((build.bits == 64 and reason == NO_64_BIT_MODE)
            or (glibc_loader and "vendor=" in cpu and reason.endswith(UNKNOWN_VENDOR))
            or (build.c_library == "glibc" and build.bits == 32 and reason.startswith(BEFORE_THE_I686)
                and cpu in MODELS_BEFORE_THE_I686))


def check_models(test, cases, workers=None):
    """Runs the program on each model in `cases` side by side and checks each that
    ran. `cases` maps a model to the (vendor, brand) it is known to answer, or to
    None. A model that refused to start the oracle must have done so for a reason
    this build expects (refusal_is_expected). Reports the refused ones and returns
    them, model to reason."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or len(cases)) as pool:
        outcomes = list(pool.map(lambda cpu: on_model(test.build, cpu), cases))
    refused = {}
    for outcome in outcomes:
        if outcome.refused is not None:
            refused[outcome.cpu] = outcome.refused
            with test.subTest(cpu=outcome.cpu):
                test.assertTrue(refusal_is_expected(test.build, outcome.cpu, outcome.refused),
                                f"refused for a reason this build does not expect: {outcome.refused}")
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


# Packing a build, and reading what was packed.

def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def pack(build_folder, kind, out, env=None):
    """Packs a build as its package of `kind` (as its description's `packages` and the
    release's MANIFEST name it: deb, rpm, zip, msi, efi, bios, dos) into the folder
    `out`, as the description says it is made: by CPack's generator, or by the build's
    target, which makes the file that the description names; the package's path."""
    package, = (package for package in description_of(build_folder).packages if package["kind"] == kind)
    if "target" in package:
        succeed(["cmake", "--build", build_folder, "--target", package["target"]], env=env)
        os.makedirs(out, exist_ok=True)
        return shutil.copy(package["file"], out)
    succeed(["cpack", "-G", package["cpack"], "-B", out, "--config", os.path.join(build_folder, "CPackConfig.cmake")],
            env=env)
    made = [name for name in os.listdir(out) if os.path.isfile(os.path.join(out, name))]  # beside CPack's own folder
    assert len(made) == 1, made
    return os.path.join(out, made[0])


def msi_extract(package, folder, name):
    """Unpacks a Windows Installer package into `folder` with msiextract; the path of
    the one file called `name` in it."""
    succeed(["msiextract", "-C", folder, package])
    found, = (os.path.join(place, name) for place, _, names in os.walk(folder) if name in names)
    return found


def rpm_query(package, query_format):
    return succeed(["rpm", "-qp", "--qf", query_format, package]).decode()


def commit_date(source):
    """The last commit's date: from git, or in a source tarball from the date it holds,
    as the build works it out (cmake/source-date-epoch.cmake) without SOURCE_DATE_EPOCH."""
    return int(succeed(["cmake", f"-DSOURCE_DIR={source}", "-P", os.path.join(source, "cmake/source-date-epoch.cmake")],
                       env=without_source_date_epoch()))


# Copies of the sources, built elsewhere.

def copy_of_the_sources(source, folder):
    """A copy of the source tree, its git history with it, and no build folders."""
    copy = os.path.join(folder, "whichcpu")
    shutil.copytree(source, copy, symlinks=True, ignore=shutil.ignore_patterns("build", "__pycache__"))
    return copy


def next_version(version):
    """The version one patch release on, as an upgrade test moves to."""
    major, minor, patch = map(int, version.split("."))
    return f"{major}.{minor}.{patch + 1}"


def sources_of_version(source, folder, version):
    """A copy of the sources in `folder` whose changelog begins with `version`."""
    copy = copy_of_the_sources(source, folder)
    changelog = os.path.join(copy, "packaging/changelog")
    with open(changelog) as text:
        entries = text.read()
    with open(changelog, "w") as text:
        text.write(f"whichcpu ({version}) unstable; urgency=medium\n\n  * A test release.\n\n"
                   f" -- The whichcpu developers <whichcpu@whichcpu.invalid>  Mon, 21 Dec 2026 06:00:00 +0000\n\n"
                   + entries)
    return copy


def self_signed_certificate(folder, subject, *extensions):
    """A new self-signed certificate and its RSA key in `folder`, with the `-addext`
    extensions given: their paths. Valid from long ago, as a time-stamped signature is
    checked at the time of its time stamp, the source date, which is older than the run."""
    os.makedirs(folder, exist_ok=True)
    certificate, key = os.path.join(folder, "certificate.pem"), os.path.join(folder, "key.pem")
    succeed(["faketime", "-f", "2000-01-01 00:00:00", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
             "-keyout", key, "-out", certificate, "-days", "36500", "-subj", f"/CN={subject}",
             *(argument for extension in extensions for argument in ("-addext", extension))])
    return certificate, key


def without_source_date_epoch():
    """This environment without SOURCE_DATE_EPOCH: packed as by hand, at the commit's date."""
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    return env


def build_preset(preset, source, build_folder, *definitions):
    """Configures and builds `preset` from `source` into `build_folder`, without tests."""
    succeed(["cmake", "--preset", preset, "-B", build_folder, "-DWHICHCPU_TESTS=OFF", *definitions], cwd=source)
    succeed(["cmake", "--build", build_folder])


def in_two_copies(source, scratch, work):
    """`work(copy, which)` on two copies of the sources in folders of different depth
    under `scratch`, side by side, the second (which 1) started at another second of
    the clock than the first (which 0); their results."""
    copies = [copy_of_the_sources(source, os.path.join(scratch, place)) for place in ("one", "two/deeper")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        first = pool.submit(work, copies[0], 0)
        time.sleep(1.5)
        second = pool.submit(work, copies[1], 1)
        return copies, [first.result(), second.result()]
