// A stand-in for DOS, for the tests: a boot sector that loads the .COM program that
// follows it on the disk, gives it a PSP and DOS's functions 40h (write: standard
// output to the first serial port, standard error to the second) and 4Ch (exit: the
// status to qemu's debug console at port E9h, then qemu's isa-debug-exit), and runs
// it. Two fields before the signature shape standard output's writes, as dos-run
// sets them: how many bytes it takes in all before DOS cuts a write short (a full
// disk), and an error code that DOS refuses every write with (0 for none).
#undef i386
.code16
.arch i386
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
1:  mov $0x42, %ah
    mov $packet, %si
    int $0x13
    jc fail
    mov $0x2000, %ax
    mov %ax, %es
    movw $0x20cd, %es:0             // int 20h at PSP:0, where a RET from the program goes
    movb $0, %es:0x80               // no command tail
    movb $0x0d, %es:0x81
    movw $int21, 0x84
    movw $0, 0x86
    movw $int20, 0x80
    movw $0, 0x82
    mov %ax, %ds
    mov %ax, %ss
    mov $0xfffe, %sp
    pushw $0
    ljmp $0x2000, $0x100
fail:
    mov $0xee, %al
    jmp exit

int20:
    xor %al, %al
    jmp exit
int21:
    cmp $0x40, %ah
    je write
    cmp $0x4c, %ah
    je exit
    mov $1, %ax                     // invalid function
    stc
    lret $2
exit:
    out %al, $0xe9
    mov $0x501, %dx
    out %al, %dx
    hlt
    jmp exit

write:
    push %si
    push %dx
    push %cx
    mov %dx, %si
    mov $0x2f8, %dx
    cmp $2, %bx
    je 3f
    cmp $1, %bx
    jne invalid_handle
    movzbw %cs:refusal, %ax
    test %ax, %ax
    jnz refused
    cmp %cs:accepted, %cx
    jbe 2f
    mov %cs:accepted, %cx
2:  sub %cx, %cs:accepted
    mov $0x3f8, %dx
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

packet:
    .byte 0x10, 0
    .word 127                       // the program, whatever its size up to 64 KiB
    .word 0x100, 0x2000
    .quad 1

    .org 504
accepted:
    .word 0xffff
refusal:
    .byte 0
    .org 510
    .word 0xaa55

.section .note.GNU-stack, "", @progbits
