/* The DOS program as a .COM file: its image from offset 100h of its segment.
   start_end: where the start (dos_start.S) ends and the compiled code begins;
   image_end: where the image ends in memory, its zeroed data included: the start's
   stack lies from there up to SP. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(start)
SECTIONS {
    . = 0x100;
    .text : { *(.text.start) start_end = .; *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) image_end = .; }
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}
