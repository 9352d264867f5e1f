#!/usr/bin/env python3
"""End-to-end checks of the built program on the machine's own processor, natively or,
for a Windows program, under Wine: the report against the processor's raw answer (as
the cpuid_dump oracle built the same way prints it) and against the kernel's
/proc/cpuinfo, and what it does with arguments, an environment, pipes, files and
failed writes; `ReaderGone`: a Linux program whose reader went away ends as a Unix
tool does. `Static`: a statically linked program needs nothing of the system."""
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest

from harness import chroot_command, command, expected_from_dump, main, require_runner, run, under_wine


class Host(unittest.TestCase):
    """The program on the machine's own processor."""

    @classmethod
    def setUpClass(cls):
        require_runner(cls.build)
        dump = run(command(cls.build, cls.build.oracle))
        assert dump.returncode == 0, dump.stderr
        cls.expected, cls.expected_status = expected_from_dump(cls.build, dump.stdout)

    def program(self):
        return command(self.build, self.build.program)

    def assert_report(self, result):
        self.assertEqual(result.stdout, self.expected)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, self.expected_status)

    def test_report_is_the_processors_own_answer(self):
        self.assert_report(run(self.program()))

    def test_agrees_with_the_kernel(self):
        try:
            with open("/proc/cpuinfo", "rb") as cpuinfo:
                fields = dict(line.split(b":", 1) for line in cpuinfo.read().split(b"\n\n")[0].splitlines()
                              if b":" in line)
        except OSError:
            self.skipTest("no /proc/cpuinfo")
        lines = run(self.program()).stdout.replace(b"\r\n", b"\n").split(b"\n")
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
                if under_wine(self.build) and environment is not None:
                    environment = dict(environment, **{k: v for k, v in os.environ.items()
                                                       if k in ("WINEPREFIX", "PATH", "HOME")})
                self.assert_report(run(self.program() + arguments, env=environment))

    def test_same_bytes_through_a_pipe_and_into_a_file(self):
        pipe = subprocess.Popen(self.program(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        reader = run(["cat"], stdin=pipe.stdout)
        pipe.stdout.close()
        self.assertEqual(pipe.stderr.read(), b"")
        pipe.stderr.close()
        self.assertEqual(pipe.wait(timeout=120), self.expected_status)
        self.assertEqual(reader.stdout, self.expected)
        # A file with a name, as a shell's redirection opens it.
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "report")
            with open(path, "wb") as file:
                result = run(self.program(), stdout=file)
            with open(path, "rb") as file:
                self.assertEqual((file.read(), result.returncode, result.stderr),
                                 (self.expected, self.expected_status, b""))

    def test_full_disk_is_a_write_error(self):
        with open("/dev/full", "wb") as full:
            result = run(self.program(), stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.replace(b"\r\n", b"\n"),
                         b"whichcpu: write error: No space left on device\n")

    def test_closed_standard_output_is_a_write_error(self):
        result = run(["sh", "-c", 'exec "$@" >&-', "sh"] + self.program())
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
