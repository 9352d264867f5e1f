#!/usr/bin/python3
"""The packaging scripts on fixtures: packaging/linked-code.py reads a linked part's
Debian copyright file, and writes its licence into the program's copyright file with
every line of the text as it stands. Run with Debian's own python3, as the build runs
the script."""
import importlib.util
import os
import tempfile
import unittest

import debian.copyright

PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging")
spec = importlib.util.spec_from_file_location("linked_code", os.path.join(PACKAGING, "linked-code.py"))
linked_code = importlib.util.module_from_spec(spec)
spec.loader.exec_module(linked_code)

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
