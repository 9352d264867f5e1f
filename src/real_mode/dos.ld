/* The DOS program as a .COM file: its image from offset 100h of its segment, where DOS
   loads it and jumps to its first byte.
   start_end: where the start (dos_start.S) ends and the compiled code begins;
   image_end: where the image ends in memory, its zeroed data included (DOS zeroes
   nothing: they are in the file): the start's stack lies from there up to SP. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(start)
load_offset = 0x100;            /* after the program segment prefix */
segment_end = 0x10000;
SECTIONS {
    . = load_offset;
    .text : { *(.text.start) start_end = .; *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) image_end = .; }
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}
/* What the start takes the layout to be. */
ASSERT(start == load_offset, "the start must be the program's first byte, at 100h, where DOS jumps");
ASSERT(image_end + STACK_USED + STACK_ALLOWANCE <= segment_end,
       "the program and the stack that its start asks for must fit the one segment that DOS gives it");
