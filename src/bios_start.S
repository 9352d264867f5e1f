// The BIOS boot program's start, and all of it that runs before the 386: the boot
// sector, which loads the rest; the check for a processor before the 386; the screen
// and the first serial port; the wait for a key; the hand-back to the BIOS. 8086
// instructions only, which the assembler holds it to, up to where the compiled code
// is called. Everything lies in segment 0, from 0000:7C00 on.
#include "before_386.inc"
#undef i386  // the preprocessor's, not the architecture's name

.code16
.arch i8086

// A BIOS loads the first sector of the boot device here, whether a hard disk or a
// stick (the MBR, with a partition table after the code), a floppy, or, from a CD, the
// whole program (the El Torito no-emulation image, loaded in full).
.section .boot, "ax"
.globl boot
boot:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $0x7c00, %sp
    sti
    ljmp $0, $in_segment_0  // some BIOSes jump to 07C0:0000
in_segment_0:
    cld
    mov %dl, boot_drive
    // From a CD the BIOS has loaded it all. Its emulation status says so: a drive of
    // 80h or above, booted without emulation (byte 1), from a sector other than 0
    // (bytes 4-7; SeaBIOS answers a floppy too, with a packet of zeros).
    cmp $0x80, %dl
    jb read_the_rest
    mov $emulation_status, %si
    movb $0x13, (%si)
    mov $0x4b01, %ax
    int $0x13
    jc read_the_rest
    testb $0x0f, emulation_status + 1
    jnz read_the_rest
    mov emulation_status + 4, %ax
    or emulation_status + 6, %ax
    jnz program
read_the_rest:
    // The sectors after this one, by LBA where the BIOS can (int 13h extensions), by
    // cylinder, head and sector otherwise: they lie on the first track.
    mov $0x41, %ah
    mov $0x55aa, %bx
    mov boot_drive, %dl
    int $0x13
    jc by_chs
    cmp $0xaa55, %bx
    jne by_chs
    test $1, %cl
    jz by_chs
    mov $0x42, %ah
    mov $lba_packet, %si
    mov boot_drive, %dl
    int $0x13
    jnc program
by_chs:
    mov $3, %di                 // a floppy's first read may fail while its motor starts
1:  mov $program_sectors, %al
    mov $0x02, %ah
    mov $0x0002, %cx            // cylinder 0, sector 2
    xor %dh, %dh
    mov boot_drive, %dl
    mov $program, %bx
    int $0x13
    jnc program
    xor %ah, %ah
    int $0x13                   // reset the drive, and again
    dec %di
    jnz 1b
    jmp hand_back               // unreadable: the BIOS tries the next boot device

lba_packet:
    .byte 0x10, 0
    .word program_sectors
    .word program, 0
    .quad 1
boot_drive:
    .byte 0
    .org 440                    // the disk signature and the partition table follow
    .fill 70, 1, 0
    .word 0xaa55

// 19 bytes below the boot sector, where nothing lies.
.set emulation_status, 0x0600

.section .text.start, "ax"
program:
    // The first serial port, as the BIOS found it; none where it has none, or where
    // its address reads as an empty bus.
    mov 0x0400, %dx
    test %dx, %dx
    jz 1f
    add $5, %dx
    in %dx, %al
    cmp $0xff, %al
    jne 1f
    xor %dx, %dx
1:  mov %dx, serial_status_port

    jump_if_before_the_386 before_the_386
.arch i386
    movzwl %sp, %esp            // the compiled code addresses its stack by ESP
    calll bios_report
    jmp 1f
.arch i8086
before_the_386:
    mov $real_mode_no_cpuid_text, %si
    call bios_write_text
1:
    mov $real_mode_press_a_key_text, %si
    call bios_write_text
    call wait_for_a_key
hand_back:
    // To the next boot device; a BIOS without one restarts the machine, and so does
    // this program when the BIOS returns.
    int $0x18
    movw $0x1234, 0x0472        // a warm restart, as Ctrl+Alt+Del
    ljmp $0xffff, $0x0000

// Writes the zero-terminated text at SI to the screen and the serial port. A near
// call, from here and from the compiled code (bios.cpp); AX, BX, CX, DX and SI are
// lost.
.globl bios_write_text
bios_write_text:
1:  lodsb
    test %al, %al
    jz 9f
    push %si
    push %ax
    mov $0x0e, %ah
    mov $0x0007, %bx
    int $0x10
    pop %ax
    call serial_write
    pop %si
    jmp 1b
9:  ret

// Writes AL to the serial port, once it takes a byte. A port that never does is
// given up, so that a machine without one neither hangs nor slows.
serial_write:
    mov serial_status_port, %dx
    test %dx, %dx
    jz 9f
    mov %al, %ah
    mov $0xffff, %cx
1:  in %dx, %al
    test $0x20, %al
    jnz 2f
    loop 1b
    movw $0, serial_status_port
    jmp 9f
2:  sub $5, %dx
    mov %ah, %al
    out %al, %dx
9:  ret

// Waits for a key on the keyboard or a byte on the serial line, and takes it.
wait_for_a_key:
1:  mov $0x01, %ah
    int $0x16
    jnz 3f
    mov serial_status_port, %dx
    test %dx, %dx
    jz 2f
    in %dx, %al
    test $0x01, %al
    jz 2f
    sub $5, %dx
    in %dx, %al
    ret
2:  sti
    hlt                         // until the next interrupt: the timer's, or the keyboard's
    jmp 1b
3:  xor %ah, %ah
    int $0x16
    ret

.data
serial_status_port:
    .word 0

// No executable stack is asked for.
.section .note.GNU-stack, "", @progbits
