// The DOS program's start, and all of it that runs before the 386: the check for a
// processor before the 386, which gets the no-CPUID line on standard error and
// ERRORLEVEL 2; from the 386 on, the compiled code (dos.cpp), whose status the
// program exits with. 8086 instructions only, which the assembler holds it to, up to
// where the compiled code is called. A .COM program: DOS loads it at offset 100h of
// one segment, which CS, DS, ES and SS all name, with the stack at its top.
#include "before_386.inc"
#undef i386  // the preprocessor's, not the architecture's name

.code16
.arch i8086

.section .text.start, "ax"
.globl start
start:
    cld
    jump_if_before_the_386 before_the_386
.arch i386
    movzwl %sp, %esp            // the compiled code addresses its stack by ESP
    calll dos_main
    mov $0x4c, %ah              // exit, with the status in AL
    int $0x21
.arch i8086
before_the_386:
    mov $real_mode_no_cpuid_text, %dx
    mov %dx, %di
    xor %cx, %cx
1:  cmpb $0, (%di)
    je 2f
    inc %di
    inc %cx
    jmp 1b
2:  mov $0x40, %ah              // write CX bytes at DX to standard error
    mov $2, %bx
    int $0x21
    mov $0x4c02, %ax
    int $0x21

// No executable stack is asked for.
.section .note.GNU-stack, "", @progbits
