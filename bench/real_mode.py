#!/usr/bin/env python3
"""real_mode.py BIOS_PROGRAM DOS_PROGRAM: the sizes of the real-mode programs, the
bytes of the BIOS program's boot sector that its code, line and data take before the
disk signature and the partition table, of the room they have there (its linker's
boot_sector_used and boot_code_room, read from the ELF image beside BIOS_PROGRAM),
and how long the BIOS program takes under SeaBIOS (qemu-system-i386) from power-on,
the start of qemu, to the report's last line on the serial line: the median of
ROUNDS boots. Goals: each program under 2 KB (the BIOS program's boot sector
aside, which loads it), the boot sector's code within its room, and the report
within a second of power-on.

Latest figures (2026-12-21, once the BIOS program had become a Linux kernel; through
bench/run):

    BIOS program: 1536 bytes after its boot sector (goal < 2048: met)
    BIOS program's boot sector: 440 of 440 bytes (goal <= 440: met)
    DOS program: 1772 bytes (goal < 2048: met)
    BIOS program under SeaBIOS: the report 0.16 s after power-on, median of 12 (goal < 1 s: met)

Of the BIOS program's 1536 bytes, 1498 are the setup header, code, data and its two
marks; the rest pads its last sector. The boot sector's room, boot_code_room, is what
lies before the disk signature and the partition table, which bios.ld holds it to."""
import os
import re
import statistics
import subprocess
import sys
import time

ROUNDS = int(os.environ.get("ROUNDS", "12"))
PROMPT = b"Press a key to continue.\r\n"  # the line after the report


def linker_symbol(program, name):
    """The value of one of the linker's symbols (src/real_mode/bios.ld), from the program's ELF image."""
    symbols = subprocess.run(["nm", os.path.splitext(program)[0] + ".elf"], check=True, capture_output=True,
                             text=True).stdout
    return int(re.search(rf"(?m)^([0-9a-f]+) \w {name}$", symbols)[1], 16)


def seconds_to_the_report(program):
    started = time.monotonic()
    qemu = subprocess.Popen(["qemu-system-i386", "-cpu", "pentium3", "-m", "32", "-display", "none", "-nic", "none",
                             "-monitor", "none", "-serial", "stdio", "-drive", f"format=raw,file={program},snapshot=on"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    shown = b""
    try:
        while PROMPT not in shown:
            data = os.read(qemu.stdout.fileno(), 4096)
            if not data:
                raise SystemExit("real_mode.py: the machine showed no report")
            shown += data
        return time.monotonic() - started
    finally:
        qemu.kill()
        qemu.wait()


def main():
    bios, dos = sys.argv[1:]
    loaded = os.path.getsize(bios) - 512
    used, room = linker_symbol(bios, "boot_sector_used"), linker_symbol(bios, "boot_code_room")
    com = os.path.getsize(dos)
    boot = statistics.median(seconds_to_the_report(bios) for _ in range(ROUNDS))
    print(f"BIOS program: {loaded} bytes after its boot sector (goal < 2048: {'met' if loaded < 2048 else 'MISSED'})")
    print(f"BIOS program's boot sector: {used} of {room} bytes (goal <= {room}: {'met' if used <= room else 'MISSED'})")
    print(f"DOS program: {com} bytes (goal < 2048: {'met' if com < 2048 else 'MISSED'})")
    print(f"BIOS program under SeaBIOS: the report {boot:.2f} s after power-on, median of {ROUNDS} "
          f"(goal < 1 s: {'met' if boot < 1 else 'MISSED'})")


if __name__ == "__main__":
    main()
