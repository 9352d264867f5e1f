"""The one reader of the release's boot images (packaging/boot-images): the MBR's
partition table (the disk image's, and the one a hybrid ISO carries for a stick), the
EFI system partition that it names, the size of a FAT file system as its boot sector
gives it, the ISO's El Torito boot entries for UEFI, and the BIOS program's sectors at
the image's start. The bill of materials (packaging/sbom.py) and the release test find
the parts of an image through it; the release test holds it to Linux's own reader of
partition tables (sfdisk)."""
import struct

# The MBR's four partition entries (boot flag, first sector as CHS, type, last sector
# as CHS, first sector, sectors), the flag of the active one and the type of an EFI
# system partition; its bytes that are the disk's own: the disk signature, two
# reserved bytes and the partition table, which packaging/boot-images writes over the
# BIOS program's own bytes there (its Linux setup header from 1F1h on). El Torito's
# boot record (ISO 9660 sector 17, in 2048-byte blocks) names the boot catalogue.
SECTOR, CD_BLOCK = 512, 2048
PARTITION_ENTRIES, PARTITION_ENTRY = 446, struct.Struct("<B3sB3sII")
ACTIVE, EFI_SYSTEM_PARTITION = 0x80, 0xEF
DISK_OWN = slice(440, 510)
EL_TORITO_RECORD, CATALOGUE_AT = 17 * CD_BLOCK, 0x47
# The catalogue's 32-byte entries: a section header (0x90, or 0x91 for the last) names
# its platform, 0xEF for UEFI; a bootable entry (0x88) its 512-byte sectors and first
# block.
CATALOGUE_ENTRY, SECTION_HEADERS, UEFI_PLATFORM, BOOTABLE = 32, (0x90, 0x91), 0xEF, 0x88


def _used_entries(image):
    """The used entries of an image's MBR partition table, as the struct unpacks them."""
    with open(image, "rb") as file:
        mbr = file.read(SECTOR)
    entries = [PARTITION_ENTRY.unpack_from(mbr, PARTITION_ENTRIES + i * PARTITION_ENTRY.size) for i in range(4)]
    return [entry for entry in entries if entry[2]]


def partition_entries(image):
    """The used entries of an image's MBR partition table: (flag, type, first sector,
    sectors) each."""
    return [(flag, kind, first, sectors) for flag, _, kind, _, first, sectors in _used_entries(image)]


def chs_fields(image):
    """The CHS addresses of the used entries of an image's MBR partition table, with
    the LBA each stands for: ((cylinder, head, sector), LBA) for the first and the last
    sector of each."""
    fields = []
    for _, first_chs, _, last_chs, first, sectors in _used_entries(image):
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


def efi_system_partition_for_mtools(image):
    """The EFI system partition as mtools names it (`-i`): IMAGE@@BYTE OFFSET."""
    return f"{image}@@{efi_system_partition(image)[0] * SECTOR}"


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


def bios_program_sectors(image, size):
    """The first `size` bytes of an image, which hold the BIOS program (its boot sector
    and the sectors it loads), with the disk's own bytes zeroed: the program as the
    image holds it, with bytes 440-509 (the table, over its setup header) zeroed."""
    with open(image, "rb") as file:
        held = bytearray(file.read(size))
    held[DISK_OWN] = bytes(DISK_OWN.stop - DISK_OWN.start)
    return bytes(held)
