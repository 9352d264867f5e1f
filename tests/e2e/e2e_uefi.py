#!/usr/bin/env python3
"""A UEFI program on real firmware (OVMF under qemu-system, through
tests/runners/uefi-run) on emulated processor models: each run's console output,
line ends included, and the status that the shell (x64) or the boot manager (IA32)
shows, against the answer each model is known to give. Started by the firmware rather
than the shell, the program waits for a key after its report, from a FAT folder and
over the network alike (PXE from qemu's own DHCP and TFTP server: the e1000 with
iPXE's EFI driver, virtio-net with OVMF's own; the boot manager goes on after it); under Secure Boot, the firmware starts it signed and
refuses it unsigned, from a folder and over the network. Booted by GRUB (x64, from a
CD), by chainloader and by the boot package's GRUB entry, it shows the same report and
prompt, and returns its status to GRUB."""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import PRESS_A_KEY, line_ends, main
from models import FILLED_BRAND, expected_report, models
from packing import commit_date
from tools import each_as_expected, in_parallel, missing, require_tool, run, shown, succeed

# The models of x64 and IA32 (models.MODELS holds what each answers).
FILLED = "{base},model-id=" + FILLED_BRAND.decode()
CASES = {
    64: models(64, ["Haswell", "EPYC-Rome", "Dhyana", "{base},model-id=   spaces around   ", FILLED,
                    "{base},xlevel=0x80000003", "{base},xlevel=0x80000004", "{base},vendor=TwelveLetter"]),
    32: models(32, ["pentium3", "coreduo", "athlon", "{base},model-id=  spaces around  ", FILLED,
                    "{base},xlevel=0x80000004", "{base},vendor=NotAnyVendor,xlevel=0x80000003"]),
}
# The program's statuses (src/uefi/uefi_console.cpp) as each shows them, by the hosted program's
# status for the same report: the x64 shell's %lasterror% (which leaves out the error
# bit), and the name the IA32 boot manager gives a failing status.
BOOT_MANAGER_STATUS = {0: "Success", 255: "Not Found"}
SHOWN_STATUS = {64: {0: "0x0", 255: "0xE"}, 32: BOOT_MANAGER_STATUS}
# Over the network, by network card (uefi-run --nic), on models with a brand: what the
# boot manager loads after the program has returned. The firmware's own PXE option,
# having started a program that succeeded, gives way to the boot manager's menu; iPXE
# (the e1000's option ROM, x64 alone) passes a failure of its own to the boot manager
# whatever the program returned, and the boot manager goes on to its next option, the
# firmware's own PXE boot over the same card.
NETWORK_CASES = {64: {"e1000": "Haswell", "virtio-net": "EPYC-Rome"}, 32: {"virtio-net": "coreduo"}}
THEN = {"e1000": r'Boot[0-9A-F]{4} "UEFI PXEv4 \(MAC:[0-9A-F]{12}\) 2"', "virtio-net": r'Boot0000 "UiApp"'}
# Through GRUB (uefi-run --loader grub), by entry, on a model with a brand and one
# without; GRUB names no failing status, it says "unknown error." of each.
GRUB_CASES = {"chainloader": "Haswell", "packaged": "qemu64,xlevel=0x80000003"}
GRUB_STATUS = {0: "Success", 255: "unknown error."}
SNAKEOIL = "/usr/share/ovmf/PkKek-1-snakeoil"  # Debian's test key, enrolled in OVMF_VARS_4M.snakeoil.fd


def on_firmware(build, program, cpu, *options, then=False):
    """What the console showed of the program, and the status shown; with `then`, also
    the boot option that the boot manager loaded next."""
    result = run(build.runner + ["--cpu", cpu, *options, program], timeout=600)
    status = re.search(rb"(?m)^status: (.*)$", result.stderr)
    assert result.returncode == 0 and status, shown(result.stderr, 3000)
    if not then:
        return result.stdout, status[1].decode()
    next_option = re.search(rb"(?m)^then: (.*)$", result.stderr)
    return result.stdout, status[1].decode(), next_option and next_option[1].decode()


# The firmware that uefi-run boots, from the packages ovmf and ovmf-ia32.
FIRMWARE = {64: "/usr/share/OVMF/OVMF_CODE_4M.fd", 32: "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"}


def require_firmware(build):
    for tool in (build.runner[0], "qemu-system-x86_64" if build.bits == 64 else "qemu-system-i386"):
        require_tool(tool)
    if not os.path.exists(FIRMWARE[build.bits]):
        missing(FIRMWARE[build.bits])


class UefiOnEmulatedProcessors(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        require_firmware(self.build)

    def test_each_model_of_the_table(self):
        # IA32's OVMF has no shell: the firmware starts the program, which says that a
        # key continues.
        prompt = line_ends(self.build, PRESS_A_KEY) if self.build.bits == 32 else b""
        reports = {cpu: expected_report(self.build, *answer) for cpu, answer in CASES[self.build.bits].items()}
        each_as_expected(self, lambda cpu: on_firmware(self.build, self.build.program, cpu),
                         {cpu: (report + prompt, SHOWN_STATUS[self.build.bits][status])
                          for cpu, (report, status) in reports.items()}, "cpu")

    def test_started_by_the_firmware_it_waits_for_a_key(self):
        # As \EFI\BOOT\BOOT<ARCH>.EFI: uefi-run sends a key once the console has been
        # quiet. Had the program returned at once, the boot manager's own lines (its
        # failure, or the next boot option) would stand in the output. It says so;
        # from the shell (above), it says nothing of a key.
        cpu = {64: "qemu64,xlevel=0x80000003", 32: "pentium3"}[self.build.bits]
        report, _ = expected_report(self.build, *CASES[self.build.bits][cpu])
        self.assertEqual(on_firmware(self.build, self.build.program, cpu, "--from", "folder"),
                         (report + line_ends(self.build, PRESS_A_KEY), "Not Found"))

    def test_booted_over_the_network_it_waits_for_a_key_and_the_boot_manager_goes_on(self):
        # The program as the DHCP boot file of qemu's own server, fetched by TFTP.
        cases = NETWORK_CASES[self.build.bits]
        outcomes = in_parallel(lambda nic: on_firmware(self.build, self.build.program, cases[nic], "--from", "network",
                                                       "--nic", nic, then=True), cases)
        for nic, cpu in cases.items():
            with self.subTest(nic=nic, cpu=cpu):
                report, status = expected_report(self.build, *CASES[self.build.bits][cpu])
                output, shown_status, then = outcomes[nic]
                self.assertEqual((output, shown_status), (report + line_ends(self.build, PRESS_A_KEY),
                                                          BOOT_MANAGER_STATUS[status]))
                self.assertRegex(then or "", "^" + THEN[nic] + "$")


class GrubOnUefi(unittest.TestCase):
    """x64: Debian's EFI GRUB for x86-64 (grub-efi-amd64-bin)."""

    def test_grub_boots_it_by_chainloader_and_by_the_packaged_entry(self):
        require_firmware(self.build)
        for tool in ("grub-mkrescue", "xorriso", "unshare"):
            require_tool(tool)
        if not os.path.exists("/usr/lib/grub/x86_64-efi"):
            missing("GRUB for x86-64 EFI (/usr/lib/grub/x86_64-efi, grub-efi-amd64-bin)")
        outcomes = in_parallel(lambda entry: on_firmware(self.build, self.build.program, GRUB_CASES[entry], "--loader",
                                                         "grub", "--entry", entry, "--boot-name", self.build.boot_name),
                               GRUB_CASES)
        for entry, cpu in GRUB_CASES.items():
            with self.subTest(entry=entry, cpu=cpu):
                report, status = expected_report(self.build, *CASES[64][cpu])
                output, shown_status = outcomes[entry]
                # After GRUB's own lines (which it ends with LF CR), the report at the
                # start of a line, then the prompt.
                self.assertRegex(output, rb"\A(?s:.*)[\r\n]" + re.escape(report + line_ends(self.build, PRESS_A_KEY))
                                 + rb"\Z")
                self.assertEqual(shown_status, GRUB_STATUS[status])


class SecureBoot(unittest.TestCase):
    """x64: OVMF's IA32 firmware comes with no keys enrolled."""

    def test_secure_boot_starts_it_signed_and_refuses_it_unsigned(self):
        require_firmware(self.build)
        for tool in ("sbsign", "openssl"):
            require_tool(tool)
        with tempfile.TemporaryDirectory() as folder:
            key = os.path.join(folder, "key.pem")
            succeed(["openssl", "pkey", "-in", SNAKEOIL + ".key", "-passin", "pass:snakeoil", "-out", key])
            # Signed as the release signs it, with the keys its maintainer names.
            signed = shutil.copy(self.build.program, os.path.join(folder, "signed.efi"))
            succeed([os.path.join(self.build.source, "packaging/secure-boot-sign"), signed],
                    env=dict(os.environ, WHICHCPU_SECURE_BOOT_CERT=SNAKEOIL + ".pem", WHICHCPU_SECURE_BOOT_KEY=key,
                             SOURCE_DATE_EPOCH=str(commit_date(self.build.source))))
            unsigned = shutil.copy(self.build.program, os.path.join(folder, "unsigned.efi"))
            self.assertEqual(succeed([os.path.join(self.build.source, "packaging/secure-boot-sign"), unsigned],
                                     env={k: v for k, v in os.environ.items() if "SECURE_BOOT" not in k}),
                             b"not signed for Secure Boot: WHICHCPU_SECURE_BOOT_CERT and WHICHCPU_SECURE_BOOT_KEY"
                             b" are not set\n")
            # From a FAT folder, and over the network to the firmware's own PXE boot,
            # which checks the boot file as it checks one from a disk.
            media = {"folder": ["--from", "folder"], "network": ["--from", "network", "--nic", "virtio-net"]}
            report, _ = expected_report(self.build, *CASES[64]["Haswell"])
            started = {"signed.efi": (report + line_ends(self.build, PRESS_A_KEY), "Success"),
                       "unsigned.efi": (b"", "Access Denied")}
            each_as_expected(self, lambda case: on_firmware(self.build, os.path.join(folder, case[1]), "Haswell",
                                                            *media[case[0]], "--secure-boot", "snakeoil"),
                             {(medium, name): outcome for medium in media for name, outcome in started.items()},
                             ("medium", "program"))


if __name__ == "__main__":
    main(__doc__, [UefiOnEmulatedProcessors, GrubOnUefi, SecureBoot])
