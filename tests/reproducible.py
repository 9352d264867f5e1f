#!/usr/bin/env python3
"""The same bytes from the same sources: two builds of a preset from copies of the
sources in other folders at other times (`Reproducible`), the source tarball
(`SourceTarball`), and scripts/release run twice from two copies (`ReleaseCommand`,
the release-command preset): every artefact, the same SHA256SUMS, the container
image and the bill of materials."""
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest
import zipfile

from harness import chroot_command, main, require_tool, run, succeed
from packages import (LinuxPackages, WindowsPackages, add_build_arguments, build_msi, build_preset, commit_date,
                      copy_of_the_sources, files_under, msi_extract, pack, rpm_query)


class Reproducible(unittest.TestCase):
    """Two builds of the same sources, in other folders and at other times, give the
    same bytes."""

    def generators(self):
        if self.build.not_packed:
            return []
        return (WindowsPackages if self.build.windows else LinuxPackages).GENERATORS

    def build_copy(self, folder):
        source = copy_of_the_sources(self.build.source, folder)
        build = os.path.join(source, "build", self.build.preset)
        build_preset(self.build.preset, source, build)
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        packages = [pack(build, generator, os.path.join(build, "pack", generator), env)
                    for generator in self.generators()]
        if self.build.windows and not self.build.not_packed:
            packages.append(build_msi(build, env))
        program = os.path.join(build, "whichcpu.exe" if self.build.windows else "whichcpu")
        return {os.path.basename(path): open(path, "rb").read() for path in [program] + packages}

    def test_two_builds_give_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            first_build = self.build_copy(os.path.join(first, "a"))
            time.sleep(1.5)  # the second build starts at another second of the clock
            second_build = self.build_copy(os.path.join(second, "second", "deeper"))
        self.assertEqual(sorted(first_build), sorted(second_build))
        for name, contents in first_build.items():
            with self.subTest(artefact=name):
                self.assertTrue(contents == second_build[name], f"{name} differs between two builds")


def tarball_files(tarball):
    with tarfile.open(tarball) as archive:
        return sorted(member.name for member in archive.getmembers() if member.isfile())


class SourceTarball(unittest.TestCase):
    def test_holds_the_commit_and_builds_and_passes_its_tests(self):
        succeed(["cmake", "--build", self.build.build, "--target", "dist"])
        tarball = os.path.join(self.build.build, f"whichcpu-{self.build.version}.tar.gz")
        top = f"whichcpu-{self.build.version}"
        tracked = succeed(["git", "-C", self.build.source, "ls-files"]).decode().split()
        self.assertEqual(tarball_files(tarball), sorted(f"{top}/{name}" for name in tracked))
        with tempfile.TemporaryDirectory() as folder:
            with tarfile.open(tarball) as archive:
                archive.extractall(folder)
            source = os.path.join(folder, top)
            with open(os.path.join(source, "packaging/source-date")) as stamp:
                self.assertEqual(int(stamp.read()), commit_date(self.build.source))
            for step in (["cmake", "--preset", "default"], ["cmake", "--build", "--preset", "default"],
                         ["ctest", "--preset", "default"]):
                result = run(step, cwd=source, stderr=subprocess.STDOUT, timeout=1800)
                self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")[-4000:])

    def test_cpacks_source_package_holds_the_same_files(self):
        succeed(["cmake", "--build", self.build.build, "--target", "dist"])
        name = f"whichcpu-{self.build.version}.tar.gz"
        with tempfile.TemporaryDirectory() as folder:
            dist = os.path.join(folder, name)
            shutil.move(os.path.join(self.build.build, name), dist)
            succeed(["cmake", "--build", self.build.build, "--target", "package_source"])
            self.assertEqual(tarball_files(os.path.join(self.build.build, name)), tarball_files(dist))


class ReleaseCommand(unittest.TestCase):
    """scripts/release: every artefact in one folder with SHA256SUMS, the same from two
    copies of the sources in other folders at other times; the container image in it."""

    ARTEFACTS = ["SHA256SUMS", "whichcpu-{v}-1.i686.rpm", "whichcpu-{v}-1.x86_64.rpm", "whichcpu-{v}-oci.tar",
                 "whichcpu-{v}-windows-x64.zip", "whichcpu-{v}-windows-x86.zip", "whichcpu-{v}-windows-x64.msi",
                 "whichcpu-{v}-windows-x86.msi", "whichcpu-{v}.tar.gz", "whichcpu-{v}.cdx.json",
                 "whichcpu_{v}_amd64.deb", "whichcpu_{v}_i386.deb"]
    PLATFORMS = {"amd64": "release", "386": "release-x86"}

    @classmethod
    def setUpClass(cls):
        for tool in ("rpmbuild", "buildah", "skopeo", "umoci", "sha256sum", "wixl", "msibuild", "faketime",
                     "msiextract", "dpkg-deb"):
            require_tool(tool)
        cls.scratch = tempfile.TemporaryDirectory()
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        cls.sources = [copy_of_the_sources(cls.build.source, os.path.join(cls.scratch.name, place))
                       for place in ("one", os.path.join("two", "deeper"))]
        # Side by side, the second started at another second of the clock.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            runs = []
            for source in cls.sources:
                runs.append(pool.submit(succeed, [os.path.join(source, "scripts/release")], cwd=source, env=env,
                                        timeout=1800))
                time.sleep(1.5)
            for release in runs:
                release.result()
        cls.folders = [os.path.join(source, "build/artefacts") for source in cls.sources]
        cls.artefacts = cls.folders[0]
        cls.image = os.path.join(cls.artefacts, f"whichcpu-{cls.build.version}-oci.tar")
        with open(os.path.join(cls.artefacts, f"whichcpu-{cls.build.version}.cdx.json")) as text:
            cls.bom = json.load(text)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_every_artefact_and_the_same_checksums_from_two_runs(self):
        self.assertEqual(sorted(os.listdir(self.artefacts)), sorted(a.format(v=self.build.version) for a in self.ARTEFACTS))
        sums = [open(os.path.join(folder, "SHA256SUMS")).read() for folder in self.folders]
        self.assertEqual(sums[0], sums[1])
        self.assertEqual(sorted(line.split("  ", 1)[1] for line in sums[0].splitlines()),
                         sorted(a.format(v=self.build.version) for a in self.ARTEFACTS if a != "SHA256SUMS"))
        succeed(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=self.artefacts)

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

    def programs_in(self, name, folder):
        """The SHA-256 of each program in an artefact, taken out by the tools of its kind."""
        path = os.path.join(self.artefacts, name)
        if name.endswith(".deb"):
            succeed(["dpkg-deb", "-x", path, folder])
            found = [os.path.join(folder, "usr/bin/whichcpu")]
        elif name.endswith(".rpm"):
            return [rpm_query(path, "[%{FILENAMES} %{FILEDIGESTS}\n]").split("/usr/bin/whichcpu ")[1].split()[0]]
        elif name.endswith(".zip"):
            with zipfile.ZipFile(path) as archive:
                return [hashlib.sha256(archive.read(member)).hexdigest()
                        for member in archive.namelist() if member.endswith(".exe")]
        elif name.endswith(".msi"):
            found = [msi_extract(path, folder, "whichcpu.exe")]
        elif name.endswith("-oci.tar"):
            found = [os.path.join(self.unpack_image(arch, os.path.join(folder, arch)), "whichcpu")
                     for arch in self.PLATFORMS]
        else:
            found = []
        return sorted(hashlib.sha256(open(program, "rb").read()).hexdigest() for program in found)

    def test_bill_of_materials_is_valid_cyclonedx(self):
        # Against the CycloneDX project's own schema (tests/cyclonedx-schema), by a
        # validator that knows JSON Schema.
        self.assertEqual(self.bom["specVersion"], "1.5")
        document = os.path.join(self.artefacts, f"whichcpu-{self.build.version}.cdx.json")
        valid = run([os.path.join(self.build.source, "tests/cyclonedx-valid"),
                     os.path.join(self.build.source, "tests/cyclonedx-schema"), document], stderr=subprocess.STDOUT)
        self.assertEqual(valid.returncode, 0, valid.stdout.decode())

    def test_bill_of_materials_names_every_artefact_and_program_by_its_hash(self):
        artefacts = {component["name"]: component for component in self.bom["components"]
                     if component["type"] == "file"}
        self.assertEqual(sorted(artefacts), sorted(a.format(v=self.build.version) for a in self.ARTEFACTS
                                                   if a not in ("SHA256SUMS", "whichcpu-{v}.cdx.json")))
        for name, component in artefacts.items():
            with self.subTest(artefact=name), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(self.artefacts, name), "rb") as artefact:
                    self.assertEqual(component["hashes"], [{"alg": "SHA-256",
                                                            "content": hashlib.sha256(artefact.read()).hexdigest()}])
                listed = sorted(program["hashes"][0]["content"] for program in component.get("components", []))
                self.assertEqual(listed, self.programs_in(name, folder))
        commit = succeed(["git", "-C", self.build.source, "rev-parse", "HEAD"]).decode().strip()
        self.assertEqual(self.bom["metadata"]["component"]["pedigree"]["commits"], [{"uid": commit}])
        self.assertEqual(self.bom["metadata"]["timestamp"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(commit_date(self.build.source))))

    def test_each_programs_components_are_what_its_link_map_shows(self):
        # The link map of the build that made each program, read here on its own: the
        # archive members and the objects that the linker took, and the Debian package
        # of each file.
        packages = {component["bom-ref"]: dict(p.values() for p in component["properties"])["whichcpu:debian-package"]
                    for component in self.bom["components"] if component["type"] == "library"}
        programs = {program["bom-ref"]: program for component in self.bom["components"]
                    for program in component.get("components", [])}
        self.assertEqual(len(programs), 10)  # two .debs, RPMs, zips, MSIs and images
        for dependency in self.bom["dependencies"]:
            program = programs[dependency["ref"]]
            preset = next(p["value"] for p in program["properties"] if p["name"] == "whichcpu:preset")
            with self.subTest(program=dependency["ref"]):
                with open(os.path.join(self.sources[0], "build", preset, "whichcpu.map")) as text:
                    link_map = text.read()
                files = set(re.findall(r"(?m)^(/[^\s(]+)\(", link_map)) | set(re.findall(r"(?m)^LOAD (/\S+\.o)$", link_map))
                owners = set()
                for file in files:
                    owner = succeed(["dpkg-query", "-S", os.path.normpath(file)]).decode().splitlines()[0]
                    owners.add(owner.rsplit(": ", 1)[0].split(":")[0])
                listed = {packages[ref].split()[0] for ref in dependency["dependsOn"]}
                self.assertEqual(listed, owners)
                self.assertTrue(listed)

    def test_each_image_is_the_program_alone_and_prints_the_report(self):
        for arch, preset in self.PLATFORMS.items():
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

    def test_image_runs_in_a_container_runtime_where_one_starts(self):
        require_tool("podman")
        # podman's own clean-up may still be writing to its store when it returns.
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as store:
            podman = ["podman", "--storage-driver", "vfs", "--root", os.path.join(store, "root"),
                      "--runroot", os.path.join(store, "run")]
            succeed(podman + ["load", "--quiet", "--input", self.image])
            result = run(podman + ["run", "--rm", "--network", "none", f"whichcpu:{self.build.version}"])
        if result.returncode in (125, 126, 127) and not result.stdout:
            # podman's own statuses: the container did not start (here: crun may not set
            # resource limits, and no cgroup controllers are available).
            self.skipTest(f"podman cannot start a container here: {result.stderr.decode().strip()}")
        on_host = run([os.path.join(self.sources[0], "build/release/whichcpu")])
        self.assertEqual((result.stdout, result.returncode), (on_host.stdout, on_host.returncode))


if __name__ == "__main__":
    main(__doc__, [Reproducible, SourceTarball, ReleaseCommand], add_build_arguments)
