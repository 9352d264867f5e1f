"""A gdb script that counts every PUSHF, and every other instruction it is asked to
count (CPUID, SMSW), that a program executes at the addresses it is given, and can
make the processor look older than it is: after each PUSHF, it changes the image of
the flags on the stack as that processor would have pushed it.

    gdb -batch -ex 'python settings = {"pushf": {ADDRESS: WIDTH, ...},
                    "counted": {"cpuid": [ADDRESS, ...], "smsw": [...]},
                    "processor": None | "386" | "286" | "8086", "real_mode": ...,
                    "result": ..., and one of "out": ..., "err": ... | "socket": ...}'
        -x gdb_older_processor.py [PROGRAM]

A 386 cannot set the ID bit (21) of EFLAGS: it is cleared in each 4-byte image. In
real mode a 286 keeps bits 12-15 of FLAGS clear, an 8086 keeps them set: so they are
in each 2-byte image. With `out` and `err`, gdb starts PROGRAM itself (ptrace) and
sends its standard output and error there. With `socket`, the program already waits
under a gdb stub on that Unix socket: qemu-user's (QEMU_GDB), which may run a whole
Wine loader before the program's own code, or qemu-system's (bios-run's or dos-run's
--gdb), on a real-mode machine with `real_mode` set, whose addresses are linear
(segment * 16 + offset). The counts (of
PUSHFs, of those that pushed 4 bytes, of each counted instruction) and the exit status (None when the machine was ended instead) go to `result` as JSON."""
import json
import struct

import gdb

EFLAGS_TRAP_BIT, EFLAGS_ID_BIT, FLAGS_HIGH_BITS = 1 << 8, 1 << 21, 0xf000
# How each older processor pushes flags, by the width of the image.
OLDER = {
    None: {},
    "386": {4: lambda image: image & ~EFLAGS_ID_BIT},
    "286": {2: lambda image: image & ~FLAGS_HIGH_BITS},
    "8086": {2: lambda image: image | FLAGS_HIGH_BITS},
}

# The one difference between the two ways of stepping: how gdb takes hold of the
# program, and what a single step over a PUSHF leaves in the image it pushes.
if "socket" in settings:
    def take_hold():
        gdb.execute(f"target remote {settings['socket']}")

    def as_without_the_step(image, trap_before):
        return image  # qemu steps outside the guest: the trap flag is never set
else:
    def take_hold():
        gdb.execute(f"starti > {settings['out']} 2> {settings['err']}")

    def as_without_the_step(image, trap_before):
        # ptrace steps by the trap flag, which the PUSHF pushes; if the program's
        # POPF took it back, every later instruction would trap.
        return (image & ~EFLAGS_TRAP_BIT) | trap_before


def register(name):
    return int(gdb.parse_and_eval(f"${name}"))


def linear(segment, offset):
    """An address as the program names it, as the breakpoints take it."""
    return (register(segment) << 4) + (offset & 0xffff) if settings.get("real_mode") else offset


def exit_status():
    status = gdb.parse_and_eval("$_exitcode")
    return None if status.type.code == gdb.TYPE_CODE_VOID else int(status)


def main():
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    take_hold()
    pushf = settings["pushf"]
    counted = {address: name for name, addresses in settings["counted"].items() for address in addresses}
    older = OLDER[settings["processor"]]
    for address in set(pushf) | set(counted):
        gdb.execute(f"break *{address:#x}", to_string=True)
    inferior = gdb.selected_inferior()
    counts = dict({"pushf": 0, "pushf32": 0}, **{name: 0 for name in settings["counted"]})
    try:
        while inferior.pid != 0:
            gdb.execute("continue", to_string=True)
            while inferior.pid != 0:
                pc = linear("cs", register("pc"))
                if pc in counted:
                    counts[counted[pc]] += 1
                    # Stepped over, not continued from: in a segment other than 0,
                    # gdb sees no breakpoint of its own at the offset it stopped at,
                    # and qemu would stop there again.
                    gdb.execute("stepi", to_string=True)
                    continue
                if pc not in pushf:
                    break
                counts["pushf"] += 1
                width = pushf[pc]
                counts["pushf32"] += width == 4
                trap_before = register("eflags") & EFLAGS_TRAP_BIT
                gdb.execute("stepi", to_string=True)
                top = linear("ss", register("esp"))
                image, = struct.unpack("<I" if width == 4 else "<H", inferior.read_memory(top, width).tobytes())
                image = older.get(width, lambda same: same)(as_without_the_step(image, trap_before))
                inferior.write_memory(top, struct.pack("<I" if width == 4 else "<H", image))
    except gdb.error:
        pass  # the machine was ended, and the stub with it
    counts["status"] = exit_status()
    with open(settings["result"], "w") as result:
        json.dump(counts, result)


main()
