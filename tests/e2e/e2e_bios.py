#!/usr/bin/env python3
"""The BIOS program on emulated PCs, each run compared byte for byte (line ends
included) with the answer each processor model is known to give: on SeaBIOS under
qemu-system-i386 and on Bochs's BIOS (tests/runners/bios-run), and through the boot
loaders that a user would start it from. gdb on qemu's stub makes the cases that
SeaBIOS would not, with hooks of its own in free memory (tests/fixtures/bios_hooks.S)."""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import NEXT_DEVICE, PRESS_A_KEY, line_ends, main, symbol
from models import BOCHS_MODELS, expected_report, models_for
from packing import commit_date
from tools import (each_as_expected, free_port, in_parallel, missing, on_gdb_stub, require_seabios, require_tool, run,
                   shown, succeed)

# The models and what each answers (models.MODELS says which run here).
CASES = models_for("real_mode", 32)
# What the BIOS program's boot sector says when the rest of it is not to be had
# (src/real_mode/real_mode.h's cannot_load_line), and what the machine does then by itself.
CANNOT_LOAD = b"whichcpu: cannot read the rest of this program from the boot device\n"
NEXT_DEVICE_WITHOUT_A_KEY = "without a key: next boot device"
RESTART = "after the key: restart"
# syslinux-common's memdisk, which qemu -kernel loads (bios-run --from memdisk).
MEMDISK = "/usr/lib/syslinux/memdisk"
# The network card's boot ROM that qemu gives an e1000 (Debian's ipxe-qemu).
IPXE_ROM = "/usr/lib/ipxe/qemu/efi-e1000.rom"
# Where gdb puts code of a test's own: free memory below the boot sector.
FREE_MEMORY = 0x500
# The reset vector, FFFF:0000, and the BIOS data area's restart flag (0040:0072h), which
# says 1234h for a warm restart.
RESET_VECTOR = 0xffff0
RESTART_FLAG = 0x472
WARM_RESTART = 0x1234
# Where qemu -kernel puts a kernel of the 16-bit boot protocol that loads nothing high,
# as the BIOS program is: its setup code, the whole program, from X:0000.
KERNEL_LOADED_AT = 0x90000

# The hooks that gdb puts in free memory (tests/fixtures/bios_hooks.S), each field's
# C type for gdb by name.
HOOK_FIELDS = {"first_failing": "unsigned char", "last_failing": "unsigned char", "line_control": "unsigned char",
               "divisor": "unsigned short", "bios_int_10h": "unsigned int", "bios_int_13h": "unsigned int"}


def hooks_loaded(build, **fields):
    """gdb commands that load the hooks where they are linked and set their fields;
    and the address of each symbol of theirs."""
    image = os.path.join(build.fixtures, "bios_hooks.bin")
    symbols = {name: symbol(os.path.splitext(image)[0] + ".elf", name)
               for name in ["hooks", "failing_int_13h", "timer_tick_in_int_10h", "com1_set_to", *HOOK_FIELDS]}
    return [f"restore {image} binary {symbols['hooks']:#x}"] + \
        [f"set {{{HOOK_FIELDS[name]}}}{symbols[name]:#x} = {value:#x}" for name, value in fields.items()], symbols


def in_front_of(build, interrupt, hook):
    """gdb commands, for a stop before the program runs, that put `hook` (its name in
    the fixture and its fields) in front of the BIOS's handler of `interrupt`, whose
    vector as it was the hook's far jump takes."""
    name, fields = hook
    vector, saved = interrupt * 4, f"bios_int_{interrupt:x}h"
    commands, symbols = hooks_loaded(build, **fields)
    return commands + [f"set {{unsigned int}}{symbols[saved]:#x} = {{unsigned int}}{vector:#x}",
                       f"set {{unsigned int}}{vector:#x} = {symbols[name]:#x}"]


def failing_int_13h(first, last):
    """The hook of int 13h under which its functions from AH=first to AH=last fail for
    the hard disks and CDs, as a BIOS without them answers."""
    return "failing_int_13h", {"first_failing": first, "last_failing": last}


# The hook of int 10h for a BIOS that lets the timer's tick in while it shows a byte.
TIMER_TICK_IN_INT_10H = ("timer_tick_in_int_10h", {})


def com1_set_to(build, line_control, divisor):
    """gdb commands, at the boot sector's start, that set COM1 as a firmware leaves it,
    its line control and its divisor, and then start the boot sector again."""
    commands, symbols = hooks_loaded(build, line_control=line_control, divisor=divisor)
    return commands + [f"set $pc = {symbols['com1_set_to']:#x}"]


class BiosProgram(unittest.TestCase):
    """However a PC starts it (from any medium, as a Linux kernel, already whole in
    memory) and whatever its BIOS offers to read it with and to talk through, the
    program shows the model's report where a person sees it, says that a key continues,
    takes one, and hands the machine on: to the next boot device, or by a warm restart
    where that device would be itself again or the BIOS comes back. Where it cannot
    have all of itself, it says so in one line and hands the machine back without a
    key, and never runs what an earlier boot left in memory. What it leaves in COM1 is
    what the firmware set, or 115200 8N1 from the reset state. What SeaBIOS would not
    do, gdb makes it do on qemu's stub; Bochs's BIOS, which leaves COM1 at its reset
    state, gets the report whole on COM1 too."""
    maxDiff = None

    def setUp(self):
        require_seabios()
        require_tool(self.build.runner[0])

    def boot(self, *options, medium=None):
        """The serial line's (or the screen's) text, and what followed the key."""
        result = run(self.build.runner + list(options) + [medium or self.build.program], timeout=300)
        self.assertEqual(result.returncode, 0, shown(result.stderr, 3000))
        return result.stdout, result.stderr.decode().splitlines()[-1]

    def boot_under_gdb(self, gdb_commands, *options, medium=None, lines=1):
        """boot(), with gdb on qemu's stub running `gdb_commands` once it is connected
        (the machine waits for it), which end by detaching it, and the last `lines`
        lines of what followed; also what gdb printed."""
        require_tool("gdb")
        with tempfile.TemporaryDirectory() as folder:
            stub = os.path.join(folder, "gdb")
            argv = self.build.runner + list(options) + ["--gdb", stub, medium or self.build.program]
            gdb, _, machine = on_gdb_stub(argv, stub, [word for command in [f"target remote {stub}"] + gdb_commands
                                                       for word in ("-ex", command)])
        self.assertEqual(gdb.returncode, 0, gdb.stderr)
        self.assertEqual(machine.returncode, 0, shown(machine.stderr, 3000))
        return machine.stdout, "\n".join(machine.stderr.decode().splitlines()[-lines:]), gdb.stdout.decode()

    @staticmethod
    def at_start(gdb_commands):
        """gdb commands run at the boot sector's start, and then gdb detached."""
        return ["break *0x7c00", "continue"] + gdb_commands + ["delete", "detach"]

    def expected(self, cpu, answers=CASES):
        report, _ = expected_report(self.build, *answers[cpu])
        return report + line_ends(self.build, PRESS_A_KEY), NEXT_DEVICE

    def test_each_model_of_the_table_on_the_serial_line(self):
        each_as_expected(self, lambda cpu: self.boot("--cpu", cpu), {cpu: self.expected(cpu) for cpu in CASES}, "cpu")

    def test_from_each_medium(self):
        # After the key, the next boot device: a CD's emulated floppy is not booted again.
        require_tool("xorriso")
        media = {"floppy": ["--from", "floppy"], "hard disk": ["--from", "disk"],
                 "USB stick (xhci)": ["--from", "usb", "--usb", "xhci"],
                 "USB stick (ehci)": ["--from", "usb", "--usb", "ehci"],
                 "USB stick (uhci)": ["--from", "usb", "--usb", "uhci"],
                 "CD without emulation": ["--from", "cdrom"], "CD with floppy emulation": ["--from", "cdrom-floppy"],
                 "qemu -kernel (the Linux boot protocol)": ["--from", "kernel"]}
        each_as_expected(self, lambda name: self.boot("--cpu", "Haswell", *media[name]),
                         dict.fromkeys(media, self.expected("Haswell")), "medium")

    def test_on_bochs_s_bios_which_leaves_com1_at_its_reset_state(self):
        # Bochs's BIOS finds COM1 but leaves its line control as a reset leaves it (5
        # data bits): the report must still arrive whole on it, and a byte on it is the
        # key, after which Bochs's BIOS boots the next device.
        require_tool("bochs")
        require_tool("xorriso")
        cases = [("corei7_haswell_4770", medium) for medium in ("floppy", "disk", "cdrom")] + [("ryzen", "disk")]
        each_as_expected(self, lambda case: self.boot("--bios", "bochs", "--cpu", case[0], "--from", case[1]),
                         {case: self.expected(case[0], BOCHS_MODELS) for case in cases}, ("cpu", "medium"))

    def test_as_a_linux_kernel_wherever_the_loader_put_it(self):
        # At the Linux entry, gdb moves what qemu -kernel loaded to X:0000 and the
        # segments with it, as another loader might have put it: overlapping 0000:7C00
        # from below, there exactly, from above (this code among what the copy
        # overwrites, and not), and clear of it.
        with open(self.build.program, "rb") as file:
            size = len(file.read())
        linux_entry = KERNEL_LOADED_AT + symbol(self.build.symbols, "linux_entry") - 0x7c00
        segments = [0x741, 0x7c0, 0x7e0, 0x83f, 0x1000]

        def boot(segment):
            move = f"python i = gdb.selected_inferior(); i.write_memory({segment * 16:#x}, " \
                   f"bytes(i.read_memory({KERNEL_LOADED_AT:#x}, {size})))"
            return self.boot_under_gdb([f"break *{linux_entry:#x}", "continue", move, f"set $cs = {segment + 0x20:#x}",
                                        f"set $ds = {segment:#x}", "delete", "detach"], "--cpu", "Haswell",
                                       "--from", "kernel")[:2]
        each_as_expected(self, boot, dict.fromkeys(segments, self.expected("Haswell")), "segment")

    def test_by_cylinder_head_and_sector_where_lba_reads_nothing(self):
        # gdb makes the LBA read ask for no sectors (the count that lba_read puts in the
        # packet, the low byte of its MOV's immediate): the rest then comes by cylinder,
        # head and sector on the geometry the BIOS gives, none for a USB stick's tracks
        # on SeaBIOS, a floppy's and a hard disk's.
        count = symbol(self.build.symbols, "lba_read") + 1
        commands = ["break *0x7c00", "continue", f"set {{unsigned char}}{count:#x} = 0", "delete", "detach"]
        media = {"USB stick (uhci)": ["--from", "usb", "--usb", "uhci"], "floppy": ["--from", "floppy"],
                 "hard disk": ["--from", "disk"]}
        each_as_expected(self, lambda name: self.boot_under_gdb(commands, "--cpu", "Haswell", *media[name])[:2],
                         dict.fromkeys(media, self.expected("Haswell")), "medium")

    def test_under_memdisk_on_each_geometry_and_a_restart_after_the_key(self):
        # memdisk puts the image in memory as a floppy (a geometry guessed from its size,
        # or given) or a hard disk (with int 13h extensions), and stays hooked to int
        # 13h: the next boot device would be its drive again, so the key restarts.
        if not os.path.exists(MEMDISK):
            missing(f"memdisk ({MEMDISK}, syslinux-common)")
        with open(self.build.program, "rb") as file:
            program = file.read()
        cases = {"the program itself, its geometry guessed": ("", program),
                 "a sector on each cylinder": ("c=4 h=1 s=1", program),
                 "a sector on each head": ("c=1 h=4 s=1", program),
                 "two sectors a track, two heads": ("c=1 h=2 s=2", program),
                 "with edd": ("edd", program),
                 "a 1.44 MB floppy image": ("", program.ljust(1474560, b"\0")),
                 "a hard disk image": ("harddisk", program.ljust(4 << 20, b"\0"))}
        with tempfile.TemporaryDirectory() as folder:
            def boot(name):
                options, image = cases[name]
                path = os.path.join(folder, str(list(cases).index(name)))
                pathlib.Path(path).write_bytes(image)
                return self.boot("--cpu", "Haswell", "--from", "memdisk", "--memdisk-options", options, medium=path)
            each_as_expected(self, boot, dict.fromkeys(cases, (self.expected("Haswell")[0], RESTART)))

    def test_without_a_serial_port_the_screen_shows_it_and_the_keyboard_continues(self):
        # Nothing waits on a port that is not there: the report reaches the screen, and
        # a key from the keyboard hands the machine on.
        screen, after = self.boot("--cpu", "coreduo", "--no-serial")
        report, _ = self.expected("coreduo")
        self.assertTrue(screen.endswith(b"\r\n" + report), screen.decode(errors="replace"))
        self.assertEqual(after, NEXT_DEVICE)

    def test_from_the_network_as_the_boot_file_and_through_an_ipxe_chain(self):
        # The card's boot ROM loads the program whole, and names no disk in DL.
        if not os.path.exists(IPXE_ROM):
            missing(f"iPXE's ROM for the e1000 ({IPXE_ROM}, ipxe-qemu)")
        ways = {"DHCP boot file": ["--from", "network"], "iPXE script that chains": ["--from", "network", "--chain"]}
        each_as_expected(self, lambda name: self.boot("--cpu", "Haswell", *ways[name]),
                         dict.fromkeys(ways, self.expected("Haswell")), "way")

    def test_without_the_rest_of_the_program_one_line_and_the_next_boot_device(self):
        # Nothing after the boot sector runs unless all of it is there, and nothing waits
        # for a key: the line reaches the serial port, and the machine goes on by itself.
        with open(self.build.program, "rb") as file:
            program = file.read()
        # A loader that loaded all but the last sector: qemu's, with that sector wiped
        # when it jumps to the program's Linux entry.
        linux_entry = KERNEL_LOADED_AT + symbol(self.build.symbols, "linux_entry") - 0x7c00
        last_sector = KERNEL_LOADED_AT + len(program) - 512
        too_little = [f"break *{linux_entry:#x}", "continue",
                      f"python gdb.selected_inferior().write_memory({last_sector:#x}, bytes(512))", "delete", "detach"]
        cases = {"a read error on LBA 1": ([], ["--read-error", "1"], program),
                 "the boot sector alone": ([], [], program[:512]),
                 "LBA 1 overwritten with a GPT header": ([], [], program[:512] + b"EFI PART".ljust(512, b"\0") +
                                                         program[1024:]),
                 "DL naming an empty floppy drive": (self.at_start(["set $dl = 0"]), [], program),
                 "DL naming another disk (a floppy)": (self.at_start(["set $dl = 1"]), [], program),
                 "a Linux loader that loaded too little": (too_little, ["--from", "kernel"], program),
                 # A whole copy on the first hard disk (as an older copy, or another
                 # system's sectors, would be there), which the boot sector must not
                 # read: the Linux entry names no drive.
                 "a Linux loader that loaded too little, a copy on the hard disk": (
                     too_little, ["--from", "kernel", "--hard-disk", self.build.program], program)}
        with tempfile.TemporaryDirectory() as folder:
            def boot(name):
                gdb_commands, options, medium = cases[name]
                path = os.path.join(folder, str(list(cases).index(name)))
                pathlib.Path(path).write_bytes(medium)
                if gdb_commands:
                    return self.boot_under_gdb(gdb_commands, *options, medium=path)[:2]
                return self.boot(*options, medium=path)
            each_as_expected(self, boot, dict.fromkeys(cases, (line_ends(self.build, CANNOT_LOAD),
                                                               NEXT_DEVICE_WITHOUT_A_KEY)))

    def test_a_copy_left_in_memory_is_never_taken_for_a_loaded_one(self):
        # At the hand-back, gdb starts the boot sector again with DL naming an empty
        # floppy drive, as a BIOS would that booted a lone copy of it after a restart:
        # what the last boot left in memory must not run, or it would wait for a key.
        commands = [f"break *{symbol(self.build.symbols, 'hand_back'):#x}", "continue", "set $pc = 0x7c00",
                    "set $dl = 0", "delete", "detach"]
        out, after, _ = self.boot_under_gdb(commands, "--cpu", "Haswell")
        self.assertEqual((out, after), self.expected("Haswell"))

    def test_a_cd_boots_whole_where_the_bios_fails_its_cd_calls(self):
        # The BIOS loads a CD's program whole; one whose int 13h AH=4Bh calls fail (the
        # emulation's status) takes nothing else for the program. gdb points int 13h at
        # code that fails those and hands every other call to the BIOS.
        require_tool("xorriso")
        hook = in_front_of(self.build, 0x13, failing_int_13h(0x4b, 0x4b))
        out, after, _ = self.boot_under_gdb(self.at_start(hook), "--cpu", "Haswell", "--from", "cdrom")
        self.assertEqual((out, after), self.expected("Haswell"))

    def test_from_a_disk_by_each_way_of_reading_alone(self):
        # A BIOS may serve the boot device by extended reads alone (int 13h AH=02h
        # fails), or have none of the extensions (AH=41h to 49h fail: the check for them
        # as well as the read): either way the rest is read, whole, and the program runs;
        # by extended reads alone also where the first of them fails (a USB stick while
        # the BIOS's wait runs out: qemu fails the first read of LBA 1 alone), which a
        # later try makes again, all of it, though the BIOS left the count of sectors
        # that it read, none, in the packet.
        ways = {"by LBA alone": (failing_int_13h(0x02, 0x02), []),
                "by LBA alone, the first read failing": (failing_int_13h(0x02, 0x02), ["--read-error", "1", "--once"]),
                "by cylinder, head and sector alone": (failing_int_13h(0x41, 0x49), [])}
        each_as_expected(self, lambda name: self.boot_under_gdb(self.at_start(in_front_of(self.build, 0x13,
                                                                                          ways[name][0])),
                                                                "--cpu", "Haswell", "--from", "disk",
                                                                *ways[name][1])[:2],
                         dict.fromkeys(ways, self.expected("Haswell")), "way")

    def test_each_line_once_on_each_serial_port_with_the_bios_console_redirected_or_not(self):
        # SeaBIOS's console redirection writes what int 10h shows to that port too,
        # after its own lines; the program then leaves the port to it. The machine has
        # COM2 in each case. gdb lets the timer tick in during int 10h while the program
        # loops the port back (TIMER_TICK_IN_INT_10H): SeaBIOS's tick reads its
        # console's port for keys, and a looped-back byte taken there would be a key
        # that nobody pressed, before the report could be read.
        expected, _ = self.expected("Haswell")
        redirections = {"not at all": [], "to COM1": ["--redirect-console", "com1"],
                        "to COM2": ["--redirect-console", "com2"]}
        with tempfile.TemporaryDirectory() as folder:
            def boot(name):
                com2 = os.path.join(folder, str(list(redirections).index(name)))
                hook = in_front_of(self.build, 0x10, TIMER_TICK_IN_INT_10H)
                com1, after, _ = self.boot_under_gdb(self.at_start(hook),
                                                     "--cpu", "Haswell", "--second-port", com2, *redirections[name])
                return com1, pathlib.Path(com2).read_bytes(), after
            outcomes = in_parallel(boot, list(redirections))
        for name, (com1, com2, after) in outcomes.items():
            with self.subTest(redirected=name):
                by_the_bios = com1 if name == "to COM1" else com2
                if name == "to COM1":
                    self.assertTrue(com1.endswith(b"\r\n" + expected), com1.decode(errors="replace"))
                else:
                    self.assertEqual(com1, expected)
                self.assertEqual(by_the_bios.count(expected), 0 if name == "not at all" else 1, by_the_bios)
                self.assertEqual(after, NEXT_DEVICE)

    def test_com1_keeps_the_firmware_s_settings_and_is_otherwise_set_to_115200_8n1(self):
        # qemu sends each byte whatever the speed and the word length, and ASCII survives
        # 7 data bits: what the program leaves in COM1's registers is what a terminal on
        # the line is held to, and the next boot device reads them back (bios-run
        # --com1-settings). SeaBIOS leaves the port at its reset state (line control
        # 00h), which the program sets to 115200 8N1; SeaBIOS's serial console sets 9600
        # 8N1, and gdb, at the boot sector's start, another speed and word length, as
        # other firmware may: the program keeps both.
        com1_set = com1_set_to(self.build, 0x1a, 2)
        cases = {"at its reset state, as SeaBIOS leaves it": ([], [], "line control 03h, divisor 1"),
                 "9600 8N1, as SeaBIOS's serial console sets it": ([], ["--redirect-console", "com1"],
                                                                   "line control 03h, divisor 12"),
                 "57600 7E1, as other firmware may set it": (com1_set, [], "line control 1ah, divisor 2")}
        report, _ = self.expected("Haswell")

        def boot(name):
            gdb_commands, options, _ = cases[name]
            out, after, _ = self.boot_under_gdb(self.at_start(gdb_commands), "--cpu", "Haswell", "--com1-settings",
                                                *options, lines=2)
            return out[-len(report):], after  # after SeaBIOS's own lines, where its console is redirected
        each_as_expected(self, boot, {name: (report, f"COM1 after the program: {settings}\n{NEXT_DEVICE}")
                                      for name, (_, _, settings) in cases.items()})

    def test_a_serial_port_that_never_takes_a_byte_is_waited_for_once(self):
        # gdb points the BIOS's first serial port at 5Fh, whose line status would be
        # the keyboard controller's status (64h): neither an empty bus nor ever ready
        # for a byte. The first byte's wait gives it up, and the next stop after that
        # is the hand-back: the report reaches the screen at once.
        given_up, hand_back = symbol(self.build.symbols, "serial_given_up"), symbol(self.build.symbols, "hand_back")
        commands = ["break *0x7c00", "continue", "set {unsigned short}0x400 = 0x5f", "delete",
                    f"break *{given_up:#x}", f"break *{hand_back:#x}", "continue", 'printf "first stop %#x\\n", $pc',
                    "continue", 'printf "next stop %#x\\n", $pc', "delete", "detach"]
        screen, after, gdb = self.boot_under_gdb(commands, "--cpu", "coreduo", "--no-serial")
        report, _ = self.expected("coreduo")
        self.assertTrue(screen.endswith(b"\r\n" + report), screen.decode(errors="replace"))
        self.assertEqual(after, NEXT_DEVICE)
        self.assertEqual(re.findall(r"(first|next) stop (0x[0-9a-f]+)", gdb),
                         [("first", hex(given_up)), ("next", hex(hand_back))], gdb)

    def test_a_bios_that_comes_back_from_int_18h_gets_a_warm_restart(self):
        # SeaBIOS never returns from int 18h; gdb, on qemu's stub, points its vector at
        # an IRET once the program has reached the hand-back, as a BIOS without a
        # next boot device may do, and the program restarts the machine (qemu, run
        # without reboots, ends): at the jump to the reset vector, the BIOS data area
        # says that the restart is a warm one, without the memory test.
        hand_back = symbol(self.build.symbols, "hand_back")
        vector_18h = 0x18 * 4
        out, after, gdb = self.boot_under_gdb(
            [f"break *{hand_back:#x}", "continue", f"set {{unsigned char}}{FREE_MEMORY:#x} = 0xcf",
             f"set {{unsigned int}}{vector_18h:#x} = {FREE_MEMORY:#x}", "delete", f"break *{RESET_VECTOR:#x}",
             "continue", 'printf "at %#x the restart flag is %#x\\n", ($cs << 4) + $pc, '
             f"{{unsigned short}}{RESTART_FLAG:#x}", "delete", "detach"], "--cpu", "pentium3")
        self.assertEqual((out, after), (self.expected("pentium3")[0], RESTART))
        self.assertEqual(re.findall(r"at (0x[0-9a-f]+) the restart flag is (0x[0-9a-f]+|0)\n", gdb),
                         [(hex(RESET_VECTOR), hex(WARM_RESTART))], gdb)


# Through boot loaders (bios-run --loader, tests/runners/boot_loaders.py): what the
# machine does after the key. Started as a boot sector or a Linux kernel, the program
# hands the machine to the next boot device; on memdisk, whose drive would boot it
# again, it restarts the machine.
LOADER_CASES = {("grub", "linux"): NEXT_DEVICE, ("grub", "memdisk"): RESTART, ("grub", "packaged"): NEXT_DEVICE,
                ("grub", "packaged-boot-partition"): NEXT_DEVICE,
                **{(loader, entry): RESTART if entry == "memdisk" else NEXT_DEVICE
                   for loader in ("syslinux", "isolinux", "pxelinux") for entry in ("linux", "kernel", "memdisk")},
                ("ipxe", "kernel"): NEXT_DEVICE, ("ipxe", "sanboot-iso"): NEXT_DEVICE,
                ("ipxe", "sanboot-disk"): NEXT_DEVICE}
LOADER_TOOLS = ["grub-mkrescue", "xorriso", "mformat", "mcopy", "syslinux", "lighttpd"]
LOADER_FILES = {"/usr/lib/grub/i386-pc": "grub-pc-bin", "/usr/lib/syslinux/memdisk": "syslinux-common",
                "/usr/lib/ISOLINUX/isolinux.bin": "isolinux", "/usr/lib/PXELINUX/pxelinux.0": "pxelinux",
                "/usr/lib/ipxe/ipxe.lkrn": "ipxe", "/usr/share/grub/grub-mkconfig_lib": "grub-common"}
LOADER_WORKERS = 4  # boots at once


class WebServer:
    """lighttpd serving `folder` on 127.0.0.1, as a user would serve the boot images:
    it answers byte ranges. Stopped at the test's clean-up. A port found free may be
    taken by another test before lighttpd binds it: then it tries another."""

    def __init__(self, folder, add_cleanup):
        config = os.path.join(folder, "lighttpd.conf")
        for _ in range(3):
            self.port = free_port()
            pathlib.Path(config).write_text(f'server.document-root = "{folder}"\nserver.bind = "127.0.0.1"\n'
                                            f'server.port = {self.port}\nserver.errorlog = "{folder}/lighttpd.log"\n')
            server = subprocess.Popen(["lighttpd", "-D", "-f", config], stdin=subprocess.DEVNULL)
            add_cleanup(self.stop, server)
            for _ in range(300):
                if server.poll() is not None:
                    break
                with socket.socket() as probe:
                    if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                        return
                time.sleep(0.1)
        log = pathlib.Path(folder, "lighttpd.log")
        raise AssertionError("lighttpd did not listen: " + (log.read_text(errors="replace")[-2000:] if log.exists() else
                                                            "no log"))

    @staticmethod
    def stop(server):
        if server.poll() is None:
            server.terminate()
        server.wait(timeout=30)


class BootLoaders(unittest.TestCase):
    """Each boot loader that a user would start it from (bios-run --loader, on the media
    that tests/runners/boot_loaders.py makes), by each of its ways (as a Linux kernel,
    a boot sector, on memdisk, the boot package's GRUB entry, iPXE's SAN boot of the
    boot images from a web server on 127.0.0.1), brings the program to the same report
    and prompt, and after the key the machine does what LOADER_CASES says."""
    maxDiff = None

    def setUp(self):
        require_seabios()
        for tool in LOADER_TOOLS:
            require_tool(tool)
        for path, package in LOADER_FILES.items():
            if not os.path.exists(path):
                missing(f"{path} ({package})")

    expected = BiosProgram.expected

    def boot_images(self, folder):
        """The release's boot images (packaging/boot-images) made of the BIOS program
        alone: a BIOS boots the same of them as of those that hold the UEFI programs too."""
        disk, iso = os.path.join(folder, "whichcpu-boot.img"), os.path.join(folder, "whichcpu-boot.iso")
        succeed([os.path.join(self.build.source, "packaging/boot-images"), disk, iso, self.build.program],
                env=dict(os.environ, SOURCE_DATE_EPOCH=str(commit_date(self.build.source))))
        return {"sanboot-disk": disk, "sanboot-iso": iso}

    def test_each_loader_and_entry_boots_it_to_the_report_and_the_prompt(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        images = self.boot_images(folder)
        server = WebServer(folder, self.addCleanup)  # stopped before its folder goes

        def boot(case):
            loader, entry = case
            result = run(self.build.runner + ["--cpu", "Haswell", "--loader", loader, "--entry", entry,
                                              "--web-port", str(server.port), images.get(entry, self.build.program)],
                         timeout=300)
            return result.returncode, result.stdout, result.stderr
        outcomes = in_parallel(boot, list(LOADER_CASES), LOADER_WORKERS)
        report, _ = self.expected("Haswell")
        for (loader, entry), after in LOADER_CASES.items():
            with self.subTest(loader=loader, entry=entry):
                status, out, err = outcomes[loader, entry]
                self.assertEqual((status, out, err.decode(errors="replace").splitlines()[-1:]), (0, report, [after]),
                                 shown(err, 3000))


if __name__ == "__main__":
    main(__doc__, [BiosProgram, BootLoaders])
