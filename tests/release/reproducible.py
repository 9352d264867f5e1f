#!/usr/bin/env python3
"""The same bytes from the same sources: two builds of a preset from copies of the
sources in other folders at other times (`Reproducible`), and the source tarball
(`SourceTarball`). The release as a whole: release.py."""
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import description_of, main
from packing import build_preset, commit_date, in_two_copies, pack, source_tarball, without_source_date_epoch
from tools import require_tool, run, shown, succeed


class Reproducible(unittest.TestCase):
    """Two builds of the same sources, in other folders and at other times, give the
    same bytes: the program and each package the build makes."""

    def build_copy(self, source, _which):
        build = os.path.join(source, "build", self.build.preset)
        build_preset(self.build.preset, source, build)
        packages = [pack(build, package["kind"], os.path.join(build, "pack", package["kind"]),
                         without_source_date_epoch()) for package in self.build.packages]
        program = description_of(build).program
        return {os.path.basename(path): open(path, "rb").read() for path in [program] + packages}

    def test_two_builds_give_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as scratch:
            _, (first_build, second_build) = in_two_copies(self.build.source, scratch, self.build_copy)
        self.assertEqual(sorted(first_build), sorted(second_build))
        self.assertEqual(len(first_build), 1 + len(self.build.packages))
        for name, contents in first_build.items():
            with self.subTest(artefact=name):
                self.assertTrue(contents == second_build[name], f"{name} differs between two builds")


# A plain build's test tools hidden from it, each case a set of them, and the lines its
# configure says of the groups it leaves out, with the tests that it keeps. A folder is
# hidden under an empty one, a program under /dev/null, which does not run.
GTEST = ["/usr/src/googletest", "/usr/include/gtest", "/usr/lib/x86_64-linux-gnu/cmake/GTest"]
PYTHON, QEMU, GNU_EFI = "/usr/bin/python3.11", "/usr/bin/qemu-x86_64", "/usr/include/efi"
LEFT_OUT = {
    (*GTEST, PYTHON, QEMU, GNU_EFI): (
        ["the end-to-end and release tests left out: no Python 3 (Debian's python3)",
         "report_test left out: no GoogleTest (Debian's libgtest-dev, or googletest)",
         "the tests on emulated processors left out: no qemu-x86_64 (Debian's qemu-user)"],
        ["build_stops_off_x86"]),
    (QEMU, GNU_EFI): (
        ["report_test's UEFI consoles left out: no gnu-efi's x86_64 headers (Debian's gnu-efi)",
         "the tests on emulated processors left out: no qemu-x86_64 (Debian's qemu-user)"],
        ["report_test", "e2e_host", "build_stops_off_x86"]),
}


def without(hidden, argv):
    """`argv` run in a mount namespace of its own with the paths `hidden` out of its
    sight, and only the system's own programs on its PATH."""
    script = ('for path; do [ "$path" = -- ] && break; [ -e "$path" ] || continue; if [ -d "$path" ]; then mount -t tmpfs none "$path"; '
              'else mount --bind /dev/null "$path"; fi; done; shift $(($# - $count)); exec "$@"')
    namespace = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--map-root-user", "--mount"]
    return (namespace + ["env", "PATH=/usr/bin:/bin", f"count={len(argv)}", "sh", "-ec", script, "sh", *hidden, "--",
                         *argv])


def tarball_files(tarball):
    with tarfile.open(tarball) as archive:
        return sorted(member.name for member in archive.getmembers() if member.isfile())


class SourceTarball(unittest.TestCase):
    """The source tarball: the commit's files, built by a developer with the presets and
    their tests, and by a packager without them, or without some of their tools."""

    def unpacked(self, folder):
        """The tarball made by the build, unpacked into `folder`; the sources' path."""
        tarball = source_tarball(self.build, folder)
        top = f"whichcpu-{self.build.version}"
        tracked = succeed(["git", "-C", self.build.source, "ls-files"]).decode().split()
        self.assertEqual(tarball_files(tarball), sorted(f"{top}/{name}" for name in tracked))
        with tarfile.open(tarball) as archive:
            archive.extractall(folder)
        return os.path.join(folder, top)

    def test_holds_the_commit_and_builds_and_passes_its_tests(self):
        with tempfile.TemporaryDirectory() as folder:
            source = self.unpacked(folder)
            with open(os.path.join(source, "packaging/source-date")) as stamp:
                self.assertEqual(int(stamp.read()), commit_date(self.build.source))
            for step in (["cmake", "--preset", "default"], ["cmake", "--build", "--preset", "default"],
                         ["ctest", "--preset", "default"]):
                succeed(step, cwd=source, timeout=1800)

    def test_a_new_warning_stops_a_developer_but_not_a_packager(self):
        # A warning that the next compiler might bring, in the program's own code.
        with tempfile.TemporaryDirectory() as folder:
            source = self.unpacked(folder)
            with open(os.path.join(source, "src/core/report.cpp"), "a") as report:
                report.write("int whichcpu_new_warning(int unused) { return 0; }\n")
            packager = os.path.join(folder, "packager")
            succeed(["cmake", "-S", source, "-B", packager, "-DCMAKE_BUILD_TYPE=Release", "-DWHICHCPU_TESTS=OFF"])
            built = run(["cmake", "--build", packager], stderr=subprocess.STDOUT, timeout=600)
            self.assertEqual(built.returncode, 0, shown(built.stdout))
            self.assertRegex(built.stdout.decode(), r"warning: unused parameter .unused.")
            succeed(["cmake", "--preset", "default"], cwd=source)
            developer = run(["cmake", "--build", "--preset", "default", "--target", "whichcpu"], cwd=source,
                            stderr=subprocess.STDOUT, timeout=600)
            self.assertNotEqual(developer.returncode, 0, "a developer's preset let a new warning through")
            self.assertRegex(developer.stdout.decode(), r"error: unused parameter .unused.")

    def test_a_plain_build_needs_only_a_compiler_and_cmake(self):
        # Each group of tests whose tool is missing is left out, with a line naming the
        # package that brings it; the rest builds, passes its tests and installs.
        # Under WHICHCPU_REQUIRE_TEST_TOOLS a missing tool stops the configure.
        require_tool("unshare")
        with tempfile.TemporaryDirectory() as folder:
            source = self.unpacked(folder)
            for hidden, (lines, tests) in LEFT_OUT.items():
                with self.subTest(hidden=hidden):
                    build, root = os.path.join(folder, "build"), os.path.join(folder, "root")
                    shutil.rmtree(build, ignore_errors=True)
                    configured = succeed(without(hidden, ["cmake", "-S", source, "-B", build])).decode()
                    self.assertEqual(re.findall(r"(?m)^-- (.* left out: .*)$", configured), lines)
                    succeed(without(hidden, ["cmake", "--build", build]), timeout=600)
                    tested = succeed(without(hidden, ["ctest", "--test-dir", build]), timeout=600).decode()
                    self.assertEqual(sorted(re.findall(r"Test +#\d+: (\S+) \.+ +Passed", tested)), sorted(tests))
                    succeed(without(hidden, ["cmake", "--install", build, "--prefix", root]))
                    self.assertTrue(os.path.exists(os.path.join(root, "bin/whichcpu")))
                    self.assertTrue(os.path.exists(os.path.join(root, "share/man/man1/whichcpu.1.gz")))
            hidden = next(iter(LEFT_OUT))
            required = run(without(hidden, ["cmake", "-S", source, "-B", os.path.join(folder, "required"),
                                            "-DWHICHCPU_REQUIRE_TEST_TOOLS=ON"]), stderr=subprocess.STDOUT)
            self.assertNotEqual(required.returncode, 0, shown(required.stdout))
            self.assertRegex(" ".join(required.stdout.decode().split()),
                             r"Python 3 not found, which the end-to-end and release tests need: install Debian's python3")

    def test_cpacks_source_package_holds_the_same_files(self):
        succeed(["cmake", "--build", self.build.build, "--target", "dist"])
        name = f"whichcpu-{self.build.version}.tar.gz"
        with tempfile.TemporaryDirectory() as folder:
            dist = os.path.join(folder, name)
            shutil.move(os.path.join(self.build.build, name), dist)
            succeed(["cmake", "--build", self.build.build, "--target", "package_source"])
            self.assertEqual(tarball_files(os.path.join(self.build.build, name)), tarball_files(dist))


if __name__ == "__main__":
    main(__doc__, [Reproducible, SourceTarball])
