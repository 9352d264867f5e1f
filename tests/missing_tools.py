"""What the Python test scripts do for want of a tool: skip, except under CI=true,
where a missing tool is a failure."""
import os
import shutil
import subprocess
import unittest


def missing(what):
    """Skips the test for want of `what`; under CI=true that is a failure."""
    if os.environ.get("CI") == "true":
        raise AssertionError(f"{what} is missing (CI=true: a missing tool is a failure)")
    raise unittest.SkipTest(f"{what} is missing")


def require_tool(tool):
    """Goes on when `tool` is a command on PATH or an executable path."""
    if not shutil.which(tool):
        missing(tool)


def chroot_command():
    """The command that runs a program in another root: chroot, in a user namespace of
    its own for an ordinary user, which makes them root enough to chroot."""
    chroot = [shutil.which("chroot") or "/usr/sbin/chroot"]
    if os.geteuid() != 0:
        chroot = ["unshare", "--map-root-user"] + chroot
        if subprocess.run(chroot + ["/", "true"], stdin=subprocess.DEVNULL, timeout=60).returncode != 0:
            missing("a user namespace to chroot in")
    return chroot
