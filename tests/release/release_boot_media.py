"""The release's boot images and boot package (`BootMedia`, a part of release.py's
ReleaseCommand). The images: their files, their partition tables (the disk's one
active EFh entry, with every CHS address exact on the geometry it implies and the
image whole cylinders of it, as sfdisk reads it; the ISO's appended EFh partition that
El Torito's UEFI entry names; each spanning the FAT file system its boot sector
gives), read through packaging/disk_image.py and held to sfdisk's and xorriso's own
readings, and a boot of each on SeaBIOS and OVMF.
The boot package: its files, lintian and rpmlint, its GRUB script run on
grub-mkconfig's library and read by grub-script-check, its maintainer scripts run by
dpkg and rpm in a busybox root with and without GRUB."""

import concurrent.futures
import contextlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
from disk_image import (ACTIVE, CD_BLOCK, EFI_SYSTEM_PARTITION, SECTOR, bios_program_sectors, chs_fields,
                        efi_system_partition_for_mtools, fat_volume_size, implied_geometry, partition_entries,
                        uefi_boot_entries)
from harness import description_of, NEXT_DEVICE, PRESS_A_KEY
from build_description import BOOT_PACKAGE_CERTIFICATE as CERTIFICATE, installed_name
import shim
from packing import commit_date, files_under, rpm_query
from tools import chroot_command, require_tool, run, shown, succeed


# What each boot image's file systems hold, as the README's file table says: shim
# where a firmware looks on removable media, its MokManager, and both UEFI programs as
# shim's second stage, the licence, the notices and the Secure Boot certificate; the
# ISO's own also holds the BIOS program, its El Torito boot image for a BIOS, and the
# boot catalogue that names it (the EFI system partition, its image for UEFI, is an
# appended partition).
BOOT_IMAGE_FILES = ["EFI/BOOT/BOOTIA32.EFI", "EFI/BOOT/BOOTX64.EFI", "EFI/BOOT/grubia32.efi", "EFI/BOOT/grubx64.efi",
                    "EFI/BOOT/mmia32.efi", "EFI/BOOT/mmx64.efi", "LICENSE", "NOTICES"]
ISO_BOOT_FILES = ["bios.bin", "boot.catalog"]
# The GRUB menu of the root where the boot package's maintainer scripts run: a stand-in
# for GRUB's command never writes it, so after them it is as it was.
GRUB_MENU = "### BEGIN /etc/grub.d/00_header ###\n"


class BootMedia:
    """The release's boot images and boot package, a part of ReleaseCommand: read
    off the releases that its setUpClass makes."""

    def assert_notices_of(self, notices, presets):
        """Each preset's build's notices are in the NOTICES that a boot image or package holds."""
        for preset in presets:
            with open(os.path.join(self.sources[0], "build", preset, "packed/NOTICES"), "rb") as own:
                self.assertIn(own.read(), notices, f"the notices of {preset}")

    def boot_image_files(self, name, folder):
        """Every file of a boot image's file system, taken out into `folder` by the tools
        of its kind: their paths in it."""
        path = os.path.join(self.artefacts, name)
        os.makedirs(folder, exist_ok=True)  # mcopy makes a missing folder of the first file alone
        if self.kinds[name] == "boot-disk":
            succeed(["mcopy", "-s", "-n", "-i", efi_system_partition_for_mtools(path), "::*", folder])
        else:
            succeed(["xorriso", "-osirrox", "on", "-indev", path, "-extract", "/", folder], stderr=subprocess.DEVNULL)
        return files_under(folder)

    def test_each_boot_image_holds_shim_the_programs_the_licence_and_the_notices(self):
        # As the README's file table says, and nothing else; each program is the released
        # one as shim's second stage beside the shim of its boot name, which is Debian's
        # file as its package holds it, as is MokManager; the BIOS program is the
        # released one where a BIOS boots it, and each build's notices and shim's are there.
        programs = {description_of(os.path.join(self.sources[0], "build", preset)).boot_name: name
                    for name, kind, preset, _ in self.manifest if kind == "efi"}
        self.assertEqual(sorted(programs), ["BOOTIA32.EFI", "BOOTX64.EFI"])
        debian_files = {f"EFI/BOOT/{held}": shim.located(file)[0] for boot_name in programs
                        for held, file in shim.BOOT_FILES[boot_name].debian.items()}
        self.assertEqual(sorted(debian_files), ["EFI/BOOT/BOOTIA32.EFI", "EFI/BOOT/BOOTX64.EFI", "EFI/BOOT/mmia32.efi",
                                                "EFI/BOOT/mmx64.efi"])
        with open(shim.NOTICE, "rb") as text:
            shim_notice = text.read()
        certificate, = (name for name, kind, *_ in self.manifest if kind == "secure-boot-cert")
        images = sorted({name for name, kind, *_ in self.manifest if kind in ("boot-disk", "boot-iso")})
        bios, = (name for name, kind, *_ in self.manifest if kind == "bios")
        with open(os.path.join(self.artefacts, bios), "rb") as released:
            bios_program = released.read()
        for name in images:
            with self.subTest(image=name), tempfile.TemporaryDirectory() as folder:
                # The BIOS program's boot sector, the disk's own bytes left out, and the
                # sectors it loads, first on the image: on a stick's image or the ISO alike.
                self.assertEqual(bios_program_sectors(os.path.join(self.artefacts, name), len(bios_program)),
                                 bios_program_sectors(os.path.join(self.artefacts, bios), len(bios_program)))
                self.assertEqual(os.path.getsize(os.path.join(self.artefacts, name)) % (16 << 10), 0)
                expected = BOOT_IMAGE_FILES + [certificate] + (ISO_BOOT_FILES if self.kinds[name] == "boot-iso" else [])
                self.assertEqual(self.boot_image_files(name, folder), sorted(expected))
                with open(os.path.join(folder, certificate), "rb") as held, \
                        open(os.path.join(self.artefacts, certificate), "rb") as released:
                    self.assertTrue(held.read() == released.read(), "not the released certificate")
                with open(os.path.join(folder, "LICENSE"), "rb") as held, \
                        open(os.path.join(self.build.source, "LICENSE"), "rb") as licence:
                    self.assertTrue(held.read() == licence.read(), "not the licence")
                with open(os.path.join(folder, "NOTICES"), "rb") as held:
                    notices = held.read()
                self.assert_notices_of(notices, (line[2] for line in self.manifest if line[1] in ("efi", "bios")))
                self.assertIn(shim_notice, notices, "shim's notice")
                for boot_name, program in programs.items():
                    second_stage = shim.BOOT_FILES[boot_name].second_stage
                    with open(os.path.join(folder, "EFI/BOOT", second_stage), "rb") as held, \
                            open(os.path.join(self.artefacts, program), "rb") as released:
                        self.assertTrue(held.read() == released.read(), f"{second_stage} is not {program}")
                for where, debian_file in debian_files.items():
                    with open(os.path.join(folder, where), "rb") as held, open(debian_file, "rb") as packaged:
                        self.assertTrue(held.read() == packaged.read(), f"{where} is not {debian_file}")
                if self.kinds[name] == "boot-iso":
                    with open(os.path.join(folder, "bios.bin"), "rb") as held:
                        self.assertTrue(held.read() == bios_program, f"bios.bin is not {bios}")

    def test_each_boot_image_partition_table_holds_its_efi_system_partition(self):
        # Typed EFh, which firmware that boots only an EFI system partition, and the
        # systems that read the table, take for one (OVMF boots any FAT partition); its
        # entry spans exactly the FAT file system there, as that file system's boot
        # sector gives its size, and lies inside the image.
        bios, = (name for name, kind, *_ in self.manifest if kind == "bios")
        bios_size = os.path.getsize(os.path.join(self.artefacts, bios))
        images = dict(sorted({(kind, os.path.join(self.artefacts, name)) for name, kind, *_ in self.manifest
                              if kind in ("boot-disk", "boot-iso")}))
        self.assertEqual(sorted(images), ["boot-disk", "boot-iso"])
        esps = {}
        for kind, image in images.items():
            with self.subTest(image=os.path.basename(image)):
                entries = partition_entries(image)
                esp = [(flag, first, sectors) for flag, type_, first, sectors in entries
                       if type_ == EFI_SYSTEM_PARTITION]
                self.assertEqual(len(esp), 1, f"not one EFI system partition (type EFh) among {entries}")
                (flag, first, sectors), = esp
                self.assertEqual(fat_volume_size(image, first), sectors * SECTOR)
                self.assertLessEqual((first + sectors) * SECTOR, os.path.getsize(image))
                with open(image, "rb") as file:
                    file.seek(first * SECTOR)
                    esps[kind] = file.read(sectors * SECTOR)
                if kind == "boot-disk":
                    # Its one partition, active, after the BIOS program's sectors, from
                    # 1 MiB on as partitioning tools align it.
                    self.assertEqual(len(entries), 1, entries)
                    self.assertEqual(flag, ACTIVE)
                    self.assertGreaterEqual(first * SECTOR, bios_size)
                    self.assertEqual(first * SECTOR % (1 << 20), 0)
                    # Every CHS address is its LBA under the geometry that the table
                    # implies, and the image is whole cylinders of it: a reader that
                    # takes the geometry from there reads all of it.
                    heads, sectors_per_track = implied_geometry(image)
                    for (cylinder, head, sector), lba in chs_fields(image):
                        self.assertEqual((cylinder * heads + head) * sectors_per_track + sector - 1, lba,
                                         f"CHS {cylinder}/{head}/{sector} on {heads} heads of {sectors_per_track}")
                    self.assertEqual(os.path.getsize(image) % (heads * sectors_per_track * SECTOR), 0,
                                     f"not whole cylinders of {heads} heads of {sectors_per_track} sectors")
                else:
                    # The appended partition is the file system that El Torito's entry
                    # for UEFI boots from a CD.
                    self.assertEqual(uefi_boot_entries(image), [(sectors, first)])
                    # xorriso's own report of the boot catalogue, apart from that reader,
                    # names the same: each entry's size in 512-byte sectors, and its
                    # first block (LBA) in 2048-byte ones.
                    report = succeed(["xorriso", "-indev", image, "-report_el_torito", "plain"],
                                     stderr=subprocess.DEVNULL).decode()
                    reported = re.findall(r"^El Torito boot img : +\d+ +UEFI +(?:\S+ +){4}(\d+) +(\d+)$", report, re.M)
                    self.assertEqual([(int(size), int(block) * CD_BLOCK // SECTOR) for size, block in reported],
                                     [(sectors, first)], report)
                # Linux's own reader of partition tables, apart from the one that the
                # release and these checks share (packaging/disk_image.py), finds the
                # same partitions.
                require_tool("sfdisk")
                table = json.loads(succeed(["sfdisk", "--json", image]))["partitiontable"]
                self.assertEqual([(p["start"], p["size"], int(p["type"], 16), p.get("bootable", False))
                                  for p in table["partitions"]],
                                 [(first, count, type_, flag == ACTIVE) for flag, type_, first, count in entries])
        # One file system in both, stored once in each.
        self.assertTrue(len(esps) == 2 and esps["boot-disk"] == esps["boot-iso"],
                        "the images' EFI system partitions differ")

    def test_each_boot_image_boots_on_a_bios_and_on_uefi(self):
        # Booted as a firmware boots a stick, a disk or a CD, on a model that is told
        # its brand: the BIOS program on SeaBIOS, each UEFI program on OVMF. Each says
        # that a key continues; the runners send it once the console has been quiet
        # (e2e_bios.py, e2e_uefi.py).
        runners = os.path.join(self.build.source, "tests/runners")
        images = dict(sorted({(kind, name) for name, kind, *_ in self.manifest if kind in ("boot-disk", "boot-iso")}))
        self.assertEqual(sorted(images), ["boot-disk", "boot-iso"])
        cpu = {"bios": "athlon,model-id=from a boot image", "x64": "qemu64,model-id=from a boot image",
               "ia32": "athlon,model-id=from a boot image"}
        media = {"boot-disk": {"bios": ["disk", "usb"], "uefi": ["disk"]},
                 "boot-iso": {"bios": ["cdrom", "disk", "usb"], "uefi": ["cdrom", "disk"]}}
        runs = [(kind, "bios", source) for kind in images for source in media[kind]["bios"]] + \
            [(kind, arch, source) for kind in images for arch in ("x64", "ia32") for source in media[kind]["uefi"]]

        def boot(case):
            kind, arch, source = case
            image = os.path.join(self.artefacts, images[kind])
            if arch == "bios":
                command = [os.path.join(runners, "bios-run"), "--cpu", cpu[arch], "--from", source, image]
            else:
                command = [os.path.join(runners, "uefi-run"), "--arch", arch, "--cpu", cpu[arch], "--from", source,
                           image]
            result = run(command, timeout=600)
            return result.stdout, result.stderr.decode(errors="replace").splitlines()[-1:], result.returncode

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
            outcomes = list(pool.map(boot, runs))
        report = b"Vendor reported:\r\n'AuthenticAMD'\r\nBrand reported:\r\n'from a boot image'\r\n"
        for case, outcome in zip(runs, outcomes):
            after = NEXT_DEVICE if case[1] == "bios" else "status: Success"
            with self.subTest(image=case[0], firmware=case[1], medium=case[2]):
                self.assertEqual(outcome, (report + PRESS_A_KEY.replace(b"\n", b"\r\n"), [after], 0))

    def boot_package_files(self, name, folder):
        """Every file of a boot package, taken out into `folder` by the tools of its
        kind: their paths in it."""
        path = os.path.join(self.artefacts, name)
        os.makedirs(folder, exist_ok=True)
        if self.kinds[name] == "boot-deb":
            succeed(["dpkg-deb", "-x", path, folder])
        else:
            succeed(["sh", "-c", 'rpm2cpio "$1" | cpio --quiet -idm -D "$2"', "sh", path, folder])
        return files_under(folder)

    def unsigned_boot_package(self, suffix, folder):
        """The boot package (the .deb or the RPM, by its suffix) that
        packaging/boot-package makes, without keys, of the released programs and the
        builds that made them, at the source date."""
        programs = [f"{preset}={os.path.join(self.artefacts, name)}" for name, kind, preset, _ in self.manifest
                    if kind in ("bios", "efi")]
        certificate, = (os.path.join(self.artefacts, name) for name, kind, *_ in self.manifest
                        if kind == "secure-boot-cert")
        made = succeed([os.path.join(self.sources[0], "packaging/boot-package"), "--certificate", certificate, folder,
                        "build"] + programs,
                       cwd=self.sources[0], env=dict(os.environ, SOURCE_DATE_EPOCH=str(commit_date(self.sources[0]))))
        package, = (path for path in made.decode().split() if path.endswith("." + suffix))
        return package

    def boot_packages(self):
        """The boot packages, and each program they hold: {name: {path in the package:
        the released program}}."""
        released = {preset: name for name, kind, preset, _ in self.manifest if kind in ("bios", "efi")}
        packages = {}
        for name, kind, preset, _ in self.manifest:
            if kind in ("boot-deb", "boot-rpm"):
                build = description_of(os.path.join(self.sources[0], "build", preset))
                where = "boot/" + installed_name(build.program_kind, build.boot_name)
                packages.setdefault(name, {})[where] = released[preset]
        self.assertEqual(sorted(self.kinds[name] for name in packages), ["boot-deb", "boot-rpm"])
        return packages

    def test_each_boot_package_holds_the_released_programs_and_grubs_script_and_lints_clean(self):
        documents = {"boot-deb": ["usr/share/doc/whichcpu-boot/NOTICES", "usr/share/doc/whichcpu-boot/changelog.gz",
                                  "usr/share/doc/whichcpu-boot/copyright"],
                     "boot-rpm": ["usr/share/doc/whichcpu-boot/changelog.gz",
                                  "usr/share/licenses/whichcpu-boot/LICENSE",
                                  "usr/share/licenses/whichcpu-boot/NOTICES"]}
        certificate, = (name for name, kind, *_ in self.manifest if kind == "secure-boot-cert")
        for name, programs in self.boot_packages().items():
            kind = self.kinds[name]
            with self.subTest(package=name), tempfile.TemporaryDirectory() as folder:
                self.assertEqual(self.boot_package_files(name, folder),
                                 sorted(list(programs) + ["etc/grub.d/20_whichcpu", CERTIFICATE]
                                        + documents[kind]))
                # The released certificate, where the README's mokutil --import names it.
                self.assertEqual(CERTIFICATE, "usr/share/whichcpu-boot/whichcpu-secure-boot.der")
                with open(os.path.join(folder, CERTIFICATE), "rb") as held, \
                        open(os.path.join(self.artefacts, certificate), "rb") as released:
                    self.assertTrue(held.read() == released.read(), "not the released certificate")
                self.assertEqual(sorted(programs), ["boot/whichcpu-ia32.efi", "boot/whichcpu-x64.efi",
                                                    "boot/whichcpu.bin"])
                for where, program in programs.items():
                    with open(os.path.join(folder, where), "rb") as held, \
                            open(os.path.join(self.artefacts, program), "rb") as shipped:
                        self.assertTrue(held.read() == shipped.read(), f"{where} is not {program}")
                script = os.path.join(folder, "etc/grub.d/20_whichcpu")
                self.assertTrue(os.access(script, os.X_OK), "GRUB's script is not executable")
                with open(script, "rb") as held, open(os.path.join(self.build.source, "packaging/20_whichcpu"),
                                                      "rb") as own:
                    self.assertTrue(held.read() == own.read(), "not packaging/20_whichcpu")
                with open(next(os.path.join(folder, f) for f in documents[kind] if f.endswith("/NOTICES")), "rb") as held:
                    notices = held.read()
                self.assert_notices_of(notices, ("bios", "uefi-x64", "uefi-ia32"))
                path = os.path.join(self.artefacts, name)
                if kind == "boot-deb":
                    self.assertEqual(succeed(["dpkg-deb", "-f", path, "Architecture"]).decode().strip(), "all")
                    self.assertEqual(run(["dpkg-deb", "-I", path, "conffiles"]).stdout, b"/etc/grub.d/20_whichcpu\n")
                    # Made again from the same programs, the same bytes.
                    with open(path, "rb") as released, \
                            open(self.unsigned_boot_package("deb", os.path.join(folder, "again")), "rb") as again:
                        self.assertTrue(released.read() == again.read(), "the .deb made again differs")
                    lint = run(["lintian", path], stderr=subprocess.STDOUT, timeout=300)
                    report = [line for line in lint.stdout.decode().splitlines()
                              if line != "running with root privileges is not recommended!"]
                    self.assertEqual((report, lint.returncode), ([], 0))
                else:
                    self.assertEqual(rpm_query(path, "%{ARCH}"), "noarch")
                    self.assertEqual(run(["rpm", "-qpc", path]).stdout, b"/etc/grub.d/20_whichcpu\n")
                    # Unsigned, as made again here: rpmlint refuses a key that rpm's own
                    # database does not hold, and the signature is checked elsewhere.
                    lint = run(["rpmlint", "-c", os.path.join(self.build.source, "packaging/rpmlint.toml"),
                                self.unsigned_boot_package("rpm", os.path.join(folder, "unsigned"))],
                               stderr=subprocess.STDOUT, timeout=300)
                    self.assertEqual(lint.returncode, 0, lint.stdout.decode())
                    self.assertIn(" 0 errors, 0 warnings, 0 badness", lint.stdout.decode())

    def test_the_boot_packages_grub_script_writes_the_entry_of_each_platform_for_the_programs_in_boot(self):
        # As grub-mkconfig runs it, with its library, on a /boot of its own (a tmpfs in
        # a mount namespace, as a /boot partition): the entries that GRUB shows by its
        # platform, each naming its program where GRUB finds it, which GRUB's own parser
        # takes; once the programs are gone (the package removed), none. Where
        # grub-mkconfig names the devices of the root file system and of /boot
        # (GRUB_DEVICE, GRUB_DEVICE_BOOT: here FAT images, which grub-probe reads as it
        # reads a device), each entry first finds /boot's file system, by its serial.
        for tool in ("unshare", "grub-script-check", "grub-mkrelpath", "grub-probe", "mformat"):
            require_tool(tool)

        def expected(prepare):
            return "".join(
                f"if {condition}; then\n"
                "  menuentry 'whichcpu: which processor is this' --class whichcpu --class tool $menuentry_id_option "
                f"'whichcpu' {{\n{prepare}\n\t{command} /{program}\n  }}\nfi\n"
                for condition, command, program in (
                    ('[ "$grub_platform" = pc ]', "linux16", "whichcpu.bin"),
                    ('[ "$grub_platform" = efi -a "$grub_cpu" = x86_64 ]', "chainloader", "whichcpu-x64.efi"),
                    ('[ "$grub_platform" = efi -a "$grub_cpu" = i386 ]', "chainloader", "whichcpu-ia32.efi")))
        deb, = (name for name in self.boot_packages() if self.kinds[name] == "boot-deb")
        with tempfile.TemporaryDirectory() as folder:
            self.boot_package_files(deb, folder)
            devices = {}
            for name, serial in (("GRUB_DEVICE", "11112222"), ("GRUB_DEVICE_BOOT", "33334444")):
                devices[name] = os.path.join(folder, name)
                succeed(["mformat", "-C", "-i", devices[name], "-T", "8192", "-N", serial, "::"])
            on_grub_s_medium = dict.fromkeys(devices, "")
            boot_s_own = "\tinsmod fat\n\tsearch --no-floppy --fs-uuid --set=root 3333-4444"
            cases = {"installed": ("boot/*", on_grub_s_medium, expected("")),
                     "installed, /boot a partition of its own": ("boot/*", devices, expected(boot_s_own)),
                     "removed": ("", on_grub_s_medium, "")}
            for case, (programs, grub_devices, entries) in cases.items():
                with self.subTest(case=case):
                    written = run(["unshare", "--mount", "sh", "-c",
                                   f'mount -t tmpfs boot /boot && cp {programs} /boot/ 2>/dev/null; '
                                   'exec etc/grub.d/20_whichcpu'], cwd=folder,
                                  env=dict(os.environ, pkgdatadir="/usr/share/grub", **grub_devices))
                    self.assertEqual(written.returncode, 0, shown(written.stderr))
                    self.assertEqual(written.stdout.decode(), entries)
                    if programs:
                        with open(os.path.join(folder, "grub.cfg"), "wb") as config:
                            config.write(written.stdout)
                        succeed(["grub-script-check", os.path.join(folder, "grub.cfg")])

    def test_each_boot_package_writes_grubs_menu_where_grub_is_installed_and_nowhere_else(self):
        # Installed and removed by dpkg and by rpm in a root of their own with a shell
        # (busybox), where the maintainer scripts run: with GRUB's menu and its command
        # (a stand-in that notes how it was called) they write the menu again after
        # each; without them, or with the command but no menu, they do nothing. Where
        # the command fails (a full /boot, a grub-probe that fails in a chroot), the
        # package is installed (dpkg: configured) and removed all the same, with one
        # line that says so, and the menu is as it was.
        for tool in ("busybox", "rpm", "dpkg"):
            require_tool(tool)
        commands = {"boot-deb": ("usr/sbin/update-grub", "boot/grub/grub.cfg", "update-grub"),
                    "boot-rpm": ("usr/sbin/grub2-mkconfig", "boot/grub2/grub.cfg",
                                 "grub2-mkconfig -o /boot/grub2/grub.cfg")}
        # Each case: GRUB's command's exit status (None: no command), and whether the menu is there.
        cases = {"GRUB": (0, True), "failing GRUB": (1, True), "no GRUB": (None, True), "no menu": (0, False)}
        for name, programs in self.boot_packages().items():
            kind = self.kinds[name]
            command, menu, called = commands[kind]
            for case, (status, with_menu) in cases.items():
                with self.subTest(package=name, case=case), tempfile.TemporaryDirectory() as root:
                    for place in ("bin", "usr/sbin", "tmp", "dev", "var/lib/dpkg/info", "var/lib/dpkg/updates"):
                        os.makedirs(os.path.join(root, place))
                    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
                    shutil.copy(shutil.which("busybox"), os.path.join(root, "bin/busybox"))
                    succeed(chroot_command() + [root, "/bin/busybox", "--install", "-s", "/bin"])
                    os.mknod(os.path.join(root, "dev/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                    if status is not None:
                        with open(os.path.join(root, command), "w") as stand_in:
                            stand_in.write(f'#!/bin/sh\necho ${{0##*/}} "$@" >>/tmp/calls\nexit {status}\n')
                        os.chmod(os.path.join(root, command), 0o755)
                    if with_menu:
                        os.makedirs(os.path.dirname(os.path.join(root, menu)))
                        with open(os.path.join(root, menu), "w") as config:
                            config.write(GRUB_MENU)
                    if kind == "boot-deb":
                        dpkg = ["dpkg", f"--root={root}", "--log=/dev/null"]
                        install = dpkg + ["-i", os.path.join(self.artefacts, name)]
                        remove = dpkg + ["-r", "whichcpu-boot"]
                        state = ["dpkg-query", f"--root={root}", "-W", "-f=${db:Status-Abbrev}", "whichcpu-boot"]
                        states = {"installed": "ii ", "removed": "rc "}  # its conffile kept until a purge
                    else:
                        rpm = ["rpm", f"--root={root}", "--dbpath=/var/lib/rpm"]
                        succeed(rpm + ["--initdb"])
                        # No package in the root gives the /bin/sh that its scripts ask for;
                        # Debian's rpm, told that it knows, leaves its warning about
                        # dpkg's database off standard error, and its warning about a key
                        # that the root's database lacks (the signature is checked elsewhere).
                        install = rpm + ["-i", "--nodeps", "--force-debian", "--nosignature",
                                         os.path.join(self.artefacts, name)]
                        remove = rpm + ["-e", "--force-debian", "whichcpu-boot"]
                        state = rpm + ["-q", "--qf=%{NAME}", "whichcpu-boot"]
                        states = {"installed": "whichcpu-boot", "removed": "package whichcpu-boot is not installed\n"}
                    calls = os.path.join(root, "tmp/calls")
                    for step, command_line in (("installed", install), ("removed", remove)):
                        result = run(command_line, timeout=900)
                        self.assertEqual(result.returncode, 0, f"{step}: {shown(result.stderr)}")
                        self.assertEqual(run(state).stdout.decode(), states[step], step)
                        with open(calls) if os.path.exists(calls) else contextlib.nullcontext(None) as noted:
                            said = noted.read().splitlines() if noted else []
                        self.assertEqual(said, [called] * (1 if step == "installed" else 2)
                                         if status is not None and with_menu else [], step)
                        if status:
                            lines = result.stderr.decode().splitlines()
                            self.assertEqual([line.startswith("whichcpu-boot: ") for line in lines], [True],
                                             f"{step}: {lines}")
                        if with_menu:
                            with open(os.path.join(root, menu)) as config:
                                self.assertEqual(config.read(), GRUB_MENU, step)
                        held = [where for where in programs if os.path.exists(os.path.join(root, where))]
                        self.assertEqual(held, list(programs) if step == "installed" else [], step)
