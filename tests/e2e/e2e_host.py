#!/usr/bin/env python3
"""End-to-end checks of the built program on the machine's own processor, natively or,
for a Windows program, under Wine: the report against the processor's raw answer (as
the cpuid_dump oracle built the same way prints it) and against the kernel's
/proc/cpuinfo, what it does with arguments, an environment, pipes, files and failed
writes, and that nothing holds its streams once it has exited (they end within
STREAMS_END_WITHIN of its exit); `ReaderGone`: a Linux program whose reader went away
ends as a Unix tool does. `Static`: a statically linked program needs nothing of the
system: it runs alone in an empty root."""
import os
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import attempts, command, main, require_runner, run_program
from models import expected_from_dump
from tools import chroot_command, processes, run

# How long after the program's exit its streams may stay open: long enough for a
# loaded machine to notice, too short for a process that it left behind to hold them.
STREAMS_END_WITHIN = 0.5


def holders(pipe):
    """The processes that hold a pipe open, as (id, command line)."""
    wanted = f"pipe:[{os.fstat(pipe.fileno()).st_ino}]"
    return processes(lambda place: any(os.readlink(os.path.join(place, "fd", fd)) == wanted
                                       for fd in os.listdir(os.path.join(place, "fd"))))


def streams_after_exit(argv):
    """Runs a program with both its output streams on pipes: its process id, its
    standard error, and (its standard output, standard error and status, and for each
    stream how long after the program's exit it reached end-of-file, None where it did
    not within STREAMS_END_WITHIN, with the processes that then held it)."""
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    exit_event = os.pidfd_open(process.pid)  # readable once the process has exited
    read, ended, exited = {process.stdout: b"", process.stderr: b""}, {}, None
    with process, selectors.DefaultSelector() as selector:
        for stream in read:
            selector.register(stream, selectors.EVENT_READ)
        selector.register(exit_event, selectors.EVENT_READ)
        deadline = time.monotonic() + 120
        while exited is None or len(ended) < 2 and time.monotonic() <= exited + STREAMS_END_WITHIN:
            assert time.monotonic() < deadline, "the program did not end"
            for key, _ in selector.select(timeout=0.05):
                if key.fileobj == exit_event:
                    exited = time.monotonic()
                    selector.unregister(exit_event)
                elif data := os.read(key.fd, 65536):
                    read[key.fileobj] += data
                else:
                    ended[key.fileobj] = time.monotonic()
                    selector.unregister(key.fileobj)
        ends = [(ended[stream] - exited, []) if stream in ended else (None, holders(stream)) for stream in read]
        os.close(exit_event)
        status = process.wait()
    return process.pid, read[process.stderr], (read[process.stdout], read[process.stderr], status, ends)


class Host(unittest.TestCase):
    """The program on the machine's own processor."""

    @classmethod
    def setUpClass(cls):
        require_runner(cls.build)
        dump = run_program(cls.build, command(cls.build, cls.build.oracle))
        assert (dump.returncode, dump.stderr) == (0, b""), f"the oracle exited {dump.returncode}: {dump.stderr!r}"
        cls.expected, cls.expected_status = expected_from_dump(cls.build, dump.stdout)

    def program(self):
        return command(self.build, self.build.program)

    def assert_report(self, result):
        self.assertEqual(result.stdout, self.expected)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, self.expected_status)

    def test_report_is_the_processors_own_answer(self):
        self.assert_report(run_program(self.build, self.program()))

    def test_streams_end_with_the_program(self):
        # Nothing that the program leaves behind holds its output.
        stdout, stderr, status, ends = attempts(self.build, lambda: streams_after_exit(self.program()))
        self.assertEqual((stdout, stderr, status), (self.expected, b"", self.expected_status))
        for name, (seconds, held_by) in zip(("standard output", "standard error"), ends):
            self.assertIsNotNone(seconds, f"{name} still open {STREAMS_END_WITHIN} s after the program's exit, "
                                          f"held by {held_by}")

    def test_agrees_with_the_kernel(self):
        try:
            with open("/proc/cpuinfo", "rb") as cpuinfo:
                fields = dict(line.split(b":", 1) for line in cpuinfo.read().split(b"\n\n")[0].splitlines()
                              if b":" in line)
        except OSError:
            self.skipTest("no /proc/cpuinfo")
        lines = run_program(self.build, self.program()).stdout.replace(b"\r\n", b"\n").split(b"\n")
        self.assertEqual(lines[1][1:-1], fields[b"vendor_id\t"].strip())
        if lines[2] == b"Brand reported:":
            # The kernel trims the spaces around the brand; the program keeps them.
            self.assertEqual(lines[3][1:-1].strip(b" "), fields[b"model name\t"].strip())

    def test_arguments_and_environment_change_nothing(self):
        for arguments, environment in [
            (["--help"], None),
            (["-v", "x" * 4000, ""], None),
            ([], {}),
            (["--version"], {"LANG": "de_DE.UTF-8", "LC_ALL": "C", "POSIXLY_CORRECT": "1"}),
        ]:
            with self.subTest(arguments=arguments, environment=environment):
                self.assert_report(run_program(self.build, self.program() + arguments, env=environment))

    def test_same_bytes_through_a_pipe_and_into_a_file(self):
        def through_a_pipe():
            with subprocess.Popen(self.program(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL) as pipe:
                reader = run(["cat"], stdin=pipe.stdout)
                pipe.stdout.close()
                stderr = pipe.stderr.read()
                return pipe.pid, stderr, (reader.stdout, stderr, pipe.wait(timeout=120))
        self.assertEqual(attempts(self.build, through_a_pipe), (self.expected, b"", self.expected_status))
        # A file with a name, as a shell's redirection opens it.
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "report")
            with open(path, "wb") as file:
                result = run_program(self.build, self.program(), stdout=file)
            with open(path, "rb") as file:
                self.assertEqual((file.read(), result.returncode, result.stderr),
                                 (self.expected, self.expected_status, b""))

    def test_full_disk_is_a_write_error(self):
        with open("/dev/full", "wb") as full:
            result = run_program(self.build, self.program(), stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.replace(b"\r\n", b"\n"),
                         b"whichcpu: write error: No space left on device\n")

    def test_closed_standard_output_is_a_write_error(self):
        result = run_program(self.build, ["sh", "-c", 'exec "$@" >&-', "sh"] + self.program())
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.replace(b"\r\n", b"\n"),
                         b"whichcpu: write error: Bad file descriptor\n")


class ReaderGone(unittest.TestCase):
    """A reader that went away: SIGPIPE, or a write error where it is ignored."""

    def test_reader_gone_ends_like_a_unix_tool(self):
        for ignored, expected_status, expected_stderr in [
            (False, -signal.SIGPIPE, b""),
            (True, 1, b"whichcpu: write error: Broken pipe\n"),
        ]:
            with self.subTest(sigpipe_ignored=ignored):
                read_end, write_end = os.pipe()
                os.close(read_end)
                preexec = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignored else None
                result = run([self.build.program], stdout=write_end, preexec_fn=preexec)
                os.close(write_end)
                self.assertEqual(result.returncode, expected_status)
                self.assertEqual(result.stderr, expected_stderr)


class Static(unittest.TestCase):
    """A static program needs nothing of the system it lands on."""

    def test_has_no_program_interpreter(self):
        with open(self.build.program, "rb") as program:
            elf = program.read()
        self.assertEqual(elf[:5], b"\x7fELF" + bytes([self.build.bits // 32]))  # ELFCLASS32 or 64
        if self.build.bits == 64:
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
        expected = expected_from_dump(self.build, run([self.build.oracle]).stdout)
        with tempfile.TemporaryDirectory() as root:
            shutil.copy(self.build.program, os.path.join(root, "whichcpu"))
            result = run(chroot + [root, "/whichcpu"], env={})
        self.assertEqual((result.stdout, result.returncode, result.stderr), expected + (b"",))


if __name__ == "__main__":
    main(__doc__, [Host, ReaderGone, Static])
