#!/usr/bin/env python3
"""Installs and packs a build the way a user or a distribution would, and checks what
lands where: `cmake --install`, then CPack's .deb (Linux) or .zip (Windows)."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARGS = None
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS", "EXAMPLES"]


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=300, **kwargs)


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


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
            self.assertEqual(files_under(prefix), ["README.md", "whichcpu.exe"])
            return
        self.assertEqual(files_under(prefix), ["bin/whichcpu", "share/man/man1/whichcpu.1"])
        self.assertEqual(self.report_of(os.path.join(prefix, "bin/whichcpu")),
                         self.report_of(os.path.join(ARGS.build, "whichcpu")))

    def test_man_page_has_every_section_and_renders_cleanly(self):
        with open(os.path.join(ARGS.source, "man/whichcpu.1")) as page:
            headings = re.findall(r"^\.SH (.*)$", page.read(), re.MULTILINE)
        self.assertEqual([h.strip('"') for h in headings], MAN_SECTIONS)
        lint = run(["groff", "-man", "-Tutf8", "-ww", "-z", os.path.join(ARGS.source, "man/whichcpu.1")])
        self.assertEqual(lint.stderr, b"")

    def test_windows_program_needs_only_what_windows_ships(self):
        if not ARGS.windows:
            self.skipTest("not a Windows build")
        headers = run(["i686-w64-mingw32-objdump", "-p", os.path.join(ARGS.build, "whichcpu.exe")]).stdout
        self.assertIn(b"file format pei-i386", headers)
        dlls = {name.lower() for name in re.findall(rb"DLL Name: (\S+)", headers)}
        self.assertLessEqual(dlls, {b"kernel32.dll", b"msvcrt.dll"})

    def pack(self, generator):
        out = os.path.join(self.scratch.name, "pack")
        run(["cpack", "-G", generator, "-B", out, "--config", os.path.join(ARGS.build, "CPackConfig.cmake")])
        packages = [name for name in os.listdir(out) if name.endswith("." + generator.lower())]
        self.assertEqual(len(packages), 1, packages)
        return os.path.join(out, packages[0])

    def test_package(self):
        if ARGS.windows:
            with zipfile.ZipFile(self.pack("ZIP")) as archive:
                names = sorted(name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/"))
            self.assertEqual(names, ["README.md", "whichcpu.exe"])
            return
        deb = self.pack("DEB")
        fields = run(["dpkg-deb", "-f", deb]).stdout.decode()
        for field, value in [("Package", "whichcpu"), ("Version", ARGS.version),
                             ("Architecture", ARGS.architecture), ("Section", "utils")]:
            self.assertRegex(fields, rf"(?m)^{field}: {re.escape(value)}$")
        self.assertRegex(fields, r"(?m)^Maintainer: \S")
        self.assertRegex(fields, r"(?m)^Description: \S.*\n \S")  # a summary and a long text
        root = os.path.join(self.scratch.name, "root")
        run(["dpkg-deb", "-x", deb, root])
        self.assertEqual(files_under(root), ["usr/bin/whichcpu", "usr/share/man/man1/whichcpu.1"])
        self.assertEqual(self.report_of(os.path.join(root, "usr/bin/whichcpu")),
                         self.report_of(os.path.join(ARGS.build, "whichcpu")))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--architecture", default="amd64")
    parser.add_argument("--windows", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
