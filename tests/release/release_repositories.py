"""The release's apt and RPM repositories (`Repositories`, a part of release.py's
ReleaseCommand): apt and dnf install from them into roots of their own, upgrade
through a repository one version on, and refuse what is not signed."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from packing import build_preset, commit_date, next_version, pack, sources_of_version, without_source_date_epoch
from tools import require_tool, run, shown, succeed


def flip_a_byte(path, after):
    """Changes one byte of a file: the first after the text `after`."""
    with open(path, "r+b") as file:
        text = bytearray(file.read())
        text[text.index(after) + len(after) + 2] ^= 1
        file.seek(0)
        file.write(text)


class Repositories:
    """The release's apt and RPM repositories, a part of ReleaseCommand: read off
    the releases that its setUpClass makes."""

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

    def assert_reports_as_on_host(self, root):
        """The program installed in `root` reports what the release build's reports here."""
        on_host = run([os.path.join(self.sources[0], "build/linux-x64-static/whichcpu")])
        from_root = run([os.path.join(root, "usr/bin/whichcpu")])
        self.assertEqual((from_root.stdout, from_root.returncode), (on_host.stdout, on_host.returncode))

    def test_apt_installs_from_the_signed_apt_repository_and_refuses_what_is_not_signed(self):
        require_tool("apt-get")
        repository = os.path.join(self.artefacts, "apt")
        with tempfile.TemporaryDirectory() as folder:
            apt = self.apt_in(os.path.join(folder, "root"), repository)
            updated = apt("update")
            self.assertEqual(updated.returncode, 0, shown(updated.stdout))
            installed = apt("-y", "install", "whichcpu")
            self.assertEqual(installed.returncode, 0, shown(installed.stdout))
            self.assert_reports_as_on_host(os.path.join(folder, "root"))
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
            build = os.path.join(source, "build/linux-x64-static")
            build_preset("linux-x64-static", source, build)
            deb, rpm = (pack(build, kind, os.path.join(folder, "packed", kind), env) for kind in ("deb", "rpm"))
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
            self.assert_reports_as_on_host(os.path.join(folder, "root"))
            # A changed byte in repomd.xml breaks the repository's signature.
            tampered = shutil.copytree(repository, os.path.join(folder, "tampered"))
            flip_a_byte(os.path.join(tampered, "repodata/repomd.xml"), b"<revision>")
            self.assertNotEqual(self.dnf_install(tampered, os.path.join(folder, "root-tampered")).returncode, 0)
            # The RPM as CPack packs it, unsigned, in a repository that is itself signed.
            unsigned = os.path.join(folder, "unsigned")
            os.makedirs(unsigned)
            pack(os.path.join(self.sources[0], "build/linux-x64-static"), "rpm", unsigned, without_source_date_epoch())
            succeed(["createrepo_c", "--quiet", "--no-database", unsigned])
            succeed(["gpg", "--batch", "--local-user", self.keys["maintainer"][1], "--armor", "--detach-sign",
                     os.path.join(unsigned, "repodata/repomd.xml")], env=dict(os.environ, GNUPGHOME=self.keys["maintainer"][0]))
            refused = self.dnf_install(unsigned, os.path.join(folder, "root-unsigned"))
            self.assertNotEqual(refused.returncode, 0, "an unsigned RPM installed")
            self.assertIn(b"not signed", refused.stdout)
