"""The release's bill of materials (`BillOfMaterials`, a part of release.py's
ReleaseCommand): valid CycloneDX, every artefact and every program in it by its hash
(each program taken out here by the tools of its kind), and each program's components
what its link map shows."""

import hashlib
import os
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import shim
from disk_image import bios_program_sectors
from harness import description_of
from packing import commit_date, msi_extract, packaging_script, rpm_query
from tools import run, succeed
from release_signatures import REPOSITORIES


# packaging/linked-code.py, which reads a link map and the copyright files of the
# packages it names (this file's Python, Debian's own, can load it).
LINKED_CODE = packaging_script("linked-code.py")


def licence_of_package(package):
    """The SPDX licence of a Debian package's code as a whole, as linked-code.py reads
    it off the package's copyright file."""
    source = LINKED_CODE.package_fields(package)["source"]
    return LINKED_CODE.licence_of(f"/usr/share/doc/{package.split(':')[0]}/copyright", source)[0]


def spdx_licences(spdx):
    """A licence as CycloneDX lists it: an identifier alone, or an expression."""
    return [{"expression": spdx}] if " " in spdx else [{"license": {"id": spdx}}]


class BillOfMaterials:
    """The release's bill of materials, a part of ReleaseCommand: read off the
    releases that its setUpClass makes."""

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
            second_stages = {f"EFI/BOOT/{boot.second_stage}" for boot in shim.BOOT_FILES.values()}
            found = [os.path.join(folder, file) for file in self.boot_image_files(name, folder)
                     if file in second_stages or file == "bios.bin"]
            if kind == "boot-disk":  # the BIOS program in the first sectors, the disk's own bytes blanked
                bios, = (name for name, kind, *_ in self.manifest if kind == "bios")
                found.append(os.path.join(folder, "bios sectors"))
                with open(found[-1], "wb") as sectors:
                    sectors.write(bios_program_sectors(path, os.path.getsize(os.path.join(self.artefacts, bios))))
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
                listed = sorted(program["hashes"][0]["content"] for program in component.get("components", [])
                                if program["name"] == "whichcpu")
                self.assertEqual(listed, self.programs_in(name, folder))
        commit = succeed(["git", "-C", self.build.source, "rev-parse", "HEAD"]).decode().strip()
        self.assertEqual(self.bom["metadata"]["component"]["pedigree"]["commits"], [{"uid": commit}])
        # What it does not list, and why: the signatures beside SHA256SUMS and the repositories.
        left_out, = (p["value"] for p in self.bom["metadata"]["properties"] if p["name"] == "whichcpu:left-out")
        for name in ["SHA256SUMS.asc"] + [folder + "/" for folder in REPOSITORIES]:
            self.assertIn(name, left_out)
        self.assertEqual(self.bom["metadata"]["timestamp"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(commit_date(self.build.source))))

    def test_bill_of_materials_names_each_file_of_a_debian_package_in_the_boot_images(self):
        # shim and MokManager, where each boot image holds them: the package, its version
        # as dpkg gives it (or the unpacked package's control file, packaging/shim.py),
        # and the SHA-256 of the file as the package holds it.
        images = sorted({name for name, kind, *_ in self.manifest if kind in ("boot-disk", "boot-iso")})
        expected = {}
        for boot_name, boot in shim.BOOT_FILES.items():
            for held, file in boot.debian.items():
                path, version = shim.located(file)
                with open(path, "rb") as packaged:
                    expected[f"/EFI/BOOT/{held}"] = (file.package, version,
                                                     f"pkg:deb/debian/{file.package}@{version}?arch={file.architecture}",
                                                     hashlib.sha256(packaged.read()).hexdigest())
        self.assertEqual(len(expected), 4)
        for component in self.bom["components"]:
            if component["name"] not in images:
                continue
            with self.subTest(image=component["name"]):
                listed = {dict((p["name"], p["value"]) for p in file["properties"])["whichcpu:path"]:
                          (file["name"], file["version"], file["purl"], file["hashes"][0]["content"])
                          for file in component["components"] if file["name"] != "whichcpu"}
                self.assertEqual(listed, expected)

    def test_each_programs_components_are_what_its_link_map_shows(self):
        # The link map of the build that made each program, read here on its own: the
        # archive members and the objects that the linker took, and the Debian package
        # of each file.
        libraries = {component["bom-ref"]: component for component in self.bom["components"]
                     if component["type"] == "library"}
        packages = {ref: dict(p.values() for p in library["properties"])["whichcpu:debian-package"]
                    for ref, library in libraries.items()}
        programs = {program["bom-ref"]: program for component in self.bom["components"]
                    for program in component.get("components", []) if program["name"] == "whichcpu"}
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
                real_mode = description_of(os.path.join(self.sources[0], "build", preset)).program_kind in (
                    "bios-boot-program", "dos-com")
                self.assertEqual(bool(listed), not real_mode)
                self.assertEqual({packages[ref].split()[0]: libraries[ref]["licenses"] for ref in dependency["dependsOn"]},
                                 {name: spdx_licences(licence_of_package(owner)) for name, owner in owners.items()})
