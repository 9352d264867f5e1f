// The DOS program's start, and all of it that runs before the 386: the check for DOS
// 2.0 or later, whose handles the program writes to (DOS 1 gets one line through the
// functions it has, and INT 20h); the check for room for the stack; the check for a
// processor before the 386, which gets the no-CPUID line on standard error and
// ERRORLEVEL 2; from the 386 on, the compiled code (dos.cpp), whose status the
// program exits with. 8086 instructions only, which the assembler holds it to, up to
// where the compiled code is called (before_386.inc's one SMSW aside, which runs only
// once the 8086 and 80186 are ruled out). A .COM program: DOS loads it at offset 100h
// of one segment, which CS, DS, ES and SS all name, with SP at the end of the memory
// it gave the program, at most the segment's end.
#include "before_386.inc"
#include "dos_functions.h"
#undef i386  // the preprocessor's, not the architecture's name

.code16
.arch i8086

// The stack the program needs below SP. STACK_USED is the most it was seen to touch:
// dos-run --measure-stack fills the memory between image_end and SP on the stand-in
// for DOS (tests/fixtures/dos_stand_in.S) and finds the lowest byte written, on each
// model of the tests' table and each way the program ends (the report, the no-brand
// notice, a write error, no CPUID), the stand-in's INT 21h frames included: 536 bytes
// at most, rounded up to 16 (e2e_dos.py holds the program to STACK_USED).
// STACK_ALLOWANCE is for what else runs on the program's stack: DOS's own pushes there
// before it moves to a stack of its own (MS-DOS saves the caller's registers: 24 bytes
// with the INT's frame), a hardware interrupt's handlers, the BIOS's and those of
// resident programs chained in, wherever the interrupt lands, and a V86 monitor that
// reflects one.
.globl STACK_USED, STACK_ALLOWANCE
.set STACK_USED, 544
.set STACK_ALLOWANCE, 256

// DOS's services: its functions (dos_functions.h, by their numbers in AH), and DOS 1's
// exit, an interrupt of its own.
.set dos_services, 0x21
.set dos_1_exit, 0x20

.section .text.start, "ax"
.globl start
start:
    cld
    mov $DOS_VERSION, %ah       // DOS 1 answers AL=0: it has no handles and no exit status
    int $dos_services
    test %al, %al
    jnz dos_2
    mov $dos_version_text, %dx
    mov $DOS_WRITE_STRING, %ah
    int $dos_services
    int $dos_1_exit
dos_2:
    mov %sp, %ax                // the room between the image and SP
    sub $image_end, %ax
    jb not_enough_memory
    cmp $STACK_USED + STACK_ALLOWANCE, %ax
    jb not_enough_memory
    jump_if_before_the_386 before_the_386
.arch i386
    movzwl %sp, %esp            // the compiled code addresses its stack by ESP
    calll dos_main
    mov $DOS_EXIT, %ah          // with the status in AL
    int $dos_services
.arch i8086
not_enough_memory:
    mov $dos_not_enough_memory_text, %dx
    mov dos_not_enough_memory_status, %al
    jmp line_and_exit
before_the_386:
    mov $real_mode_no_cpuid_text, %dx
    mov dos_no_cpuid_status, %al
    // falls through: the line and the exit
// The zero-terminated line at DX on standard error, and the exit with status AL.
line_and_exit:
    push %ax
    mov %dx, %di
    xor %cx, %cx
1:  cmpb $0, (%di)
    je 2f
    inc %di
    inc %cx
    jmp 1b
2:  mov $DOS_WRITE, %ah         // CX bytes at DX
    mov $DOS_STANDARD_ERROR, %bx
    int $dos_services
    pop %ax
    mov $DOS_EXIT, %ah
    int $dos_services

// No executable stack is asked for.
.section .note.GNU-stack, "", @progbits
