/* The program's SBAT record, the section .sbat that shim reads before it starts the
   program: the CSV that src/uefi/CMakeLists.txt writes (sbat.csv, on the assembler's
   include path), byte for byte and nothing after it, as shim takes the section's size
   for the record's. Read-only data, laid out on a page of its own by the build's linker script. */
    .section .sbat, "a"
    .incbin "sbat.csv"
    .section .note.GNU-stack, "", @progbits
