#!/usr/bin/python3
"""scripts/release as a maintainer runs it, with throwaway keys of every kind: twice
from two copies of the sources in other folders at other times, and a third time
time-stamped (`ReleaseCommand`, the release-command preset). Every artefact and the
same SHA256SUMS; the manifest; every signature against its key and no other
(OpenPGP on the checksums and both repositories, which apt and dnf install from and
upgrade through; the RPMs; Authenticode with its time stamps; Secure Boot; the
container image, pulled under a signature policy from a registry of the test's
own); the MSIs under Wine; the boot images, their partition tables, their files and
a boot of each; the boot package, its GRUB script and its maintainer scripts; the
container image; the bill of materials."""
import concurrent.futures
import contextlib
import hashlib
import importlib.machinery
import importlib.util
import itertools
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import PRESS_A_KEY, description_of, main
from packing import (build_preset, commit_date, copy_of_the_sources, files_under, in_two_copies, msi_extract,
                     next_version, pack, rpm_query, self_signed_certificate, sources_of_version,
                     without_source_date_epoch)
from tools import chroot_command, missing, require_seabios, require_tool, run, shown, succeed
from wine_instance import WineInstance
from release_fixtures import Registry, TimeStampingAuthority, authenticode_key, openpgp_key


def flip_a_byte(path, after):
    """Changes one byte of a file: the first after the text `after`."""
    with open(path, "r+b") as file:
        text = bytearray(file.read())
        text[text.index(after) + len(after) + 2] ^= 1
        file.seek(0)
        file.write(text)


# packaging/linked-code.py, which reads a link map and the copyright files of the
# packages it names (this file's Python, Debian's own, can load it).
_spec = importlib.util.spec_from_file_location(
    "linked_code", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "linked-code.py"))
LINKED_CODE = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(LINKED_CODE)


# packaging/boot-package, which names where the boot package puts each program.
_loader = importlib.machinery.SourceFileLoader(
    "boot_package", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "boot-package"))
BOOT_PACKAGE = importlib.util.module_from_spec(importlib.util.spec_from_loader("boot_package", _loader))
_loader.exec_module(BOOT_PACKAGE)


def licence_of_package(package):
    """The SPDX licence of a Debian package's code as a whole, as linked-code.py reads
    it off the package's copyright file."""
    source = LINKED_CODE.package_fields(package)["source"]
    return LINKED_CODE.licence_of(f"/usr/share/doc/{package.split(':')[0]}/copyright", source)[0]


def spdx_licences(spdx):
    """A licence as CycloneDX lists it: an identifier alone, or an expression."""
    return [{"expression": spdx}] if " " in spdx else [{"license": {"id": spdx}}]



# What each boot image's file systems hold, as the README's file table says: both UEFI
# programs where a firmware looks on removable media, the licence and the notices; the
# ISO's own also holds the BIOS program, its El Torito boot image for a BIOS, and the
# boot catalogue that names it (the EFI system partition, its image for UEFI, is an
# appended partition).
BOOT_IMAGE_FILES = ["EFI/BOOT/BOOTIA32.EFI", "EFI/BOOT/BOOTX64.EFI", "LICENSE", "NOTICES"]
ISO_BOOT_FILES = ["bios.bin", "boot.catalog"]
# The MBR's bytes that are the disk's own: its signature and partition table.
DISK_OWN = slice(440, 510)
# How a reader of the images finds their parts: the MBR's four partition entries (boot
# flag, first sector as CHS, type, last sector as CHS, first sector, sectors), the type
# of an EFI system partition, and El Torito's boot record (ISO 9660 sector 17, in
# 2048-byte blocks), which names the boot catalogue.
SECTOR, CD_BLOCK = 512, 2048
PARTITION_ENTRIES, PARTITION_ENTRY = 446, struct.Struct("<B3sB3sII")
ACTIVE, EFI_SYSTEM_PARTITION = 0x80, 0xEF
EL_TORITO_RECORD, CATALOGUE_AT = 17 * CD_BLOCK, 0x47
# The catalogue's 32-byte entries: a section header (0x90, or 0x91 for the last) names
# its platform, 0xEF for UEFI; a bootable entry (0x88) its 512-byte sectors and first
# block.
CATALOGUE_ENTRY, SECTION_HEADERS, UEFI_PLATFORM, BOOTABLE = 32, (0x90, 0x91), 0xEF, 0x88


def partition_entries(image):
    """The used entries of an image's MBR partition table: (flag, type, first sector,
    sectors) each."""
    with open(image, "rb") as file:
        mbr = file.read(SECTOR)
    entries = [PARTITION_ENTRY.unpack_from(mbr, PARTITION_ENTRIES + i * PARTITION_ENTRY.size) for i in range(4)]
    return [(flag, kind, first, sectors) for flag, _, kind, _, first, sectors in entries if kind]


def chs_fields(image):
    """The CHS addresses of the used entries of an image's MBR partition table, with
    the LBA each stands for: ((cylinder, head, sector), LBA) for the first and the last
    sector of each."""
    with open(image, "rb") as file:
        mbr = file.read(SECTOR)
    fields = []
    for i in range(4):
        _, first_chs, kind, last_chs, first, sectors = PARTITION_ENTRY.unpack_from(
            mbr, PARTITION_ENTRIES + i * PARTITION_ENTRY.size)
        if kind:
            for packed, lba in ((first_chs, first), (last_chs, first + sectors - 1)):
                head, sector, cylinder = packed[0], packed[1] & 0x3F, packed[2] | (packed[1] & 0xC0) << 2
                fields.append(((cylinder, head, sector), lba))
    return fields


def implied_geometry(image):
    """The geometry that a reader takes from an image's partition table when it has no
    other (iPXE's SAN boot, qemu's guess, old BIOSes): heads the largest end head + 1,
    sectors per track the largest end sector."""
    ends = [chs for chs, _ in chs_fields(image)[1::2]]
    return max(head for _, head, _ in ends) + 1, max(sector for _, _, sector in ends)


def efi_system_partition(image):
    """Where the image's one EFI system partition lies, as its partition table says:
    (first sector, sectors)."""
    esp, = [(first, sectors) for _, kind, first, sectors in partition_entries(image) if kind == EFI_SYSTEM_PARTITION]
    return esp


def fat_volume_size(image, first_sector):
    """The size in bytes of the FAT file system at a sector, as its boot sector gives it
    (bytes per sector, and the 16-bit total, or the 32-bit one when that is 0); None
    where no FAT boot sector is."""
    with open(image, "rb") as file:
        file.seek(first_sector * SECTOR)
        boot = file.read(SECTOR)
    if boot[510:512] != b"\x55\xaa" or boot[0] not in (0xEB, 0xE9) or not (boot[54:57] == b"FAT" or boot[82:85] == b"FAT"):
        return None
    bytes_per_sector, total16 = struct.unpack_from("<H", boot, 11)[0], struct.unpack_from("<H", boot, 19)[0]
    return bytes_per_sector * (total16 or struct.unpack_from("<I", boot, 32)[0])


def uefi_boot_entries(iso):
    """The ISO's El Torito entries for UEFI: (512-byte sectors, first 512-byte sector)."""
    with open(iso, "rb") as file:
        file.seek(EL_TORITO_RECORD)
        record = file.read(CD_BLOCK)
        # A boot record (type 0) of ISO 9660 whose boot system is El Torito's: its
        # identifier begins with that name, padded out to 32 bytes.
        assert record[0] == 0 and record[1:6] == b"CD001" and record[7:16] == b"EL TORITO", "no El Torito boot record"
        file.seek(struct.unpack_from("<I", record, CATALOGUE_AT)[0] * CD_BLOCK)
        catalogue = file.read(CD_BLOCK)
    entries, platform = [], None
    for at in range(CATALOGUE_ENTRY, CD_BLOCK, CATALOGUE_ENTRY):  # after the validation entry
        entry = catalogue[at:at + CATALOGUE_ENTRY]
        if entry[0] in SECTION_HEADERS:
            platform = entry[1]
        elif entry[0] == BOOTABLE and platform == UEFI_PLATFORM:
            count, block = struct.unpack_from("<HI", entry, 6)
            entries.append((count, block * CD_BLOCK // SECTOR))
        elif not any(entry):
            break
    return entries


# What the release puts beside SHA256SUMS when it signs: packaging/openpgp-sign, and
# the repositories and the tree that it signs (packaging/apt-repository,
# packaging/image-signatures, packaging/rpm-repository).
OPENPGP_FILES = ["SHA256SUMS.asc", "whichcpu-archive-keyring.gpg", "whichcpu-release-key.asc"]
REPOSITORIES = ["apt", "image-signatures", "rpm"]


class ReleaseCommand(unittest.TestCase):
    """scripts/release: every artefact in one folder with SHA256SUMS, the same from two
    copies of the sources in other folders at other times; the manifest that lists
    them, the container image and the bill of materials."""

    @classmethod
    def setUpClass(cls):
        for tool in ("rpmbuild", "buildah", "skopeo", "umoci", "sha256sum", "wixl", "msibuild", "faketime",
                     "msiextract", "dpkg-deb", "mcopy", "xorriso", "qemu-system-x86_64", "qemu-system-i386", "gpg",
                     "openssl", "softhsm2-util", "osslsigncode", "rpmsign", "createrepo_c", "apt-ftparchive", "sbsign",
                     "sbverify", "gpgv", "mdir", "docker-registry"):
            require_tool(tool)
        require_seabios()
        cls.scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.scratch.cleanup)
        # A throwaway OpenPGP key of the maintainer's, made for the run (and made at a
        # time long past, as a maintainer's key is older than the commit), and another.
        cls.keys = {name: openpgp_key(os.path.join(cls.scratch.name, name)) for name in ("maintainer", "another")}
        gnupg_home, fingerprint = cls.keys["maintainer"]
        # A throwaway code-signing certificate and its RSA key: the first run signs
        # with the key's file, the second with the same key in a token (SoftHSM), as a
        # public release must; RSA PKCS#1 v1.5 gives the same signatures either way.
        cls.certificate, key_file, token_uri, softhsm_conf = authenticode_key(os.path.join(cls.scratch.name, "code"))
        # A throwaway Secure Boot signing key, and another that signed nothing.
        cls.secure_boot, cls.other_secure_boot = (
            self_signed_certificate(os.path.join(cls.scratch.name, name), f"whichcpu test {name}")
            for name in ("secure-boot", "other-secure-boot"))
        # A registry that the images are signed for, and a time-stamping authority.
        cls.registry = Registry(os.path.join(cls.scratch.name, "registry"))
        cls.addClassCleanup(cls.registry.stop)
        cls.authority, cls.other_authority = (TimeStampingAuthority(os.path.join(cls.scratch.name, name))
                                              for name in ("authority", "other-authority"))
        for authority in (cls.authority, cls.other_authority):
            cls.addClassCleanup(authority.stop)
        env = dict(without_source_date_epoch(), GNUPGHOME=gnupg_home, WHICHCPU_OPENPGP_KEY=fingerprint,
                   WHICHCPU_AUTHENTICODE_CERT=cls.certificate, SOFTHSM2_CONF=softhsm_conf,
                   WHICHCPU_SECURE_BOOT_CERT=cls.secure_boot[0], WHICHCPU_SECURE_BOOT_KEY=cls.secure_boot[1],
                   WHICHCPU_IMAGE_REFERENCE=f"{cls.registry.address}/whichcpu")

        def release(source, which):
            key = (key_file, token_uri)[which]
            return succeed([os.path.join(source, "scripts/release")], cwd=source,
                           env=dict(env, WHICHCPU_AUTHENTICODE_KEY=key), timeout=1800)

        # A third run beside them, time-stamped: its time stamps differ from any other
        # run's, so it is checked on its own.
        stamped = copy_of_the_sources(cls.build.source, os.path.join(cls.scratch.name, "stamped"))
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            stamped_run = pool.submit(succeed, [os.path.join(stamped, "scripts/release")], cwd=stamped, timeout=1800,
                                      env=dict(env, WHICHCPU_AUTHENTICODE_KEY=key_file,
                                               WHICHCPU_AUTHENTICODE_TIMESTAMP_URL=cls.authority.url))
            cls.sources, outputs = in_two_copies(cls.build.source, cls.scratch.name, release)
            cls.said = {"plain": outputs[0].decode(), "stamped": stamped_run.result().decode()}
        cls.stamped = (stamped, os.path.join(stamped, "build/artefacts"))
        cls.folders = [os.path.join(source, "build/artefacts") for source in cls.sources]
        cls.artefacts = cls.folders[0]
        with open(os.path.join(cls.artefacts, "MANIFEST")) as text:
            cls.manifest = [tuple(line.split("\t")) for line in text.read().splitlines()]
        cls.names = sorted({name for name, *_ in cls.manifest})
        cls.kinds = {name: kind for name, kind, *_ in cls.manifest}
        image, = {name for name, kind, *_ in cls.manifest if kind == "image"}
        cls.image = os.path.join(cls.artefacts, image)
        cls.image_presets = {platform.split("/")[1]: preset for _, kind, preset, platform in cls.manifest
                             if kind == "image"}
        bom, = (name for name, kind, *_ in cls.manifest if kind == "bom")
        with open(os.path.join(cls.artefacts, bom)) as text:
            cls.bom = json.load(text)

    def windows_programs(self, folder, artefacts=None):
        """Each Windows program of the release (or of the one in `artefacts`), as zip
        and MSI hold it, and each MSI: (artefact, path) of each taken out into `folder`."""
        found = []
        for name in sorted({name for name, kind, *_ in self.manifest if kind in ("zip", "msi")}):
            path = os.path.join(artefacts or self.artefacts, name)
            if self.kinds[name] == "zip":
                with zipfile.ZipFile(path) as archive:
                    member, = (m for m in archive.namelist() if m.endswith("/whichcpu.exe"))
                    found.append((name, archive.extract(member, os.path.join(folder, name))))
            else:
                found += [(name, msi_extract(path, os.path.join(folder, name), "whichcpu.exe")), (name, path)]
        return found

    def test_windows_programs_and_installers_carry_an_authenticode_signature(self):
        require_tool("osslsigncode")
        with tempfile.TemporaryDirectory() as folder:
            signed = self.windows_programs(folder)
            self.assertEqual(len(signed), 3 * len({name for name, kind, *_ in self.manifest if kind == "msi"}))
            for name, path in signed:
                with self.subTest(artefact=name, file=os.path.basename(path)):
                    verified = run(["osslsigncode", "verify", "-in", path, "-CAfile", self.certificate],
                                   stderr=subprocess.STDOUT)
                    self.assertEqual(verified.returncode, 0, shown(verified.stdout))
                    self.assertIn(b"Signature verification: ok", verified.stdout)
                    # SHA-256 throughout: Windows no longer trusts SHA-1 signatures.
                    algorithms = re.findall(rb"Message digest algorithm *: *(\S+)", verified.stdout)
                    self.assertTrue(algorithms, shown(verified.stdout))
                    self.assertEqual(set(algorithms), {b"SHA256"}, shown(verified.stdout))

    def test_each_signed_windows_program_is_the_reproducible_build_and_its_signature(self):
        # Anyone can check this without the keys: the program of a zip packed without
        # them, with the released program's signature attached, is the released one;
        # in a time-stamped release too, the time stamp travelling with its signature.
        require_tool("osslsigncode")
        unsigned_env = {k: v for k, v in without_source_date_epoch().items() if not k.startswith("WHICHCPU_")}
        releases = [(self.sources[0], self.artefacts), self.stamped]
        for (source, artefacts), (name, _, preset, _) in itertools.product(
                releases, (line for line in self.manifest if line[1] == "zip")):
            with self.subTest(artefact=name, release=artefacts), tempfile.TemporaryDirectory() as folder:
                with zipfile.ZipFile(os.path.join(artefacts, name)) as archive:
                    member, = (m for m in archive.namelist() if m.endswith("/whichcpu.exe"))
                    released = archive.extract(member, os.path.join(folder, "released"))
                unsigned_zip = pack(os.path.join(source, "build", preset), "ZIP", os.path.join(folder, "zip"),
                                    unsigned_env)
                with zipfile.ZipFile(unsigned_zip) as archive:
                    unsigned = archive.extract(member, os.path.join(folder, "unsigned"))
                signature, attached = os.path.join(folder, "signature.der"), os.path.join(folder, "attached.exe")
                succeed(["osslsigncode", "extract-signature", "-in", released, "-out", signature])
                succeed(["osslsigncode", "attach-signature", "-sigin", signature, "-in", unsigned, "-out", attached,
                         "-CAfile", self.certificate])
                with open(attached, "rb") as one, open(released, "rb") as other, open(unsigned, "rb") as plain:
                    self.assertTrue(one.read() == other.read(), "not the build with the released signature")
                    self.assertTrue(plain.read() != other.read(), "the released program is not signed")

    def test_a_time_stamped_release_carries_time_stamps_that_only_its_authority_verifies(self):
        # osslsigncode's last line says Succeeded even when the time stamp fails: the
        # time stamp's own line is read.
        with tempfile.TemporaryDirectory() as folder:
            for name, path in self.windows_programs(folder, self.stamped[1]):
                with self.subTest(artefact=name, file=os.path.basename(path)):
                    for authority, verdict in ((self.authority, b"ok"), (self.other_authority, b"failed")):
                        verified = run(["osslsigncode", "verify", "-in", path, "-CAfile", self.certificate,
                                        "-TSA-CAfile", authority.certificate], stderr=subprocess.STDOUT)
                        self.assertIn(b"Timestamp Server Signature verification: " + verdict + b"\n", verified.stdout,
                                      shown(verified.stdout))
            # The release without an authority carries none, and says so.
            no_time_stamp = "no time stamp on the Authenticode signatures: WHICHCPU_AUTHENTICODE_TIMESTAMP_URL is not set"
            self.assertIn(no_time_stamp, self.said["plain"])
            self.assertNotIn(no_time_stamp, self.said["stamped"])
            name, path = self.windows_programs(folder)[0]
            unstamped = run(["osslsigncode", "verify", "-in", path, "-CAfile", self.certificate,
                             "-TSA-CAfile", self.authority.certificate], stderr=subprocess.STDOUT)
            self.assertNotIn(b"Timestamp Server Signature verification", unstamped.stdout, shown(unstamped.stdout))

    def test_time_stamps_change_only_the_windows_artefacts_and_the_bill_of_materials(self):
        def sums(artefacts):
            with open(os.path.join(artefacts, "SHA256SUMS")) as text:
                return dict(reversed(line.split("  ", 1)) for line in text.read().splitlines())
        plain, stamped = sums(self.artefacts), sums(self.stamped[1])
        self.assertEqual(sorted(stamped), sorted(plain))
        changed = sorted(name for name in plain if plain[name] != stamped[name])
        self.assertEqual(changed, sorted(name for name, kind, *_ in set(self.manifest) if kind in ("zip", "msi", "bom")))

    def test_the_image_is_pulled_under_a_policy_that_requires_the_release_key_and_nothing_else(self):
        # Both platforms of the released archive, copied to the registry the release
        # signed for, pulled as a node would under a signedBy policy; refused without
        # the signatures, under a policy of another key, and when the registry serves
        # another image under the tag.
        require_tool("docker-registry")
        reference = f"{self.registry.address}/whichcpu:{self.build.version}"
        succeed(["skopeo", "copy", "--quiet", "--all", "--dest-tls-verify=false", f"oci-archive:{self.image}",
                 f"docker://{reference}"])
        with tempfile.TemporaryDirectory() as folder:
            keyring = os.path.join(self.artefacts, "whichcpu-archive-keyring.gpg")
            another = os.path.join(folder, "another.gpg")
            succeed(["gpg", "--batch", "--export", "--output", another, self.keys["another"][1]],
                    env=dict(os.environ, GNUPGHOME=self.keys["another"][0]))
            empty = os.path.join(folder, "no-signatures")
            os.makedirs(empty)

            def pull(arch, key=keyring, lookaside=os.path.join(self.artefacts, "image-signatures")):
                place = tempfile.mkdtemp(dir=folder)
                with open(os.path.join(place, "policy.json"), "w") as policy:
                    json.dump({"default": [{"type": "reject"}], "transports": {"docker": {
                        f"{self.registry.address}/whichcpu": [
                            {"type": "signedBy", "keyType": "GPGKeys", "keyPath": key}]}}}, policy)
                os.makedirs(os.path.join(place, "registries.d"))
                with open(os.path.join(place, "registries.d/whichcpu.yaml"), "w") as registries:
                    registries.write(f"docker:\n  {self.registry.address}:\n    lookaside: file://{lookaside}\n")
                return run(["skopeo", "--policy", os.path.join(place, "policy.json"), "--registries.d",
                            os.path.join(place, "registries.d"), "--override-os", "linux", "--override-arch", arch,
                            "copy", "--quiet", "--src-tls-verify=false", f"docker://{reference}",
                            f"dir:{os.path.join(place, 'image')}"], stderr=subprocess.STDOUT)

            for arch in self.image_presets:
                with self.subTest(arch=arch):
                    pulled = pull(arch)
                    self.assertEqual(pulled.returncode, 0, shown(pulled.stdout))
                    for case, refused in (("no signatures", pull(arch, lookaside=empty)),
                                          ("another key", pull(arch, key=another))):
                        self.assertNotEqual(refused.returncode, 0, case)
                        self.assertIn(b"Source image rejected", refused.stdout, shown(refused.stdout))
            # Another image under the tag: an empty one, made by umoci.
            layout = os.path.join(folder, "other")
            succeed(["umoci", "init", "--layout", layout])
            succeed(["umoci", "new", "--image", f"{layout}:other"])
            succeed(["skopeo", "copy", "--quiet", "--dest-tls-verify=false", f"oci:{layout}:other",
                     f"docker://{reference}"])
            refused = pull("amd64")
            self.assertNotEqual(refused.returncode, 0, "another image under the tag")
            self.assertIn(b"Source image rejected", refused.stdout, shown(refused.stdout))

    def dnf(self, repository, root, *command):
        """dnf on `root` with `repository` alone, checking the packages' and the
        repository's signatures against the release's key; the completed process."""
        os.makedirs(root, exist_ok=True)
        config = os.path.join(root, "..", os.path.basename(root) + ".conf")
        open(config, "a").close()
        key = os.path.join(self.artefacts, "whichcpu-release-key.asc")
        return run(["dnf", "-q", "-y", f"--installroot={root}", "--setopt=reposdir=/dev/null", f"--config={config}",
                    f"--repofrompath=whichcpu,file://{repository}", "--setopt=whichcpu.gpgcheck=1",
                    "--setopt=whichcpu.repo_gpgcheck=1", f"--setopt=whichcpu.gpgkey=file://{key}", "--releasever=1",
                    *command], stderr=subprocess.STDOUT, timeout=600)

    def dnf_install(self, repository, root):
        """dnf installs whichcpu into an empty `root` from `repository` alone."""
        return self.dnf(repository, root, "install", "whichcpu")

    def apt_in(self, root, repository):
        """apt-get for a root of its own, with one source, `repository`, whose InRelease
        must be signed by the release's keyring (deb822, Signed-By), and dpkg installing
        into that root: a function that runs apt-get with the arguments given."""
        for folder in ("etc/apt/sources.list.d", "etc/apt/preferences.d", "var/lib/apt/lists/partial",
                       "var/cache/apt/archives/partial", "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        open(os.path.join(root, "var/lib/dpkg/status"), "a").close()
        keyring = os.path.join(self.artefacts, "whichcpu-archive-keyring.gpg")
        with open(os.path.join(root, "etc/apt/sources.list.d/whichcpu.sources"), "w") as sources:
            sources.write(f"Types: deb\nURIs: file:{repository}\nSuites: stable\nComponents: main\nSigned-By: {keyring}\n")
        apt = ["apt-get", "-q", "-o", f"Dir={root}", "-o", f"Dir::State::status={root}/var/lib/dpkg/status",
               "-o", "Dir::Etc::SourceList=/dev/null", "-o", f"Dir::Etc::SourceParts={root}/etc/apt/sources.list.d",
               "-o", "APT::Sandbox::User=root", "-o", "Debug::NoLocking=1", "-o", f"DPkg::Options::=--root={root}",
               "-o", "DPkg::Options::=--force-not-root", "-o", "DPkg::Options::=--log=/dev/null"]
        return lambda *arguments: run(apt + list(arguments), stderr=subprocess.STDOUT, timeout=600)

    def test_apt_installs_from_the_signed_apt_repository_and_refuses_what_is_not_signed(self):
        require_tool("apt-get")
        repository = os.path.join(self.artefacts, "apt")
        with tempfile.TemporaryDirectory() as folder:
            apt = self.apt_in(os.path.join(folder, "root"), repository)
            updated = apt("update")
            self.assertEqual(updated.returncode, 0, shown(updated.stdout))
            installed = apt("-y", "install", "whichcpu")
            self.assertEqual(installed.returncode, 0, shown(installed.stdout))
            on_host = run([os.path.join(self.sources[0], "build/release/whichcpu")])
            from_root = run([os.path.join(folder, "root/usr/bin/whichcpu")])
            self.assertEqual((from_root.stdout, from_root.returncode), (on_host.stdout, on_host.returncode))
            # The boot package, fetched through the signed indexes (its maintainer
            # scripts want a shell that this root lacks: they run in
            # test_each_boot_package_writes_grubs_menu_where_grub_is_installed_and_nowhere_else).
            fetched = apt("-y", "--download-only", "install", "whichcpu-boot")
            self.assertEqual(fetched.returncode, 0, shown(fetched.stdout))
            # It is in the index of each architecture, as released (a file: source is
            # read in place, not copied into apt's cache).
            boot_deb, = {name for name, kind, *_ in self.manifest if kind == "boot-deb"}
            with open(os.path.join(self.artefacts, boot_deb), "rb") as shipped:
                digest = hashlib.sha256(shipped.read()).hexdigest()
            for architecture in ("amd64", "i386"):
                with open(os.path.join(repository, f"dists/stable/main/binary-{architecture}/Packages")) as index:
                    stanza, = (s for s in index.read().split("\n\n") if s.startswith("Package: whichcpu-boot\n"))
                self.assertIn(f"\nSHA256: {digest}\n", stanza + "\n", architecture)
            # Release.gpg is a detached signature of Release, for the clients and mirrors
            # that read it rather than InRelease.
            stable = os.path.join(repository, "dists/stable")
            verified = run(["gpgv", "--keyring", os.path.join(self.artefacts, "whichcpu-archive-keyring.gpg"),
                            os.path.join(stable, "Release.gpg"), os.path.join(stable, "Release")],
                           stderr=subprocess.STDOUT)
            self.assertEqual(verified.returncode, 0, shown(verified.stdout))
            # A changed byte in Packages or in InRelease, and no signature at all.
            for case in ("Packages", "InRelease", "unsigned"):
                with self.subTest(repository=case):
                    damaged = shutil.copytree(repository, os.path.join(folder, case))
                    stable = os.path.join(damaged, "dists/stable")
                    if case == "Packages":  # changed, and compressed again as it was
                        packages = os.path.join(stable, "main/binary-amd64/Packages")
                        flip_a_byte(packages, b"Version")
                        succeed(["gzip", "-9nkf", packages])
                    elif case == "InRelease":
                        flip_a_byte(os.path.join(stable, "InRelease"), b"Date")
                    else:
                        for name in ("InRelease", "Release.gpg"):
                            os.remove(os.path.join(stable, name))
                    refused = self.apt_in(os.path.join(folder, "root-" + case), damaged)("update")
                    self.assertIn(b"E: ", refused.stdout, shown(refused.stdout))
                    self.assertNotEqual(refused.returncode, 0)

    def test_a_repository_one_version_on_upgrades_apt_and_dnf(self):
        # Made by the release's own scripts from a build of the next version, with the
        # maintainer's key.
        require_tool("apt-get")
        require_tool("dnf")
        version = next_version(self.build.version)
        gnupg_home, fingerprint = self.keys["maintainer"]
        env = dict(os.environ, GNUPGHOME=gnupg_home, WHICHCPU_OPENPGP_KEY=fingerprint,
                   SOURCE_DATE_EPOCH=str(commit_date(self.build.source)))
        with tempfile.TemporaryDirectory() as folder:
            source = sources_of_version(self.build.source, os.path.join(folder, "next"), version)
            build = os.path.join(source, "build/release")
            build_preset("release", source, build)
            deb, rpm = (pack(build, kind, os.path.join(folder, kind), env) for kind in ("DEB", "RPM"))
            newer_apt, newer_rpm = os.path.join(folder, "apt"), os.path.join(folder, "rpm")
            succeed([os.path.join(self.build.source, "packaging/apt-repository"), newer_apt, deb], env=env)
            succeed([os.path.join(self.build.source, "packaging/openpgp-sign"), "--sign-rpms", rpm], env=env)
            succeed([os.path.join(self.build.source, "packaging/rpm-repository"), newer_rpm, rpm], env=env)
            root = os.path.join(folder, "apt-root")
            apt = self.apt_in(root, os.path.join(self.artefacts, "apt"))
            for step in (("update",), ("-y", "install", "whichcpu")):
                self.assertEqual(apt(*step).returncode, 0)
            apt = self.apt_in(root, newer_apt)  # the same root, the source moved on
            for step in (("update",), ("-y", "upgrade")):
                result = apt(*step)
                self.assertEqual(result.returncode, 0, shown(result.stdout))
            status = succeed(["dpkg", f"--root={root}", "-s", "whichcpu"]).decode()
            self.assertIn(f"\nVersion: {version}\n", status)
            rpm_root = os.path.join(folder, "rpm-root")
            self.assertEqual(self.dnf_install(os.path.join(self.artefacts, "rpm"), rpm_root).returncode, 0)
            upgraded = self.dnf(newer_rpm, rpm_root, "upgrade")
            self.assertEqual(upgraded.returncode, 0, shown(upgraded.stdout))
            self.assertEqual(succeed(["rpm", f"--root={rpm_root}", "-q", "--qf", "%{VERSION}", "whichcpu"]).decode(),
                             version)

    def test_dnf_installs_from_the_signed_rpm_repository_and_refuses_what_is_not_signed(self):
        require_tool("dnf")
        repository = os.path.join(self.artefacts, "rpm")
        with tempfile.TemporaryDirectory() as folder:
            installed = self.dnf_install(repository, os.path.join(folder, "root"))
            self.assertEqual(installed.returncode, 0, shown(installed.stdout))
            # The boot package is in the signed repository, for every architecture.
            listed = self.dnf(repository, os.path.join(folder, "root"), "repoquery", "--qf",
                              "%{name}-%{version}-%{release}.%{arch}", "whichcpu-boot")
            self.assertIn(f"whichcpu-boot-{self.build.version}-1.noarch", listed.stdout.decode(), shown(listed.stdout))
            on_host = run([os.path.join(self.sources[0], "build/release/whichcpu")])
            from_root = run([os.path.join(folder, "root/usr/bin/whichcpu")])
            self.assertEqual((from_root.stdout, from_root.returncode), (on_host.stdout, on_host.returncode))
            # A changed byte in repomd.xml breaks the repository's signature.
            tampered = shutil.copytree(repository, os.path.join(folder, "tampered"))
            flip_a_byte(os.path.join(tampered, "repodata/repomd.xml"), b"<revision>")
            self.assertNotEqual(self.dnf_install(tampered, os.path.join(folder, "root-tampered")).returncode, 0)
            # The RPM as CPack packs it, unsigned, in a repository that is itself signed.
            unsigned = os.path.join(folder, "unsigned")
            os.makedirs(unsigned)
            pack(os.path.join(self.sources[0], "build/release"), "RPM", unsigned, without_source_date_epoch())
            succeed(["createrepo_c", "--quiet", "--no-database", unsigned])
            succeed(["gpg", "--batch", "--local-user", self.keys["maintainer"][1], "--armor", "--detach-sign",
                     os.path.join(unsigned, "repodata/repomd.xml")], env=dict(os.environ, GNUPGHOME=self.keys["maintainer"][0]))
            refused = self.dnf_install(unsigned, os.path.join(folder, "root-unsigned"))
            self.assertNotEqual(refused.returncode, 0, "an unsigned RPM installed")
            self.assertIn(b"not signed", refused.stdout)

    def test_each_signed_rpm_is_the_reproducible_build_and_its_signature(self):
        # The digests of the header and the payload that a signature covers: those of the
        # RPM that CPack packs, unsigned, from the same build; for the boot package, of
        # the one that packaging/boot-package makes of the same builds' released programs.
        digests = "%{SHA256HEADER} %{PAYLOADDIGEST}"
        rpms = {name: (kind, preset) for name, kind, preset, _ in self.manifest if kind in ("rpm", "boot-rpm")}
        for name, (kind, preset) in sorted(rpms.items()):
            with self.subTest(artefact=name), tempfile.TemporaryDirectory() as folder:
                if kind == "rpm":
                    unsigned = pack(os.path.join(self.sources[0], "build", preset), "RPM", folder,
                                    without_source_date_epoch())
                else:
                    unsigned = self.unsigned_boot_package("rpm", folder)
                released = os.path.join(self.artefacts, name)
                self.assertEqual(rpm_query(released, digests), rpm_query(unsigned, digests))
                self.assertNotEqual(rpm_query(released, "%{RSAHEADER}%{DSAHEADER}"), "(none)(none)")
                self.assertEqual(rpm_query(unsigned, "%{RSAHEADER}%{DSAHEADER}"), "(none)(none)")

    def test_the_signed_msis_install_under_wine(self):
        # msiexec in a Wine prefix of its own for each, as packages.py's Msi does for an
        # unsigned package; the program it puts in place is the signed one.
        for name, _, preset, _ in (line for line in self.manifest if line[1] == "msi"):
            runner = description_of(os.path.join(self.sources[0], "build", preset)).runner
            require_tool(runner[0])
            # Its processes end before its folder goes.
            with self.subTest(artefact=name), tempfile.TemporaryDirectory() as folder, \
                    contextlib.ExitStack() as cleanups:
                wine = WineInstance(runner, folder, cleanups.callback)
                installed = wine.run("msiexec", "/i", os.path.join(self.artefacts, name), "/qn")
                self.assertEqual(installed.returncode, 0, installed.stderr)
                with open(os.path.join(wine.prefix, "drive_c/Program Files/whichcpu/whichcpu.exe"), "rb") as program, \
                        open(msi_extract(os.path.join(self.artefacts, name), os.path.join(folder, "x"), "whichcpu.exe"),
                             "rb") as signed:
                    self.assertTrue(program.read() == signed.read(), "not the signed program")

    def test_the_checksums_signature_holds_for_the_key_and_nothing_else(self):
        # Verified with the release's own keyring, by gpgv and by sqv, as a user would;
        # a changed byte in SHA256SUMS, and another key, are refused.
        signature, keyring = (os.path.join(self.artefacts, name) for name in ("SHA256SUMS.asc", "whichcpu-archive-keyring.gpg"))
        with open(os.path.join(self.artefacts, "SHA256SUMS"), "rb") as sums:
            tampered = bytearray(sums.read())
        tampered[10] ^= 1
        changed = os.path.join(self.scratch.name, "SHA256SUMS-changed")
        with open(changed, "wb") as copy:
            copy.write(tampered)
        another = os.path.join(self.scratch.name, "another.gpg")
        succeed(["gpg", "--batch", "--export", "--output", another, self.keys["another"][1]],
                env=dict(os.environ, GNUPGHOME=self.keys["another"][0]))
        sums = os.path.join(self.artefacts, "SHA256SUMS")
        # gpg itself in a GNUPGHOME of nobody's, which knows only the keyring it is given.
        nobody = os.path.join(self.scratch.name, "nobody")
        os.makedirs(nobody, mode=0o700, exist_ok=True)
        gpg_verify = ["gpg", "--homedir", nobody, "--batch", "--no-default-keyring", "--verify", "--keyring"]
        for verifier in (gpg_verify, ["gpgv", "--keyring"], ["sqv", "--keyring"]):
            require_tool(verifier[0])
            with self.subTest(verifier=verifier[0]):
                self.assertEqual(run(verifier + [keyring, signature, sums]).returncode, 0)
                self.assertNotEqual(run(verifier + [keyring, signature, changed]).returncode, 0, "a changed byte")
                self.assertNotEqual(run(verifier + [another, signature, sums]).returncode, 0, "another key")
        with open(os.path.join(self.artefacts, "whichcpu-release-key.asc")) as armoured:
            self.assertTrue(armoured.read().startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----"))

    def test_manifest_lists_every_artefact_a_release_must_hold(self):
        # Written out here, not worked out from the presets: a build that stops
        # shipping, or a kind it stops packing, fails this.
        self.assertEqual(sorted(self.manifest), sorted(
            (name.format(version=self.build.version), kind, preset, platform) for name, kind, preset, platform in [
                ("whichcpu_{version}_amd64.deb", "deb", "release", "linux/amd64"),
                ("whichcpu-{version}-1.x86_64.rpm", "rpm", "release", "linux/amd64"),
                ("whichcpu_{version}_i386.deb", "deb", "release-x86", "linux/386"),
                ("whichcpu-{version}-1.i686.rpm", "rpm", "release-x86", "linux/386"),
                ("whichcpu-{version}-oci.tar", "image", "release", "linux/amd64"),
                ("whichcpu-{version}-oci.tar", "image", "release-x86", "linux/386"),
                ("whichcpu-{version}-windows-x86.zip", "zip", "windows-x86", "windows/386"),
                ("whichcpu-{version}-windows-x86.msi", "msi", "windows-x86", "windows/386"),
                ("whichcpu-{version}-windows-x64.zip", "zip", "windows-x64", "windows/amd64"),
                ("whichcpu-{version}-windows-x64.msi", "msi", "windows-x64", "windows/amd64"),
                ("whichcpu-{version}-uefi-x64.efi", "efi", "uefi-x64", "uefi/amd64"),
                ("whichcpu-{version}-uefi-ia32.efi", "efi", "uefi-ia32", "uefi/386"),
                ("whichcpu-{version}-bios.bin", "bios", "bios", "bios/8086"),
                ("whichcpu-{version}-dos.zip", "dos", "dos", "dos/8086"),
                ("whichcpu-{version}-boot.img", "boot-disk", "bios", "bios/8086"),
                ("whichcpu-{version}-boot.img", "boot-disk", "uefi-x64", "uefi/amd64"),
                ("whichcpu-{version}-boot.img", "boot-disk", "uefi-ia32", "uefi/386"),
                ("whichcpu-{version}-boot.iso", "boot-iso", "bios", "bios/8086"),
                ("whichcpu-{version}-boot.iso", "boot-iso", "uefi-x64", "uefi/amd64"),
                ("whichcpu-{version}-boot.iso", "boot-iso", "uefi-ia32", "uefi/386"),
                ("whichcpu-boot_{version}_all.deb", "boot-deb", "bios", "bios/8086"),
                ("whichcpu-boot_{version}_all.deb", "boot-deb", "uefi-x64", "uefi/amd64"),
                ("whichcpu-boot_{version}_all.deb", "boot-deb", "uefi-ia32", "uefi/386"),
                ("whichcpu-boot-{version}-1.noarch.rpm", "boot-rpm", "bios", "bios/8086"),
                ("whichcpu-boot-{version}-1.noarch.rpm", "boot-rpm", "uefi-x64", "uefi/amd64"),
                ("whichcpu-boot-{version}-1.noarch.rpm", "boot-rpm", "uefi-ia32", "uefi/386"),
                ("whichcpu-{version}.tar.gz", "source", "", "any"),
                ("whichcpu-{version}.cdx.json", "bom", "", "any"),
            ]))

    def test_the_readme_file_table_names_what_the_release_holds(self):
        # The README's table of files, for users, against the manifest: every file it
        # names is shipped and every shipped file is named. A name in a cell may be
        # short for the one before it, from the version on ("`-windows-x64.zip`"); a
        # folder (the signatures' tree) is not an artefact of the manifest.
        with open(os.path.join(self.sources[0], "README.md")) as text:
            readme = text.read()
        table = readme[readme.index("| file | for | holds |"):].split("\n\n", 1)[0].splitlines()[2:]
        named = set()
        for row in table:
            previous = None
            for name in re.findall(r"`([^`]+)`", row.split("|")[1]):
                if name.startswith("-"):
                    name = previous[:previous.index("<version>") + len("<version>")] + name
                previous = name
                if not name.endswith("/"):
                    named.add(name.replace("<version>", self.build.version))
        self.assertEqual(named, {name for name, *_ in self.manifest})

    def test_every_artefact_and_the_same_checksums_from_two_runs(self):
        self.assertEqual(sorted(os.listdir(self.artefacts)),
                         sorted(self.names + ["MANIFEST", "SHA256SUMS"] + OPENPGP_FILES + REPOSITORIES))
        self.assertEqual(*(sorted(files_under(folder)) for folder in self.folders), "the repositories differ")
        for first, second in ((os.path.join(self.folders[0], f), os.path.join(self.folders[1], f))
                              for f in files_under(self.folders[0]) if f.startswith(tuple(REPOSITORIES))):
            with open(first, "rb") as one, open(second, "rb") as other:
                self.assertTrue(one.read() == other.read(), f"{first} differs between two runs")
        sums = [open(os.path.join(folder, "SHA256SUMS")).read() for folder in self.folders]
        self.assertEqual(sums[0], sums[1])
        self.assertEqual(sorted(line.split("  ", 1)[1] for line in sums[0].splitlines()), self.names)
        succeed(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=self.artefacts)

    def test_each_boot_image_boots_on_a_bios_and_on_uefi(self):
        # Booted as a firmware boots a stick, a disk or a CD, on a model that is told
        # its brand: the BIOS program on SeaBIOS, each UEFI program on OVMF. Each says
        # that a key continues; the runners send it once the console has been quiet
        # (e2e_real_mode.py, e2e_uefi.py).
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
            after = "after the key: next boot device" if case[1] == "bios" else "status: Success"
            with self.subTest(image=case[0], firmware=case[1], medium=case[2]):
                self.assertEqual(outcome, (report + PRESS_A_KEY.replace(b"\n", b"\r\n"), [after], 0))

    def test_image_index_lists_both_platforms(self):
        index = json.loads(succeed(["skopeo", "inspect", "--raw", f"oci-archive:{self.image}"]))
        self.assertEqual(sorted((m["platform"]["os"], m["platform"]["architecture"]) for m in index["manifests"]),
                         [("linux", "386"), ("linux", "amd64")])

    def unpack_image(self, arch, folder):
        """The root that umoci unpacks from the image of one platform."""
        image = ["--override-os", "linux", "--override-arch", arch, f"oci-archive:{self.image}"]
        layout, bundle = os.path.join(folder, "layout"), os.path.join(folder, "bundle")
        os.makedirs(folder, exist_ok=True)
        succeed(["skopeo", "copy", "--quiet", *image, f"oci:{layout}:{arch}"])
        succeed(["umoci", "unpack", "--image", f"{layout}:{arch}", bundle])
        return os.path.join(bundle, "rootfs")

    def boot_image_files(self, name, folder):
        """Every file of a boot image's file system, taken out into `folder` by the tools
        of its kind: their paths in it."""
        path = os.path.join(self.artefacts, name)
        os.makedirs(folder, exist_ok=True)  # mcopy makes a missing folder of the first file alone
        if self.kinds[name] == "boot-disk":
            succeed(["mcopy", "-s", "-n", "-i", f"{path}@@{efi_system_partition(path)[0] * SECTOR}", "::*", folder])
        else:
            succeed(["xorriso", "-osirrox", "on", "-indev", path, "-extract", "/", folder], stderr=subprocess.DEVNULL)
        return files_under(folder)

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
        made = succeed([os.path.join(self.sources[0], "packaging/boot-package"), folder, "build"] + programs,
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
                where = "boot/" + BOOT_PACKAGE.installed_name(build.system, build.boot_name)
                packages.setdefault(name, {})[where] = released[preset]
        self.assertEqual(sorted(self.kinds[name] for name in packages), ["boot-deb", "boot-rpm"])
        return packages

    def test_each_boot_package_holds_the_released_programs_and_grubs_script_and_lints_clean(self):
        documents = {"boot-deb": ["usr/share/doc/whichcpu-boot/NOTICES", "usr/share/doc/whichcpu-boot/changelog.gz",
                                  "usr/share/doc/whichcpu-boot/copyright"],
                     "boot-rpm": ["usr/share/doc/whichcpu-boot/changelog.gz",
                                  "usr/share/licenses/whichcpu-boot/LICENSE",
                                  "usr/share/licenses/whichcpu-boot/NOTICES"]}
        for name, programs in self.boot_packages().items():
            kind = self.kinds[name]
            with self.subTest(package=name), tempfile.TemporaryDirectory() as folder:
                self.assertEqual(self.boot_package_files(name, folder),
                                 sorted(list(programs) + ["etc/grub.d/20_whichcpu"] + documents[kind]))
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
                for preset in ("bios", "uefi-x64", "uefi-ia32"):
                    with open(os.path.join(self.sources[0], "build", preset, "packed/NOTICES"), "rb") as own:
                        self.assertIn(own.read(), notices, f"the notices of {preset}")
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
        # takes; once the programs are gone (the package removed), none.
        for tool in ("unshare", "grub-script-check", "grub-mkrelpath"):
            require_tool(tool)
        expected = "".join(
            f"if {condition}; then\n"
            "  menuentry 'whichcpu: which processor is this' --class whichcpu --class tool $menuentry_id_option "
            f"'whichcpu' {{\n\n\t{command} /{program}\n  }}\nfi\n"
            for condition, command, program in (
                ('[ "$grub_platform" = pc ]', "linux16", "whichcpu.bin"),
                ('[ "$grub_platform" = efi -a "$grub_cpu" = x86_64 ]', "chainloader", "whichcpu-x64.efi"),
                ('[ "$grub_platform" = efi -a "$grub_cpu" = i386 ]', "chainloader", "whichcpu-ia32.efi")))
        deb, = (name for name in self.boot_packages() if self.kinds[name] == "boot-deb")
        with tempfile.TemporaryDirectory() as folder:
            self.boot_package_files(deb, folder)
            for case, programs in (("installed", "boot/*"), ("removed", "")):
                with self.subTest(case=case):
                    written = run(["unshare", "--mount", "sh", "-c",
                                   f'mount -t tmpfs boot /boot && cp {programs} /boot/ 2>/dev/null; '
                                   'exec etc/grub.d/20_whichcpu'], cwd=folder,
                                  env=dict(os.environ, pkgdatadir="/usr/share/grub", GRUB_DEVICE_BOOT=""))
                    self.assertEqual(written.returncode, 0, shown(written.stderr))
                    self.assertEqual(written.stdout.decode(), expected if programs else "")
                    if programs:
                        with open(os.path.join(folder, "grub.cfg"), "wb") as config:
                            config.write(written.stdout)
                        succeed(["grub-script-check", os.path.join(folder, "grub.cfg")])

    def test_each_boot_package_writes_grubs_menu_where_grub_is_installed_and_nowhere_else(self):
        # Installed and removed by dpkg and by rpm in a root of their own with a shell
        # (busybox), where the maintainer scripts run: with GRUB's menu and its command
        # (a stand-in that notes how it was called) they write the menu again after
        # each; without them, or with the command but no menu, they do nothing.
        for tool in ("busybox", "rpm", "dpkg"):
            require_tool(tool)
        commands = {"boot-deb": ("usr/sbin/update-grub", "boot/grub/grub.cfg", "update-grub"),
                    "boot-rpm": ("usr/sbin/grub2-mkconfig", "boot/grub2/grub.cfg",
                                 "grub2-mkconfig -o /boot/grub2/grub.cfg")}
        for name, programs in self.boot_packages().items():
            kind = self.kinds[name]
            command, menu, called = commands[kind]
            for case in ("GRUB", "no GRUB", "no menu"):
                with self.subTest(package=name, case=case), tempfile.TemporaryDirectory() as root:
                    for place in ("bin", "usr/sbin", "tmp", "dev", "var/lib/dpkg/info", "var/lib/dpkg/updates"):
                        os.makedirs(os.path.join(root, place))
                    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
                    shutil.copy(shutil.which("busybox"), os.path.join(root, "bin/busybox"))
                    succeed(chroot_command() + [root, "/bin/busybox", "--install", "-s", "/bin"])
                    os.mknod(os.path.join(root, "dev/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                    if case != "no GRUB":
                        with open(os.path.join(root, command), "w") as stand_in:
                            stand_in.write('#!/bin/sh\necho ${0##*/} "$@" >>/tmp/calls\n')
                        os.chmod(os.path.join(root, command), 0o755)
                    if case != "no menu":
                        os.makedirs(os.path.dirname(os.path.join(root, menu)))
                        with open(os.path.join(root, menu), "w") as config:
                            config.write("### BEGIN /etc/grub.d/00_header ###\n")
                    if kind == "boot-deb":
                        dpkg = ["dpkg", f"--root={root}", "--log=/dev/null"]
                        install, remove = dpkg + ["-i", os.path.join(self.artefacts, name)], dpkg + ["-r", "whichcpu-boot"]
                    else:
                        rpm = ["rpm", f"--root={root}", "--dbpath=/var/lib/rpm"]
                        succeed(rpm + ["--initdb"])
                        # No package in the root gives the /bin/sh that its scripts ask for.
                        install, remove = rpm + ["-i", "--nodeps", os.path.join(self.artefacts, name)], \
                            rpm + ["-e", "whichcpu-boot"]
                    calls = os.path.join(root, "tmp/calls")
                    for step, command_line in (("installed", install), ("removed", remove)):
                        succeed(command_line)
                        with open(calls) if os.path.exists(calls) else contextlib.nullcontext(None) as noted:
                            said = noted.read().splitlines() if noted else []
                        self.assertEqual(said, [called] * (1 if step == "installed" else 2) if case == "GRUB" else [],
                                         step)
                        held = [where for where in programs if os.path.exists(os.path.join(root, where))]
                        self.assertEqual(held, list(programs) if step == "installed" else [], step)

    def test_each_boot_image_holds_the_programs_the_licence_and_the_notices(self):
        # As the README's file table says, and nothing else; each program is the released
        # one of its boot name, the BIOS program the released one where a BIOS boots
        # it, and each build's notices are there.
        programs = {description_of(os.path.join(self.sources[0], "build", preset)).boot_name: name
                    for name, kind, preset, _ in self.manifest if kind == "efi"}
        self.assertEqual(sorted(programs), ["BOOTIA32.EFI", "BOOTX64.EFI"])
        images = sorted({name for name, kind, *_ in self.manifest if kind in ("boot-disk", "boot-iso")})
        bios, = (name for name, kind, *_ in self.manifest if kind == "bios")
        with open(os.path.join(self.artefacts, bios), "rb") as released:
            bios_program = released.read()
        for name in images:
            with self.subTest(image=name), tempfile.TemporaryDirectory() as folder:
                # The BIOS program's boot sector, the disk's own bytes left out, and the
                # sectors it loads, first on the image: on a stick's image or the ISO alike.
                with open(os.path.join(self.artefacts, name), "rb") as image:
                    first = image.read(len(bios_program))
                self.assertEqual(first[:DISK_OWN.start] + first[DISK_OWN.stop:],
                                 bios_program[:DISK_OWN.start] + bios_program[DISK_OWN.stop:])
                self.assertEqual(os.path.getsize(os.path.join(self.artefacts, name)) % (16 << 10), 0)
                expected = BOOT_IMAGE_FILES + (ISO_BOOT_FILES if self.kinds[name] == "boot-iso" else [])
                self.assertEqual(self.boot_image_files(name, folder), sorted(expected))
                with open(os.path.join(folder, "LICENSE"), "rb") as held, \
                        open(os.path.join(self.build.source, "LICENSE"), "rb") as licence:
                    self.assertTrue(held.read() == licence.read(), "not the licence")
                with open(os.path.join(folder, "NOTICES"), "rb") as held:
                    notices = held.read()
                for _, kind, preset, _ in (line for line in self.manifest if line[1] in ("efi", "bios")):
                    with open(os.path.join(self.sources[0], "build", preset, "packed/NOTICES"), "rb") as own:
                        self.assertIn(own.read(), notices, f"the notices of {preset}")
                for boot_name, program in programs.items():
                    with open(os.path.join(folder, "EFI/BOOT", boot_name), "rb") as held, \
                            open(os.path.join(self.artefacts, program), "rb") as released:
                        self.assertTrue(held.read() == released.read(), f"{boot_name} is not {program}")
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
                    # Linux's own reader of partition tables finds the same partition.
                    require_tool("sfdisk")
                    table = json.loads(succeed(["sfdisk", "--json", image]))["partitiontable"]
                    self.assertEqual([(p["start"], p["size"], p["type"], p.get("bootable", False))
                                      for p in table["partitions"]], [(first, sectors, "ef", True)])
                else:
                    # The appended partition is the file system that El Torito's entry
                    # for UEFI boots from a CD.
                    self.assertEqual(uefi_boot_entries(image), [(sectors, first)])
        # One file system in both, stored once in each.
        self.assertTrue(len(esps) == 2 and esps["boot-disk"] == esps["boot-iso"],
                        "the images' EFI system partitions differ")

    def test_each_uefi_program_alone_and_in_both_images_is_signed_for_secure_boot(self):
        # With the release's Secure Boot key, checked by sbverify against its certificate;
        # another certificate is refused.
        with tempfile.TemporaryDirectory() as folder:
            programs = [os.path.join(self.artefacts, name) for name, kind, *_ in self.manifest if kind == "efi"]
            for name in sorted({name for name, kind, *_ in self.manifest if kind in ("boot-disk", "boot-iso")}):
                programs += [os.path.join(folder, name, file) for file in
                             self.boot_image_files(name, os.path.join(folder, name)) if file.startswith("EFI/BOOT/")]
            self.assertEqual(len(programs), 6)  # two programs, each alone and in two images
            for program in programs:
                with self.subTest(program=os.path.relpath(program, folder if program.startswith(folder) else self.artefacts)):
                    verified = run(["sbverify", "--cert", self.secure_boot[0], program], stderr=subprocess.STDOUT)
                    self.assertEqual(verified.returncode, 0, shown(verified.stdout))
                    self.assertIn(b"Signature verification OK", verified.stdout)
                    other = run(["sbverify", "--cert", self.other_secure_boot[0], program], stderr=subprocess.STDOUT)
                    self.assertNotEqual(other.returncode, 0, "verified with another certificate")

    def programs_in(self, name, folder):
        """The SHA-256 of each program in an artefact, taken out by the tools of its kind."""
        path = os.path.join(self.artefacts, name)
        kind = self.kinds[name]
        if kind == "deb":
            succeed(["dpkg-deb", "-x", path, folder])
            found = [os.path.join(folder, "usr/bin/whichcpu")]
        elif kind == "rpm":
            return [rpm_query(path, "[%{FILENAMES} %{FILEDIGESTS}\n]").split("/usr/bin/whichcpu ")[1].split()[0]]
        elif kind == "zip":
            with zipfile.ZipFile(path) as archive:
                return [hashlib.sha256(archive.read(member)).hexdigest()
                        for member in archive.namelist() if member.endswith(".exe")]
        elif kind == "msi":
            found = [msi_extract(path, folder, "whichcpu.exe")]
        elif kind == "image":
            found = [os.path.join(self.unpack_image(arch, os.path.join(folder, arch)), "whichcpu")
                     for arch in self.image_presets]
        elif kind in ("efi", "bios"):
            found = [path]
        elif kind in ("boot-deb", "boot-rpm"):
            found = [os.path.join(folder, file) for file in self.boot_package_files(name, folder)
                     if file.startswith("boot/")]
        elif kind == "dos":
            with zipfile.ZipFile(path) as archive:
                return [hashlib.sha256(archive.read("WHICHCPU.COM")).hexdigest()]
        elif kind in ("boot-disk", "boot-iso"):
            found = [os.path.join(folder, file) for file in self.boot_image_files(name, folder)
                     if file.startswith("EFI/BOOT/") or file == "bios.bin"]
            if kind == "boot-disk":  # the BIOS program in the first sectors, the disk's own bytes blanked
                bios, = (name for name, kind, *_ in self.manifest if kind == "bios")
                with open(path, "rb") as image:
                    held = bytearray(image.read(os.path.getsize(os.path.join(self.artefacts, bios))))
                held[DISK_OWN] = bytes(DISK_OWN.stop - DISK_OWN.start)
                found.append(os.path.join(folder, "bios sectors"))
                with open(found[-1], "wb") as sectors:
                    sectors.write(held)
        else:
            found = []
        return sorted(hashlib.sha256(open(program, "rb").read()).hexdigest() for program in found)

    def test_bill_of_materials_is_valid_cyclonedx(self):
        # Against the CycloneDX project's own schema (tests/fixtures/cyclonedx-schema), by
        # a validator that knows JSON Schema.
        self.assertEqual(self.bom["specVersion"], "1.5")
        document = os.path.join(self.artefacts, f"whichcpu-{self.build.version}.cdx.json")
        fixtures = os.path.join(self.build.source, "tests/fixtures")
        valid = run([os.path.join(fixtures, "cyclonedx-valid"), os.path.join(fixtures, "cyclonedx-schema"), document],
                    stderr=subprocess.STDOUT)
        self.assertEqual(valid.returncode, 0, valid.stdout.decode())

    def test_bill_of_materials_names_every_artefact_and_program_by_its_hash(self):
        artefacts = {component["name"]: component for component in self.bom["components"]
                     if component["type"] == "file"}
        self.assertEqual(sorted(artefacts), sorted({name for name, kind, *_ in self.manifest if kind != "bom"}))
        for name, component in artefacts.items():
            with self.subTest(artefact=name), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(self.artefacts, name), "rb") as artefact:
                    self.assertEqual(component["hashes"], [{"alg": "SHA-256",
                                                            "content": hashlib.sha256(artefact.read()).hexdigest()}])
                listed = sorted(program["hashes"][0]["content"] for program in component.get("components", []))
                self.assertEqual(listed, self.programs_in(name, folder))
        commit = succeed(["git", "-C", self.build.source, "rev-parse", "HEAD"]).decode().strip()
        self.assertEqual(self.bom["metadata"]["component"]["pedigree"]["commits"], [{"uid": commit}])
        # What it does not list, and why: the signatures beside SHA256SUMS and the repositories.
        left_out, = (p["value"] for p in self.bom["metadata"]["properties"] if p["name"] == "whichcpu:left-out")
        for name in ["SHA256SUMS.asc"] + [folder + "/" for folder in REPOSITORIES]:
            self.assertIn(name, left_out)
        self.assertEqual(self.bom["metadata"]["timestamp"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(commit_date(self.build.source))))

    def test_each_programs_components_are_what_its_link_map_shows(self):
        # The link map of the build that made each program, read here on its own: the
        # archive members and the objects that the linker took, and the Debian package
        # of each file.
        libraries = {component["bom-ref"]: component for component in self.bom["components"]
                     if component["type"] == "library"}
        packages = {ref: dict(p.values() for p in library["properties"])["whichcpu:debian-package"]
                    for ref, library in libraries.items()}
        programs = {program["bom-ref"]: program for component in self.bom["components"]
                    for program in component.get("components", [])}
        # One program for each line of the manifest that names a preset.
        self.assertEqual(len(programs), len([line for line in self.manifest if line[2]]))
        for dependency in self.bom["dependencies"]:
            program = programs[dependency["ref"]]
            preset = next(p["value"] for p in program["properties"] if p["name"] == "whichcpu:preset")
            with self.subTest(program=dependency["ref"]):
                link_map = os.path.join(self.sources[0], "build", preset, "whichcpu.map")
                owners = {}  # the package's name: as dpkg names it, with its architecture
                for path in LINKED_CODE.linked_files(link_map):
                    owner = LINKED_CODE.owning_package(path.split("(", 1)[0])
                    if owner is not None:
                        owners[owner.split(":")[0]] = owner
                listed = {packages[ref].split()[0] for ref in dependency["dependsOn"]}
                self.assertEqual(listed, set(owners))
                # Every program links code of others but the real-mode ones, which have
                # no C library and no start-up code but their own.
                real_mode = description_of(os.path.join(self.sources[0], "build", preset)).system in ("bios", "dos")
                self.assertEqual(bool(listed), not real_mode)
                self.assertEqual({packages[ref].split()[0]: libraries[ref]["licenses"] for ref in dependency["dependsOn"]},
                                 {name: spdx_licences(licence_of_package(owner)) for name, owner in owners.items()})

    def test_each_image_is_the_program_alone_and_prints_the_report(self):
        for arch, preset in self.image_presets.items():
            with self.subTest(platform=arch):
                image = ["--override-os", "linux", "--override-arch", arch, f"oci-archive:{self.image}"]
                self.assertEqual(len(json.loads(succeed(["skopeo", "inspect"] + image))["Layers"]), 1)
                config = json.loads(succeed(["skopeo", "inspect", "--config"] + image))
                self.assertEqual(config["config"], {"Entrypoint": ["/whichcpu"]})
                self.assertLessEqual(set(config), {"created", "architecture", "os", "config", "rootfs"})
                # Unpacked by umoci, as a runtime would, and its entrypoint run in that root.
                with tempfile.TemporaryDirectory() as folder:
                    root = self.unpack_image(arch, folder)
                    self.assertEqual(files_under(root), ["LICENSE", "NOTICES", "whichcpu"])
                    with open(os.path.join(root, "NOTICES")) as notices:
                        self.assertIn("Rich Felker", notices.read())
                    program = os.path.join(self.sources[0], "build", preset, "whichcpu")
                    with open(os.path.join(root, "whichcpu"), "rb") as in_root, open(program, "rb") as built:
                        self.assertTrue(in_root.read() == built.read(), "not the program the preset built")
                    in_image = run(chroot_command() + [root] + config["config"]["Entrypoint"], env={})
                on_host = run([program])
                self.assertEqual((in_image.stdout, in_image.stderr, in_image.returncode),
                                 (on_host.stdout, on_host.stderr, on_host.returncode))
                self.assertIn(b"Vendor reported:", in_image.stdout)

    def test_image_runs_in_a_container_runtime(self):
        for tool in ("podman", "crun", "unshare"):
            require_tool(tool)
        # crun without cgroups, in a mount namespace of its own whose /sys/fs/cgroup is
        # an empty tmpfs: the machines the tests run on have cgroups v1 and v2 side by
        # side (which crun refuses) or, in a chroot, none mounted at all (which crun and
        # runc refuse); and limits no higher than the test's own, which podman would
        # otherwise raise, as an unprivileged sandbox forbids.
        without_cgroups = ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs cgroups /sys/fs/cgroup && exec "$@"', "sh"]
        # podman's own clean-up may still be writing to its store when it returns.
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as store:
            podman = ["podman", "--storage-driver", "vfs", "--root", os.path.join(store, "root"),
                      "--runroot", os.path.join(store, "run"), "--runtime", "crun"]
            succeed(podman + ["load", "--quiet", "--input", self.image])
            result = run(without_cgroups + podman + ["run", "--cgroups=disabled", "--rm", "--network", "none",
                                                     "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024",
                                                     f"whichcpu:{self.build.version}"])
        if result.returncode in (1, 32, 125, 126, 127) and not result.stdout:
            # unshare's, mount's or podman's own statuses: the container did not start.
            missing(f"a container runtime that starts here ({result.stderr.decode().strip()})")
        on_host = run([os.path.join(self.sources[0], "build", self.image_presets["amd64"], "whichcpu")])
        self.assertEqual((result.stdout, result.returncode), (on_host.stdout, on_host.returncode))


if __name__ == "__main__":
    main(__doc__, [ReleaseCommand])
