#!/usr/bin/python3
"""The packaging scripts on fixtures: packaging/linked-code.py reads a linked part's
Debian copyright file, and writes its licence into the program's copyright file with
every line of the text as it stands; without the maintainer's keys, the signing
scripts sign nothing and say so. Run with Debian's own python3, as the build runs
linked-code.py."""
import os
import subprocess
import sys
import tempfile
import unittest

import debian.copyright

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from packing import PACKAGING, packaging_script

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
