#!/usr/bin/env python3
"""Installs and packs a shipped build the way a user or a distribution would, and
checks what lands where: `cmake --install`; on Linux CPack's .deb and RPM, installed
by dpkg and rpm into roots of their own, with lintian, rpmlint and mandoc on what a
distribution takes; on Windows the .zip, and the Windows Installer package installed,
upgraded and removed by Wine's msiexec; a UEFI or BIOS program alone, the DOS
program's zip; the notices of what the program links; and the times that packed
files carry."""
import calendar
import contextlib
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import uuid
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import OBJDUMP, line_ends, main, section_contents, sections
from packing import (build_preset, commit_date, files_under, msi_extract, next_version, pack, rpm_query,
                     self_signed_certificate, sources_of_version)
from tools import require_tool, run, succeed
from wine_instance import WineInstance, wine_processes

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


def member_times(package, kind):
    """The modification time of every file and folder in a package's payload (of a kind
    as the description names it: deb, rpm, or zip and dos, both zips), and an RPM's
    build time."""
    if kind == "rpm":
        times = dict(line.rsplit(" ", 1) for line in rpm_query(package, "[%{FILENAMES} %{FILEMTIMES}\n]").splitlines())
        times["build time"] = rpm_query(package, "%{BUILDTIME}")
        return {name: int(time) for name, time in times.items()}
    if kind in ("zip", "dos"):
        with zipfile.ZipFile(package) as archive:
            # DOS times: in the packer's local time (UTC here), to the even second.
            return {info.filename: calendar.timegm(info.date_time) for info in archive.infolist()}
    payload = succeed(["dpkg-deb", "--fsys-tarfile", package])
    with tarfile.open(fileobj=io.BytesIO(payload)) as archive:
        return {member.name: member.mtime for member in archive.getmembers()}


def report_of(program):
    result = run([program])
    return result.stdout, result.returncode


class Packages(unittest.TestCase):
    """What every shipped build's packages must hold; a platform's class below adds its
    own checks."""
    INSTALLED = []  # what `cmake --install` puts in place
    PROGRAM = None  # the installed program, where it runs here

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def test_install_puts_the_program_and_its_documents_in_place(self):
        prefix = os.path.join(self.scratch.name, "prefix")
        succeed(["cmake", "--install", self.build.build, "--prefix", prefix])
        self.assertEqual(files_under(prefix), self.INSTALLED)
        if self.PROGRAM:
            self.assertEqual(report_of(os.path.join(prefix, self.PROGRAM)),
                             report_of(os.path.join(self.build.build, os.path.basename(self.PROGRAM))))

    def test_packed_files_carry_the_source_date(self):
        # The commit's date by default, SOURCE_DATE_EPOCH when it is set.
        env = dict(os.environ, TZ="UTC")
        env.pop("SOURCE_DATE_EPOCH", None)
        for epoch, name in [(None, "commit"), (1234567890, "epoch")]:
            with self.subTest(source_date_epoch=epoch):
                if epoch is not None:
                    env["SOURCE_DATE_EPOCH"] = str(epoch)
                else:
                    epoch = commit_date(self.build.source)
                # CPack's packages; the Windows Installer package's times: Msi.
                for kind in (package["kind"] for package in self.build.packages
                             if package["kind"] in ("deb", "rpm", "zip", "dos")):
                    package = pack(self.build.build, kind, os.path.join(self.scratch.name, name, kind), env)
                    times = member_times(package, kind)
                    expected = epoch - epoch % 2 if kind in ("zip", "dos") else epoch
                    self.assertTrue(times)
                    self.assertEqual({member: expected for member in times}, times, kind)


class LinuxPackages(Packages):
    INSTALLED = LINUX_FILES
    PROGRAM = "bin/whichcpu"

    def test_man_page_has_every_section_and_is_lint_clean(self):
        page = os.path.join(self.build.build, "packed/whichcpu.1")
        with open(page) as text:
            page_text = text.read()
        headings = re.findall(r"^\.SH (.*)$", page_text, re.MULTILINE)
        self.assertEqual([h.strip('"') for h in headings], MAN_SECTIONS)
        # Dated with the source date, as every packed file is, not by hand.
        dated = time.strftime("%Y-%m-%d", time.gmtime(commit_date(self.build.source)))
        self.assertEqual(re.search(r"(?m)^\.TH WHICHCPU 1 (\S+) ", page_text)[1], dated)
        self.assertEqual(run(["groff", "-man", "-Tutf8", "-ww", "-z", page]).stderr, b"")
        require_tool("mandoc")
        lint = run(["mandoc", "-Tlint", "-W", "all", page], stderr=subprocess.STDOUT)
        self.assertEqual((lint.stdout, lint.returncode), (b"", 0))

    def test_notices_travel_with_the_program(self):
        # The C library's own notice, as its Debian package gives it, in the .deb and
        # the RPM; the Debian copyright file names it as well.
        library = f"musl-dev:{self.build.debian_architecture}"
        require_tool("dpkg-deb")
        package = pack(self.build.build, "deb", os.path.join(self.scratch.name, "pack"))
        deb = os.path.join(self.scratch.name, "deb")
        succeed(["dpkg-deb", "-x", package, deb])
        with open(os.path.join(deb, "usr/share/doc/whichcpu/NOTICES"), "rb") as notices:
            installed = notices.read()
        with open(os.path.join(deb, "usr/share/doc/whichcpu/copyright")) as text:
            copyright_file = text.read()
        self.assertRegex(copyright_file, r"(?m)^Files: usr/bin/whichcpu\nCopyright: .*\n .*Rich Felker")
        self.assertRegex(copyright_file, r"(?m)^License: Expat and MIT$")
        source = succeed(["dpkg-query", "-W", "-f", "${source:Package} (= ${source:Version})", library]).decode()
        built_using = succeed(["dpkg-deb", "-f", package, "Static-Built-Using"]).decode()
        self.assertIn(source, [part.strip() for part in built_using.split(",")])
        require_tool("rpm")
        rpm = pack(self.build.build, "rpm", os.path.join(self.scratch.name, "rpm"))
        digests = dict(line.split() for line in rpm_query(rpm, "[%{FILENAMES} %{FILEDIGESTS}\n]").splitlines()
                       if len(line.split()) == 2)
        self.assertEqual(digests["/usr/share/licenses/whichcpu/NOTICES"], hashlib.sha256(installed).hexdigest())
        with open(f"/usr/share/doc/{library.split(':')[0]}/copyright", "rb") as notice:
            self.assertIn(notice.read(), installed)

    def linux_package(self, kind, reader):
        """The build packed as its package of `kind` (deb or rpm), and the tool that
        reads it required."""
        require_tool(reader)
        return pack(self.build.build, kind, os.path.join(self.scratch.name, "pack"))

    def assert_installs(self, manager, package, root, files, database):
        """The package `manager` (dpkg or rpm, set to a root of its own) installs and
        verifies `package`; `root` then holds exactly `files` under usr/ beside the
        package database, and the program there prints what the built one does."""
        succeed(manager + ["--install", package])
        self.assertEqual(succeed(manager + ["--verify", "whichcpu"]), b"")
        installed = [name for name in files_under(root) if not name.startswith(database)]
        self.assertEqual(installed, ["usr/" + name for name in files])
        self.assertEqual(report_of(os.path.join(root, "usr/bin/whichcpu")),
                         report_of(os.path.join(self.build.build, "whichcpu")))

    def test_deb(self):
        package = self.linux_package("deb", "dpkg-deb")
        fields = run(["dpkg-deb", "-f", package]).stdout.decode()
        for field, value in [("Package", "whichcpu"), ("Version", self.build.version),
                             ("Architecture", self.build.debian_architecture), ("Section", "utils")]:
            self.assertRegex(fields, rf"(?m)^{field}: {re.escape(value)}$")
        self.assertRegex(fields, r"(?m)^Maintainer: The whichcpu developers <whichcpu@whichcpu\.invalid>$")
        self.assertRegex(fields, r"(?m)^Description: \S.*\n \S")  # a summary and a long text
        # Installed by dpkg itself, into a root of its own with an empty package database.
        root = os.path.join(self.scratch.name, "root")
        for folder in ("info", "updates"):
            os.makedirs(os.path.join(root, "var/lib/dpkg", folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        dpkg = ["dpkg", f"--root={root}", "--log=/dev/null", "--force-not-root"]
        if run(["dpkg", "--print-architecture"]).stdout.decode().strip() != self.build.debian_architecture:
            succeed(dpkg + ["--add-architecture", self.build.debian_architecture])
        self.assert_installs(dpkg, package, root, DEB_FILES, "var/lib/dpkg/")

    def test_rpm(self):
        package = self.linux_package("rpm", "rpm")
        self.assertEqual(os.path.basename(package), f"whichcpu-{self.build.version}-1.{self.build.rpm_architecture}.rpm")
        tags = rpm_query(package, "%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{LICENSE}|%{PACKAGER}|%{URL}")
        self.assertEqual(tags.split("|"), ["whichcpu", self.build.version, "1", self.build.rpm_architecture, RPM_LICENCE,
                                           "The whichcpu developers <whichcpu@whichcpu.invalid>", "(none)"])
        self.assertIn("CPUID", rpm_query(package, "%{SUMMARY}"))
        self.assertIn("byte for byte", rpm_query(package, "%{DESCRIPTION}"))
        self.assertEqual(run(["rpm", "-qpL", package]).stdout.decode().split(),
                         ["/usr/share/licenses/whichcpu/LICENSE", "/usr/share/licenses/whichcpu/NOTICES"])
        self.assertEqual(run(["rpm", "-qpd", package]).stdout.decode().split(),
                         ["/usr/share/doc/whichcpu/changelog.gz", "/usr/share/man/man1/whichcpu.1.gz"])
        self.assertRegex(rpm_query(package, "[%{CHANGELOGNAME}\n]"), rf"^.* - {re.escape(self.build.version)}-1\n")
        # Installed by rpm itself, into a root of its own with a database of its own.
        root = os.path.join(self.scratch.name, "root")
        os.makedirs(root)
        rpm = ["rpm", f"--root={root}", "--dbpath=/var/lib/rpm"]
        succeed(rpm + ["--initdb"])
        self.assert_installs(rpm, package, root, RPM_FILES, "var/lib/rpm/")

    def test_rpmlint_finds_nothing(self):
        package = self.linux_package("rpm", "rpmlint")
        lint = run(["rpmlint", "-c", os.path.join(self.build.source, "packaging/rpmlint.toml"), package],
                   stderr=subprocess.STDOUT, timeout=300)
        report = lint.stdout.decode()
        self.assertEqual(lint.returncode, 0, report)
        self.assertIn(" 0 errors, 0 warnings, 0 badness", report)
        self.assertNotRegex(report, r"(?m)^whichcpu\.\S+: [EW]: ")

    def test_a_packager_names_the_maintainer(self):
        build = os.path.join(self.scratch.name, "build")
        maintainer = "A Packager <packager@example.org>"
        build_preset(self.build.preset, self.build.source, build, f"-DWHICHCPU_MAINTAINER={maintainer}")
        fields = run(["dpkg-deb", "-f", pack(build, "deb", os.path.join(build, "deb")), "Maintainer"])
        self.assertEqual(fields.stdout.decode().strip(), maintainer)
        require_tool("rpm")
        self.assertEqual(rpm_query(pack(build, "rpm", os.path.join(build, "rpm")), "%{PACKAGER}"), maintainer)

    def test_lintian_finds_nothing_but_the_overridden_static_link(self):
        package = self.linux_package("deb", "lintian")

        def lintian(*options):
            result = run(["lintian", *options, package], stderr=subprocess.STDOUT, timeout=300)
            lines = [line for line in result.stdout.decode().splitlines()
                     if line != "running with root privileges is not recommended!"]
            return lines, result.returncode

        self.assertEqual(lintian(), ([], 0))
        shown, _ = lintian("--show-overrides")  # exits 2: it shows an overridden error
        self.assertEqual([line for line in shown if not line.startswith("N: ")],
                         ["O: whichcpu: statically-linked-binary [usr/bin/whichcpu]",
                          "O: whichcpu: unknown-field Static-Built-Using"])



# What the header of each Windows program says: the format as objdump names it, and
# the oldest Windows it runs on (4.0 is NT 4.0 and 95, 5.2 XP x64).
PE_HEADERS = {32: ("pei-i386", (b"4", b"0")), 64: ("pei-x86-64", (b"5", b"2"))}
# The Debian package of the import stubs of msvcrt.dll that each Windows program links.
MINGW_RUNTIME = {32: "mingw-w64-i686-dev", 64: "mingw-w64-x86-64-dev"}


class WindowsPackages(Packages):
    INSTALLED = WINDOWS_FILES

    def test_zip(self):
        package = pack(self.build.build, "zip", os.path.join(self.scratch.name, "pack"))
        with zipfile.ZipFile(package) as archive:
            names = sorted(name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/"))
        self.assertEqual(names, WINDOWS_FILES)

    def test_install_never_signs(self):
        # With the maintainer's Authenticode keys set, as scripts/release sets them,
        # `cmake --install` puts the build's own program in place: the packaging step
        # signs what the zip and the MSI hold.
        require_tool("openssl")
        certificate, key = self_signed_certificate(os.path.join(self.scratch.name, "code"),
                                                   "whichcpu test code signing", "extendedKeyUsage=codeSigning")
        prefix = os.path.join(self.scratch.name, "prefix")
        succeed(["cmake", "--install", self.build.build, "--prefix", prefix],
                env=dict(os.environ, WHICHCPU_AUTHENTICODE_CERT=certificate, WHICHCPU_AUTHENTICODE_KEY=key,
                         SOURCE_DATE_EPOCH=str(commit_date(self.build.source))))
        with open(os.path.join(prefix, "whichcpu.exe"), "rb") as installed, open(self.build.program, "rb") as built:
            self.assertTrue(installed.read() == built.read(), "cmake --install signed the program")

    def test_windows_program_needs_only_what_windows_ships(self):
        headers = succeed([OBJDUMP, "-p", self.build.program])
        pe_format, subsystem_version = PE_HEADERS[self.build.bits]
        self.assertIn(b"file format " + pe_format.encode(), headers)
        # Windows' own C runtime and nothing else.
        dlls = {name.lower() for name in re.findall(rb"DLL Name: (\S+)", headers)}
        self.assertEqual(dlls, {b"msvcrt.dll"})
        version = re.search(rb"MajorSubsystemVersion\t(\d+)\nMinorSubsystemVersion\t(\d+)", headers)
        self.assertEqual(version.groups(), subsystem_version)

    def test_notices_travel_with_the_program(self):
        # The notice of the C runtime's import stubs, as their Debian package gives it
        # (the MSI's: Msi).
        with zipfile.ZipFile(pack(self.build.build, "zip", os.path.join(self.scratch.name, "zip"))) as archive:
            notices = archive.read(next(name for name in archive.namelist() if name.endswith("/NOTICES")))
        self.assertIn(mingw_notice(self.build), notices)


class UefiPackages(Packages):
    INSTALLED = ["LICENSE", "NOTICES", "whichcpu.efi"]

    def test_the_program_is_an_efi_application_that_imports_nothing(self):
        headers = succeed([OBJDUMP, "-p", self.build.program])
        self.assertIn(b"file format " + PE_HEADERS[self.build.bits][0].encode(), headers)
        self.assertRegex(headers, rb"\nSubsystem\s+0000000a\s+\(EFI application\)\n")
        self.assertNotIn(b"DLL Name", headers)

    def test_it_declares_nx_compat_and_no_section_is_writable_and_executable(self):
        # Where a firmware or shim holds the program to NX_COMPAT, a section that is both
        # would fault when it is written or run.
        characteristics = re.search(rb"\nDllCharacteristics\s+([0-9a-f]+)\n", succeed([OBJDUMP, "-p", self.build.program]))
        self.assertTrue(int(characteristics[1], 16) & NX_COMPAT, "NX_COMPAT is not set")
        both = [name for name, (_, flags) in sections(self.build.program).items()
                if "CODE" in flags and "READONLY" not in flags]
        self.assertEqual(both, [], "writable and executable while NX_COMPAT is set")

    def test_its_sbat_section_is_the_record_and_nothing_after_it(self):
        # shim takes the section's size (its VirtualSize) for the record's, and refuses a
        # program without the section; padding after the record is read as more of it.
        size, flags = sections(self.build.program)[".sbat"]
        contents = section_contents(self.build.program, ".sbat")
        with open(os.path.join(self.build.build, "sbat.csv"), "rb") as csv:
            record = csv.read()
        self.assertEqual(size, len(record))
        self.assertEqual(contents, record)
        self.assertEqual(flags, {"CONTENTS", "ALLOC", "LOAD", "READONLY", "DATA"})
        shim_line, own_line = record.decode("ascii").splitlines()
        self.assertEqual(shim_line, SHIM_SBAT_LINE)
        component, generation, vendor, package, version, address = own_line.split(",")
        self.assertEqual((component, package, version), ("whichcpu", "whichcpu", self.build.version))
        self.assertRegex(generation, r"^[1-9][0-9]*$")
        self.assertTrue(vendor and address.startswith("https://"), own_line)

    def test_the_lone_program_is_the_built_one_under_its_name(self):
        package = pack(self.build.build, "efi", os.path.join(self.scratch.name, "efi"))
        self.assertEqual(os.path.basename(package), f"whichcpu-{self.build.version}-uefi-{UEFI_ARCH[self.build.bits]}.efi")
        with open(package, "rb") as packed, open(self.build.program, "rb") as built:
            self.assertTrue(packed.read() == built.read(), "not the program the build made")

    def test_notices_travel_with_the_program(self):
        # gnu-efi's start-up code, with its notice as its Debian package gives it.
        prefix = os.path.join(self.scratch.name, "prefix")
        succeed(["cmake", "--install", self.build.build, "--prefix", prefix])
        with open(os.path.join(prefix, "NOTICES"), "rb") as notices, \
                open("/usr/share/doc/gnu-efi/copyright", "rb") as notice:
            self.assertIn(notice.read(), notices.read())


UEFI_ARCH = {64: "x64", 32: "ia32"}
NX_COMPAT = 0x0100  # of a PE image's DllCharacteristics
# The first line of every SBAT record: the format's own component and version, as shim
# compares it with the machine's SbatLevel.
SHIM_SBAT_LINE = "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md"
# The DOS zip, in its order: 8.3 names, and the texts each is made from (with CR LF).
DOS_ZIP = {"WHICHCPU.COM": None, "README.TXT": "README.md", "LICENSE.TXT": "LICENSE", "NOTICES.TXT": "packed/NOTICES"}


class RealModePackages(Packages):
    """The BIOS program alone; the DOS program in its zip."""

    def setUp(self):
        super().setUp()
        self.INSTALLED = sorted(["LICENSE", "NOTICES", os.path.basename(self.build.program)])

    def test_the_package_holds_the_built_program(self):
        kind, = (package["kind"] for package in self.build.packages)
        package = pack(self.build.build, kind, os.path.join(self.scratch.name, "pack"))
        self.assertEqual(os.path.basename(package), f"whichcpu-{self.build.version}-{self.build.system}."
                         + {"bios": "bin", "dos": "zip"}[kind])
        with open(self.build.program, "rb") as built:
            program = built.read()
        if kind == "bios":
            with open(package, "rb") as packed:
                self.assertTrue(packed.read() == program, "not the program the build made")
            return
        with zipfile.ZipFile(package) as archive:
            self.assertEqual(archive.namelist(), list(DOS_ZIP))
            for name, source in DOS_ZIP.items():
                with self.subTest(member=name):
                    data = archive.read(name)
                    if source is None:
                        self.assertTrue(data == program, "not the program the build made")
                        continue
                    root = self.build.source if not source.startswith("packed/") else self.build.build
                    with open(os.path.join(root, source), "rb") as text:
                        self.assertEqual(data, line_ends(self.build, text.read()))
                    self.assertNotIn(b"\r\r", data)

    def test_the_notices_say_that_nothing_of_others_is_linked(self):
        # The programs are the project's code alone: no C library, no start-up code.
        with open(os.path.join(self.build.build, "packed/NOTICES"), "rb") as notices:
            self.assertEqual(notices.read(), b"The program holds no code of others: the build linked only its own.\n")


def mingw_notice(build):
    with open(f"/usr/share/doc/{MINGW_RUNTIME[build.bits]}/copyright", "rb") as notice:
        return notice.read()


def msi_table(package, table):
    """The rows of one table of a Windows Installer package, as msiinfo exports them:
    after the column names, their types and the table's key."""
    text = succeed(["msiinfo", "export", package, table]).decode()
    return [line.split("\t") for line in text.splitlines()[3:]]


def msi_property(package, name):
    return dict(msi_table(package, "Property"))[name]


def msi_summary(package):
    """The summary information, with its times in UTC."""
    return succeed(["msiinfo", "suminfo", package], env=dict(os.environ, TZ="UTC")).decode()


ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


class Msi(unittest.TestCase):
    """The Windows Installer package, installed, upgraded and removed by Wine's msiexec
    in a prefix of its own, as an administrator would on each machine."""

    @classmethod
    def setUpClass(cls):
        for tool in ("msiinfo", cls.build.runner[0]):
            require_tool(tool)
        cls.scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.scratch.cleanup)
        cls.package = pack(cls.build.build, "msi", os.path.join(cls.scratch.name, "msi"))
        cls.prefix, cls.wine = cls.build.wine.prefix, cls.build.wine.run
        cls.direct = cls.wine(cls.build.program)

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
        source = sources_of_version(self.build.source, os.path.join(self.scratch.name, version), version)
        build = os.path.join(source, "build", self.build.preset)
        build_preset(self.build.preset, source, build)
        return pack(build, "msi", os.path.join(build, "msi"))

    def test_install_reinstall_upgrade_refused_downgrade_and_removal(self):
        with zipfile.ZipFile(pack(self.build.build, "zip", os.path.join(self.scratch.name, "zip"))) as archive:
            program = archive.read(next(name for name in archive.namelist() if name.endswith("/whichcpu.exe")))
        direct = self.direct
        self.assertIn(direct.returncode, (0, 255))
        self.assertIn(b"\r\n", direct.stdout)
        higher = self.package_of_version(next_version(self.build.version))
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
        self.assertEqual(products, {msi_property(self.package, "ProductCode"): (self.build.version, publisher)})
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

    def test_a_set_up_that_fails_once_the_server_is_up_leaves_no_process(self):
        class SetUpFailed(Exception):
            pass

        def fail():
            raise SetUpFailed()
        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaises(SetUpFailed), contextlib.ExitStack() as cleanups:
                wine = WineInstance(self.build.runner, folder, cleanups.callback)
                wine.boot(started=fail)
            self.assertEqual(wine_processes(wine.prefix, folder), [])

    def test_notices_travel_with_the_program(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(msi_extract(self.package, folder, "NOTICES"), "rb") as notices:
                self.assertIn(mingw_notice(self.build), notices.read())

    def test_tables_hold_only_the_codes_they_should(self):
        # Fixed codes and ones made from the version or the contents, nothing drawn at
        # random: every code in the tables is the upgrade code, the component's or
        # the product code, which is the version named under the upgrade code.
        tables = succeed(["msiinfo", "tables", self.package]).decode().split()
        codes = set()
        for table in tables:
            if not table.startswith("_"):
                for row in msi_table(self.package, table):
                    codes |= set(re.findall(r"\{[0-9A-F-]{36}\}", "\t".join(row), re.IGNORECASE))
        upgrade = uuid.UUID(msi_property(self.package, "UpgradeCode"))
        product = uuid.UUID(msi_property(self.package, "ProductCode"))
        self.assertEqual(product, uuid.uuid5(upgrade, self.build.version))
        component, = (row[1] for row in msi_table(self.package, "Component"))
        self.assertEqual(codes, {f"{{{str(code).upper()}}}" for code in (upgrade, product)} | {component})
        summary = msi_summary(self.package)
        stamp = time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime(commit_date(self.build.source)))
        self.assertRegex(summary, rf"(?m)^Created: {re.escape(stamp)}$")
        self.assertRegex(summary, rf"(?m)^Last saved: {re.escape(stamp)}$")
        self.assertRegex(summary, r"(?m)^Revision number \(UUID\): \{[0-9A-F-]{36}\}$")
        self.assertNotIn("{00000000-0000-0000-0000-000000000000}", summary)


if __name__ == "__main__":
    main(__doc__, [LinuxPackages, WindowsPackages, Msi, UefiPackages, RealModePackages])
