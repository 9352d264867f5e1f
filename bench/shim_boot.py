#!/usr/bin/env python3
"""shim_boot.py UEFI_BUILD...: how long after power-on each UEFI build's report comes
when the boot image as a stick (packaging/boot-images) starts the program through
Debian's shim, as on a PC as it ships once the program's key is enrolled: OVMF
trusting Microsoft's keys alone, the key in MokList; on the same stick with Secure
Boot off, where shim checks nothing; and, for what shim adds, on a copy of the stick
whose \EFI\BOOT\BOOT<ARCH>.EFI is the program itself, Secure Boot off. The time runs from the start of qemu to
the prompt after the report on the serial line; the median of ROUNDS boots, each on
a fresh copy of the firmware's variables (shim writes its own there). The machine,
its firmware and its variables are uefi-run's (tests/runners/uefi-run); the key is
a throwaway one, made here.

Latest figures (2027-01-05, `python3 bench/shim_boot.py build/uefi-x64 build/uefi-ia32`,
under a load average of about 3 on 15 processors), each "the report N s after
power-on, median of 12":

    UEFI x64 program through shim on the stick, Microsoft's keys, the key in MokList: 3.06 s
    UEFI x64 program through shim on the stick, Secure Boot off: 3.74 s
    UEFI x64 program on the stick without shim, Secure Boot off: 3.65 s
    UEFI ia32 program through shim on the stick, Microsoft's keys, the key in MokList: 3.50 s
    UEFI ia32 program through shim on the stick, Secure Boot off: 3.46 s
    UEFI ia32 program on the stick without shim, Secure Boot off: 3.48 s

Nearly all of it is OVMF's own start under software emulation: shim's checks add
nothing that the rounds tell apart (x64's Secure Boot off runs another build of OVMF,
without SMM)."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "packaging"))
from build_description import description  # noqa: E402
from disk_image import efi_system_partition_for_mtools  # noqa: E402
sys.path.insert(0, os.path.join(SOURCE, "tests/harness"))
from packing import script_as_module  # noqa: E402
ROUNDS = int(os.environ.get("ROUNDS", "12"))
PROMPT = re.compile(re.escape(b"Press a key to continue.\r\n"))  # the line after the report
UEFI_RUN = script_as_module(os.path.join(SOURCE, "tests/runners/uefi-run"))


def run(*command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)


def stick(build, folder):
    """The boot image as a stick of the build's program signed by a new key, and the
    key's certificate in DER."""
    certificate, key, der = (os.path.join(folder, name) for name in ("key.pem", "key.key", "key.der"))
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=whichcpu bench", "-days", "3650",
        "-keyout", key, "-out", certificate, stderr=subprocess.DEVNULL)
    epoch = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], check=True, capture_output=True,
                           text=True).stdout.strip()
    program = os.path.join(folder, "whichcpu.efi")
    with open(build["program"], "rb") as built, open(program, "wb") as copy:
        copy.write(built.read())
    env = dict(os.environ, WHICHCPU_SECURE_BOOT_CERT=certificate, WHICHCPU_SECURE_BOOT_KEY=key,
               SOURCE_DATE_EPOCH=epoch)
    run(os.path.join(SOURCE, "packaging/secure-boot-sign"), "--certificate", der, program, env=env)
    bios_stand_in = os.path.join(folder, "bios.bin")  # the stick's BIOS side plays no part: an empty boot sector
    with open(bios_stand_in, "wb") as file:
        file.write(bytes(512))
    disk = os.path.join(folder, "boot.img")
    run(os.path.join(SOURCE, "packaging/boot-images"), "--certificate", der, disk, os.path.join(folder, "boot.iso"),
        bios_stand_in, f"{build['boot_name']}={program}", "--notices", os.path.join(build["build"], "packed/NOTICES"),
        env=env)
    without_shim = os.path.join(folder, "without-shim.img")
    with open(disk, "rb") as image, open(without_shim, "wb") as copy:
        copy.write(image.read())
    run("mcopy", "-o", "-i", efi_system_partition_for_mtools(without_shim), program,
        f"::EFI/BOOT/{build['boot_name']}")
    return disk, without_shim, der


def seconds_to_the_report(arch, secure_boot, disk, der, folder):
    variables = os.path.join(folder, "variables.fd")
    with open(der, "rb") as certificate:
        firmware = UEFI_RUN.firmware_variables(arch, secure_boot, variables, mok=certificate.read())
    command = UEFI_RUN.qemu_command(arch, None, firmware, variables,
                                    ["-drive", f"format=raw,snapshot=on,file={disk}"], secure_boot)
    started = time.monotonic()
    console = UEFI_RUN.SerialConsole(command, UEFI_RUN.TIMEOUT)
    try:
        console.until(PROMPT)
        return time.monotonic() - started
    except UEFI_RUN.RUN_CUT_SHORT as why:
        raise SystemExit(f"shim_boot.py: the machine showed no report ({type(why).__name__})\n"
                         + console.shown[-2000:].decode(errors="replace"))
    finally:
        console.stop()


def main():
    for build_folder in sys.argv[1:]:
        build = description(build_folder)
        arch = build["runner"][build["runner"].index("--arch") + 1]
        with tempfile.TemporaryDirectory() as folder:
            disk, without_shim, der = stick(build, folder)
            for image, secure_boot, how in (
                    (disk, "microsoft", "through shim on the stick, Microsoft's keys, the key in MokList"),
                    (disk, "off", "through shim on the stick, Secure Boot off"),
                    (without_shim, "off", "on the stick without shim, Secure Boot off")):
                median = statistics.median(seconds_to_the_report(arch, secure_boot, image, der, folder)
                                           for _ in range(ROUNDS))
                print(f"UEFI {arch} program {how}: the report {median:.2f} s after power-on, median of {ROUNDS}")


if __name__ == "__main__":
    main()
