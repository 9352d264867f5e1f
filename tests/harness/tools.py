"""Running the tools that the tests use: one `run`, `succeed` for a step that must
succeed (its error shows the whole command line, its status and both output
streams), a run that also gives the process's id; what a missing tool means (a skip,
and under CI=true a failure); the BIOS that qemu-system-i386 boots; a free port on
127.0.0.1 for a server a test starts; chroot for any user."""
import os
import shlex
import shutil
import socket
import subprocess
import time
import unittest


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
