#!/usr/bin/python3
"""The packaging scripts on fixtures: packaging/linked-code.py reads a linked part's
Debian copyright file, and writes its licence into the program's copyright file with
every line of the text as it stands; packaging/build_description.py hands the shell
scripts a build's fields and packages as they read them, and the presets that ship
and that have tests; without the maintainer's keys, the signing scripts sign nothing
and say so. Run with Debian's own python3, as the build runs
linked-code.py."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import debian.copyright

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from packing import PACKAGING, packaging_script
import build_description  # noqa: E402  (packing puts packaging/ on the path, through harness)

linked_code = packaging_script("linked-code.py")

# A part's copyright file whose licence text has indented clauses and an empty line,
# in a License paragraph of its own.
COPYRIGHT = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: part

Files: *
Copyright: 2020 A Holder <holder@example.org>
           2021 Another Holder
License: Indented-1.0

License: Indented-1.0
 Permission is granted, provided that:
   a) this notice is kept;
     i) in full;
 .
   b) nothing else.
"""
TEXT = "Permission is granted, provided that:\n  a) this notice is kept;\n    i) in full;\n\n  b) nothing else."


class LinkedCode(unittest.TestCase):
    def test_a_licence_text_keeps_its_indentation(self):
        with tempfile.TemporaryDirectory() as folder:
            notice = os.path.join(folder, "copyright")
            with open(notice, "w") as text:
                text.write(COPYRIGHT)
            licence, stanza = linked_code.licence_of(notice, "part")
            self.assertEqual((licence, stanza["License"], stanza["text"]), ("Indented-1.0", "Indented-1.0", TEXT))
            component = {"stanza": stanza, "source": "part", "source_version": "1.0-1", "package": "part-dev",
                         "version": "1.0-1"}
            written = linked_code.debian_copyright(os.path.join(PACKAGING, "..", "LICENSE"), [component])
        parsed = debian.copyright.Copyright(written.splitlines())
        texts = {paragraph.license.synopsis: paragraph.license.text for paragraph in parsed.all_license_paragraphs()}
        self.assertEqual(texts["Indented-1.0"], TEXT)
        self.assertIn(" 2020 A Holder <holder@example.org>\n 2021 Another Holder\n", written)


# A build's description with a field of each shape that scripts/release reads, and
# a package of each way of making one.
DESCRIPTION = {"platform": "linux/amd64", "image_platform": None, "debian_architectures": ["amd64", "i386"],
               "packages": [{"kind": "deb", "cpack": "DEB"},
                            {"kind": "efi", "target": "whichcpu_efi", "file": "/build/whichcpu-1.0.0.efi"}]}
# Presets as CMakePresets.json holds them: traits, a preset of each, one of none.
PRESETS = {"configurePresets": [{"name": "shipped", "hidden": True}, {"name": "base", "hidden": True},
                                {"name": "ships", "inherits": ["shipped", "base"]},
                                {"name": "tested", "inherits": ["base"]}, {"name": "plain"}],
           "testPresets": [{"name": "base", "hidden": True}, {"name": "ships", "inherits": "base"},
                           {"name": "plain"}]}


class BuildDescription(unittest.TestCase):
    def test_the_shell_scripts_read_each_field_as_words_and_each_package_as_a_line(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "build.json"), "w") as text:
                json.dump(DESCRIPTION, text)

            def said(*arguments):
                return subprocess.run([sys.executable, os.path.join(PACKAGING, "build_description.py"), *arguments],
                                      stdout=subprocess.PIPE, check=True).stdout.decode()
            self.assertEqual([said("field", folder, field) for field in ("platform", "image_platform",
                                                                          "debian_architectures")],
                             ["linux/amd64\n", "\n", "amd64 i386\n"])
            self.assertEqual(said("packages", folder),
                             "deb cpack DEB\nefi target whichcpu_efi /build/whichcpu-1.0.0.efi\n")

    def test_the_presets_with_the_shipped_trait_ship_and_each_test_preset_but_a_hidden_one_has_tests(self):
        with tempfile.TemporaryDirectory() as folder:
            presets = os.path.join(folder, "CMakePresets.json")
            with open(presets, "w") as text:
                json.dump(PRESETS, text)
            self.assertEqual(build_description.shipped_presets(presets), ["ships"])
            self.assertEqual(build_description.test_presets(presets), ["ships", "plain"])


class ReleaseSignatures(unittest.TestCase):
    def test_without_keys_nothing_is_signed_and_it_says_so(self):
        env = {name: value for name, value in os.environ.items() if not name.startswith("WHICHCPU_")}
        with tempfile.TemporaryDirectory() as folder:
            sums = os.path.join(folder, "SHA256SUMS")
            with open(sums, "w") as text:
                text.write("0" * 64 + "  whichcpu.efi\n")
            program = os.path.join(folder, "whichcpu.efi")
            with open(program, "wb") as efi:
                efi.write(b"MZ")
            said = [subprocess.run([os.path.join(PACKAGING, script), *arguments], env=env, stdout=subprocess.PIPE,
                                   check=True).stdout.decode()
                    for script, *arguments in (("openpgp-sign", folder), ("secure-boot-sign", "--certificate", os.path.join(folder, "certificate.der"), program),
                                               ("authenticode-sign", program),
                                               ("image-signatures", os.path.join(folder, "whichcpu-oci.tar"), "1.0.0",
                                                os.path.join(folder, "image-signatures")))]
            self.assertEqual(sorted(os.listdir(folder)), ["SHA256SUMS", "whichcpu.efi"])
            with open(program, "rb") as efi:
                self.assertEqual(efi.read(), b"MZ")
        self.assertEqual(said, ["not signed with OpenPGP: WHICHCPU_OPENPGP_KEY is not set (SHA256SUMS)\n",
                                "not signed for Secure Boot: WHICHCPU_SECURE_BOOT_CERT and WHICHCPU_SECURE_BOOT_KEY"
                                " are not set\n",
                                "not signed with Authenticode: WHICHCPU_AUTHENTICODE_CERT and WHICHCPU_AUTHENTICODE_KEY"
                                " are not set\n",
                                "the container image is not signed: WHICHCPU_OPENPGP_KEY and WHICHCPU_IMAGE_REFERENCE"
                                " are not both set\n"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
