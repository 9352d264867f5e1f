"""Running the tools that the tests use: one `run`, `succeed` for a step that must
succeed (its error shows the whole command line, its status and both output
streams), a run that also gives the process's id; cases run side by side
(`in_parallel`), and each checked against a table (`each_as_expected`); an emulator
under gdb on its stub (`on_gdb_stub`); what a missing tool means (a skip, and under
the build's WHICHCPU_REQUIRE_TEST_TOOLS a failure); the BIOS that qemu-system-i386 boots; a free port on 127.0.0.1
for a server a test starts; chroot for any user; the live processes that a test
picks (`processes`)."""
import concurrent.futures
import os
import shlex
import shutil
import socket
import subprocess
import time
import unittest


def started_run(argv, timeout=120, meanwhile=None, **kwargs):
    """Runs a command to its end, its output captured and no input, as (its process id,
    what it wrote to standard error, its completed process, whatever its status: the
    caller judges it); `meanwhile(process)`, when given, is called once it has started.
    Where that fails or the time runs out, the process is killed."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    with subprocess.Popen(argv, **kwargs) as process:
        try:
            if meanwhile is not None:
                meanwhile(process)
            stdout, stderr = process.communicate(timeout=timeout)
        except BaseException:
            process.kill()
            process.communicate()
            raise
    return process.pid, stderr, subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


def run(argv, timeout=120, **kwargs):
    """Runs a command to its end, its output captured and no input; the completed
    process, whatever its status: the caller judges it."""
    return started_run(argv, timeout, **kwargs)[2]


def shown(output, limit=4000):
    """An output stream as a failure shows it: decoded, and only its end when long."""
    text = (output or b"").decode(errors="replace")
    return text if len(text) <= limit else f"[... {len(text) - limit} characters cut]" + text[-limit:]


def processes(chosen):
    """Each live process but this one whose /proc folder `chosen(folder)` picks, as
    (id, command line); one that ended meanwhile, or is not ours to read, is left out."""
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        place = os.path.join("/proc", name)
        try:
            if int(name) != os.getpid() and chosen(place):
                with open(os.path.join(place, "cmdline"), "rb") as cmdline:
                    found.append((int(name), cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()))
        except OSError:  # ended meanwhile, or not ours to read
            continue
    return found


def succeed(argv, timeout=900, **kwargs):
    """`run` for a step that must succeed: its standard output, or an error that shows
    the whole command line, its status and both its output streams."""
    result = run(argv, timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{shlex.join(map(str, argv))}\nexited {result.returncode}\n"
                             f"standard output:\n{shown(result.stdout)}\nstandard error:\n{shown(result.stderr)}")
    return result.stdout


def in_parallel(function, cases, workers=None):
    """`function(case)` for each of `cases`, run side by side (at most `workers` at once;
    by default all of them), as {case: what it gave}, in the cases' order."""
    cases = list(cases)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or len(cases)) as pool:
        return dict(zip(cases, pool.map(function, cases)))


def each_as_expected(test, outcome_of, expected, label="case", workers=None):
    """Runs `outcome_of(case)` for every case of the table `expected` side by side,
    then checks each outcome against what the table holds for its case, in a subtest of
    its own named by `label` (a name, or a tuple of names for the parts of a case)."""
    outcomes = in_parallel(outcome_of, expected, workers)
    for case, wanted in expected.items():
        with test.subTest(**(dict(zip(label, case)) if isinstance(label, tuple) else {label: case})):
            test.assertEqual(outcomes[case], wanted)


GDB = ["gdb", "-batch", "-nx"]  # gdb as the tests run it: its commands alone, no init files


def on_gdb_stub(argv, socket_path, gdb_arguments, timeout=300, **kwargs):
    """Runs `argv`, an emulator that waits for a debugger on the Unix socket
    `socket_path` (qemu-system's, as a runner's --gdb asks for it, or qemu-user's, as
    QEMU_GDB in its environment does), and, once it listens there or has ended, gdb
    with `gdb_arguments`, which take hold of it there and let it go on; both to their
    end: (gdb's completed run, the emulator's process id, its completed run). The socket
    lies in a folder of the test's own, which no other test can take, as it may a TCP
    port that was free when asked for; one that an earlier start left is removed."""
    if os.path.exists(socket_path):
        os.remove(socket_path)
    gdb = []

    def debugged(emulator):
        for _ in range(1200):  # a bounded while
            if os.path.exists(socket_path) or emulator.poll() is not None:
                break
            time.sleep(0.1)
        gdb.append(run(GDB + list(gdb_arguments), timeout=timeout))
    pid, _, emulator = started_run(argv, timeout, meanwhile=debugged, **kwargs)
    return gdb[0], pid, emulator


# What a missing tool means.

def missing(what):
    """Skips the test for want of `what`; under the build's WHICHCPU_REQUIRE_TEST_TOOLS,
    which ctest hands every test in its environment (tests/CMakeLists.txt), that is a
    failure."""
    if os.environ.get("WHICHCPU_REQUIRE_TEST_TOOLS") == "ON":
        raise AssertionError(f"{what} is missing (WHICHCPU_REQUIRE_TEST_TOOLS: a missing tool is a failure)")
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
