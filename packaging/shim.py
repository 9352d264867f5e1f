"""Debian's Microsoft-signed shim and its MokManager, which the boot media start before
each UEFI program: a PC as it ships trusts Microsoft's keys alone, shim is signed by
Microsoft, and it starts a program that a key in its MokList (or the firmware's db)
signed, or MokManager to enrol one (README, Secure Boot). For each name that a firmware
starts on removable media (a UEFI build's boot_name), `BOOT_FILES` says what
\\EFI\\BOOT holds: shim under that name, MokManager under the name by which shim starts
it, and whichcpu's program under the name of shim's second stage. No fallback
(fbx64.efi, fbia32.efi): started from removable media it writes boot entries into the
firmware.

Each file is taken from its Debian package as installed, or else as scripts/test-all
unpacks it into UNPACKED/<package>_<architecture> (dpkg-deb -R, with its DEBIAN/control):
shim-signed:i386 cannot be installed beside shim-signed:amd64, as each depends on the
mokutil of its own architecture and the two conflict. packaging/boot-images,
packaging/sbom.py and the tests read them through `located`."""
import collections
import os
import re
import subprocess

UNPACKED = "/var/cache/whichcpu/debian"
DebianFile = collections.namedtuple("DebianFile", "package architecture path")
BootFiles = collections.namedtuple("BootFiles", "second_stage debian")
BOOT_FILES = {
    "BOOTX64.EFI": BootFiles("grubx64.efi", {
        "BOOTX64.EFI": DebianFile("shim-signed", "amd64", "/usr/lib/shim/shimx64.efi.signed"),
        "mmx64.efi": DebianFile("shim-helpers-amd64-signed", "amd64", "/usr/lib/shim/mmx64.efi.signed")}),
    "BOOTIA32.EFI": BootFiles("grubia32.efi", {
        "BOOTIA32.EFI": DebianFile("shim-signed", "i386", "/usr/lib/shim/shimia32.efi.signed"),
        "mmia32.efi": DebianFile("shim-helpers-i386-signed", "i386", "/usr/lib/shim/mmia32.efi.signed")}),
}
# The copyright file of the code in all of them, as Debian gives it: shim's own source
# package, which the signed packages hold signed (Built-Using) and name nothing else of.
NOTICE = "/usr/share/doc/shim-unsigned/copyright"


def located(file):
    """(where the file lies on this machine, its package's version)."""
    status = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status} ${Version}",
                             f"{file.package}:{file.architecture}"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if status.returncode == 0 and status.stdout.startswith("installed "):
        return file.path, status.stdout.split(" ", 1)[1]
    root = os.path.join(UNPACKED, f"{file.package}_{file.architecture}")
    control = os.path.join(root, "DEBIAN/control")
    if not os.path.exists(control):
        raise SystemExit(f"{file.package}:{file.architecture} is neither installed nor unpacked in {root} "
                         "(scripts/test-all sets it up)")
    with open(control) as fields:
        version, = (line.split(":", 1)[1].strip() for line in fields if line.startswith("Version:"))
    return os.path.join(root, file.path.lstrip("/")), version


def licence():
    """The licence of shim's code as a whole: its copyright file's Files: * paragraph's."""
    with open(NOTICE) as text:
        return re.search(r"(?m)^Files: \*\n(?:[ \t]+.*\n|(?!License:)\S.*\n)*License: (\S+)", text.read())[1]


def notice():
    """What NOTICES says of shim and MokManager: which packages, and their copyright file."""
    packages = sorted({(file.package, file.architecture, located(file)[1])
                       for boot in BOOT_FILES.values() for file in boot.debian.values()})
    named = "\n".join(f"  {package} {version} ({architecture})" for package, architecture, version in packages)
    with open(NOTICE) as text:
        return (f"{'=' * 78}\nshim and MokManager, in \\EFI\\BOOT of the boot images, from Debian's\n{named}\n"
                f"unchanged: {licence()}. Their code's copyright file as Debian gives it ({NOTICE}):\n\n"
                + text.read())
