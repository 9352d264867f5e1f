// The BIOS boot program's start, and all of it that runs before the 386: the boot
// sector, which loads the rest and knows whether all of it is there; the check for a
// processor before the 386; the screen and the first serial port; the wait for a key;
// the hand-back to the BIOS. 8086 instructions only, which the assembler holds it to,
// up to where the compiled code is called. Everything lies in segment 0, from 0000:7C00
// on.
#include "before_386.inc"
#undef i386  // the preprocessor's, not the architecture's name

.code16
.arch i8086

// The serial port's registers, from its base, and the bits of them that the program
// reads and sets (an 8250-compatible UART).
.set serial_data, 0                // the byte sent, or received
.set serial_modem_control, 4
.set serial_line_status, 5
.set received, 0x01                // line status: a byte waits in the receiver
.set takes_a_byte, 0x20            // line status: the transmit register is free
.set all_sent, 0x40                // line status: nothing is left to send
.set looped_back, 0x1b             // modem control: loopback, OUT2, RTS and DTR
// The first interrupt controller's mask register, and its bit of the timer (IRQ 0).
.set pic_mask, 0x21
.set timer_interrupt, 0x01
// The BIOS's services, by their function numbers in AH (AX for the CD's): the disk's
// (int 13h), the screen's (int 10h) and the keyboard's (int 16h).
.set disk_read, 0x02               // by cylinder, head and sector
.set disk_read_lba, 0x42           // int 13h extensions: by the packet at DS:SI
.set cd_end_emulation, 0x4b00      // El Torito: terminate the disk emulation
.set screen_teletype, 0x0e
.set keyboard_peek, 0x01           // ZF clear when a key waits
// The BIOS data area's first serial port, and its restart flag.
.set first_serial_port, 0x0400
.set restart_flag, 0x0472
.set warm_restart, 0x1234          // as after Ctrl+Alt+Del
// What marks the sectors after the boot sector, at their first and last two bytes.
.set whole_mark, 0x6377            // "wc"
// Where int 13h AX=4B00h writes its 19-byte packet: below the boot sector, where
// nothing lies.
.set emulation_status, 0x0600

// A BIOS loads the first sector of the boot device here, whether a hard disk or a
// stick (the MBR, with a partition table after the code), a floppy, a CD's emulated
// floppy; from a CD without emulation it loads the whole program, and so does a
// network card's boot ROM (PXE), which names no disk in DL.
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
    // The first serial port, as the BIOS found it; none where it has none, or where
    // its address reads as an empty bus. Here, so that the line below reaches it too.
    mov first_serial_port, %dx
    test %dx, %dx
    jz 1f
    add $serial_line_status, %dx
    in %dx, %al
    cmp $0xff, %al
    jne 1f
    xor %dx, %dx
1:  mov %dx, serial_status_port

    // Whole in memory already (a CD without emulation, PXE), or read here: the sectors
    // after this one, by LBA (int 13h extensions; a BIOS without them refuses the
    // call), then by cylinder, head and sector (they lie on the first track). What was
    // read counts only with both marks in place: a device that answers with other
    // sectors, or fewer, is no better than one that fails.
    call whole_in_memory
    je loaded
    mov $disk_read_lba, %ah
    mov $lba_packet, %si
    mov boot_drive, %dl
    int $0x13
    call whole_in_memory
    je loaded
by_chs:
    mov $3, %di                 // a floppy's first read may fail while its motor starts
1:  mov $program_sectors, %al
    mov $disk_read, %ah
    mov $0x0002, %cx            // cylinder 0, sector 2
    xor %dh, %dh
    mov boot_drive, %dl
    mov $whole_mark_start, %bx
    int $0x13
    call whole_in_memory
    je loaded
    xor %ah, %ah                // function 0: reset
    mov boot_drive, %dl
    int $0x13                   // reset the drive, and again
    dec %di
    jnz 1b
    mov $real_mode_cannot_load_text, %si
    call bios_write_text
    jmp hand_back
loaded:
    // Unmarked in memory, so that a later boot (after the hand-back, or a restart
    // during the wait) never takes this copy for one that it loaded.
    movw $0, whole_mark_end
    jmp program

// Sets ZF when both marks are in memory.
whole_in_memory:
    cmpw $whole_mark, whole_mark_start
    jne 1f
    cmpw $whole_mark, whole_mark_end
1:  ret

hand_back:
    // To the next boot device, with a CD's floppy emulation ended first, as the BIOS
    // would otherwise boot the emulated floppy again (on any other boot, there is no
    // emulation to end, and the call is refused or does nothing). A BIOS without a
    // next device restarts the machine, and so does this program when the BIOS returns.
    mov $cd_end_emulation, %ax
    mov boot_drive, %dl
    mov $emulation_status, %si
    int $0x13
    int $0x18
    movw $warm_restart, restart_flag
    ljmp $0xffff, $0x0000

// Writes the zero-terminated text at SI, of two bytes or more (each line ends in CR
// LF), to the screen and the serial port. A near call, from here and from the compiled
// code (bios.cpp); AX, BX, CX, DX and SI are lost.
.globl bios_write_text
bios_write_text:
    cmpb $0, console_asked
    jne 1f
    incb console_asked
    cmpw $0, serial_status_port
    je 1f
    call ask_where_the_console_goes
1:  lodsb
    test %al, %al
    jz 9f
    push %si
    push %ax
    call teletype
    pop %ax
    call serial_write
    pop %si
    jmp 1b
9:  ret

// A BIOS that redirects its console to the serial port (as servers do) writes there
// what int 10h shows: that port is then the BIOS's, lest each byte arrive twice. Asked
// with the first two bytes that the program shows (SI, which moves past them), as a
// BIOS may hold a byte back until the next one: the port loops back what it is sent,
// its receiver drained first, and interrupts stay off, the timer's masked at the
// interrupt controller too (a BIOS may let interrupts in while it waits for the port),
// so that a BIOS that reads the port for keys on the timer's tick does not take it.
// What the BIOS sent meanwhile is sent on, once; without one, the two bytes are sent
// as any other.
ask_where_the_console_goes:
    mov serial_status_port, %dx
    call until_all_sent
    mov $16, %cx                // a receiver holds 16 bytes at most
1:  in %dx, %al
    test $received, %al
    jz 2f
    sub $serial_line_status, %dx
    in %dx, %al
    add $serial_line_status, %dx
    loop 1b
2:  dec %dx                     // serial_modem_control
    in %dx, %al
    push %ax
    in $pic_mask, %al
    push %ax
    or $timer_interrupt, %al
    cli
    out %al, $pic_mask
    mov $looped_back, %al
    out %al, %dx
    lodsb
    call teletype
    lodsb
    call teletype
    mov serial_status_port, %dx
    call until_all_sent
    dec %dx
    pop %bx                     // the interrupt mask as it was
    pop %ax
    out %al, %dx
    mov $16, %cx
3:  mov serial_status_port, %dx
    in %dx, %al
    test $received, %al
    jz 4f
    sub $serial_line_status, %dx
    in %dx, %al
    push %cx
    call serial_write
    pop %cx
    loop 3b
4:  mov %bl, %al
    out %al, $pic_mask
    sti
    cmp $16, %cx                // nothing came back: the console is the program's
    jne serial_given_up
    mov -2(%si), %al
    call serial_write
    mov -1(%si), %al
    jmp serial_write

// Waits, a bounded while, until the port at DX (its line status) has sent all it
// holds. CX is lost.
until_all_sent:
    xor %cx, %cx                // 65536 times
1:  in %dx, %al
    test $all_sent, %al
    loopz 1b
    ret

// Shows AL on the screen. AX and BX are lost.
teletype:
    mov $screen_teletype, %ah
    mov $0x0007, %bx
    int $0x10
    ret

// Writes AL to the serial port, once it takes a byte. A port that never does is
// given up, so that a machine without one neither hangs nor slows. AX, CX and DX are
// lost.
serial_write:
    mov serial_status_port, %dx
    test %dx, %dx
    jz 9f
    mov %al, %ah
    xor %cx, %cx                // 65536 times
1:  in %dx, %al
    test $takes_a_byte, %al
    jnz 2f
    loop 1b
serial_given_up:
    movw $0, serial_status_port
    jmp 9f
2:  sub $serial_line_status, %dx
    mov %ah, %al
    out %al, %dx
9:  ret

lba_packet:                     // int 13h extensions' disk address packet:
    .byte 0x10, 0               // its size, and a reserved byte
    .word program_sectors       // the sectors to read
    .word whole_mark_start, 0   // where to: offset, segment
    .quad 1                     // from: the first sector's LBA
boot_drive:
    .byte 0
// The first serial port's line status register; 0 for none, or once it is given up
// or left to the BIOS.
serial_status_port:
    .word 0
console_asked:
    .byte 0

// The disk signature and the partition table (placed at byte 440 by bios.ld), and the
// boot sector's signature.
.section .boot.table, "a"
    .fill 70, 1, 0
    .word 0xaa55

.section .text.start, "ax"
whole_mark_start:
    .word whole_mark
program:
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
    jmp hand_back

// Waits for a key on the keyboard or a byte on the serial line, and takes it.
wait_for_a_key:
1:  mov $keyboard_peek, %ah
    int $0x16
    jnz 3f
    mov serial_status_port, %dx
    test %dx, %dx
    jz 2f
    in %dx, %al
    test $received, %al
    jz 2f
    sub $serial_line_status, %dx
    in %dx, %al
    ret
2:  sti
    hlt                         // until the next interrupt: the timer's, or the keyboard's
    jmp 1b
3:  xor %ah, %ah                // function 0: read the key
    int $0x16
    ret

.section .whole_mark_end, "a"
    .word whole_mark

// No executable stack is asked for.
.section .note.GNU-stack, "", @progbits
