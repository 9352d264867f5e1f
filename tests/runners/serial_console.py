"""The serial console of an emulated machine, for the runners that boot firmware and
tell what a person at the machine would see (bios-run, uefi-run): the emulator
started with the console on its standard output and input (qemu) or on a
pseudo-terminal that it opens by name (Bochs), what the console has shown so far,
reading until a pattern comes or the console is quiet, a key on the serial line, the
screen that a terminal shows of what the console drew (`Screen`), and the end of a
run that did not get as far as it should; and the PC that qemu emulates for the
runners of the BIOS and DOS programs (bios-run, dos-run)."""
import os
import re
import select
import subprocess
import sys
import time


def pc_command(cpu, gdb=None, network=False):
    """qemu's PC on the processor model `cpu`, with 32 MB, no display, isa-debug-exit
    at 501h (which ends qemu with the status the program writes there), ended by a
    reset, and a network card only when `network`; given `gdb`, stopped before its first
    instruction for a debugger on that Unix socket."""
    command = ["qemu-system-i386", "-cpu", cpu, "-m", "32", "-display", "none", "-no-reboot",
               "-device", "isa-debug-exit,iobase=0x501,iosize=1"]
    if not network:
        command += ["-nic", "none"]
    if gdb is not None:
        command += ["-gdb", f"unix:{gdb},server=on,wait=off", "-S"]
    return command


class SerialConsole:
    POLL = 1.0  # seconds between looks while waiting for a pattern
    serial = True  # keys and output on a serial line (bios-run's QemuConsole may read a screen instead)

    def __init__(self, command, timeout, line=None, terminal=None):
        """Starts the emulator with `command`, whose serial console is its standard output
        and input, or, given `line`, the master end of a pseudo-terminal that the command
        names, with the emulator's own streams on `terminal`; the whole run may take
        `timeout` seconds."""
        if line is None:
            self.emulator = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL)
            self.line_in, self.line_out = self.emulator.stdout.fileno(), self.emulator.stdin.fileno()
        else:
            self.emulator = subprocess.Popen(command, stdin=terminal, stdout=terminal, stderr=terminal)
            self.line_in = self.line_out = line
        self.shown = b""
        self.deadline = time.monotonic() + timeout

    def read(self, timeout):
        """Reads what comes within `timeout` seconds; False when nothing came, EOFError
        when the emulator has ended (a pseudo-terminal held open by the runner never
        reads as ended)."""
        ready, _, _ = select.select([self.line_in], [], [], max(0.0, min(timeout, self.deadline - time.monotonic())))
        if not ready:
            if self.emulator.poll() is not None:
                raise EOFError
            return False
        data = os.read(self.line_in, 65536)
        if not data:
            raise EOFError
        self.shown += data
        return True

    def until(self, pattern, start=0):
        """Reads until `pattern` (a compiled bytes pattern) matches what was shown after
        `start`; the match."""
        while True:
            found = pattern.search(self.shown, start)
            if found:
                return found
            if time.monotonic() > self.deadline:
                raise TimeoutError
            self.read(self.POLL)

    def quiet_for(self, seconds):
        """Reads until nothing has come for `seconds`."""
        while self.read(seconds):
            if time.monotonic() > self.deadline:
                raise TimeoutError

    def press_a_key(self):
        os.write(self.line_out, b"\r")

    def key_once_quiet(self, seconds):
        """Reads until nothing has come for `seconds`, then presses a key; how much the
        console had shown before the key."""
        self.quiet_for(seconds)
        before_key = len(self.shown)
        self.press_a_key()
        return before_key

    def stop(self):
        if self.emulator.poll() is None:
            self.emulator.kill()
        self.emulator.wait()


class Screen:
    """The text that a terminal shows of what a firmware's serial console drew with its
    escape sequences (OVMF's console: cursor moves ESC [ row ; column H, clears ESC [ 2J,
    colours ESC [ n m), in code page 437 as it sends the box-drawing characters; with
    each character's background colour, which marks a menu's chosen item."""
    SEQUENCE = re.compile(rb"\x1b\[([0-9;=?]*)([A-Za-z])")
    CHOSEN_BACKGROUND = 40  # black, on the menus' blue (44)

    def __init__(self):
        self.cells, self.row, self.column, self.background, self.pending = {}, 0, 0, None, b""

    def feed(self, data):
        data, self.pending, at = self.pending + data, b"", 0
        while at < len(data):
            if data[at] == 0x1b:
                sequence = self.SEQUENCE.match(data, at)
                if not sequence:
                    if len(data) - at < 16:  # cut between two reads
                        self.pending = data[at:]
                        return
                    at += 1
                    continue
                self.escape(sequence[1].decode(), sequence[2].decode())
                at = sequence.end()
                continue
            byte, at = data[at], at + 1
            if byte == 0x0d:
                self.column = 0
            elif byte == 0x0a:
                self.row += 1
            elif byte >= 0x20:
                self.cells[self.row, self.column] = (bytes([byte]).decode("cp437"), self.background)
                self.column += 1

    def escape(self, arguments, command):
        if command == "H":
            row, column = (int(n) for n in (arguments or "1;1").split(";"))
            self.row, self.column = row - 1, column - 1
        elif command == "J":
            self.cells = {}
        elif command == "m":
            for n in (int(n) for n in arguments.split(";") if n):
                self.background = n if 40 <= n <= 47 else None if n == 0 else self.background

    def rows(self):
        """Each row's text, from the top."""
        last = max((row for row, _ in self.cells), default=-1)
        return ["".join(self.cells.get((row, column), (" ",))[0]
                        for column in range(max((c for r, c in self.cells if r == row), default=-1) + 1))
                for row in range(last + 1)]

    def menu(self):
        """The innermost box's items (the rows between its two bars, inside the
        outer box's) and the chosen one, or None."""
        items, chosen = [], None
        for row, text in enumerate(self.rows()):
            bars = [column for column, character in enumerate(text) if character == "\u2502"]
            if len(bars) == 4:
                item = text[bars[1] + 1:bars[2]].strip()
                items.append(item)
                if self.cells.get((row, bars[1] + 1), (" ", None))[1] == self.CHOSEN_BACKGROUND:
                    chosen = item
        return items, chosen


# What ends a run before it got as far as it should.
RUN_CUT_SHORT = (TimeoutError, EOFError)


def cut_short(runner, console, what, why):
    """The end of such a run: the last of what the console showed, then `runner`'s
    line that says `what` did not happen and why, on standard error; the status 1."""
    sys.stderr.buffer.write(console.shown[-4000:])
    print(f"\n{runner}: {what} ({type(why).__name__}{': ' if str(why) else ''}{why})", file=sys.stderr)
    return 1
