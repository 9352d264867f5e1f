#!/usr/bin/env python3
"""Installs and packs a build the way a user or a distribution would, and checks what
lands where: `cmake --install`, CPack's .deb (Linux) or .zip (Windows), lintian and
mandoc on what a distribution takes, the same bytes from two builds of the same
commit, and the source tarball.

Under CI=true a missing tool fails the run instead of skipping."""
import argparse
import calendar
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

from missing_tools import require_tool

ARGS = None
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS", "EXAMPLES"]
LINUX_FILES = ["bin/whichcpu", "share/doc/whichcpu/changelog.gz", "share/doc/whichcpu/copyright",
               "share/lintian/overrides/whichcpu", "share/man/man1/whichcpu.1.gz"]
WINDOWS_FILES = ["LICENSE", "README.md", "whichcpu.exe"]


def run(argv, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, timeout=900, **kwargs)


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def pack(build, generator, out, env=None):
    """Packs `build` with CPack's `generator` into the folder `out`; the package's path."""
    run(["cpack", "-G", generator, "-B", out, "--config", os.path.join(build, "CPackConfig.cmake")], env=env)
    packages = [name for name in os.listdir(out) if name.endswith("." + generator.lower())]
    assert len(packages) == 1, packages
    return os.path.join(out, packages[0])


def build_preset(source, build, *definitions):
    """Configures and builds the preset under test from `source` into `build`, without tests."""
    run(["cmake", "--preset", ARGS.preset, "-B", build, "-DWHICHCPU_TESTS=OFF", *definitions], cwd=source)
    run(["cmake", "--build", build])


def package_generator():
    return "ZIP" if ARGS.windows else "DEB"


def member_times(package):
    """The modification time of every file and folder in a .deb's or .zip's payload."""
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            # DOS times: in the packer's local time (UTC here), to the even second.
            return {info.filename: calendar.timegm(info.date_time) for info in archive.infolist()}
    payload = run(["dpkg-deb", "--fsys-tarfile", package]).stdout
    with tarfile.open(fileobj=io.BytesIO(payload)) as archive:
        return {member.name: member.mtime for member in archive.getmembers()}


def commit_date(source):
    """The last commit's date: from git, or in a source tarball from the date it holds."""
    if os.path.exists(os.path.join(source, ".git")):
        return int(run(["git", "-C", source, "log", "-1", "--format=%ct"]).stdout)
    with open(os.path.join(source, "packaging/source-date")) as stamp:
        return int(stamp.read())


class Package(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def report_of(self, program):
        result = subprocess.run([program], stdout=subprocess.PIPE, timeout=60)
        return result.stdout, result.returncode

    def test_install_puts_the_program_and_its_documents_in_place(self):
        prefix = os.path.join(self.scratch.name, "prefix")
        run(["cmake", "--install", ARGS.build, "--prefix", prefix])
        if ARGS.windows:
            self.assertEqual(files_under(prefix), WINDOWS_FILES)
            return
        self.assertEqual(files_under(prefix), LINUX_FILES)
        self.assertEqual(self.report_of(os.path.join(prefix, "bin/whichcpu")),
                         self.report_of(os.path.join(ARGS.build, "whichcpu")))

    def test_man_page_has_every_section_and_is_lint_clean(self):
        if ARGS.windows:
            self.skipTest("no man page on Windows")
        page = os.path.join(ARGS.build, "packed/whichcpu.1")
        with open(page) as text:
            headings = re.findall(r"^\.SH (.*)$", text.read(), re.MULTILINE)
        self.assertEqual([h.strip('"') for h in headings], MAN_SECTIONS)
        self.assertEqual(run(["groff", "-man", "-Tutf8", "-ww", "-z", page]).stderr, b"")
        require_tool("mandoc")
        lint = subprocess.run(["mandoc", "-Tlint", "-W", "all", page], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual((lint.stdout, lint.returncode), (b"", 0))

    def test_windows_program_needs_only_what_windows_ships(self):
        if not ARGS.windows:
            self.skipTest("not a Windows build")
        headers = run([ARGS.objdump, "-p", os.path.join(ARGS.build, "whichcpu.exe")]).stdout
        self.assertIn(b"file format " + ARGS.pe_format.encode(), headers)
        dlls = {name.lower() for name in re.findall(rb"DLL Name: (\S+)", headers)}
        self.assertLessEqual(dlls, {b"kernel32.dll", b"msvcrt.dll"})

    def test_package(self):
        package = pack(ARGS.build, package_generator(), os.path.join(self.scratch.name, "pack"))
        if ARGS.windows:
            with zipfile.ZipFile(package) as archive:
                names = sorted(name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/"))
            self.assertEqual(names, WINDOWS_FILES)
            return
        fields = run(["dpkg-deb", "-f", package]).stdout.decode()
        for field, value in [("Package", "whichcpu"), ("Version", ARGS.version),
                             ("Architecture", ARGS.architecture), ("Section", "utils")]:
            self.assertRegex(fields, rf"(?m)^{field}: {re.escape(value)}$")
        self.assertRegex(fields, r"(?m)^Maintainer: The whichcpu developers <whichcpu@whichcpu\.invalid>$")
        self.assertRegex(fields, r"(?m)^Description: \S.*\n \S")  # a summary and a long text
        # Installed by dpkg itself, into a root of its own with an empty package database.
        root = os.path.join(self.scratch.name, "root")
        for folder in ("info", "updates"):
            os.makedirs(os.path.join(root, "var/lib/dpkg", folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        dpkg = ["dpkg", f"--root={root}", "--log=/dev/null", "--force-not-root"]
        if run(["dpkg", "--print-architecture"]).stdout.decode().strip() != ARGS.architecture:
            run(dpkg + ["--add-architecture", ARGS.architecture])
        run(dpkg + ["--install", package])
        self.assertEqual(run(dpkg + ["--verify", "whichcpu"]).stdout, b"")
        installed = [name for name in files_under(root) if not name.startswith("var/lib/dpkg/")]
        self.assertEqual(installed, ["usr/" + name for name in LINUX_FILES])
        self.assertEqual(self.report_of(os.path.join(root, "usr/bin/whichcpu")),
                         self.report_of(os.path.join(ARGS.build, "whichcpu")))

    def test_a_packager_names_the_maintainer(self):
        if ARGS.windows:
            self.skipTest("not a Debian package")
        build = os.path.join(self.scratch.name, "build")
        maintainer = "A Packager <packager@example.org>"
        build_preset(ARGS.source, build, f"-DWHICHCPU_MAINTAINER={maintainer}")
        fields = run(["dpkg-deb", "-f", pack(build, "DEB", os.path.join(build, "pack")), "Maintainer"])
        self.assertEqual(fields.stdout.decode().strip(), maintainer)

    def test_lintian_finds_nothing_but_the_overridden_static_link(self):
        if ARGS.windows:
            self.skipTest("not a Debian package")
        require_tool("lintian")
        package = pack(ARGS.build, "DEB", os.path.join(self.scratch.name, "pack"))

        def lintian(*options):
            result = subprocess.run(["lintian", *options, package], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=300)
            lines = [line for line in result.stdout.decode().splitlines()
                     if line != "running with root privileges is not recommended!"]
            return lines, result.returncode

        self.assertEqual(lintian(), ([], 0))
        shown, _ = lintian("--show-overrides")  # exits 2: it shows an overridden error
        self.assertEqual([line for line in shown if not line.startswith("N: ")],
                         ["O: whichcpu: statically-linked-binary [usr/bin/whichcpu]"])

    def test_packed_files_carry_the_source_date(self):
        # The commit's date by default, SOURCE_DATE_EPOCH when it is set.
        env = dict(os.environ, TZ="UTC")
        env.pop("SOURCE_DATE_EPOCH", None)
        for epoch, name in [(None, "commit"), (1234567890, "epoch")]:
            with self.subTest(source_date_epoch=epoch):
                if epoch is not None:
                    env["SOURCE_DATE_EPOCH"] = str(epoch)
                else:
                    epoch = commit_date(ARGS.source)
                package = pack(ARGS.build, package_generator(), os.path.join(self.scratch.name, name), env)
                times = member_times(package)
                if ARGS.windows:
                    epoch -= epoch % 2
                self.assertTrue(times)
                self.assertEqual({member: epoch for member in times}, times)


class Reproducible(unittest.TestCase):
    """Two builds of the same sources, in other folders and at other times, give the
    same bytes."""

    def build_copy(self, folder):
        source = os.path.join(folder, "whichcpu")
        shutil.copytree(ARGS.source, source, symlinks=True,
                        ignore=shutil.ignore_patterns("build", "__pycache__"))
        build = os.path.join(source, "build", ARGS.preset)
        build_preset(source, build)
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        package = pack(build, package_generator(), os.path.join(build, "pack"), env)
        program = os.path.join(build, "whichcpu.exe" if ARGS.windows else "whichcpu")
        return {os.path.basename(path): open(path, "rb").read() for path in (program, package)}

    def test_two_builds_give_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            first_build = self.build_copy(os.path.join(first, "a"))
            time.sleep(1.5)  # the second build starts at another second of the clock
            second_build = self.build_copy(os.path.join(second, "second", "deeper"))
        self.assertEqual(sorted(first_build), sorted(second_build))
        for name, contents in first_build.items():
            with self.subTest(artefact=name):
                self.assertTrue(contents == second_build[name], f"{name} differs between two builds")


class SourceTarball(unittest.TestCase):
    def test_holds_the_commit_and_builds_and_passes_its_tests(self):
        run(["cmake", "--build", ARGS.build, "--target", "dist"])
        tarball = os.path.join(ARGS.build, f"whichcpu-{ARGS.version}.tar.gz")
        top = f"whichcpu-{ARGS.version}"
        with tarfile.open(tarball) as archive:
            members = sorted(m.name for m in archive.getmembers() if m.isfile())
        tracked = run(["git", "-C", ARGS.source, "ls-files"]).stdout.decode().split()
        self.assertEqual(members, sorted(f"{top}/{name}" for name in tracked))
        with tempfile.TemporaryDirectory() as folder:
            with tarfile.open(tarball) as archive:
                archive.extractall(folder)
            source = os.path.join(folder, top)
            with open(os.path.join(source, "packaging/source-date")) as stamp:
                self.assertEqual(int(stamp.read()), commit_date(ARGS.source))
            for step in (["cmake", "--preset", "default"], ["cmake", "--build", "--preset", "default"],
                         ["ctest", "--preset", "default"]):
                result = subprocess.run(step, cwd=source, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, timeout=1800)
                self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")[-4000:])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--preset", required=True, help="the preset that made the build")
    parser.add_argument("--version", required=True)
    parser.add_argument("--architecture", default="amd64")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--objdump", help="objdump of the Windows toolchain")
    parser.add_argument("--pe-format", help="the file format objdump names: pei-i386, pei-x86-64")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
