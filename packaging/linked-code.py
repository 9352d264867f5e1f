#!/usr/bin/python3
"""linked-code.py --map MAP --out FOLDER --licence LICENSE --compiler CXX

What the linker put into a shipped program besides the program's own code, read off
its link map: the objects and archive members it loaded, the Debian packages that own
them, their versions and licences. Writes into FOLDER:
  linked.json   those components and the build tools, for the release's bill of materials
  NOTICES       the notice of each component, as its Debian package gives it
  copyright     the Debian copyright file: the program's own stanza and one for each
                component whose licence asks for its notice to travel with the code
  package-fields.cmake  what the packages say of those components, for CPack:
                the source packages (Static-Built-Using) and every licence (the RPM's)
It runs with Debian's own python3, whose python3-debian reads the copyright files.
Nothing here is typed by hand but the licence of packages whose copyright file is not
machine-readable (GCC's), so it all follows when the C library or the compiler changes."""
import argparse
import json
import os
import re
import subprocess

import debian.copyright

# GCC's runtime (crtbegin, libgcc): GPL with the GCC Runtime Library Exception, which
# asks for no notice in a program built with it. Its copyright file is not in the
# machine-readable format, so its licence is named here.
GCC_RUNTIME = (re.compile(r"^gcc-\d+(-cross)?$"), "GPL-3.0-or-later WITH GCC-exception-3.1")
# Debian's short licence names that differ from SPDX's: gnu-efi's BSD-3-clause-HP is
# the text of BSD-3-Clause, with Hewlett-Packard's name in its third clause.
SPDX_NAMES = {"Expat": "MIT", "BSD-3-clause-HP": "BSD-3-Clause"}


def linked_files(link_map):
    """The paths of the objects the linker loaded and of the archive members it took
    (as "archive(member)"), in the order of the map; relative ones are the build's."""
    with open(link_map) as text:
        lines = text.read().splitlines()
    members = []
    taking = False
    for line in lines:
        if line.startswith("Archive member included"):
            taking = True
        elif taking and line and not line[0].isspace():
            if line.startswith(("Discarded input sections", "Allocating common symbols", "Memory Configuration")):
                taking = False
            elif re.match(r"^.*\(.*\)$", line):
                members.append(line)
    objects = [line.split(None, 1)[1] for line in lines if line.startswith("LOAD ") and line.endswith(".o")]
    build = os.path.dirname(os.path.abspath(link_map))
    return [os.path.join(build, path) for path in objects + members]


def owning_package(path):
    """The Debian package (name:architecture) that installed `path`; None for the
    program's own files."""
    for candidate in dict.fromkeys([os.path.normpath(path), os.path.realpath(path)]):
        found = subprocess.run(["dpkg-query", "-S", candidate], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        if found.returncode == 0:
            return found.stdout.splitlines()[0].rsplit(": ", 1)[0]
    return None


def package_fields(package):
    fields = ["Package", "Architecture", "Version", "source:Package", "source:Version"]
    text = subprocess.run(["dpkg-query", "-W", "-f", "\t".join("${%s}" % field for field in fields), package],
                          stdout=subprocess.PIPE, check=True, text=True).stdout
    return dict(zip(["package", "architecture", "version", "source", "source_version"], text.split("\t")))


def licence_of(notice_file, source):
    """The SPDX licence of a package's code as a whole, the copyright and permission
    notice that must travel with it (None where none is asked for), from its Debian
    copyright file and the name of its source package."""
    with open(notice_file) as text:
        notice = text.read()
    if GCC_RUNTIME[0].match(source):
        return GCC_RUNTIME[1], None
    try:
        parsed = debian.copyright.Copyright(notice.splitlines(), strict=False)
    except debian.copyright.NotMachineReadableError:
        raise SystemExit(f"{notice_file}: not machine-readable, and its licence is not known here")
    every_file = next(part for part in parsed.all_files_paragraphs() if part.files == ("*",))
    name = every_file.license.synopsis
    # The text stands in the Files paragraph itself, or in a License paragraph of its own.
    text = every_file.license.text or next(part.license.text for part in parsed.all_license_paragraphs()
                                           if part.license.synopsis == name)
    stanza = {"Copyright": every_file.copyright, "License": name, "text": text}
    return SPDX_NAMES.get(name, name), stanza


def components(link_map):
    """The components linked in: one per Debian package, with what of it was linked."""
    found = {}
    for path in linked_files(link_map):
        file = path.split("(", 1)[0]
        package = owning_package(file)
        if package is None:
            continue  # the program's own objects and archive
        if package not in found:
            fields = package_fields(package)
            notice_file = f"/usr/share/doc/{fields['package']}/copyright"
            licence, stanza = licence_of(notice_file, fields["source"])
            found[package] = dict(fields, licence=licence, notice_file=notice_file, stanza=stanza, linked=[])
        found[package]["linked"].append(os.path.normpath(file) + path[len(file):])
    return list(found.values())


def first_line(argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, check=True, text=True).stdout.splitlines()[0]


def tools(compiler):
    """The compiler and the linker it drives, with the Debian package of each."""
    linker = first_line([compiler, "-print-prog-name=ld"])
    result = []
    for name, path in (("compiler", compiler), ("linker", linker)):
        path = os.path.realpath(subprocess.run(["sh", "-c", 'command -v "$1"', "sh", path],
                                               stdout=subprocess.PIPE, text=True).stdout.strip() or path)
        package = owning_package(path)
        result.append({"role": name, "name": os.path.basename(path), "version": first_line([path, "--version"]),
                       "package": package_fields(package) if package else None})
    return result


def debian_copyright(licence_path, linked):
    """The machine-readable copyright file of the Debian package, as python3-debian
    writes it."""
    with open(licence_path) as text:
        licence = text.read()
    holder = re.search(r"Copyright \(c\) (.*)", licence)[1]
    permission = re.sub(r"^.*?Copyright[^\n]*\n\n", "", licence, flags=re.S).strip()
    document = debian.copyright.Copyright()
    document.header.upstream_name = "whichcpu"
    document.add_files_paragraph(debian.copyright.FilesParagraph.create(["*"], holder, debian.copyright.License("Expat")))
    licences = {"Expat": permission}
    for component in linked:
        stanza = component["stanza"]
        if stanza is None:
            continue
        # A field's value as deb822 holds it: each line after the first on one space.
        holders = holder + "".join("\n " + line.strip() for line in stanza["Copyright"].splitlines() if line.strip())
        files = debian.copyright.FilesParagraph.create(["usr/bin/whichcpu"], holders,
                                                       debian.copyright.License(f"Expat and {stanza['License']}"))
        files.comment = (f"The program is linked statically with {component['source']} {component['source_version']}\n"
                         f" (Debian's {component['package']} {component['version']}); its copyright file, in full,\n"
                         " is in /usr/share/doc/whichcpu/NOTICES.")
        document.add_files_paragraph(files)
        licences.setdefault(stanza["License"], stanza["text"])
    for name, text in licences.items():
        document.add_license_paragraph(debian.copyright.LicenseParagraph.create(debian.copyright.License(name, text)))
    return document.dump()


def notices(linked):
    if not linked:
        return "The program holds no code of others: the build linked only its own.\n"
    out = ["The program holds code of others besides its own, linked in by the build.\n"
           "Each part is named here with the Debian package it came from, what of it was\n"
           "linked, and the package's copyright file as Debian gives it.\n"]
    for component in linked:
        members = "\n".join("  " + name for name in component["linked"])
        out.append(f"{'=' * 78}\n{component['source']} {component['source_version']}, from Debian's "
                   f"{component['package']} {component['version']} ({component['architecture']}): "
                   f"{component['licence']}\nLinked:\n{members}\n")
        if component["stanza"] is None:
            out.append("Its licence asks for no notice in a program built with it.\n")
        else:
            with open(component["notice_file"]) as text:
                out.append(text.read())
    return "\n".join(out)


def cmake_package_fields(linked):
    """The CMake that sets what the packages say of the linked components: their source
    packages, for Debian's Static-Built-Using, and every licence of the program, its
    own first, for the RPM's License."""
    sources = dict.fromkeys(f"{component['source']} (= {component['source_version']})" for component in linked)
    licences = dict.fromkeys(["MIT"] + [component["licence"] for component in linked])
    return (f'set(whichcpu_static_built_using "{", ".join(sources)}")\n'
            f'set(whichcpu_rpm_licence "{" AND ".join(licences)}")\n')


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--map", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--licence", required=True, help="the project's LICENSE")
    parser.add_argument("--compiler", required=True)
    args = parser.parse_args()
    linked = components(args.map)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "linked.json"), "w") as out:
        json.dump({"linked": [{key: value for key, value in component.items() if key != "stanza"}
                              for component in linked], "tools": tools(args.compiler)}, out, indent=1, sort_keys=True)
    with open(os.path.join(args.out, "NOTICES"), "w") as out:
        out.write(notices(linked))
    with open(os.path.join(args.out, "copyright"), "w") as out:
        out.write(debian_copyright(args.licence, linked))
    with open(os.path.join(args.out, "package-fields.cmake"), "w") as out:
        out.write(cmake_package_fields(linked))


if __name__ == "__main__":
    main()
