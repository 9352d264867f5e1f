#!/usr/bin/env python3
"""The one reader of the builds' descriptions: build/<preset>/build.json, which
cmake/build-description.cmake writes at configure time (what the build is, its program
and the packages it makes), and CMakePresets.json, which says which presets ship (the
`shipped` trait) and which have tests; and where the boot package puts each program.
scripts/release, scripts/test-all, packaging/boot-package, the bill of materials
(packaging/sbom.py), the tests (tests/harness/harness.py's description_of, the boot
loaders' media) and bench/shim_boot.py read them through it; nothing else opens them.

As a command, for the shell scripts, with python3 alone (no build needed for the
presets):
  build_description.py field BUILD_FOLDER FIELD  one field of the build's description,
                                                  a list as words, none as an empty line
  build_description.py packages BUILD_FOLDER     each package that the build makes, a
                                                  line each: its kind, and how it is made,
                                                  "cpack GENERATOR" or "target TARGET FILE"
  build_description.py shipped-presets           the presets that ship, a line each
  build_description.py test-presets              the presets that have tests, a line each"""
import json
import os
import sys

PRESETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakePresets.json")
DESCRIPTION = "build.json"  # in each build folder
# The trait of the presets whose builds the release ships.
SHIPPED_TRAIT = "shipped"
# Where the boot package (packaging/boot-package) puts the certificate that signed the
# UEFI programs for Secure Boot, for `mokutil --import`.
BOOT_PACKAGE_CERTIFICATE = "usr/share/whichcpu-boot/whichcpu-secure-boot.der"


def description(build_folder):
    """What a build is, as CMake wrote it into the build folder: a dict of its fields."""
    with open(os.path.join(build_folder, DESCRIPTION)) as text:
        return json.load(text)


def _presets(presets_file):
    with open(presets_file) as text:
        return json.load(text)


def shipped_presets(presets_file=PRESETS):
    """The configure presets that ship, in their order: those with the `shipped` trait
    among the traits they name."""
    return [preset["name"] for preset in _presets(presets_file)["configurePresets"]
            if SHIPPED_TRAIT in preset.get("inherits", [])]


def test_presets(presets_file=PRESETS):
    """The test presets, in their order, that are not hidden."""
    return [preset["name"] for preset in _presets(presets_file)["testPresets"] if not preset.get("hidden")]


def program_name(build):
    """The name of the program that a build makes, as its packages hold it."""
    return os.path.basename(build["program"])


def installed_name(program_kind, boot_name):
    """Where the boot package puts a build's program in /boot, by the build's kind of
    program and boot name (its description's): whichcpu.bin for the BIOS program, whichcpu-x64.efi
    or whichcpu-ia32.efi for the UEFI programs (after the name a firmware looks for on
    removable media, BOOTX64.EFI or BOOTIA32.EFI)."""
    if program_kind == "bios-boot-program":
        return "whichcpu.bin"
    return "whichcpu-" + boot_name[len("BOOT"):-len(".EFI")].lower() + ".efi"


def _words(value):
    """A field as the shell reads it: a list as words, none as an empty line."""
    if isinstance(value, list):
        return " ".join(str(item) for item in value)
    return "" if value is None else str(value)


def _how_made(package):
    if "cpack" in package:
        return ["cpack", package["cpack"]]
    return ["target", package["target"], package["file"]]


def main(arguments):
    command, *rest = arguments or [None]
    if command == "field":
        build_folder, field = rest
        lines = [_words(description(build_folder)[field])]
    elif command == "packages":
        build_folder, = rest
        lines = [" ".join([package["kind"], *_how_made(package)]) for package in description(build_folder)["packages"]]
    elif command == "shipped-presets":
        lines = shipped_presets()
    elif command == "test-presets":
        lines = test_presets()
    else:
        sys.exit(f"build_description.py: no command {command!r}\n{__doc__}")
    for line in lines:
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
