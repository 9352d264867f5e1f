#!/usr/bin/env python3
"""pe-nx-compat.py PROGRAM: sets NX_COMPAT in a PE image's DllCharacteristics, in place,
and writes its CheckSum again. NX_COMPAT says that the program runs where no page is
both writable and executable (a firmware may then map its data non-executable, and shim
and newer firmware may refuse images without it); gnu-efi's objcopy cannot set it. The
build's sections keep to it: code is read-only and data not executable (the package test
holds each section to it)."""
import struct
import sys

NX_COMPAT = 0x0100
PE_SIGNATURE = b"PE\0\0"
# Within the optional header, the same for PE32 and PE32+.
CHECKSUM_AT, DLL_CHARACTERISTICS_AT = 64, 70


def checksum(image, checksum_at):
    """The PE checksum: the image's 16-bit words summed with their carries folded in,
    the CheckSum field taken as zero, plus the image's length."""
    data = image[:checksum_at] + b"\0\0\0\0" + image[checksum_at + 4:]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xffff) + (total >> 16)
    return (total + len(image)) & 0xffffffff


def main():
    path = sys.argv[1]
    with open(path, "rb") as file:
        image = bytearray(file.read())
    header, = struct.unpack_from("<I", image, 0x3c)
    if image[header:header + 4] != PE_SIGNATURE:
        sys.exit(f"pe-nx-compat.py: {path} is not a PE image")
    optional = header + 4 + 20
    characteristics, = struct.unpack_from("<H", image, optional + DLL_CHARACTERISTICS_AT)
    struct.pack_into("<H", image, optional + DLL_CHARACTERISTICS_AT, characteristics | NX_COMPAT)
    struct.pack_into("<I", image, optional + CHECKSUM_AT, checksum(image, optional + CHECKSUM_AT))
    with open(path, "wb") as file:
        file.write(image)


if __name__ == "__main__":
    main()
