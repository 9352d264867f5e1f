#!/usr/bin/env python3
"""sbom.py ARTEFACTS --builds BUILD_ROOT --version VERSION --commit SHA --epoch SECONDS

Writes ARTEFACTS/whichcpu-<version>.cdx.json: the release's software bill of
materials in CycloneDX 1.5 JSON, for the artefacts that ARTEFACTS/MANIFEST lists with
the preset that built each program and its platform (scripts/release writes it). It
names each artefact with its SHA-256, each program
inside it (taken out of the artefact) with its SHA-256, each file that a boot image
takes from a Debian package (shim, MokManager) with the package's version and the
file's SHA-256, the code linked into each
program besides its own (from linked.json, which packaging/linked-code.py reads off
the link map of the build that made the program), the tools of those builds, and the
source commit. Nothing in it is drawn at random or read off the clock.
It names the signed artefacts by their digests as released, signatures included, and
says in the document (LEFT_OUT) what it leaves out and why."""
import argparse
import datetime
import gzip
import hashlib
import io
import json
import os
import subprocess
import tarfile
import tempfile
import uuid
import zipfile

import build_description
import disk_image
import shim

# What the release signs after the bill of materials or beside its artefacts, and why
# none of it is listed.
LEFT_OUT = ("SHA256SUMS.asc and the release's public keys are not listed: this document is itself in the "
            "SHA256SUMS that they sign. The apt and RPM repositories (apt/, rpm/) are not listed: they hold the "
            "packages listed here, with the same digests, and their indexes are covered by their own signatures.")
# Said as well when the release signed its container image: the lookaside tree of those
# signatures (packaging/image-signatures).
IMAGE_SIGNATURES = "image-signatures"
LEFT_OUT_IMAGE_SIGNATURES = (f" The container image's signatures ({IMAGE_SIGNATURES}/) are not listed: they sign the "
                             "image index and each platform's manifest of the OCI archive listed here, for the "
                             "registry that serves it, and are served beside it.")
# The namespace of the serial number, which is made from the artefacts' names and
# checksums: the same release, the same serial number.
SERIAL_NAMESPACE = uuid.UUID("6f0c3a4e-8a6b-5d2e-9b1f-2c7d4e5a6b70")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def cpio_member(archive, name):
    """One file of a cpio archive in the "newc" format that rpm2cpio writes."""
    offset = 0
    while True:
        header = archive[offset:offset + 110]
        size, name_size = int(header[54:62], 16), int(header[94:102], 16)
        member = archive[offset + 110:offset + 110 + name_size - 1].decode()
        start = (offset + 110 + name_size + 3) & ~3
        if member == "TRAILER!!!":
            raise KeyError(name)
        if member == name:
            return archive[start:start + size]
        offset = (start + size + 3) & ~3


def package_member(path, kind, member):
    """One file of a Debian package or an RPM, by its path without the leading /."""
    if kind.endswith("deb"):
        payload = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], stdout=subprocess.PIPE, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(payload)) as archive:
            return archive.extractfile("./" + member).read()
    payload = subprocess.run(["rpm2cpio", path], stdout=subprocess.PIPE, check=True).stdout
    return cpio_member(payload, "./" + member)


def manifest(folder):
    """The artefacts that the release's MANIFEST lists, in its order: name -> kind, and
    platform -> preset for each program in it."""
    artefacts = {}
    with open(os.path.join(folder, "MANIFEST")) as text:
        for line in text.read().splitlines():
            name, kind, preset, platform = line.split("\t")
            artefacts.setdefault(name, (kind, {}))[1][platform] = preset
    return artefacts


def program_name(builds, preset):
    """The name of the program that a build makes, as its packages hold it."""
    return build_description.program_name(build_description.description(os.path.join(builds, preset)))


def bios_program_in(path, kind, size):
    """Where a boot image holds the BIOS program (of `size` bytes), and its bytes: in
    the ISO, its own file, which El Torito boots; in the disk image, the MBR and the
    sectors after it, with the disk's signature and partition table (written over the
    program's setup header) zeroed: the program with those bytes zeroed."""
    if kind == "boot-iso":
        with tempfile.TemporaryDirectory() as folder:
            taken = os.path.join(folder, "bios.bin")
            subprocess.run(["xorriso", "-osirrox", "on", "-indev", path, "-extract", "/bios.bin", taken],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            with open(taken, "rb") as program:
                return "/bios.bin", program.read()
    return (f"sectors 0-{size // disk_image.SECTOR - 1}, the partition table blanked",
            disk_image.bios_program_sectors(path, size))


def boot_image_file(path, kind, where):
    """The bytes of one file of a boot image's EFI system partition, by its path there."""
    with tempfile.TemporaryDirectory() as folder:
        taken = os.path.join(folder, "file")
        if kind == "boot-disk":  # the EFI system partition, where its partition table says
            command = ["mcopy", "-n", "-i", disk_image.efi_system_partition_for_mtools(path), "::" + where, taken]
        else:
            command = ["xorriso", "-osirrox", "on", "-indev", path, "-extract", where, taken]
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(taken, "rb") as file:
            return file.read()


def debian_files_in(path, kind, presets, builds):
    """(where a file of a Debian package stands inside the artefact, its package as
    debian_purl takes it, its bytes) for each such file in an artefact of `kind`: shim
    and MokManager in a boot image (packaging/shim.py)."""
    if kind not in ("boot-disk", "boot-iso"):
        return
    for preset in presets.values():
        build = build_description.description(os.path.join(builds, preset))
        if build["program_kind"] != "uefi-application":
            continue
        for name, file in shim.BOOT_FILES[build["boot_name"]].debian.items():
            where = f"/EFI/BOOT/{name}"
            package = {"package": file.package, "version": shim.located(file)[1], "architecture": file.architecture,
                       "path": file.path}
            yield where, package, boot_image_file(path, kind, where)


def programs_in(path, kind, presets, builds):
    """(where the program stands inside the artefact, which preset built it, its
    bytes) for each program in an artefact of `kind`; `presets` maps each platform of
    the artefact to the preset that built its program, whose build folder is in
    `builds`."""
    preset = next(iter(presets.values()))
    if kind in ("efi", "bios"):
        with open(path, "rb") as program:
            yield os.path.basename(path), preset, program.read()
    elif kind == "dos":
        with zipfile.ZipFile(path) as archive:
            name = program_name(builds, preset)
            yield name, preset, archive.read(name)
    elif kind in ("boot-disk", "boot-iso"):
        for platform, preset in presets.items():
            build = build_description.description(os.path.join(builds, preset))
            if build["program_kind"] == "bios-boot-program":
                where, program = bios_program_in(path, kind, os.path.getsize(build["program"]))
                yield where, preset, program
                continue
            where = f"/EFI/BOOT/{shim.BOOT_FILES[build['boot_name']].second_stage}"
            yield where, preset, boot_image_file(path, kind, where)
    elif kind in ("boot-deb", "boot-rpm"):
        # Each program where the boot package puts it.
        for preset in presets.values():
            build = build_description.description(os.path.join(builds, preset))
            where = "boot/" + build_description.installed_name(build["program_kind"], build["boot_name"])
            yield where, preset, package_member(path, kind, where)
    elif kind in ("deb", "rpm"):
        where = "usr/bin/" + program_name(builds, preset)
        yield where, preset, package_member(path, kind, where)
    elif kind == "zip":
        with zipfile.ZipFile(path) as archive:
            name = program_name(builds, preset)
            member = next(member for member in archive.namelist() if member.endswith("/" + name))
            yield member, preset, archive.read(member)
    elif kind == "msi":
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["msiextract", "-C", folder, path], stdout=subprocess.DEVNULL, check=True)
            name = program_name(builds, preset)
            found, = (os.path.join(place, name) for place, _, names in os.walk(folder) if name in names)
            with open(found, "rb") as program:
                yield f"[INSTALLDIR]{name}", preset, program.read()
    elif kind == "image":
        with tarfile.open(path) as layout:
            def blob(digest):
                return layout.extractfile("blobs/sha256/" + digest.split(":", 1)[1]).read()
            manifests = json.load(layout.extractfile("index.json"))["manifests"]
            while any("platform" not in manifest for manifest in manifests):  # an index within the index
                manifests = [inner for manifest in manifests
                             for inner in json.loads(blob(manifest["digest"]))["manifests"]]
            for manifest in manifests:
                platform = f"{manifest['platform']['os']}/{manifest['platform']['architecture']}"
                layer, = json.loads(blob(manifest["digest"]))["layers"]
                data = blob(layer["digest"])
                if layer["mediaType"].endswith("gzip"):
                    data = gzip.decompress(data)
                name = program_name(builds, presets[platform])
                with tarfile.open(fileobj=io.BytesIO(data)) as files:
                    program = next(member for member in files.getmembers() if member.name.lstrip("./") == name)
                    yield f"{platform}:/{name}", presets[platform], files.extractfile(program).read()


def licences(spdx):
    """A CycloneDX licence list: an identifier alone, or an expression."""
    if " " in spdx:
        return [{"expression": spdx}]
    return [{"license": {"id": spdx}}]


def debian_purl(package):
    return f"pkg:deb/debian/{package['package']}@{package['version']}?arch={package['architecture']}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("artefacts")
    parser.add_argument("--builds", required=True, help="the folder that holds build/<preset>")
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    args = parser.parse_args()

    linked = {}   # preset -> linked.json
    libraries = {}  # bom-ref -> component
    tools = {}
    artefacts, dependencies = [], []
    for name, (kind, presets) in sorted(manifest(args.artefacts).items()):
        path = os.path.join(args.artefacts, name)
        with open(path, "rb") as artefact:
            entry = {"type": "file", "bom-ref": f"artefact:{name}", "name": name,
                     "hashes": [{"alg": "SHA-256", "content": sha256(artefact.read())}]}
        programs = []
        for where, preset, program in programs_in(path, kind, presets, args.builds):
            if preset not in linked:
                with open(os.path.join(args.builds, preset, "packed/linked.json")) as text:
                    linked[preset] = json.load(text)
            ref = f"program:{name}:{where}"
            programs.append({"type": "application", "bom-ref": ref, "name": "whichcpu", "version": args.version,
                             "hashes": [{"alg": "SHA-256", "content": sha256(program)}],
                             "licenses": licences("MIT"),
                             "properties": [{"name": "whichcpu:path", "value": where},
                                            {"name": "whichcpu:preset", "value": preset}]})
            refs = []
            for part in linked[preset]["linked"]:
                part_ref = debian_purl(part)
                libraries[part_ref] = {
                    "type": "library", "bom-ref": part_ref, "name": part["source"], "version": part["version"],
                    "licenses": licences(part["licence"]), "purl": part_ref,
                    "properties": [{"name": "whichcpu:debian-package",
                                    "value": f"{part['package']} {part['version']} {part['architecture']}"},
                                   {"name": "whichcpu:debian-source",
                                    "value": f"{part['source']} {part['source_version']}"}]
                    + [{"name": "whichcpu:linked", "value": member} for member in part["linked"]]}
                refs.append(part_ref)
            dependencies.append({"ref": ref, "dependsOn": sorted(set(refs))})
            for tool in linked[preset]["tools"]:
                tool_ref = debian_purl(tool["package"]) if tool["package"] else f"tool:{tool['name']}"
                tools[tool_ref] = {"type": "application", "bom-ref": tool_ref, "name": tool["name"],
                                   "description": f"the {tool['role']}: {tool['version']}"}
                if tool["package"]:
                    tools[tool_ref].update(version=tool["package"]["version"], purl=tool_ref)
        for where, package, contents in debian_files_in(path, kind, presets, args.builds):
            programs.append({"type": "application", "bom-ref": f"debian:{name}:{where}", "name": package["package"],
                             "version": package["version"], "purl": debian_purl(package),
                             "hashes": [{"alg": "SHA-256", "content": sha256(contents)}],
                             "licenses": licences(shim.licence()),
                             "properties": [{"name": "whichcpu:path", "value": where},
                                            {"name": "whichcpu:debian-package", "value":
                                             f"{package['package']} {package['version']} {package['architecture']}"},
                                            {"name": "whichcpu:debian-file", "value": package["path"]}]})
        if programs:
            entry["components"] = programs
        artefacts.append(entry)

    serial = uuid.uuid5(SERIAL_NAMESPACE, "".join(f"{entry['hashes'][0]['content']}  {entry['name']}\n"
                                                  for entry in artefacts))
    time = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
        "bomFormat": "CycloneDX", "specVersion": "1.5", "serialNumber": f"urn:uuid:{serial}", "version": 1,
        "metadata": {
            "timestamp": time,
            "tools": {"components": [tools[ref] for ref in sorted(tools)]},
            "component": {"type": "application", "bom-ref": "whichcpu", "name": "whichcpu", "version": args.version,
                          "licenses": licences("MIT"), "pedigree": {"commits": [{"uid": args.commit}]}},
            "properties": [{"name": "whichcpu:left-out", "value": LEFT_OUT + (
                LEFT_OUT_IMAGE_SIGNATURES if os.path.isdir(os.path.join(args.artefacts, IMAGE_SIGNATURES)) else "")}],
        },
        "components": artefacts + [libraries[ref] for ref in sorted(libraries)],
        "dependencies": dependencies,
    }
    with open(os.path.join(args.artefacts, f"whichcpu-{args.version}.cdx.json"), "w") as out:
        json.dump(bom, out, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
