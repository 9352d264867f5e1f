#!/usr/bin/env python3
"""uefi_size.py PROGRAM.efi...: what the SBAT record costs each UEFI program. For each,
its size in bytes and as loaded (SizeOfImage), and the same of a copy without the
section .sbat (objcopy -R, which also rewrites the rest as it stands): the difference
is the growth that shim's record brings, in the file (its data, rounded up to the
file alignment; its section header fits in the headers' own padding) and in memory
(a page of its own). NX_COMPAT is a bit of the header and costs nothing.

Latest figures (2027-01-05; through bench/run); before the record the programs were
5371 and 6544 bytes, as the copies are:

    build/uefi-x64/whichcpu.efi: 5883 bytes, 32768 loaded; without .sbat 5371 and 28672:
        +512 bytes in the file (the record's 166 bytes in 512), +4096 loaded
    build/uefi-ia32/whichcpu.efi: 7056 bytes, 36864 loaded; without .sbat 6544 and 32768:
        +512 bytes in the file (the record's 166 bytes in 512), +4096 loaded"""
import os
import struct
import subprocess
import sys
import tempfile

SECTION_HEADER = struct.Struct("<8sIIII12xI")  # name, VirtualSize, VirtualAddress, SizeOfRawData, its offset, flags


def headers(path):
    """SizeOfImage, and name -> (VirtualSize, SizeOfRawData) of each section."""
    with open(path, "rb") as file:
        image = file.read()
    pe, = struct.unpack_from("<I", image, 0x3c)
    count, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    size_of_image, = struct.unpack_from("<I", image, pe + 24 + 56)
    sections = {}
    for index in range(count):
        name, virtual, _, raw, _, _ = SECTION_HEADER.unpack_from(image, pe + 24 + optional_size + 40 * index)
        sections[name.rstrip(b"\0").decode()] = (virtual, raw)
    return size_of_image, sections


def main():
    for program in sys.argv[1:]:
        with tempfile.TemporaryDirectory() as folder:
            without = os.path.join(folder, "without-sbat.efi")
            subprocess.run(["objcopy", "-R", ".sbat", program, without], check=True)
            loaded, sections = headers(program)
            loaded_without, _ = headers(without)
            size, size_without = os.path.getsize(program), os.path.getsize(without)
        record, raw = sections[".sbat"]
        print(f"{program}: {size} bytes, {loaded} loaded; without .sbat {size_without} and {loaded_without}: "
              f"+{size - size_without} bytes in the file (the record's {record} bytes in {raw}), "
              f"+{loaded - loaded_without} loaded")


if __name__ == "__main__":
    main()
