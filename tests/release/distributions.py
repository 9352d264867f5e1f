#!/usr/bin/env python3
"""The release's source tarball built as three distributions build it, each with its
own tools and flags and a recipe of the test's own (tests/fixtures/distributions/,
not the project's packaging: distributions keep their own): Debian's
dpkg-buildpackage (debhelper 13, dh --buildsystem=cmake), rpmbuild with Fedora's
%cmake, %cmake_build, %cmake_install and %ctest (their macros and flags written out
for Debian's rpm, LTO among them), and Arch's makepkg (Arch's makepkg.conf, LTO and
a debug package). Each builds offline under CI=true, as their own CI sets it, passes
its tests, installs the program and its man page (whose version is the tarball's,
without git), is clean of its linter's errors, holds the hardening flags, writes
nothing into the sources, and its debug information names the sources where the
distribution's debugger and its debug packages find them, not where the project's
own map for its releases (cmake/reproducible.cmake) would put them."""
import glob
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import main
from packing import files_under, source_tarball
from tools import in_parallel, require_tool, run, shown, succeed

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "distributions")
# The program's own sources, below the source root.
PROGRAM_SOURCES = ["src/core/processor.cpp", "src/core/report.cpp", "src/hosted/hosted.cpp", "src/hosted/main.cpp"]
# The tests that each build must pass: every group, as the build has each one's tool.
TESTS = ["report_test", "e2e_host", "e2e_emulated", "build_stops_off_x86"]
# What hardening-check must find in each distribution's program.
HARDENING = ["Position Independent Executable", "Stack protected", "Fortify Source functions",
             "Read-only relocations", "Immediate binding"]
BUILD_TIMEOUT = 1800


def copy_fixture(name, destination, **values):
    """The fixture `name` (a file or a folder) copied to `destination`, each @NAME@ in
    its text filled in from `values`; its path."""
    source = os.path.join(FIXTURES, name)
    if os.path.isdir(source):
        shutil.copytree(source, destination)
        paths = [os.path.join(destination, path) for path in files_under(destination)]
    else:
        paths = [shutil.copy(source, destination)]
    for path in paths:
        with open(path) as text:
            filled = text.read()
        for key, value in values.items():
            filled = filled.replace(f"@{key}@", value)
        with open(path, "w") as text:
            text.write(filled)
    return destination


def tarball_contents(tarball):
    """Each file of the tarball, by its name below its top folder, with its bytes."""
    with tarfile.open(tarball) as archive:
        return {member.name.split("/", 1)[1]: archive.extractfile(member).read()
                for member in archive.getmembers() if member.isfile()}


def tree_contents(root, leaving_out=()):
    """Each file under `root`, but below its top folders `leaving_out`, with its bytes."""
    contents = {}
    for name in files_under(root):
        if name.split(os.sep)[0] not in leaving_out:
            with open(os.path.join(root, name), "rb") as file:
                contents[name] = file.read()
    return contents


def build_environment(**more):
    """This environment without the project's variables, with CI=true as a distribution's
    CI sets it (which changes nothing of what the tests require), and `more`. Without
    PYTHONDONTWRITEBYTECODE too, which ctest hands this test and no distribution sets: the
    build's own tests must keep Python's caches out of the sources by themselves."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("WHICHCPU_") and name not in ("SOURCE_DATE_EPOCH", "PYTHONDONTWRITEBYTECODE")}
    return dict(env, CI="true", **more)


def logged(argv, **kwargs):
    """`succeed` with both output streams in one log, as a build log reads; the log."""
    return succeed(argv, timeout=BUILD_TIMEOUT, stderr=subprocess.STDOUT, **kwargs).decode(errors="replace")


def debian(tarball, version, folder):
    for tool in ("dpkg-buildpackage", "dh", "lintian", "blhc", "hardening-check"):
        require_tool(tool)
    shutil.copy(tarball, os.path.join(folder, f"whichcpu_{version}.orig.tar.gz"))
    with tarfile.open(tarball) as archive:
        archive.extractall(folder)
    source = os.path.join(folder, f"whichcpu-{version}")
    copy_fixture("debian", os.path.join(source, "debian"), VERSION=version)
    # Verbose, as the build log checker (blhc) reads every compile's flags.
    log = logged(["dpkg-buildpackage", "-us", "-uc"], cwd=source, env=build_environment(DH_VERBOSE="1"))
    root = os.path.join(folder, "root")
    for package in glob.glob(os.path.join(folder, "*.deb")):
        succeed(["dpkg-deb", "-x", package, root])
    changes, = glob.glob(os.path.join(folder, "*.changes"))
    return types.SimpleNamespace(log=log, root=root, debug=glob.glob(f"{root}/usr/lib/debug/.build-id/*/*.debug"),
                                 sources=tree_contents(source, leaving_out=("debian", "obj-x86_64-linux-gnu")),
                                 lint=["lintian", "--fail-on", "error", changes])


def fedora(tarball, version, folder):
    for tool in ("rpmbuild", "find-debuginfo", "eu-strip", "rpmlint", "rpm2cpio", "cpio", "hardening-check"):
        require_tool(tool)
    top = os.path.join(folder, "rpmbuild")
    os.makedirs(os.path.join(top, "SOURCES"))
    shutil.copy(tarball, os.path.join(top, "SOURCES"))
    spec = copy_fixture("whichcpu.spec", os.path.join(folder, "whichcpu.spec"), VERSION=version)
    # Debian's rpm database holds none of the BuildRequires, which are here as Debian's
    # packages; the build is kept, for its sources to be read.
    log = logged(["rpmbuild", "-ba", "--nodeps", "--noclean", "--load", os.path.join(FIXTURES, "fedora.macros"),
                  "--define", f"_topdir {top}", "--define", "_smp_build_ncpus 4", spec], env=build_environment())
    packages = glob.glob(os.path.join(top, "RPMS", "*", "*.rpm"))
    root = os.path.join(folder, "root")
    os.makedirs(root)
    for package in packages:
        succeed(["sh", "-c", 'rpm2cpio "$1" | cpio -idm --quiet', "sh", package], cwd=root)
    # Beside the build folder, find-debuginfo's lists of what it found.
    made = ("redhat-linux-build", "debugfiles.list", "debuglinks.list", "debugsourcefiles.list", "debugsources.list",
            "elfbins.list")
    return types.SimpleNamespace(log=log, root=root, debug=glob.glob(f"{root}/usr/lib/debug/usr/bin/*.debug"),
                                 sources=tree_contents(os.path.join(top, "BUILD", f"whichcpu-{version}"), made),
                                 lint=["rpmlint", "-c", os.path.join(FIXTURES, "rpmlint.toml"),
                                       *packages, *glob.glob(os.path.join(top, "SRPMS", "*.rpm"))])


def arch(tarball, version, folder):
    for tool in ("makepkg", "bsdtar", "fakeroot", "hardening-check"):
        require_tool(tool)
    shutil.copy(tarball, folder)
    with open(tarball, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    copy_fixture("PKGBUILD", os.path.join(folder, "PKGBUILD"), VERSION=version, SHA256=digest)
    settings = copy_fixture("makepkg.conf", os.path.join(folder, "makepkg.conf"))
    # Debian's pacman database holds none of the dependencies, which are here as
    # Debian's packages.
    argv = ["makepkg", "--config", settings, "--nodeps", "--noconfirm"]
    if os.geteuid() == 0:
        # makepkg refuses to build as root: as nobody, in a folder it owns, with all it
        # reads there.
        for place, _, names in os.walk(folder):
            for path in [place] + [os.path.join(place, name) for name in names]:
                os.chown(path, 65534, 65534)
        argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
    log = logged(argv, cwd=folder, env=build_environment(HOME=folder))
    root = os.path.join(folder, "root")
    os.makedirs(root)
    for package in glob.glob(os.path.join(folder, "*.pkg.tar.*")):
        succeed(["bsdtar", "-xf", package, "-C", root])
    return types.SimpleNamespace(log=log, root=root, debug=glob.glob(f"{root}/usr/lib/debug/usr/bin/*.debug"),
                                 sources=tree_contents(os.path.join(folder, "src", f"whichcpu-{version}")),
                                 lint=None)  # namcap, Arch's linter, is not in Debian


# Each distribution: how it builds, and where its debug information names each of the
# program's sources (a path below the source root filled in), the folder it was
# compiled in, and where its debug packages hold the sources, if they do. Debian's
# flags map the source root to "." and its debug packages hold no sources; Fedora's
# and Arch's debugedit rewrite the absolute names to /usr/src/debug and copy the
# sources there (this makepkg, 6.0, leaves out the package's own folder that the names
# hold). Were the project's map to win over theirs, the names would be relative to the
# source root ("src/core/report.cpp"), which no debugger is told, and debugedit would
# find no source to copy.
DISTRIBUTIONS = {
    "debian": types.SimpleNamespace(build=debian, name="./{source}", compiled_in="./obj-x86_64-linux-gnu",
                                    held=None),
    "fedora": types.SimpleNamespace(build=fedora, name="/usr/src/debug/whichcpu-{version}-1.fc38.x86_64/{source}",
                                    compiled_in="/usr/src/debug/whichcpu-{version}-1.fc38.x86_64/redhat-linux-build",
                                    held="usr/src/debug/whichcpu-{version}-1.fc38.x86_64/{source}"),
    "arch": types.SimpleNamespace(build=arch, name="/usr/src/debug/whichcpu/whichcpu-{version}/{source}",
                                  compiled_in="/usr/src/debug/whichcpu/build",
                                  held="usr/src/debug/whichcpu-{version}/{source}"),
}


def sources_named(debug_file):
    """(name, compile folder) of each C++ source that the debug information names."""
    dump = run(["readelf", "--debug-dump=info", "--dwarf-depth=1", debug_file]).stdout.decode(errors="replace")
    named = set()
    for unit in dump.split("Compilation Unit @")[1:]:
        fields = dict(re.findall(r"DW_AT_(name|comp_dir)\s*:\s*(?:\([^)]*\):\s*)?(.*)", unit))
        if fields.get("name", "").strip().endswith(".cpp"):
            named.add((fields["name"].strip(), fields["comp_dir"].strip()))
    return named


class Distributions(unittest.TestCase):
    """The tarball built by each distribution's tools, once, side by side; each test
    reads every build, a subtest for each."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.scratch.cleanup)
        os.chmod(cls.scratch.name, 0o755)  # for a build as another user
        cls.tarball = source_tarball(cls.build, cls.scratch.name)
        cls.contents = tarball_contents(cls.tarball)

        def built(name):
            folder = os.path.join(cls.scratch.name, name)
            os.makedirs(folder)
            try:
                return DISTRIBUTIONS[name].build(cls.tarball, cls.build.version, folder)
            except (AssertionError, unittest.SkipTest) as failure:
                return failure
        cls.builds = in_parallel(built, DISTRIBUTIONS)

    def each_build(self, check):
        """`check(build, what the table says of it)` for each distribution, each in a
        subtest of its own, in which a build that failed or was skipped fails or skips."""
        for name, build in self.builds.items():
            with self.subTest(distribution=name):
                if isinstance(build, BaseException):
                    raise build
                check(build, DISTRIBUTIONS[name])

    def test_builds_pass_their_tests_and_install_the_program_and_its_page(self):
        def check(build, _):
            for test in TESTS:
                self.assertRegex(build.log, rf"Test +#\d+: {test} \.+ +Passed", f"{test} did not pass")
            self.assertRegex(build.log, r"100% tests passed")
            report = run([os.path.join(build.root, "usr/bin/whichcpu")])
            self.assertIn(report.returncode, (0, 255), shown(report.stderr))
            self.assertTrue(report.stdout.startswith(b"Vendor reported:\n'"), shown(report.stdout))
            with gzip.open(os.path.join(build.root, "usr/share/man/man1/whichcpu.1.gz"), "rt") as page:
                self.assertIn(f'"whichcpu {self.build.version}"', page.readline())
        self.each_build(check)

    def test_nothing_is_written_into_the_sources(self):
        def check(build, _):
            self.assertEqual(sorted(build.sources), sorted(self.contents))
            changed = [name for name, contents in build.sources.items() if contents != self.contents[name]]
            self.assertEqual(changed, [])
        self.each_build(check)

    def test_linters_find_no_error(self):
        def check(build, _):
            if build.lint is not None:
                lint = run(build.lint, stderr=subprocess.STDOUT, timeout=600)
                self.assertEqual(lint.returncode, 0, shown(lint.stdout))
        self.each_build(check)

    def test_the_program_is_hardened(self):
        def check(build, _):
            found = run(["hardening-check", os.path.join(build.root, "usr/bin/whichcpu")]).stdout.decode()
            for feature in HARDENING:
                self.assertRegex(found, rf"\n {re.escape(feature)}: yes", found)
        self.each_build(check)

    def test_debug_information_names_the_sources_where_the_debugger_finds_them(self):
        fill = dict(version=self.build.version)

        def check(build, distribution):
            self.assertEqual(len(build.debug), 1, build.debug)
            self.assertEqual(sources_named(build.debug[0]),
                             {(distribution.name.format(source=source, **fill), distribution.compiled_in.format(**fill))
                              for source in PROGRAM_SOURCES})
            if distribution.held is not None:
                for source in PROGRAM_SOURCES:
                    with open(os.path.join(build.root, distribution.held.format(source=source, **fill)), "rb") as held:
                        self.assertEqual(held.read(), self.contents[source], source)
        self.each_build(check)

    def test_debians_build_log_checker_finds_every_flag(self):
        # blhc reads every compile line of the log, the off-x86 check's among them.
        build = self.builds["debian"]
        if isinstance(build, BaseException):
            raise build
        with tempfile.NamedTemporaryFile("w", suffix=".build") as log:
            log.write(build.log)
            log.flush()
            checked = run(["blhc", log.name], stderr=subprocess.STDOUT)
        self.assertEqual(checked.returncode, 0, shown(checked.stdout))


if __name__ == "__main__":
    main(__doc__, [Distributions])
