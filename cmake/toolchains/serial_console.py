"""The serial console of a machine under qemu-system, for the runners that boot
firmware and tell what a person at the machine would see (bios-run, uefi-run): qemu
started with the console on its standard output, what the console has shown so far,
reading until a pattern comes or the console is quiet, a key on the serial line, and
the end of a run that did not get as far as it should."""
import os
import select
import subprocess
import sys
import time


class SerialConsole:
    POLL = 1.0  # seconds between looks while waiting for a pattern

    def __init__(self, command, timeout):
        """Starts qemu with `command`, whose serial console is its standard output; the
        whole run may take `timeout` seconds."""
        self.qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.shown = b""
        self.deadline = time.monotonic() + timeout

    def read(self, timeout):
        """Reads what comes within `timeout` seconds; False when nothing came, EOFError
        when qemu has ended."""
        ready, _, _ = select.select([self.qemu.stdout], [], [], max(0.0, min(timeout, self.deadline - time.monotonic())))
        if not ready:
            return False
        data = os.read(self.qemu.stdout.fileno(), 65536)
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
        self.qemu.stdin.write(b"\r")
        self.qemu.stdin.flush()

    def stop(self):
        if self.qemu.poll() is None:
            self.qemu.kill()
        self.qemu.wait()


# What ends a run before it got as far as it should.
RUN_CUT_SHORT = (TimeoutError, EOFError)


def cut_short(runner, console, what, why):
    """The end of such a run: the last of what the console showed, then `runner`'s
    line that says `what` did not happen and why, on standard error; the status 1."""
    sys.stderr.buffer.write(console.shown[-4000:])
    print(f"\n{runner}: {what} ({type(why).__name__}{': ' if str(why) else ''}{why})", file=sys.stderr)
    return 1
