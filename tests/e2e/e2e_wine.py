#!/usr/bin/env python3
"""A Windows program under Wine on processor models emulated by qemu-user: the Wine
loader runs under qemu-user (tests/runners/wine-run --cpu), and the program with
it, so the program meets the emulated CPUID. Each start of Wine under emulation
takes seconds, so the program meets a few models of its own: one without a brand,
named ones with a brand, and property edge cases, each compared byte for byte (CR LF)
with cpuid_dump.exe run the same way and with the answer the model is known to give.
Cases that qemu or Wine itself refuses are reported, and must be the known ones.
`WineStarts`: the harness makes a start once more only where Wine failed it."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import main, require_runner
from models import check_models, models_for
from tools import started_run
from wine_instance import WINE_FAILED

# Of the models that models.MODELS names for Wine (models_for), refused as they stand:
# pentium3 has no 64-bit mode, and the 64-bit Wine loader's glibc does not start on a
# vendor that it does not know.
REFUSED = {32: set(), 64: {"pentium3", "qemu64,vendor=NotAnyVendor"}}


class WindowsOnEmulatedProcessors(unittest.TestCase):
    def test_each_model_of_the_table(self):
        require_runner(self.build, emulated=True)
        refused = check_models(self, models_for("wine", self.build.bits))
        self.assertEqual(set(refused), REFUSED[self.build.bits])


# A /run/user/<uid> folder that appears, as a user's login makes it, in a mount
# namespace whose user is root, as wine-run's are (root makes one by itself, anyone else
# inside a user namespace of their own).
WITH_RUN_USER = ["unshare"] + ([] if os.geteuid() == 0 else ["--map-root-user"]) + [
    "--mount", "sh", "-c", 'mount -t tmpfs none /run && mkdir -p /run/user/0 && exec "$@"', "sh"]


class WineStarts(unittest.TestCase):
    """Every program runs in the test's instance, whatever its environment; a start
    that Wine itself failed is made once more, and said; a program that failed is
    not."""

    def test_every_program_runs_in_the_instance(self):
        require_runner(self.build)
        wine = self.build.wine
        with tempfile.TemporaryDirectory() as folder:
            for what, wrapper, environment in [
                ("an empty environment", [], {}),
                ("another TMPDIR, WINEPREFIX and HOME", [],
                 dict(os.environ, TMPDIR=folder, WINEPREFIX=os.path.join(folder, "prefix"), HOME=folder)),
                ("a /run/user folder that appeared", WITH_RUN_USER, None),
            ]:
                with self.subTest(what):
                    command = wrapper + wine.command([self.build.program])
                    mark = os.path.getsize(wine.server_log)
                    pid, _, result = started_run(command, env=environment)
                    self.assertEqual(result.stderr, b"")
                    self.assertIn(result.returncode, (0, 255))
                    self.assertTrue(wine.trace_of(pid, mark)[1], "not a process of the instance's server")

    def test_only_a_start_that_wine_failed_is_made_again(self):
        require_runner(self.build)
        # The command, its status, how often it is made, how often it is said that Wine
        # failed it.
        for argv, status, tries, said_failed in [
            (["C:\\no-such-program.exe"], 53, 2, 2),  # the loader's own error: it finds no program
            (["cmd", "/c", "exit", "3"], 3, 1, 0),
        ]:
            with self.subTest(argv=argv):
                made, said = [], io.StringIO()

                def attempt():
                    made.append(argv)
                    return started_run(self.build.wine.command(argv))
                with contextlib.redirect_stderr(said):
                    result = self.build.wine.attempts(attempt)
                self.assertEqual((result.returncode, len(made)), (status, tries))
                self.assertEqual(said.getvalue().count(WINE_FAILED), said_failed)


if __name__ == "__main__":
    main(__doc__, [WindowsOnEmulatedProcessors, WineStarts])
