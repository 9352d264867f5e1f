/* The BIOS boot program as one file: the boot sector, then the rest, in whole sectors.
   The boot sector holds its code and then its own line (.boot.line,
   real_mode_lines.cpp) and data (.boot.data) in its first boot_code_room bytes,
   before the disk signature and the partition table, which it leaves empty, and then,
   at setup_header_place, the first fields of the Linux setup header (.boot.table).
   whole_mark_start and whole_mark_end: the Linux setup header's magic, at the start
   of the sectors after the boot sector, and their last two bytes, which say that they
   are all in memory (bios_start.S). image_end, image_end_page, image_words: where the
   image ends (the address, and its 256-byte page), and its size in words.
   boot_sector_used: the bytes of the boot sector before boot_code_room that its code,
   line and data take.
   .setup_header: the rest of the Linux setup header, at the start of those sectors.
   start_end: where the start (bios_start.S) ends and the compiled code begins. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(boot)
load_address = 0x7c00;          /* where a BIOS loads the boot sector, 0000:7C00 */
sector = 512;
boot_code_room = 440;           /* the disk signature (4 bytes), 2 reserved, the table */
setup_header_place = 0x1f1;     /* the boot protocol's place of setup_sects */
SECTIONS {
    . = load_address;
    .boot : { KEEP(*(.boot)) }
    .boot_line : { KEEP(*(.boot.line)) KEEP(*(.boot.data)) }
    .boot_table load_address + boot_code_room : {
        . = setup_header_place - boot_code_room;
        KEEP(*(.boot.table))
    }
    .setup_header : { KEEP(*(.setup_header)) }
    .text : { *(.text.start) start_end = .; *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
    .whole_mark_end ALIGN(. + 2, sector) - 2 : { whole_mark_end = .; KEEP(*(.whole_mark_end)) }
    program_sectors = (. - load_address - sector) / sector;
    image_end = .;
    image_end_page = image_end >> 8;
    image_words = (. - load_address) / 2;
    boot_sector_used = ADDR(.boot_line) + SIZEOF(.boot_line) - load_address;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}
/* What the start takes the layout to be. */
ASSERT(boot == load_address, "the boot sector's code must start at its first byte, where the BIOS jumps");
ASSERT(boot_sector_used <= boot_code_room,
       "the boot sector's code, line and data must end before its byte 440, the disk signature's");
ASSERT(setup_sects == load_address + setup_header_place && boot_flag == load_address + sector - 2,
       "the setup header's first fields must lie from 1F1h to the boot sector's end, boot_flag last");
ASSERT(loaded_part == load_address + sector,
       "the rest of the program must start at 7E00h, right after the boot sector, where it is read to");
ASSERT(whole_mark_start == loaded_part + 2, "the setup header's magic must be at 202h, after its jump");
ASSERT(initrd_addr_max == load_address + 0x22c,
       "the setup header's fields must lie where the boot protocol puts them: initrd_addr_max at 22Ch");
ASSERT(whole_mark_end + 2 == loaded_part + program_sectors * sector,
       "the second mark must end the last sector");
ASSERT(image_end - load_address <= image_paragraphs * 16,
       "the program must stay within the 2 KB (image_paragraphs) that its Linux entry moves");
ASSERT(emulation_status + emulation_status_bytes + stack_room <= boot,
       "the emulation packet must lie below the stack's room, stack_room below the boot sector");
