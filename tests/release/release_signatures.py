"""The release's signatures (`Signatures`, a part of release.py's ReleaseCommand),
each checked against its key and no other: Authenticode on the Windows programs and
MSIs, SHA-256 throughout, its time stamps against their authority, and each signed
program the reproducible build with its signature attached; the signed MSIs installed
under Wine; OpenPGP on the checksums and on the RPMs; Secure Boot on each UEFI program
alone and in both boot images; the container image pulled under a signature policy
from a registry of the test's own."""

import contextlib
import itertools
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import shim
from harness import description_of
from packing import msi_extract, pack, rpm_query, without_source_date_epoch
from tools import require_tool, run, shown, succeed
from wine_instance import WineInstance


# What the release puts beside SHA256SUMS when it signs: packaging/openpgp-sign, and
# the repositories and the tree that it signs (packaging/apt-repository,
# packaging/image-signatures, packaging/rpm-repository).
OPENPGP_FILES = ["SHA256SUMS.asc", "whichcpu-archive-keyring.gpg", "whichcpu-release-key.asc"]
REPOSITORIES = ["apt", "image-signatures", "rpm"]


class Signatures:
    """The release's signatures, against their keys, a part of ReleaseCommand: read
    off the releases that its setUpClass makes."""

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
                unsigned_zip = pack(os.path.join(source, "build", preset), "zip", os.path.join(folder, "zip"),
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
                self.assertNotEqual(run(verifier + [self.another_key, signature, sums]).returncode, 0, "another key")
        with open(os.path.join(self.artefacts, "whichcpu-release-key.asc")) as armoured:
            self.assertTrue(armoured.read().startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----"))

    def test_each_signed_rpm_is_the_reproducible_build_and_its_signature(self):
        # The digests of the header and the payload that a signature covers: those of the
        # RPM that CPack packs, unsigned, from the same build; for the boot package, of
        # the one that packaging/boot-package makes of the same builds' released programs.
        digests = "%{SHA256HEADER} %{PAYLOADDIGEST}"
        rpms = {name: (kind, preset) for name, kind, preset, _ in self.manifest if kind in ("rpm", "boot-rpm")}
        for name, (kind, preset) in sorted(rpms.items()):
            with self.subTest(artefact=name), tempfile.TemporaryDirectory() as folder:
                if kind == "rpm":
                    unsigned = pack(os.path.join(self.sources[0], "build", preset), "rpm", folder,
                                    without_source_date_epoch())
                else:
                    unsigned = self.unsigned_boot_package("rpm", folder)
                released = os.path.join(self.artefacts, name)
                self.assertEqual(rpm_query(released, digests), rpm_query(unsigned, digests))
                self.assertNotEqual(rpm_query(released, "%{RSAHEADER}%{DSAHEADER}"), "(none)(none)")
                self.assertEqual(rpm_query(unsigned, "%{RSAHEADER}%{DSAHEADER}"), "(none)(none)")

    def test_each_uefi_program_alone_and_in_both_images_is_signed_for_secure_boot(self):
        # With the release's Secure Boot key, checked by sbverify against the certificate
        # that the release ships (DER, made PEM here for sbverify), which is the
        # maintainer's; another certificate is refused.
        with tempfile.TemporaryDirectory() as folder:
            shipped, = (name for name, kind, *_ in self.manifest if kind == "secure-boot-cert")
            certificate = os.path.join(folder, "shipped.pem")
            succeed(["openssl", "x509", "-inform", "DER", "-in", os.path.join(self.artefacts, shipped),
                     "-out", certificate])
            self.assertEqual(*(succeed(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem])
                               for pem in (certificate, self.secure_boot[0])))
            programs = [os.path.join(self.artefacts, name) for name, kind, *_ in self.manifest if kind == "efi"]
            for name in sorted({name for name, kind, *_ in self.manifest if kind in ("boot-disk", "boot-iso")}):
                # Each program as shim's second stage; shim and MokManager are Debian's, signed by others.
                programs += [os.path.join(folder, name, file) for file in
                             self.boot_image_files(name, os.path.join(folder, name))
                             if file in {f"EFI/BOOT/{boot.second_stage}" for boot in shim.BOOT_FILES.values()}]
            self.assertEqual(len(programs), 6)  # two programs, each alone and in two images
            for program in programs:
                with self.subTest(program=os.path.relpath(program, folder if program.startswith(folder) else self.artefacts)):
                    verified = run(["sbverify", "--cert", certificate, program], stderr=subprocess.STDOUT)
                    self.assertEqual(verified.returncode, 0, shown(verified.stdout))
                    self.assertIn(b"Signature verification OK", verified.stdout)
                    other = run(["sbverify", "--cert", self.other_secure_boot[0], program], stderr=subprocess.STDOUT)
                    self.assertNotEqual(other.returncode, 0, "verified with another certificate")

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
                                          ("another key", pull(arch, key=self.another_key))):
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
