"""A gdb script that counts every PUSHF and CPUID a program executes at the addresses
it is given; with hide_cpuid set, it also makes the processor look like a 386, which
cannot set the ID bit (21) of EFLAGS: after each PUSHF, that bit is cleared in the
image of EFLAGS on the stack.

    gdb -batch -ex 'python settings = {"pushf": [...], "cpuid": [...],
                    "hide_cpuid": True, "result": ..., and one of
                    "out": ..., "err": ... | "socket": ...}' -x gdb_as_386.py [PROGRAM]

With `out` and `err`, gdb starts PROGRAM itself (ptrace) and sends its standard output
and error there. With `socket`, the program already waits under qemu-user's gdb stub
(QEMU_GDB), which may run a whole Wine loader before the program's own code. The
counts and the exit status go to `result` as JSON."""
import json
import struct

import gdb

EFLAGS_TRAP_BIT, EFLAGS_ID_BIT = 1 << 8, 1 << 21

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


def main():
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    take_hold()
    pushf, cpuid = set(settings["pushf"]), set(settings["cpuid"])
    for address in pushf | cpuid:
        gdb.execute(f"break *{address:#x}", to_string=True)
    inferior = gdb.selected_inferior()
    counts = {"pushf": 0, "cpuid": 0}
    while inferior.pid != 0:
        gdb.execute("continue", to_string=True)
        while inferior.pid != 0:
            pc = int(gdb.parse_and_eval("$pc"))
            if pc in cpuid:
                counts["cpuid"] += 1
            if pc not in pushf:
                break
            counts["pushf"] += 1
            trap_before = int(gdb.parse_and_eval("$eflags")) & EFLAGS_TRAP_BIT
            gdb.execute("stepi", to_string=True)
            top = int(gdb.parse_and_eval("$esp"))
            image, = struct.unpack("<I", inferior.read_memory(top, 4).tobytes())
            image = as_without_the_step(image, trap_before)
            if settings["hide_cpuid"]:
                image &= ~EFLAGS_ID_BIT
            inferior.write_memory(top, struct.pack("<I", image))
    counts["status"] = int(gdb.parse_and_eval("$_exitcode"))
    with open(settings["result"], "w") as result:
        json.dump(counts, result)


main()
