/* The BIOS boot program as one file: the boot sector, then the rest, in whole sectors.
   The boot sector holds its code and then its own line (.boot.line,
   real_mode_lines.cpp) and data (.boot.data) before byte 440, where the disk signature and the partition
   table begin.
   whole_mark_start and whole_mark_end: the Linux setup header's magic, at the start
   of the sectors after the boot sector, and their last two bytes, which say that they
   are all in memory (bios_start.S). image_end, image_end_page, image_words: where the
   image ends (the address, and its 256-byte page), and its size in words. boot_sector_used: the bytes of the boot sector before byte 440
   that its code, line and data take.
   .setup_header: the rest of the Linux setup header, at the start of those sectors.
   start_end: where the start (bios_start.S) ends and the compiled code begins. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(boot)
SECTIONS {
    . = 0x7c00;
    .boot : { KEEP(*(.boot)) }
    .boot_line : { KEEP(*(.boot.line)) KEEP(*(.boot.data)) }
    .boot_table 0x7c00 + 440 : { KEEP(*(.boot.table)) }
    .setup_header : { KEEP(*(.setup_header)) }
    .text : { *(.text.start) start_end = .; *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
    .whole_mark_end ALIGN(. + 2, 512) - 2 : { whole_mark_end = .; KEEP(*(.whole_mark_end)) }
    program_sectors = (. - 0x7e00) / 512;
    image_end = .;
    image_end_page = image_end >> 8;
    image_words = (. - 0x7c00) / 2;
    boot_sector_used = ADDR(.boot_line) + SIZEOF(.boot_line) - 0x7c00;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}
ASSERT(boot_sector_used <= 440,
       "the boot sector's code, line and data must end before its byte 440");
ASSERT(ADDR(.boot_table) + SIZEOF(.boot_table) == 0x7e00, "the boot sector is one sector");
ASSERT(whole_mark_end + 2 == 0x7e00 + program_sectors * 512, "the mark ends the last sector");
ASSERT(whole_mark_start == 0x7e02, "the setup header's magic is at 202h");
ASSERT(image_words * 2 <= 2048, "the program stays within 2 KB, as its Linux entry takes it to be");
