#!/usr/bin/env python3
"""The same bytes from the same sources: two builds of a preset from copies of the
sources in other folders at other times (`Reproducible`), and the source tarball
(`SourceTarball`). The release as a whole: release.py."""
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import description_of, main
from packing import build_preset, commit_date, in_two_copies, pack, source_tarball, without_source_date_epoch
from tools import run, shown, succeed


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


def tarball_files(tarball):
    with tarfile.open(tarball) as archive:
        return sorted(member.name for member in archive.getmembers() if member.isfile())


class SourceTarball(unittest.TestCase):
    """The source tarball: the commit's files, built by a developer with the presets and
    their tests, and by a packager without them."""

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
