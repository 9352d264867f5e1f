/* The BIOS boot program as one file: the boot sector, then the rest, in whole sectors.
   start_end: where the start (bios_start.S) ends and the compiled code begins. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(boot)
SECTIONS {
    . = 0x7c00;
    .boot : { KEEP(*(.boot)) }
    .text : { *(.text.start) start_end = .; *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) . = ALIGN(512); }
    program_sectors = (. - 0x7e00) / 512;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}
ASSERT(SIZEOF(.boot) == 512, "the boot sector is one sector");
