// A stand-in for DOS, for the tests: a boot sector that loads the .COM program that
// follows it on the disk, gives it a PSP and DOS's functions 30h (version), 09h (a
// '$'-terminated string to standard output), 40h (write: standard output to the
// first serial port, standard error to the second) and 4Ch (exit: the status to
// qemu's debug console at port E9h, then qemu's isa-debug-exit), and runs it. INT 20h
// ends it with status 0. The fields before the signature shape the run, as dos-run
// sets them:
//   accepted      how many bytes standard output takes in all before DOS cuts a write
//                 short (a full disk);
//   refusal       an error code that DOS refuses every write to it with (0 for none);
//   dos_version   what function 30h answers in AL; 1 is DOS 1, which answers every
//                 function above 2Eh with AL=0 and does nothing else;
//   stack_top     where DOS puts the zero word that a RET from the program takes to
//                 INT 20h (0 for the end of the segment): the program starts with SP
//                 there, as in a block of memory that ends there;
//   measure_from  0, or the program's end in memory: the stand-in fills the memory
//                 from there to SP with STACK_FILL and starts the program with
//                 interrupts off; at the exit it writes to the debug console, after
//                 the status, how many bytes below its first SP were touched (a word);
//   monitor_sectors  0, or the size of a V86 monitor (tests/v86_monitor.S) that lies
//                 on the disk from sector MONITOR_SECTOR on: it is loaded at
//                 0000:8000 and started there, with the program's registers set as
//                 for the program, to run it in virtual-8086 mode.
#undef i386
.code16
.arch i386

PROGRAM_SEGMENT = 0x2000
MONITOR_SECTOR = 128            // after the program's 127
MONITOR_ADDRESS = 0x8000
STACK_FILL = 0xa5
VECTOR_20H = 0x20 * 4
VECTOR_21H = 0x21 * 4
COM1 = 0x3f8
COM2 = 0x2f8
CALL_RECORD = 0x3e8             // COM3
DEBUG_CONSOLE = 0xe9
DEBUG_EXIT = 0x501

.text
.globl boot
boot:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %ss
    mov $0x7c00, %sp
    sti
    ljmp $0, $1f
1:  mov $program_packet, %si
    call read_sectors
    movzbw monitor_sectors, %ax
    test %ax, %ax
    jz 2f
    mov %ax, monitor_packet + 2
    mov $monitor_packet, %si
    call read_sectors
2:  mov $PROGRAM_SEGMENT, %ax
    mov %ax, %es
    movw $0x20cd, %es:0             // int 20h at PSP:0, where a RET from the program goes
    movb $0, %es:0x80               // no command tail
    movb $0x0d, %es:0x81
    movw $int21, VECTOR_21H
    movw $0, VECTOR_21H + 2
    movw $int20, VECTOR_20H
    movw $0, VECTOR_20H + 2
    mov measure_from, %di
    mov stack_top, %bx
    mov %ax, %ds
    mov %ax, %ss
    mov %bx, %sp
    pushw $0
    test %di, %di
    jz 3f
    cli                             // measured: the program and the stand-in, not a BIOS handler that lands by chance
    mov %sp, %cx
    sub %di, %cx
    mov $STACK_FILL, %al
    cld
    rep stosb
3:  cmpb $0, %cs:monitor_sectors
    je 4f
    ljmp $0, $MONITOR_ADDRESS
4:  ljmp $PROGRAM_SEGMENT, $0x100

// Reads the sectors that the packet at SI names from the boot drive (DL).
read_sectors:
    mov $0x42, %ah
    push %dx
    int $0x13
    pop %dx
    jc fail
    ret
fail:
    mov $0xee, %al
    jmp exit

int20:
    mov $CALL_RECORD, %dx
    mov $0x20, %al
    out %al, %dx
    xor %al, %al
    out %al, %dx
    jmp exit
// Recorded without a push: the program's stack is measured as it alone uses it.
int21:
    mov %ax, %cs:recorded_ax
    mov %dx, %cs:recorded_dx
    mov $CALL_RECORD, %dx
    mov $0x21, %al
    out %al, %dx
    mov %ah, %al
    out %al, %dx
    mov %cs:recorded_dx, %dx
    mov %cs:recorded_ax, %ax
    cmp $0x09, %ah
    je write_string
    cmpb $1, %cs:dos_version
    je dos_1
    cmp $0x40, %ah
    je write
    cmp $0x4c, %ah
    je exit
    cmp $0x30, %ah
    je version
    mov $1, %ax                     // invalid function
    stc
    lret $2
dos_1:
    mov $0, %al
    iret
version:
    mov %cs:dos_version, %al
    mov $0, %ah
    iret
exit:
    out %al, $DEBUG_CONSOLE
    mov %cs:measure_from, %di
    test %di, %di
    jz 2f
    mov $PROGRAM_SEGMENT, %ax
    mov %ax, %es
    mov %cs:stack_top, %cx
    sub $2, %cx                     // the first SP
    mov %cx, %dx
    sub %di, %cx
    mov $STACK_FILL, %al
    cld
    repe scasb                      // up to the lowest byte touched
    je 1f
    dec %di
1:  mov %dx, %ax
    sub %di, %ax
    out %al, $DEBUG_CONSOLE
    mov %ah, %al
    out %al, $DEBUG_CONSOLE
2:  mov $DEBUG_EXIT, %dx
    out %al, %dx
    hlt
    jmp 2b

write_string:
    push %si
    push %dx
    mov %dx, %si
    mov $COM1, %dx
1:  lodsb
    cmp $'$', %al
    je 2f
    out %al, %dx
    jmp 1b
2:  pop %dx
    pop %si
    iret

write:
    push %si
    push %dx
    push %cx
    mov %dx, %si
    mov $COM2, %dx
    cmp $2, %bx
    je 3f
    cmp $1, %bx
    jne invalid_handle
    cmpb $0, %cs:refusal
    je 1f
    incb %cs:writes_to_standard_output
    mov %cs:refused_write, %al
    test %al, %al
    jz 6f
    cmp %cs:writes_to_standard_output, %al
    jne 1f
6:  movzbw %cs:refusal, %ax
    jmp refused
1:  cmp %cs:accepted, %cx
    jbe 2f
    mov %cs:accepted, %cx
2:  sub %cx, %cs:accepted
    mov $COM1, %dx
3:  mov %cx, %ax
    jcxz 5f
4:  push %ax
    lodsb
    out %al, %dx
    pop %ax
    loop 4b
5:  pop %cx
    pop %dx
    pop %si
    clc
    lret $2
invalid_handle:
    mov $6, %ax
refused:
    pop %cx
    pop %dx
    pop %si
    stc
    lret $2

// Int 13h's extended read packets: size, 0, sectors, buffer offset and segment, LBA.
program_packet:
    .byte 0x10, 0
    .word 127                       // the program, whatever its size up to 64 KiB
    .word 0x100, PROGRAM_SEGMENT
    .quad 1
monitor_packet:
    .byte 0x10, 0
    .word 0                         // monitor_sectors
    .word MONITOR_ADDRESS, 0
    .quad MONITOR_SECTOR
writes_to_standard_output:
    .byte 0
recorded_ax:
    .word 0
recorded_dx:
    .word 0

    .org 498
monitor_sectors:
    .byte 0
dos_version:
    .byte 5
stack_top:
    .word 0
measure_from:
    .word 0
accepted:
    .word 0xffff
refusal:
    .byte 0
refused_write:
    .byte 0
    .org 510
    .word 0xaa55

.section .note.GNU-stack, "", @progbits
