"""A Wine instance of a test's own (`WineInstance`), which `harness.main` makes for a
Windows build and boots before its first program: its prefix, copied from wine-run's
template, its one persistent server and its services; the starts that Wine failed,
made once more; and, at the end, every process of the prefix ended by its id.

- Why an instance of its own: a program started where no server runs boots an instance
  for itself alone, whose services keep its streams open for seconds after it exits
  and, under load, crash into them. So each test boots one, once, before its first
  program: the services' output goes to the instance's `boot.log`, never to a stream
  that a test reads.
- The prefix is a copy of the template that `wine-run --template` makes once per
  bitness and Wine version, by hard links to Wine's own files (`copy_of_prefix`): a
  tenth of a second, where a new prefix takes half a minute.
- `wine-run --in FOLDER` runs every process of the instance, with the same prefix and
  server socket whatever environment a test hands the program (how: its comment).
- The server's trace (`-d1`) is `server.log`. A start whose process the server never
  saw reach the program's entry point, and that got as far as the server or wrote
  nothing but Wine's own words, is one that Wine failed: it is made once more and said
  (`WINE_FAILED`). A program that failed is never run again.
- Wine writes its err channel to the process's standard error, the stream under test,
  so only the boot has it on.
- The clean-up ends the server and then, by their ids, every process whose environment
  names the prefix; it says which it had to end, and fails if one survives.
- Measured on 2026-12-21 (15 processors): before each test had an instance, a start
  took about 1 s to its exit and 3 s to the end of its streams, and one e2e_host run of
  windows-x64 40-60 s; in an instance a start takes 0.06-0.2 s and ends its streams
  with its exit, the instance's boot 1.6-2.8 s and its end 0.8 s. How it holds under
  load: `tests/e2e/soak-wine`."""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from tools import missing, processes, run, shown, started_run, succeed


def wine_processes(prefix, folder):
    """Each live process of the Wine prefix `prefix`, as (id, command line): its
    environment names the prefix, or its working directory lies inside `folder`, the
    test's scratch folder that holds the prefix (Wine's server works in a folder of
    TMPDIR). A zombie is dead, whatever its parent does about it."""
    wanted = ("WINEPREFIX=" + prefix).encode()

    def of_the_prefix(place):
        with open(os.path.join(place, "stat"), "rb") as stat:
            if stat.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                return False
        with open(os.path.join(place, "environ"), "rb") as environ:
            named = wanted in environ.read().split(b"\0")
        cwd = os.readlink(os.path.join(place, "cwd")).removesuffix(" (deleted)")
        return named or cwd == folder or cwd.startswith(folder + os.sep)
    return processes(of_the_prefix)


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
# How the harness begins what it says of a start that Wine failed, made once more.
WINE_FAILED = "Wine failed to start"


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
            print(f"\n{WINE_FAILED} process {pid} (attempt {number} of 2): it never reached its program."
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
