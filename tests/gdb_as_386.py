"""A gdb script that runs a program and counts every PUSHF and CPUID it executes;
with hide_cpuid set, it also makes the processor look like a 386, which cannot set
the ID bit (21) of EFLAGS: after each PUSHF, that bit is cleared in the image of
EFLAGS on the stack.

    gdb -batch -ex 'python settings = {"hide_cpuid": True, "out": ..., "err": ...,
                    "result": ...}' -x gdb_as_386.py PROGRAM

The program's standard output and error go to the files `out` and `err`; the counts
and the exit status go to `result` as JSON; gdb's own chatter goes to its standard
output. Meant for a static 32-bit program: every instruction it may execute is in its
own file, found there by disassembly."""
import json
import struct

import gdb

EFLAGS_TRAP_BIT, EFLAGS_ID_BIT = 1 << 8, 1 << 21
PT_LOAD, PF_X = 1, 1


def executable_segments(path):
    """(start, end) of each executable segment that the 32-bit ELF file loads."""
    with open(path, "rb") as program:
        elf = program.read()
    phoff, = struct.unpack_from("<I", elf, 0x1c)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x2a)
    for index in range(phnum):
        kind, _, vaddr, _, size, _, flags, _ = struct.unpack_from("<8I", elf, phoff + index * phentsize)
        if kind == PT_LOAD and flags & PF_X:
            yield vaddr, vaddr + size


def instruction_addresses(architecture, segments):
    """The addresses of every PUSHF and every CPUID in the segments."""
    pushf, cpuid = set(), set()
    for start, end in segments:
        for instruction in architecture.disassemble(start, end - 1):
            words = instruction["asm"].split()
            mnemonic = words[0] if words else ""
            if mnemonic.startswith("pushf"):
                pushf.add(instruction["addr"])
            elif mnemonic == "cpuid":
                cpuid.add(instruction["addr"])
    return pushf, cpuid


def main():
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute(f"starti > {settings['out']} 2> {settings['err']}")
    inferior = gdb.selected_inferior()
    program = gdb.current_progspace().filename
    pushf, cpuid = instruction_addresses(inferior.architecture(), executable_segments(program))
    for address in pushf | cpuid:
        gdb.execute(f"break *{address:#x}", to_string=True)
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
            # Step over the PUSHF here rather than let gdb do it: either way the image
            # it pushes carries the trap flag of the single step, which is put back as
            # it was before; with hide_cpuid, the ID bit is cleared too.
            trap_before = int(gdb.parse_and_eval("$eflags")) & EFLAGS_TRAP_BIT
            gdb.execute("stepi", to_string=True)
            top = int(gdb.parse_and_eval("$esp"))
            image, = struct.unpack("<I", inferior.read_memory(top, 4).tobytes())
            image = (image & ~EFLAGS_TRAP_BIT) | trap_before
            if settings["hide_cpuid"]:
                image &= ~EFLAGS_ID_BIT
            inferior.write_memory(top, struct.pack("<I", image))
    counts["status"] = int(gdb.parse_and_eval("$_exitcode"))
    with open(settings["result"], "w") as result:
        json.dump(counts, result)


main()
