#!/usr/bin/env python3
"""Installs and packs a build the way a user or a distribution would, and checks what
lands where: `cmake --install`, CPack's .deb and RPM (Linux) or .zip (Windows),
lintian, rpmlint and mandoc on what a distribution takes, the same bytes from two
builds of the same commit, and the source tarball.

Under CI=true a missing tool fails the run instead of skipping."""
import argparse
import calendar
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import uuid
import zipfile

from missing_tools import chroot_command, require_tool

ARGS = None
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS", "EXAMPLES"]
DEB_FILES = ["bin/whichcpu", "share/doc/whichcpu/NOTICES", "share/doc/whichcpu/changelog.gz",
             "share/doc/whichcpu/copyright", "share/lintian/overrides/whichcpu", "share/man/man1/whichcpu.1.gz"]
RPM_FILES = ["bin/whichcpu", "share/doc/whichcpu/changelog.gz", "share/licenses/whichcpu/LICENSE",
             "share/licenses/whichcpu/NOTICES", "share/man/man1/whichcpu.1.gz"]
LINUX_FILES = sorted(set(DEB_FILES) | set(RPM_FILES))  # what `cmake --install` puts in place
WINDOWS_FILES = ["LICENSE", "NOTICES", "README.md", "whichcpu.exe"]
# What the programs link besides their own code: the C library (with the import stubs
# of msvcrt.dll on Windows), and on Linux GCC's start-up objects and helpers too.
RPM_LICENCE = "MIT AND GPL-3.0-or-later WITH GCC-exception-3.1"


def run(argv, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("timeout", 900)
    return subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, **kwargs)


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def pack(build, generator, out, env=None):
    """Packs `build` with CPack's `generator` into the folder `out`; the package's path."""
    run(["cpack", "-G", generator, "-B", out, "--config", os.path.join(build, "CPackConfig.cmake")], env=env)
    packages = [name for name in os.listdir(out) if name.endswith("." + generator.lower())]
    assert len(packages) == 1, packages
    return os.path.join(out, packages[0])


def rpm_query(package, query_format):
    return run(["rpm", "-qp", "--qf", query_format, package]).stdout.decode()


def build_preset(source, build, *definitions):
    """Configures and builds the preset under test from `source` into `build`, without tests."""
    run(["cmake", "--preset", ARGS.preset, "-B", build, "-DWHICHCPU_TESTS=OFF", *definitions], cwd=source)
    run(["cmake", "--build", build])


def package_generators():
    if ARGS.not_packed:
        return []
    return ["ZIP"] if ARGS.windows else ["DEB", "RPM"]


def member_times(package):
    """The modification time of every file and folder in a package's payload, and an
    RPM's build time."""
    if package.endswith(".rpm"):
        times = dict(line.rsplit(" ", 1) for line in rpm_query(package, "[%{FILENAMES} %{FILEMTIMES}\n]").splitlines())
        times["build time"] = rpm_query(package, "%{BUILDTIME}")
        return {name: int(time) for name, time in times.items()}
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
        # Windows' own C runtime and nothing else; 4.0 is NT 4.0 and 95, 5.2 XP x64.
        dlls = {name.lower() for name in re.findall(rb"DLL Name: (\S+)", headers)}
        self.assertEqual(dlls, {b"msvcrt.dll"})
        version = re.search(rb"MajorSubsystemVersion\t(\d+)\nMinorSubsystemVersion\t(\d+)", headers)
        self.assertEqual(version.groups(), {"pei-i386": (b"4", b"0"), "pei-x86-64": (b"5", b"2")}[ARGS.pe_format])

    def test_notices_travel_with_the_program(self):
        # The C library's own notice, as its Debian package gives it, in every package
        # of the program; on Linux the Debian copyright file names it as well.
        if ARGS.windows:
            library = "mingw-w64-x86-64-dev" if ARGS.pe_format == "pei-x86-64" else "mingw-w64-i686-dev"
            with zipfile.ZipFile(pack(ARGS.build, "ZIP", os.path.join(self.scratch.name, "zip"))) as archive:
                notices = archive.read(next(name for name in archive.namelist() if name.endswith("/NOTICES")))
            installed = {"zip": notices}
            with tempfile.TemporaryDirectory() as folder:
                with open(msi_extract(build_msi(ARGS.build), folder, "NOTICES"), "rb") as notices:
                    installed["msi"] = notices.read()
        else:
            library = f"musl-dev:{ARGS.architecture}"
            require_tool("dpkg-deb")
            package = pack(ARGS.build, "DEB", os.path.join(self.scratch.name, "pack"))
            deb = os.path.join(self.scratch.name, "deb")
            run(["dpkg-deb", "-x", package, deb])
            installed = {"deb": open(os.path.join(deb, "usr/share/doc/whichcpu/NOTICES"), "rb").read()}
            with open(os.path.join(deb, "usr/share/doc/whichcpu/copyright")) as text:
                copyright_file = text.read()
            self.assertRegex(copyright_file, r"(?m)^Files: usr/bin/whichcpu\nCopyright: .*\n .*Rich Felker")
            self.assertRegex(copyright_file, r"(?m)^License: Expat and MIT$")
            source = run(["dpkg-query", "-W", "-f", "${source:Package} (= ${source:Version})", library]).stdout.decode()
            built_using = run(["dpkg-deb", "-f", package, "Static-Built-Using"]).stdout.decode()
            self.assertIn(source, [part.strip() for part in built_using.split(",")])
            require_tool("rpm")
            rpm = pack(ARGS.build, "RPM", os.path.join(self.scratch.name, "rpm"))
            digests = dict(line.split() for line in rpm_query(rpm, "[%{FILENAMES} %{FILEDIGESTS}\n]").splitlines()
                           if len(line.split()) == 2)
            self.assertEqual(digests["/usr/share/licenses/whichcpu/NOTICES"],
                             hashlib.sha256(installed["deb"]).hexdigest())
        with open(f"/usr/share/doc/{library.split(':')[0]}/copyright", "rb") as notice:
            expected = notice.read()
        for kind, notices in installed.items():
            with self.subTest(package=kind):
                self.assertIn(expected, notices)

    def test_zip(self):
        if not ARGS.windows:
            self.skipTest("not a Windows build")
        package = pack(ARGS.build, "ZIP", os.path.join(self.scratch.name, "pack"))
        with zipfile.ZipFile(package) as archive:
            names = sorted(name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/"))
        self.assertEqual(names, WINDOWS_FILES)

    def linux_package(self, generator, reader):
        """The build packed by CPack's `generator` (DEB or RPM), and the tool that reads
        it required; a Windows build has no such package."""
        if ARGS.windows:
            self.skipTest("not a Linux build")
        require_tool(reader)
        return pack(ARGS.build, generator, os.path.join(self.scratch.name, "pack"))

    def assert_installs(self, manager, package, root, files, database):
        """The package `manager` (dpkg or rpm, set to a root of its own) installs and
        verifies `package`; `root` then holds exactly `files` under usr/ beside the
        package database, and the program there prints what the built one does."""
        run(manager + ["--install", package])
        self.assertEqual(run(manager + ["--verify", "whichcpu"]).stdout, b"")
        installed = [name for name in files_under(root) if not name.startswith(database)]
        self.assertEqual(installed, ["usr/" + name for name in files])
        self.assertEqual(self.report_of(os.path.join(root, "usr/bin/whichcpu")),
                         self.report_of(os.path.join(ARGS.build, "whichcpu")))

    def test_deb(self):
        package = self.linux_package("DEB", "dpkg-deb")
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
        self.assert_installs(dpkg, package, root, DEB_FILES, "var/lib/dpkg/")

    def test_rpm(self):
        package = self.linux_package("RPM", "rpm")
        self.assertEqual(os.path.basename(package), f"whichcpu-{ARGS.version}-1.{ARGS.rpm_architecture}.rpm")
        tags = rpm_query(package, "%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{LICENSE}|%{PACKAGER}|%{URL}")
        self.assertEqual(tags.split("|"), ["whichcpu", ARGS.version, "1", ARGS.rpm_architecture, RPM_LICENCE,
                                           "The whichcpu developers <whichcpu@whichcpu.invalid>", "(none)"])
        self.assertIn("CPUID", rpm_query(package, "%{SUMMARY}"))
        self.assertIn("byte for byte", rpm_query(package, "%{DESCRIPTION}"))
        self.assertEqual(run(["rpm", "-qpL", package]).stdout.decode().split(),
                         ["/usr/share/licenses/whichcpu/LICENSE", "/usr/share/licenses/whichcpu/NOTICES"])
        self.assertEqual(run(["rpm", "-qpd", package]).stdout.decode().split(),
                         ["/usr/share/doc/whichcpu/changelog.gz", "/usr/share/man/man1/whichcpu.1.gz"])
        self.assertRegex(rpm_query(package, "[%{CHANGELOGNAME}\n]"), rf"^.* - {re.escape(ARGS.version)}-1\n")
        # Installed by rpm itself, into a root of its own with a database of its own.
        root = os.path.join(self.scratch.name, "root")
        os.makedirs(root)
        rpm = ["rpm", f"--root={root}", "--dbpath=/var/lib/rpm"]
        run(rpm + ["--initdb"])
        self.assert_installs(rpm, package, root, RPM_FILES, "var/lib/rpm/")

    def test_rpmlint_finds_nothing(self):
        package = self.linux_package("RPM", "rpmlint")
        lint = subprocess.run(["rpmlint", "-c", os.path.join(ARGS.source, "packaging/rpmlint.toml"), package],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        report = lint.stdout.decode()
        self.assertEqual(lint.returncode, 0, report)
        self.assertIn(" 0 errors, 0 warnings, 0 badness", report)
        self.assertNotRegex(report, r"(?m)^whichcpu\.\S+: [EW]: ")

    def test_a_packager_names_the_maintainer(self):
        if ARGS.windows:
            self.skipTest("not a Linux build")
        build = os.path.join(self.scratch.name, "build")
        maintainer = "A Packager <packager@example.org>"
        build_preset(ARGS.source, build, f"-DWHICHCPU_MAINTAINER={maintainer}")
        fields = run(["dpkg-deb", "-f", pack(build, "DEB", os.path.join(build, "deb")), "Maintainer"])
        self.assertEqual(fields.stdout.decode().strip(), maintainer)
        require_tool("rpm")
        self.assertEqual(rpm_query(pack(build, "RPM", os.path.join(build, "rpm")), "%{PACKAGER}"), maintainer)

    def test_lintian_finds_nothing_but_the_overridden_static_link(self):
        package = self.linux_package("DEB", "lintian")

        def lintian(*options):
            result = subprocess.run(["lintian", *options, package], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=300)
            lines = [line for line in result.stdout.decode().splitlines()
                     if line != "running with root privileges is not recommended!"]
            return lines, result.returncode

        self.assertEqual(lintian(), ([], 0))
        shown, _ = lintian("--show-overrides")  # exits 2: it shows an overridden error
        self.assertEqual([line for line in shown if not line.startswith("N: ")],
                         ["O: whichcpu: statically-linked-binary [usr/bin/whichcpu]",
                          "O: whichcpu: unknown-field Static-Built-Using"])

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
                for generator in package_generators():
                    package = pack(ARGS.build, generator, os.path.join(self.scratch.name, name, generator), env)
                    times = member_times(package)
                    expected = epoch - epoch % 2 if generator == "ZIP" else epoch
                    self.assertTrue(times)
                    self.assertEqual({member: expected for member in times}, times, generator)


def build_msi(build, env=None):
    """Builds the Windows Installer package of `build`; its path."""
    run(["cmake", "--build", build, "--target", "msi"], env=env)
    packages = [name for name in os.listdir(build) if name.endswith(".msi")]
    assert len(packages) == 1, packages
    return os.path.join(build, packages[0])


def msi_extract(package, folder, name):
    """Unpacks a Windows Installer package into `folder` with msiextract; the path of
    the one file called `name` in it."""
    run(["msiextract", "-C", folder, package])
    found, = (os.path.join(place, name) for place, _, names in os.walk(folder) if name in names)
    return found


def msi_table(package, table):
    """The rows of one table of a Windows Installer package, as msiinfo exports them:
    after the column names, their types and the table's key."""
    text = run(["msiinfo", "export", package, table]).stdout.decode()
    return [line.split("\t") for line in text.splitlines()[3:]]


def msi_property(package, name):
    return dict(msi_table(package, "Property"))[name]


def msi_summary(package):
    """The summary information, with its times in UTC."""
    return run(["msiinfo", "suminfo", package], env=dict(os.environ, TZ="UTC")).stdout.decode()


ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


class Msi(unittest.TestCase):
    """The Windows Installer package, installed, upgraded and removed by Wine's msiexec
    in a prefix of its own, as an administrator would on each machine."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.windows:
            raise unittest.SkipTest("not a Windows build")
        for tool in ("msiinfo", ARGS.wine):
            require_tool(tool)
        cls.package = build_msi(ARGS.build)
        cls.scratch = tempfile.TemporaryDirectory()
        cls.bits = "64" if ARGS.pe_format == "pei-x86-64" else "32"
        # wine-run makes its prefix in TMPDIR: here, one of this test's own.
        cls.env = dict(os.environ, TMPDIR=cls.scratch.name)
        cls.prefix = os.path.join(cls.scratch.name, f"whichcpu-wine{cls.bits}-{os.getuid()}")
        # One Wine server and its services for all the steps, rather than a start of
        # them for each; started without the pipes of a step, which they would hold.
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "stdin": subprocess.DEVNULL}
        server = dict(cls.env, WINEPREFIX=cls.prefix)
        subprocess.run([ARGS.wine, "--bits", cls.bits, "cmd", "/c", "exit"], env=cls.env, check=True, **quiet)
        subprocess.run(["wineserver", "-w"], env=server, check=True)
        subprocess.run(["wineserver", "-p"], env=server, check=True, **quiet)
        subprocess.run([ARGS.wine, "--bits", cls.bits, "cmd", "/c", "exit"], env=cls.env, check=True, **quiet)
        cls.direct = cls.wine(os.path.join(ARGS.build, "whichcpu.exe"))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=dict(cls.env, WINEPREFIX=cls.prefix), stderr=subprocess.DEVNULL)
        cls.scratch.cleanup()

    @classmethod
    def wine(cls, *argv, cwd=None):
        return subprocess.run([ARGS.wine, "--bits", cls.bits, *argv], env=cls.env, cwd=cwd or cls.scratch.name,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=600)

    def msiexec(self, *argv):
        return self.wine("msiexec", *argv, "/qn").returncode

    def installed(self):
        """What the machine holds of whichcpu: the files in its folder, the PATH entries
        that name it, and the version of each product in Programs and Features."""
        folder = os.path.join(self.prefix, "drive_c/Program Files/whichcpu")
        files = files_under(folder) if os.path.isdir(folder) else None
        value = self.wine("reg", "query", ENVIRONMENT_KEY, "/v", "PATH").stdout.decode()
        path = re.search(r"PATH\s+REG_\w+\s+(.*)", value)[1].strip().split(";")
        entries = [entry for entry in path if "whichcpu" in entry.lower()]
        products = {}
        listing = self.wine("reg", "query", UNINSTALL_KEY, "/s").stdout.decode()
        for key in listing.replace("\r\n", "\n").split("\n\n"):
            name, *values = key.strip().splitlines() or [""]
            fields = dict((value.split(None, 2) + [""])[0:3:2] for value in values)  # name, type, value
            if fields.get("DisplayName") == "whichcpu":
                products[name.rsplit("\\", 1)[1]] = (fields.get("DisplayVersion"), fields.get("Publisher"))
        return files, entries, products

    def package_of_version(self, version):
        """The package built from a copy of these sources whose changelog begins with
        `version`."""
        source = copy_of_the_sources(os.path.join(self.scratch.name, version))
        changelog = os.path.join(source, "packaging/changelog")
        with open(changelog) as text:
            entries = text.read()
        with open(changelog, "w") as text:
            text.write(f"whichcpu ({version}) unstable; urgency=medium\n\n  * A test release.\n\n"
                       f" -- The whichcpu developers <whichcpu@whichcpu.invalid>  Mon, 21 Dec 2026 06:00:00 +0000\n\n"
                       + entries)
        build = os.path.join(source, "build", ARGS.preset)
        build_preset(source, build)
        return build_msi(build)

    def test_install_reinstall_upgrade_refused_downgrade_and_removal(self):
        with zipfile.ZipFile(pack(ARGS.build, "ZIP", os.path.join(self.scratch.name, "zip"))) as archive:
            program = archive.read(next(name for name in archive.namelist() if name.endswith("/whichcpu.exe")))
        direct = self.direct
        self.assertIn(direct.returncode, (0, 255))
        self.assertIn(b"\r\n", direct.stdout)
        major, minor, patch = map(int, ARGS.version.split("."))
        higher = self.package_of_version(f"{major}.{minor}.{patch + 1}")
        revision = re.compile(r"(?m)^Revision number \(UUID\): (.*)$")
        self.assertNotEqual(revision.search(msi_summary(higher))[1], revision.search(msi_summary(self.package))[1],
                            "another package, yet the same package code")
        publisher = "The whichcpu developers"

        self.assertEqual(self.msiexec("/i", self.package), 0)
        files, entries, products = self.installed()
        self.assertEqual(files, WINDOWS_FILES)
        with open(os.path.join(self.prefix, "drive_c/Program Files/whichcpu/whichcpu.exe"), "rb") as installed:
            self.assertTrue(installed.read() == program, "not the zip's program")
        self.assertEqual(entries, ["C:\\Program Files\\whichcpu\\"])
        self.assertEqual(products, {msi_property(self.package, "ProductCode"): (ARGS.version, publisher)})
        # A new cmd, in another folder, finds the program on the PATH.
        on_path = self.wine("cmd", "/c", "whichcpu", cwd=self.scratch.name)
        self.assertEqual((on_path.stdout, on_path.returncode), (direct.stdout, direct.returncode))
        self.assertEqual(on_path.stderr, b"")

        self.assertEqual(self.msiexec("/i", self.package), 0, "the same version again")
        self.assertEqual(self.installed(), (files, entries, products))

        self.assertEqual(self.msiexec("/i", higher), 0, "a newer version")
        self.assertEqual(self.installed(), (WINDOWS_FILES, entries, {
            msi_property(higher, "ProductCode"): (msi_property(higher, "ProductVersion"), publisher)}))
        upgraded = self.installed()

        self.assertNotEqual(self.msiexec("/i", self.package), 0, "an older version over a newer one")
        self.assertEqual(self.installed(), upgraded)

        self.assertEqual(self.msiexec("/x", higher), 0)
        self.assertEqual(self.installed(), (None, [], {}))

    def test_tables_hold_only_the_codes_they_should(self):
        # Fixed codes and ones made from the version or the contents, nothing drawn at
        # random: every code in the tables is the upgrade code, the component's or
        # the product code, which is the version named under the upgrade code.
        tables = run(["msiinfo", "tables", self.package]).stdout.decode().split()
        codes = set()
        for table in tables:
            if not table.startswith("_"):
                for row in msi_table(self.package, table):
                    codes |= set(re.findall(r"\{[0-9A-F-]{36}\}", "\t".join(row), re.IGNORECASE))
        upgrade = uuid.UUID(msi_property(self.package, "UpgradeCode"))
        product = uuid.UUID(msi_property(self.package, "ProductCode"))
        self.assertEqual(product, uuid.uuid5(upgrade, ARGS.version))
        component, = (row[1] for row in msi_table(self.package, "Component"))
        self.assertEqual(codes, {f"{{{str(code).upper()}}}" for code in (upgrade, product)} | {component})
        summary = msi_summary(self.package)
        stamp = time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime(commit_date(ARGS.source)))
        self.assertRegex(summary, rf"(?m)^Created: {re.escape(stamp)}$")
        self.assertRegex(summary, rf"(?m)^Last saved: {re.escape(stamp)}$")
        self.assertRegex(summary, r"(?m)^Revision number \(UUID\): \{[0-9A-F-]{36}\}$")
        self.assertNotIn("{00000000-0000-0000-0000-000000000000}", summary)


def copy_of_the_sources(folder):
    """A copy of the source tree, its git history with it, and no build folders."""
    source = os.path.join(folder, "whichcpu")
    shutil.copytree(ARGS.source, source, symlinks=True, ignore=shutil.ignore_patterns("build", "__pycache__"))
    return source


class Reproducible(unittest.TestCase):
    """Two builds of the same sources, in other folders and at other times, give the
    same bytes."""

    def build_copy(self, folder):
        source = copy_of_the_sources(folder)
        build = os.path.join(source, "build", ARGS.preset)
        build_preset(source, build)
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        packages = [pack(build, generator, os.path.join(build, "pack", generator), env)
                    for generator in package_generators()]
        if ARGS.windows and not ARGS.not_packed:
            packages.append(build_msi(build, env))
        program = os.path.join(build, "whichcpu.exe" if ARGS.windows else "whichcpu")
        return {os.path.basename(path): open(path, "rb").read() for path in [program] + packages}

    def test_two_builds_give_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            first_build = self.build_copy(os.path.join(first, "a"))
            time.sleep(1.5)  # the second build starts at another second of the clock
            second_build = self.build_copy(os.path.join(second, "second", "deeper"))
        self.assertEqual(sorted(first_build), sorted(second_build))
        for name, contents in first_build.items():
            with self.subTest(artefact=name):
                self.assertTrue(contents == second_build[name], f"{name} differs between two builds")


def tarball_files(tarball):
    with tarfile.open(tarball) as archive:
        return sorted(member.name for member in archive.getmembers() if member.isfile())


class SourceTarball(unittest.TestCase):
    def test_holds_the_commit_and_builds_and_passes_its_tests(self):
        run(["cmake", "--build", ARGS.build, "--target", "dist"])
        tarball = os.path.join(ARGS.build, f"whichcpu-{ARGS.version}.tar.gz")
        top = f"whichcpu-{ARGS.version}"
        tracked = run(["git", "-C", ARGS.source, "ls-files"]).stdout.decode().split()
        self.assertEqual(tarball_files(tarball), sorted(f"{top}/{name}" for name in tracked))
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

    def test_cpacks_source_package_holds_the_same_files(self):
        run(["cmake", "--build", ARGS.build, "--target", "dist"])
        name = f"whichcpu-{ARGS.version}.tar.gz"
        with tempfile.TemporaryDirectory() as folder:
            dist = os.path.join(folder, name)
            shutil.move(os.path.join(ARGS.build, name), dist)
            run(["cmake", "--build", ARGS.build, "--target", "package_source"])
            self.assertEqual(tarball_files(os.path.join(ARGS.build, name)), tarball_files(dist))


class Release(unittest.TestCase):
    """scripts/release: every artefact in one folder with SHA256SUMS, the same from two
    copies of the sources in other folders at other times; the container image in it."""

    ARTEFACTS = ["SHA256SUMS", "whichcpu-{v}-1.i686.rpm", "whichcpu-{v}-1.x86_64.rpm", "whichcpu-{v}-oci.tar",
                 "whichcpu-{v}-windows-x64.zip", "whichcpu-{v}-windows-x86.zip", "whichcpu-{v}-windows-x64.msi",
                 "whichcpu-{v}-windows-x86.msi", "whichcpu-{v}.tar.gz", "whichcpu-{v}.cdx.json",
                 "whichcpu_{v}_amd64.deb", "whichcpu_{v}_i386.deb"]
    PLATFORMS = {"amd64": "release", "386": "release-x86"}

    @classmethod
    def setUpClass(cls):
        for tool in ("rpmbuild", "buildah", "skopeo", "umoci", "sha256sum", "wixl", "msibuild", "faketime",
                     "msiextract", "dpkg-deb"):
            require_tool(tool)
        cls.scratch = tempfile.TemporaryDirectory()
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        cls.sources = []
        for place in ("one", os.path.join("two", "deeper")):
            source = copy_of_the_sources(os.path.join(cls.scratch.name, place))
            run([os.path.join(source, "scripts/release")], cwd=source, env=env, timeout=1800)
            cls.sources.append(source)
            time.sleep(1.5)  # the second run starts at another second of the clock
        cls.folders = [os.path.join(source, "build/artefacts") for source in cls.sources]
        cls.artefacts = cls.folders[0]
        cls.image = os.path.join(cls.artefacts, f"whichcpu-{ARGS.version}-oci.tar")
        with open(os.path.join(cls.artefacts, f"whichcpu-{ARGS.version}.cdx.json")) as text:
            cls.bom = json.load(text)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_every_artefact_and_the_same_checksums_from_two_runs(self):
        self.assertEqual(sorted(os.listdir(self.artefacts)), sorted(a.format(v=ARGS.version) for a in self.ARTEFACTS))
        sums = [open(os.path.join(folder, "SHA256SUMS")).read() for folder in self.folders]
        self.assertEqual(sums[0], sums[1])
        self.assertEqual(sorted(line.split("  ", 1)[1] for line in sums[0].splitlines()),
                         sorted(a.format(v=ARGS.version) for a in self.ARTEFACTS if a != "SHA256SUMS"))
        run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=self.artefacts)

    def test_image_index_lists_both_platforms(self):
        index = json.loads(run(["skopeo", "inspect", "--raw", f"oci-archive:{self.image}"]).stdout)
        self.assertEqual(sorted((m["platform"]["os"], m["platform"]["architecture"]) for m in index["manifests"]),
                         [("linux", "386"), ("linux", "amd64")])

    def unpack_image(self, arch, folder):
        """The root that umoci unpacks from the image of one platform."""
        image = ["--override-os", "linux", "--override-arch", arch, f"oci-archive:{self.image}"]
        layout, bundle = os.path.join(folder, "layout"), os.path.join(folder, "bundle")
        os.makedirs(folder, exist_ok=True)
        run(["skopeo", "copy", "--quiet", *image, f"oci:{layout}:{arch}"])
        run(["umoci", "unpack", "--image", f"{layout}:{arch}", bundle])
        return os.path.join(bundle, "rootfs")

    def programs_in(self, name, folder):
        """The SHA-256 of each program in an artefact, taken out by the tools of its kind."""
        path = os.path.join(self.artefacts, name)
        if name.endswith(".deb"):
            run(["dpkg-deb", "-x", path, folder])
            found = [os.path.join(folder, "usr/bin/whichcpu")]
        elif name.endswith(".rpm"):
            return [rpm_query(path, "[%{FILENAMES} %{FILEDIGESTS}\n]").split("/usr/bin/whichcpu ")[1].split()[0]]
        elif name.endswith(".zip"):
            with zipfile.ZipFile(path) as archive:
                return [hashlib.sha256(archive.read(member)).hexdigest()
                        for member in archive.namelist() if member.endswith(".exe")]
        elif name.endswith(".msi"):
            found = [msi_extract(path, folder, "whichcpu.exe")]
        elif name.endswith("-oci.tar"):
            found = [os.path.join(self.unpack_image(arch, os.path.join(folder, arch)), "whichcpu")
                     for arch in self.PLATFORMS]
        else:
            found = []
        return sorted(hashlib.sha256(open(program, "rb").read()).hexdigest() for program in found)

    def test_bill_of_materials_is_valid_cyclonedx(self):
        # Against the CycloneDX project's own schema (tests/cyclonedx-schema), by a
        # validator that knows JSON Schema.
        self.assertEqual(self.bom["specVersion"], "1.5")
        document = os.path.join(self.artefacts, f"whichcpu-{ARGS.version}.cdx.json")
        valid = subprocess.run([os.path.join(ARGS.source, "tests/cyclonedx-valid"),
                                os.path.join(ARGS.source, "tests/cyclonedx-schema"), document],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(valid.returncode, 0, valid.stdout.decode())

    def test_bill_of_materials_names_every_artefact_and_program_by_its_hash(self):
        artefacts = {component["name"]: component for component in self.bom["components"]
                     if component["type"] == "file"}
        self.assertEqual(sorted(artefacts), sorted(a.format(v=ARGS.version) for a in self.ARTEFACTS
                                                   if a not in ("SHA256SUMS", "whichcpu-{v}.cdx.json")))
        for name, component in artefacts.items():
            with self.subTest(artefact=name), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(self.artefacts, name), "rb") as artefact:
                    self.assertEqual(component["hashes"], [{"alg": "SHA-256",
                                                            "content": hashlib.sha256(artefact.read()).hexdigest()}])
                listed = sorted(program["hashes"][0]["content"] for program in component.get("components", []))
                self.assertEqual(listed, self.programs_in(name, folder))
        commit = run(["git", "-C", ARGS.source, "rev-parse", "HEAD"]).stdout.decode().strip()
        self.assertEqual(self.bom["metadata"]["component"]["pedigree"]["commits"], [{"uid": commit}])
        self.assertEqual(self.bom["metadata"]["timestamp"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(commit_date(ARGS.source))))

    def test_each_programs_components_are_what_its_link_map_shows(self):
        # The link map of the build that made each program, read here on its own: the
        # archive members and the objects that the linker took, and the Debian package
        # of each file.
        packages = {component["bom-ref"]: dict(p.values() for p in component["properties"])["whichcpu:debian-package"]
                    for component in self.bom["components"] if component["type"] == "library"}
        programs = {program["bom-ref"]: program for component in self.bom["components"]
                    for program in component.get("components", [])}
        self.assertEqual(len(programs), 10)  # two .debs, RPMs, zips, MSIs and images
        for dependency in self.bom["dependencies"]:
            program = programs[dependency["ref"]]
            preset = next(p["value"] for p in program["properties"] if p["name"] == "whichcpu:preset")
            with self.subTest(program=dependency["ref"]):
                with open(os.path.join(self.sources[0], "build", preset, "whichcpu.map")) as text:
                    link_map = text.read()
                files = set(re.findall(r"(?m)^(/[^\s(]+)\(", link_map)) | set(re.findall(r"(?m)^LOAD (/\S+\.o)$", link_map))
                owners = set()
                for file in files:
                    owner = run(["dpkg-query", "-S", os.path.normpath(file)]).stdout.decode().splitlines()[0]
                    owners.add(owner.rsplit(": ", 1)[0].split(":")[0])
                listed = {packages[ref].split()[0] for ref in dependency["dependsOn"]}
                self.assertEqual(listed, owners)
                self.assertTrue(listed)

    def test_each_image_is_the_program_alone_and_prints_the_report(self):
        for arch, preset in self.PLATFORMS.items():
            with self.subTest(platform=arch):
                image = ["--override-os", "linux", "--override-arch", arch, f"oci-archive:{self.image}"]
                self.assertEqual(len(json.loads(run(["skopeo", "inspect"] + image).stdout)["Layers"]), 1)
                config = json.loads(run(["skopeo", "inspect", "--config"] + image).stdout)
                self.assertEqual(config["config"], {"Entrypoint": ["/whichcpu"]})
                self.assertLessEqual(set(config), {"created", "architecture", "os", "config", "rootfs"})
                # Unpacked by umoci, as a runtime would, and its entrypoint run in that root.
                with tempfile.TemporaryDirectory() as folder:
                    root = self.unpack_image(arch, folder)
                    self.assertEqual(files_under(root), ["LICENSE", "NOTICES", "whichcpu"])
                    with open(os.path.join(root, "NOTICES")) as notices:
                        self.assertIn("Rich Felker", notices.read())
                    program = os.path.join(self.sources[0], "build", preset, "whichcpu")
                    with open(os.path.join(root, "whichcpu"), "rb") as in_root, open(program, "rb") as built:
                        self.assertTrue(in_root.read() == built.read(), "not the program the preset built")
                    in_image = subprocess.run(chroot_command() + [root] + config["config"]["Entrypoint"], env={},
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                on_host = subprocess.run([program], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((in_image.stdout, in_image.stderr, in_image.returncode),
                                 (on_host.stdout, on_host.stderr, on_host.returncode))
                self.assertIn(b"Vendor reported:", in_image.stdout)

    def test_image_runs_in_a_container_runtime_where_one_starts(self):
        require_tool("podman")
        # podman's own clean-up may still be writing to its store when it returns.
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as store:
            podman = ["podman", "--storage-driver", "vfs", "--root", os.path.join(store, "root"),
                      "--runroot", os.path.join(store, "run")]
            run(podman + ["load", "--quiet", "--input", self.image])
            result = subprocess.run(podman + ["run", "--rm", "--network", "none", f"whichcpu:{ARGS.version}"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        if result.returncode in (125, 126, 127) and not result.stdout:
            # podman's own statuses: the container did not start (here: crun may not set
            # resource limits, and no cgroup controllers are available).
            self.skipTest(f"podman cannot start a container here: {result.stderr.decode().strip()}")
        on_host = subprocess.run([os.path.join(self.sources[0], "build/release/whichcpu")],
                                 stdout=subprocess.PIPE, timeout=60)
        self.assertEqual((result.stdout, result.returncode), (on_host.stdout, on_host.returncode))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--preset", required=True, help="the preset that made the build")
    parser.add_argument("--version", required=True)
    parser.add_argument("--architecture", default="amd64", help="the Debian architecture")
    parser.add_argument("--rpm-architecture", default="x86_64")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--wine", help="cmake/toolchains/wine-run, which runs a Windows program")
    parser.add_argument("--objdump", help="objdump of the Windows toolchain")
    parser.add_argument("--pe-format", help="the file format objdump names: pei-i386, pei-x86-64")
    parser.add_argument("--not-packed", action="store_true", help="a build that is not shipped: only its program")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
