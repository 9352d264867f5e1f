/* The BIOS boot program as one file: the boot sector, then the rest, in whole sectors.
   The boot sector holds its code and then its own line (.boot.line,
   real_mode_lines.cpp) before byte 440, where the disk signature and the partition
   table begin.
   whole_mark_start and whole_mark_end: the first two and the last two bytes of the
   sectors after the boot sector, which say that they are all in memory (bios_start.S).
   start_end: where the start (bios_start.S) ends and the compiled code begins. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(boot)
SECTIONS {
    . = 0x7c00;
    .boot : { KEEP(*(.boot)) }
    .boot_line : { KEEP(*(.boot.line)) }
    .boot_table 0x7c00 + 440 : { KEEP(*(.boot.table)) }
    .text : { *(.text.start) start_end = .; *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
    .whole_mark_end ALIGN(. + 2, 512) - 2 : { whole_mark_end = .; KEEP(*(.whole_mark_end)) }
    program_sectors = (. - 0x7e00) / 512;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}
ASSERT(ADDR(.boot_line) + SIZEOF(.boot_line) <= 0x7c00 + 440,
       "the boot sector's code and line must end before its byte 440");
ASSERT(ADDR(.boot_table) + SIZEOF(.boot_table) == 0x7e00, "the boot sector is one sector");
ASSERT(whole_mark_end + 2 == 0x7e00 + program_sectors * 512, "the mark ends the last sector");
