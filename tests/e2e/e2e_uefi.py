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
prompt, and returns its status to GRUB. Under Secure Boot as a PC ships it, trusting
Microsoft's keys alone, the boot images (packaging/boot-images) start it through
Debian's shim once its key is enrolled (from the medium on the first boot, through
MokManager over the serial console; or already in MokList, or in db), from a stick, a
CD and the network, and through Debian's signed GRUB; shim refuses it unsigned, signed
by another key, revoked by SbatLevel, or with a .sbat section padded past its record,
and starts MokManager. Debian's test keys (snakeoil) trust no key of Microsoft's: there
the firmware starts the program itself."""
import os
import re
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runners"))
from disk_image import efi_system_partition_for_mtools
import shim
from boot_loaders import SIGNED_GRUB
from harness import PRESS_A_KEY, line_ends, main, section_contents
from models import expected_report, models_for
from packing import commit_date, self_signed_certificate
from tools import each_as_expected, in_parallel, missing, require_tool, run, shown, succeed

# The models of x64 and IA32, and what each answers (models.MODELS says which run here).
CASES = {bits: models_for("uefi", bits) for bits in (64, 32)}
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


def on_firmware(build, program, cpu, *options, then=False, screens=False):
    """What the console showed of the program, and the status shown; with `then`, also
    what started next (uefi-run's "then:"); with `screens`, also the screens that
    uefi-run went through and what it chose on each."""
    result = run(build.runner + ["--cpu", cpu, *options, program], timeout=600)
    status = re.search(rb"(?m)^status: (.*)$", result.stderr)
    assert result.returncode == 0 and status, shown(result.stderr, 3000)
    outcome = (result.stdout, status[1].decode())
    if then:
        next_option = re.search(rb"(?m)^then: (.*)$", result.stderr)
        outcome += (next_option and next_option[1].decode(),)
    if screens:
        outcome += (re.findall(r"(?m)^screen: (.*)$", result.stderr.decode(errors="replace")),)
    return outcome


def signed(build, program, path, certificate, key, der=None):
    """`program` signed for Secure Boot as the release signs it (packaging/secure-boot-sign,
    with the keys its maintainer names), at `path`; given `der`, the certificate written
    there in DER, as the release ships it."""
    shutil.copy(program, path)
    succeed([os.path.join(build.source, "packaging/secure-boot-sign")] + (["--certificate", der] if der else [])
            + [path],
            env=dict(os.environ, WHICHCPU_SECURE_BOOT_CERT=certificate, WHICHCPU_SECURE_BOOT_KEY=key,
                     SOURCE_DATE_EPOCH=str(commit_date(build.source))))
    return path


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
                self.assert_shown_after_grub(outcomes[entry], cpu)

    def assert_shown_after_grub(self, outcome, cpu):
        report, status = expected_report(self.build, *CASES[64][cpu])
        output, shown_status = outcome
        # After GRUB's own lines (which it ends with LF CR), the report at the start of
        # a line, then the prompt.
        self.assertRegex(output, rb"\A(?s:.*)[\r\n]" + re.escape(report + line_ends(self.build, PRESS_A_KEY)) + rb"\Z")
        self.assertEqual(shown_status, GRUB_STATUS[status])

    def test_debians_signed_grub_boots_the_packaged_entry_through_shim(self):
        # Under Secure Boot on Microsoft's keys: shim, then Debian's signed GRUB as its
        # second stage (grub-efi-amd64-signed), which has shim check the program that
        # the entry chainloads; its key in MokList.
        require_firmware(self.build)
        require_shim(self.build)
        for tool in ("unshare",):
            require_tool(tool)
        if not os.path.exists(SIGNED_GRUB):
            missing(f"{SIGNED_GRUB} (grub-efi-amd64-signed)")
        with tempfile.TemporaryDirectory() as folder:
            der = os.path.join(folder, "certificate.der")
            program = signed(self.build, self.build.program, os.path.join(folder, "signed.efi"),
                             *self_signed_certificate(folder, "whichcpu test key"), der=der)
            self.assert_shown_after_grub(on_firmware(self.build, program, "Haswell", "--loader", "grub", "--entry",
                                                     "packaged", "--boot-name", self.build.boot_name, "--secure-boot",
                                                     "microsoft", "--mok", der), "Haswell")


class SecureBoot(unittest.TestCase):
    """x64: OVMF's IA32 firmware comes with no keys enrolled."""

    def test_secure_boot_starts_it_signed_and_refuses_it_unsigned(self):
        require_firmware(self.build)
        for tool in ("sbsign", "openssl"):
            require_tool(tool)
        with tempfile.TemporaryDirectory() as folder:
            key = os.path.join(folder, "key.pem")
            succeed(["openssl", "pkey", "-in", SNAKEOIL + ".key", "-passin", "pass:snakeoil", "-out", key])
            # Booted by the firmware itself: Debian's test store trusts no key of
            # Microsoft's, and so not shim.
            signed(self.build, self.build.program, os.path.join(folder, "signed.efi"), SNAKEOIL + ".pem", key)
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


# Shim's box where it refuses its second stage, with the status as each width shows it
# (IA32's with its error bit), and MokManager's first screen, which shim starts then.
SHIM_REFUSED = {64: "Verification failed: (0x1A) Security Violation",
                32: "Verification failed: (0x8000001A) Security Violation"}
MOK_MANAGER = "Shim UEFI key management"
SHIM_MODEL = {64: "Haswell", 32: "coreduo"}
NO_BRAND_MODEL = {64: "qemu64,xlevel=0x80000003", 32: "pentium3"}  # the program returns a failure
# Where MokManager lists the boot image's file system (IA32's names no volume).
VOLUME = {64: "WHICHCPU", 32: ""}
# An SbatLevel dated after shim 16.1's own (sbat,1,2025051000), which shim then keeps.
SBAT_LEVEL_DATE = "2099010100"
PAGE = 4096


def with_sbat_padded(program, path):
    """A copy of `program` at `path` whose .sbat section's VirtualSize is padded to a
    page, as some programs' linkers leave it: the record then runs on into zeros."""
    with open(program, "rb") as file:
        image = bytearray(file.read())
    pe_header, = struct.unpack_from("<I", image, 0x3c)  # e_lfanew
    sections, optional_header_size = struct.unpack_from("<H12xH", image, pe_header + 6)
    first = pe_header + 24 + optional_header_size
    for header in range(first, first + 40 * sections, 40):  # IMAGE_SECTION_HEADER: Name, VirtualSize, ...
        if image[header:header + 8].rstrip(b"\0") == b".sbat":
            struct.pack_into("<I", image, header + 8, PAGE)
    with open(path, "wb") as file:
        file.write(image)
    return path


def require_shim(build):
    for tool in ("sbsign", "openssl", "faketime", "mcopy", "xorriso"):
        require_tool(tool)
    for file in shim.BOOT_FILES[build.boot_name].debian.values():
        try:
            shim.located(file)
        except SystemExit as why:
            missing(str(why))


class ShimOnUefi(unittest.TestCase):
    """Secure Boot as a PC ships it, trusting Microsoft's keys alone (x64: OVMF's store of
    them; IA32: their records copied into its empty store): the boot images of
    packaging/boot-images start the program through Debian's Microsoft-signed shim once
    its key is enrolled, and MokManager where it is not; shim refuses the program
    unsigned, signed by another key, revoked by SbatLevel, or with a .sbat section that
    it does not read."""
    maxDiff = None

    def setUp(self):
        require_firmware(self.build)
        require_shim(self.build)
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def boot_images(self, name, program, certificate):
        """The boot images that packaging/boot-images makes of `program` and the
        certificate, in a folder `name`: the stick's and the CD's."""
        folder = os.path.join(self.folder, name)
        os.makedirs(folder)
        disk, iso = os.path.join(folder, "boot.img"), os.path.join(folder, "boot.iso")
        bios_stand_in = os.path.join(folder, "bios.bin")  # no BIOS program in a UEFI build: an empty boot sector
        with open(bios_stand_in, "wb") as file:
            file.write(bytes(512))
        succeed([os.path.join(self.build.source, "packaging/boot-images"), "--certificate", certificate, disk, iso,
                 bios_stand_in, f"{self.build.boot_name}={program}",
                 "--notices", os.path.join(self.build.build, "packed/NOTICES")],
                env=dict(os.environ, SOURCE_DATE_EPOCH=str(commit_date(self.build.source))))
        return disk, iso

    def test_shim_starts_it_once_its_key_is_enrolled_and_refuses_it_otherwise(self):
        bits = self.build.bits
        keys = {name: self_signed_certificate(os.path.join(self.folder, name), f"whichcpu test {name}")
                for name in ("key", "another key")}
        # Named as the release names it, and put on the media as the release puts it.
        der = os.path.join(self.folder, f"whichcpu-{self.build.version}-secure-boot.der")
        programs = {
            "signed": signed(self.build, self.build.program, os.path.join(self.folder, "signed.efi"), *keys["key"],
                             der=der),
            "unsigned": self.build.program,
            "signed by another key": signed(self.build, self.build.program, os.path.join(self.folder, "other.efi"),
                                            *keys["another key"]),
            ".sbat padded to a page": signed(self.build, with_sbat_padded(self.build.program, os.path.join(
                self.folder, "padded-unsigned.efi")), os.path.join(self.folder, "padded.efi"), *keys["key"]),
        }
        images = {name: self.boot_images(name, program, der) for name, program in programs.items()}
        disk, name_on_medium = images["signed"][0], os.path.basename(der)
        # The stick's files as a TFTP server's folder: shim is the boot file, and
        # fetches its second stage from beside itself.
        network = os.path.join(self.folder, "network")
        os.makedirs(network)
        succeed(["mcopy", "-s", "-n", "-i", efi_system_partition_for_mtools(disk), "::*", network])
        # SbatLevels that revoke the program's generation, and that keep it.
        component, generation = section_contents(self.build.program, ".sbat").decode().split("\n")[1].split(",")[:2]
        levels = {}
        for name, revoked in (("revoking", int(generation) + 1), ("keeping", int(generation))):
            levels[name] = os.path.join(self.folder, f"sbat-level-{name}")
            with open(levels[name], "w") as level:
                level.write(f"sbat,1,{SBAT_LEVEL_DATE}\n{component},{revoked}\n")
        mok = ["--mok", der]
        cases = {  # the program's images, the medium, the options
            "nothing enrolled": ("signed", "disk", []),
            "enrolled on the first boot": ("signed", "disk", ["--enrol", name_on_medium]),
            "in MokList, from the stick": ("signed", "disk", mok),
            "in MokList, from the CD": ("signed", "cdrom", mok),
            "in db": ("signed", "disk", ["--db", der]),
            "Secure Boot off": ("signed", "disk", ["--secure-boot", "off"]),
            "over the network": ("signed", "network", mok + ["--nic", "virtio-net"]),
            "unsigned": ("unsigned", "disk", mok),
            "signed by another key": ("signed by another key", "disk", mok),
            "its generation revoked": ("signed", "disk", mok + ["--sbat-level", levels["revoking"]]),
            "its generation kept": ("signed", "disk", mok + ["--sbat-level", levels["keeping"]]),
            ".sbat padded to a page": (".sbat padded to a page", "disk", mok),
            "no brand": ("signed", "disk", mok),
        }
        report = expected_report(self.build, *CASES[bits][SHIM_MODEL[bits]])[0] + line_ends(self.build, PRESS_A_KEY)
        started, refused = (report, "Success", None, []), (b"", SHIM_REFUSED[bits], MOK_MANAGER, [])
        expected = {case: refused for case in ("nothing enrolled", "unsigned", "signed by another key",
                                               "its generation revoked", ".sbat padded to a page")}
        expected.update({case: started for case in ("in MokList, from the stick", "in MokList, from the CD", "in db",
                                                    "Secure Boot off", "its generation kept")})
        # As a person at the machine goes through it: shim's box, a key, MokManager's
        # menu, the medium, the certificate, its confirmation, and the reboot.
        expected["enrolled on the first boot"] = (report, "Success", None, [
            "Verification failed: OK", "Press any key to perform MOK management: a key",
            "Perform MOK management: Enroll key from disk", f"Select Key: {VOLUME[bits]}",
            f"Select Key: {name_on_medium}", "[Enroll MOK]: Continue", "Enroll the key(s)?: Yes",
            "Perform MOK management: Reboot"])
        second_stage = shim.BOOT_FILES[self.build.boot_name].second_stage
        expected["over the network"] = (f"Fetching Netboot Image /EFI/BOOT/{second_stage}\r\n".encode() + report,
                                        "Success", 'Boot0000 "UiApp"', [])
        # shim says what the program returned, and starts it once more (uefi-run stops there).
        no_brand, status = expected_report(self.build, *CASES[bits][NO_BRAND_MODEL[bits]])
        self.assertEqual(status, 255)
        expected["no brand"] = (no_brand + line_ends(self.build, PRESS_A_KEY), "Not Found", None, [])

        def boot(case):
            program, medium, options = cases[case]
            file = network if medium == "network" else images[program][medium == "cdrom"]
            secure_boot = [] if "--secure-boot" in options else ["--secure-boot", "microsoft"]
            cpu = NO_BRAND_MODEL[bits] if case == "no brand" else SHIM_MODEL[bits]
            return on_firmware(self.build, file, cpu, "--from", medium, *secure_boot, *options, then=True,
                               screens=True)

        each_as_expected(self, boot, expected, workers=6)


if __name__ == "__main__":
    main(__doc__, [UefiOnEmulatedProcessors, GrubOnUefi, SecureBoot, ShimOnUefi])
