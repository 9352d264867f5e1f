#!/usr/bin/python3
"""scripts/release as a maintainer runs it, with throwaway keys of every kind: twice
from two copies of the sources in other folders at other times, and a third time
time-stamped (`ReleaseCommand`, the release-command preset). Here: the runs, every
artefact and the same SHA256SUMS, the manifest, and the README's file table against
it. What each kind of artefact must be is a part of ReleaseCommand in a file of its
own, which reads the same runs: the signatures, each against its key and no other
(release_signatures.py); the apt and RPM repositories (release_repositories.py); the
boot images and the boot package (release_boot_media.py); the bill of materials
(release_bill_of_materials.py); the container image (release_container_image.py)."""
import concurrent.futures
import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import main
from packing import copy_of_the_sources, files_under, in_two_copies, self_signed_certificate, without_source_date_epoch
from tools import require_seabios, require_tool, succeed
from release_bill_of_materials import BillOfMaterials
from release_boot_media import BootMedia
from release_container_image import ContainerImage
from release_fixtures import Registry, TimeStampingAuthority, authenticode_key, openpgp_key
from release_repositories import Repositories
from release_signatures import OPENPGP_FILES, REPOSITORIES, Signatures


class ReleaseCommand(Signatures, Repositories, BootMedia, BillOfMaterials, ContainerImage, unittest.TestCase):
    """scripts/release: every artefact in one folder with SHA256SUMS, the same from two
    copies of the sources in other folders at other times; the manifest that lists
    them; and each part's checks of what they hold."""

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
        # The other key's public key, which a check must refuse.
        cls.another_key = os.path.join(cls.scratch.name, "another.gpg")
        succeed(["gpg", "--batch", "--export", "--output", cls.another_key, cls.keys["another"][1]],
                env=dict(os.environ, GNUPGHOME=cls.keys["another"][0]))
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

    def test_manifest_lists_every_artefact_a_release_must_hold(self):
        # Written out here, not worked out from the presets: a build that stops
        # shipping, or a kind it stops packing, fails this.
        self.assertEqual(sorted(self.manifest), sorted(
            (name.format(version=self.build.version), kind, preset, platform) for name, kind, preset, platform in [
                ("whichcpu_{version}_amd64.deb", "deb", "linux-x64-static", "linux/amd64"),
                ("whichcpu-{version}-1.x86_64.rpm", "rpm", "linux-x64-static", "linux/amd64"),
                ("whichcpu_{version}_i386.deb", "deb", "linux-x86-static", "linux/386"),
                ("whichcpu-{version}-1.i686.rpm", "rpm", "linux-x86-static", "linux/386"),
                ("whichcpu-{version}-oci.tar", "image", "linux-x64-static", "linux/amd64"),
                ("whichcpu-{version}-oci.tar", "image", "linux-x86-static", "linux/386"),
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
                ("whichcpu-{version}-secure-boot.der", "secure-boot-cert", "", "any"),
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


if __name__ == "__main__":
    main(__doc__, [ReleaseCommand])
