// The BIOS boot program's start, and all of it that runs before the 386: the boot
// sector, which loads the rest and knows whether all of it is there; the check for a
// processor before the 386; the screen and the first serial port; the wait for a key;
// the hand-back to the BIOS. 8086 instructions only, which the assembler holds it to,
// up to where the compiled code is called. Everything lies in segment 0, from 0000:7C00
// on.
//
// Its ways in, each of which ends at `boot`, at 0000:7C00:
//   1. A boot sector, from a hard disk or USB stick (as its MBR), a floppy or a CD's
//      emulated floppy: the BIOS loads this sector alone, and `boot` reads the rest
//      from the drive in DL.
//   2. Already whole in memory: from a CD without emulation, or from the network (a
//      card's boot ROM, PXE, which names no disk in DL), the BIOS loads all of it, and
//      `boot` finds both of its marks in place and reads nothing.
//   3. A Linux kernel of the 16-bit boot protocol (2.03), whose setup header holds all
//      of the program: a boot loader that starts it so (linux16, LINUX, kernel, qemu
//      -kernel) runs `linux_entry`, which moves it to 0000:7C00 and starts `boot`
//      there, as a BIOS would, with DL naming no drive; as in 2, `boot` then finds it
//      whole, or, where the loader loaded too little, says so.
#include "before_386.inc"
#undef i386  // the preprocessor's, not the architecture's name

.code16
.arch i8086

// The serial port's registers, from its base, and the bits of them that the program
// reads and sets (an 8250-compatible UART).
.set serial_data, 0                // the byte sent, or received
.set serial_divisor_low, 0         // with the divisor latch open: the divisor's 2 bytes
.set serial_divisor_high, 1
.set serial_line_control, 3
.set serial_modem_control, 4
.set serial_line_status, 5
.set received, 0x01                // line status: a byte waits in the receiver
.set takes_a_byte, 0x20            // line status: the transmit register is free
.set all_sent, 0x40                // line status: nothing is left to send
.set looped_back, 0x1b             // modem control: loopback, OUT2, RTS and DTR
.set at_reset, 0x00                // line control: 5 data bits, as after a reset
.set divisor_latch, 0x80           // line control: the divisor latch open
.set eight_n_1, 0x03               // line control: 8 data bits, no parity, 1 stop bit
.set at_115200, 1                  // the divisor of 115200 baud
.set receiver_bytes, 16            // the most that a receiver holds (a 16550's FIFO)
.set empty_bus, 0xff               // what a port reads where nothing answers
// The first interrupt controller's mask register, and its bit of the timer (IRQ 0).
.set pic_mask, 0x21
.set timer_interrupt, 0x01
// The BIOS's services, by their interrupts and their function numbers in AH (AX for
// the CD's): the disk's (int 13h), the screen's (int 10h) and the keyboard's (int 16h);
// and the boot of the next device (int 18h).
.set disk_services, 0x13
.set screen_services, 0x10
.set keyboard_services, 0x16
.set boot_next_device, 0x18
.set disk_reset, 0x00              // the drive, before it is read again
.set disk_read_one, 0x0201         // by cylinder, head and sector: one sector
.set disk_geometry, 0x08           // the last cylinder, head and sector of the drive
.set disk_read_lba, 0x42           // int 13h extensions: by the packet at DS:SI
.set cd_end_emulation, 0x4b00      // El Torito: terminate the disk emulation
.set screen_teletype, 0x0e
.set page_0_grey, 0x0007           // teletype's BH, BL: page 0; grey, in a graphics mode
.set keyboard_read, 0x00           // waits for a key, and takes it
.set keyboard_peek, 0x01           // ZF clear when a key waits
// A sector's place for int 13h AH=02h: the sector (1 to 63) in bits 0-5 of CL, the
// cylinder in CH and CL's bits 6-7.
.set sector_bits, 0x3f
.set first_sector, 0x0001          // in CX: cylinder 0, sector 1, the boot sector's
.set disk_tries, 3                 // the reads of the rest: by LBA, then sector by sector
// The boot protocol's setup header: its magic ("HdrS"), its version, and the segment
// that a loader leaves in CS, 20h past the image's own.
.set linux_magic, 0x53726448
.set linux_protocol, 0x0203
.set past_the_image, 0x20
// What DL says when the program was not booted from a drive: none, so that any read of
// the rest fails. (The El Torito call of the hand-back takes 7Fh for all its drives.)
.set no_drive, 0x7f
// memdisk's installation check (int 13h AH=08h, see check_memdisk_then_report): the upper
// halves asked, and answered.
.set memdisk_ask_eax, 0x454d0000 | disk_geometry << 8  // "ME"
.set memdisk_ask_ecx, 0x444d0000                       // "MD"
.set memdisk_ask_edx, 0x53490000                       // "IS"
.set memdisk_ask_ebx, 0x3f4b0000                       // "K?"
.set memdisk_answer_eax, 0x4d21                        // "!M"
.set memdisk_answer_edx, 0x4944                        // "DI"
// The BIOS data area's first serial port, and its restart flag.
.set first_serial_port, 0x0400
.set restart_flag, 0x0472
.set warm_restart, 0x1234          // as after Ctrl+Alt+Del
.set reset_segment, 0xffff         // the processor's reset vector, FFFF:0000
.set reset_offset, 0x0000
// What marks the sectors after the boot sector: at their start, the setup header's
// magic ("Hd" of it); at their last two bytes, "wc".
.set whole_mark_start_word, linux_magic & 0xffff
.set whole_mark, 0x6377
.set sector_size, 512
// The stack lies below the boot sector (SS:SP 0000:7C00), in memory that nothing else
// takes, and has stack_room there: five times what the DOS program keeps for the same
// compiled code (dos_start.S's STACK_USED and STACK_ALLOWANCE), as the BIOS's own
// interrupt handlers run on the caller's stack and were not measured.
.globl stack_room
.set stack_room, 0x1000            // 4 KB
// Where int 13h AX=4B00h writes its 19-byte packet: below the stack's room (bios.ld
// holds it there), where nothing else lies.
.globl emulation_status, emulation_status_bytes
.set emulation_status, 0x0600
.set emulation_status_bytes, 19
// The boot protocol's values of the setup header's fields that are neither 0 nor the
// program's own (the header: at the boot sector's end, .boot.table, and the next
// sector's start, .setup_header): vid_mode's "normal", the screen as the BIOS set it;
// start_sys_seg's old fixed segment; initrd_addr_max as loaders take it for a kernel of
// a protocol before 2.03; and boot_flag, the boot sector's signature.
.set normal_video_mode, 0xffff
.set old_sys_segment, 0x1000
.set old_initrd_address_max, 0x37ffffff
.set boot_signature, 0xaa55
.set short_jump, 0xeb              // the jump that the header starts with: JMP rel8

// Every way in starts here (1 to 3 above): the boot sector, at 0000:7C00, with the
// boot device in DL.
.section .boot, "ax"
.globl boot
boot:
    // The segments all 0, and the stack down from the boot sector (its room:
    // stack_room); then CS 0 too, as some BIOSes jump to 07C0:0000.
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $boot, %sp
    sti
    ljmp $0, $in_segment_0
in_segment_0:
    cld
    mov %dl, boot_drive

    // Whole in memory already (a CD without emulation, PXE, a boot loader's Linux
    // entry), or read here, three times at most (a floppy's first read may fail while
    // its motor starts, a USB stick's when the BIOS's wait runs out): the sectors after
    // this one, by LBA (int 13h extensions; a BIOS without them refuses the call),
    // then by cylinder, head and sector, one at a time on the geometry that the BIOS
    // gives for the drive (memdisk's guess for a small image may hold fewer sectors on
    // a track than the program has). What was read counts only with both marks in
    // place: a device that answers with other sectors, or fewer, is no better than one
    // that fails.
    call run_if_whole
    // The tries, counted in BP (int 13h AH=08h sets DI).
    mov $disk_tries, %bp
.globl lba_read
lba_read:
    // By LBA: each try asks for all the sectors again (AL), as a read that failed
    // leaves in the packet the count of those that it read, none (as int 13h
    // extensions have it).
1:  mov $program_sectors + (disk_read_lba << 8), %ax
    mov %al, lba_packet_sectors
    mov $lba_packet, %si
    call boot_disk
    call run_if_whole
    // By cylinder, head and sector: first the drive's geometry. A BIOS without the
    // function keeps CL, which then gives the first track's 63 sectors; the answer for
    // a floppy points ES at its parameters, and ES is set to 0 again.
    mov $disk_geometry, %ah
    mov $sector_bits, %cl
    call boot_disk
    push %ds
    pop %es
    // In AL, the last sector of a track (CL's bits 0-5) less one, so that 0 (none
    // given, as a USB stick's may be) becomes 63, as if the first track had them; in
    // AH, the last head (DH).
    mov %cl, %al
    dec %ax
    and $sector_bits, %al
    mov %dh, %ah
    // From the boot sector's place (cylinder 0, head 0, sector 1) and the place of the
    // sectors after it in memory (BX), one sector at a time.
    mov $first_sector, %cx
    xor %dh, %dh
    mov $loaded_part, %bx
    // The next sector, on the next head, on the next cylinder: INC keeps CF of the CMP,
    // and CL stays below 64.
4:  cmp %cl, %al
    inc %cx
    jnc 5f
    mov $first_sector, %cl
    inc %dh
    cmp %ah, %dh
    jbe 5f
    xor %dh, %dh
    inc %ch
    // Read there, into the next 512 bytes at BX, up to the image's end; after a failed
    // read, there is no use reading on.
5:  push %ax
    mov $disk_read_one, %ax
    call boot_disk
    pop %ax
    jc 6f
    add $sector_size >> 8, %bh
    cmp $image_end_page, %bh
    jb 4b
    call run_if_whole
    // The drive reset, and the next try.
6:  mov $disk_reset, %ah
    call boot_disk
    dec %bp
    jnz 1b
    // No try found the program whole: the line, and on to the hand-back.
    mov $real_mode_cannot_load_text, %si
    call bios_write_text

hand_back:
    // To the next boot device, with a CD's floppy emulation ended first, as the BIOS
    // would otherwise boot the emulated floppy again (on any other boot, there is no
    // emulation to end, and the call is refused or does nothing). A BIOS without a
    // next device restarts the machine, and so does this program when the BIOS returns
    // (and after the key where the drive is memdisk's, whose disk in memory would be
    // the next boot device again: check_memdisk_then_report).
    mov $cd_end_emulation, %ax
    mov $emulation_status, %si
    call boot_disk
    int $boot_next_device
    // The BIOS came back: a warm restart, without the memory test.
restart:
    movw $warm_restart, restart_flag
    ljmp $reset_segment, $reset_offset

// int 13h, with the drive that the BIOS booted the program from in DL.
boot_disk:
    mov boot_drive, %dl
    int $disk_services
9:  ret                         // also run_if_whole's

// Runs the program when both marks are in memory (its stack then 2 bytes lower);
// returns otherwise.
run_if_whole:
    cmpw $whole_mark_start_word, whole_mark_start
    jne 9b
    cmpw $whole_mark, whole_mark_end
    jne 9b
    jmp program

// Writes the zero-terminated text at SI, of two bytes or more (each line ends in CR
// LF), to the screen and the serial port. A near call, from here and from the compiled
// code (bios.cpp); AX, BX, CX, DX and SI are lost.
.globl bios_write_text
bios_write_text:
    shrb console_unasked        // CF: the first text; 0 is left for the next
    jnc 1f
    call ask_where_the_console_goes
1:  lodsb
    test %al, %al
    jz 9f
    push %ax
    call teletype               // the BIOS keeps SI, as it does on int 10h throughout
    pop %ax
    call serial_write
    jmp 1b
9:  ret                         // also ask_where_the_console_goes's, which follows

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
    // The first serial port, as the BIOS found it; none where it has none, or where
    // its address reads as an empty bus.
    mov first_serial_port, %dx
    test %dx, %dx
    jz 9b
    add $serial_line_status, %dx
    in %dx, %al
    cmp $empty_bus, %al
    je 9b
    mov %dx, serial_status_port
    call until_all_sent
    mov $receiver_bytes, %cx
1:  call serial_receive
    loopnz 1b
    dec %dx                     // serial_modem_control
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
    inc %dx                     // serial_line_status, the BIOS keeping DX
    call until_all_sent
    dec %dx
    pop %bx                     // the interrupt mask as it was
    pop %ax
    out %al, %dx
    mov $receiver_bytes, %cx
3:  call serial_receive
    jz 4f
    push %cx
    call serial_write
    pop %cx
    loop 3b
4:  mov %bl, %al
    out %al, $pic_mask
    sti
    // Something came back: the port is the BIOS's console, and given up. Nothing came:
    // it is the program's, and the two bytes go to it now.
    cmp $receiver_bytes, %cx
    jne serial_given_up
    dec %si
    dec %si
    lodsb
    call serial_write
    lodsb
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
    mov $page_0_grey, %bx
    int $screen_services
    ret

// Writes AL to the serial port, once it takes a byte. A port that never does is
// given up, so that a machine without one neither hangs nor slows. AX, CX and DX are
// lost.
serial_write:
    mov serial_status_port, %dx
    test %dx, %dx
    jz 9f
    push %ax
    xor %cx, %cx                // 65536 times
1:  in %dx, %al
    test $takes_a_byte, %al
    loopz 1b
    pop %ax
    jz serial_given_up          // it never took one
    sub $serial_line_status - serial_data, %dx
    out %al, %dx
9:  ret

// Gives the serial port up: the program writes to it and reads from it no more.
serial_given_up:
    movw $0, serial_status_port
    ret

// Takes the byte that the serial port (there is one) has received, if one waits: then
// ZF is clear and the byte in AL. DX ends at the port's line status.
serial_receive:
    mov serial_status_port, %dx
    in %dx, %al
    test $received, %al
    jz 9f
    sub $serial_line_status - serial_data, %dx
    in %dx, %al
    add $serial_line_status - serial_data, %dx
9:  ret

lba_packet:                     // int 13h extensions' disk address packet:
    .byte lba_packet_end - lba_packet, 0  // its size, and a reserved byte
lba_packet_sectors:
    .word program_sectors       // the sectors to read (set again at each try: lba_read)
    .word loaded_part, 0        // where to: offset, segment
    .long 1, 0                  // from: the first sector's LBA; its top word is the next
// The first serial port's line status register; 0 for none, or once it is given up
// or left to the BIOS. It is also the LBA's top word, for the room it saves in the boot
// sector: 0 while the sectors are read, as the first text, which sets it, comes after
// the last read.
serial_status_port = . - 2
lba_packet_end:
boot_drive:
    .byte 0

// 1 until the first text is written, which asks where the BIOS's console goes. (In
// the boot sector's data, after its line: not code.)
.section .boot.data, "aw"
console_unasked:
    .byte 1

// The first fields of the Linux setup header, placed at 1F1h by bios.ld after the disk
// signature and the partition table, which it leaves empty, and ending in the boot
// sector's signature. They are also the partition table's last 13 bytes, where a
// disk's partition table, written over them, takes their place: a disk is booted as a
// boot sector. Their values make the fourth entry an empty one (type 0: root_flags).
.section .boot.table, "a"
.globl setup_sects
setup_sects:
    .byte program_sectors       // setup_sects: the whole program is the setup code
    .word 0                     // root_flags
    .long 0                     // syssize: no protected-mode kernel follows
    .word 0                     // ram_size (obsolete)
    .word normal_video_mode     // vid_mode
    .word 0                     // root_dev: none
.globl boot_flag
boot_flag:
    .word boot_signature        // boot_flag

// The sectors after the boot sector: the rest of the setup header (at 200h, placed
// by bios.ld; data, but for its first instruction), then the program.
.section .setup_header, "a"
.globl loaded_part
loaded_part:
    .byte short_jump, linux_entry - whole_mark_start  // past the header, which it measures
.globl whole_mark_start
whole_mark_start:
    .long linux_magic           // header
    .word linux_protocol        // version
    .long 0                     // realmode_swtch: none
    .word old_sys_segment       // start_sys_seg (obsolete)
    .word 0                     // kernel_version: none
    .byte 0                     // type_of_loader: the loader's
    .byte 0                     // loadflags: loaded low, with nothing to load high
    .word 0                     // setup_move_size (protocol 2.00 and 2.01)
    .long 0                     // code32_start: no 32-bit code
    .long 0, 0                  // ramdisk_image, ramdisk_size: the loader's
    .long 0                     // bootsect_kludge (obsolete)
    .word 0                     // heap_end_ptr: the loader's
    .byte 0, 0                  // ext_loader_ver, ext_loader_type
    .long 0                     // cmd_line_ptr: the loader's
.globl initrd_addr_max
initrd_addr_max:
    .long old_initrd_address_max  // initrd_addr_max: an initrd is not read

.section .text.start, "ax"
// A loader of the boot protocol jumps here, at X+20h:0000, with the image from X:0000
// on, X also in DS, ES and SS: the program moves its image to 0000:7C00 and starts
// there as a BIOS starts it, without a drive. Where the image lies across 7C00h-83FFh,
// where the copy would overwrite itself or this code, it goes to 0080:0000 first,
// free memory, and starts from there again. A loader that loaded too little leaves
// the second mark missing, and the boot sector says so.
.set runs_at, 0x07c0               // the segment of 0000:7C00
.set moved_through, 0x0080         // the segment of 0000:0800
.globl image_paragraphs
.set image_paragraphs, 0x80        // 2 KB, which the program stays within (bios.ld)
linux_entry:
    // X, from CS, in DS: the copy's source.
    cli
    mov %cs, %ax
    sub $past_the_image, %ax
    mov %ax, %ds
    // The copy's place in BX: 0000:7C00 where X lies clear of it, below or above (X
    // outside 07C0h - image_paragraphs + 1 to 07C0h + image_paragraphs - 1), else
    // 0080:0000.
    mov $runs_at, %bx
    sub $runs_at - image_paragraphs + 1, %ax
    cmp $2 * image_paragraphs - 1, %ax
    jae 1f
    mov $moved_through, %bx
    // The copy; then the boot sector at 0000:7C00, or this entry again from 0080:0000,
    // whose copy lands clear of it.
1:  mov %bx, %es
    xor %si, %si
    xor %di, %di
    mov $image_words, %cx
    rep movsw
    test %bh, %bh
    jnz 2f
    ljmp $moved_through + past_the_image, $0
2:  mov $no_drive, %dl
    ljmp $0, $boot

program:
    // Unmarked in memory, so that a later boot (after the hand-back, or a restart
    // during the wait) never takes this copy for one that it loaded.
    movw $0, whole_mark_end
    // COM1 as the BIOS left it at its reset state (line control 00h: 5 data bits, the
    // divisor unset; Bochs's BIOS does so) is set to 115200 baud, 8N1; one that the
    // BIOS set keeps its settings (a BMC's speed, a redirected console's). An empty bus
    // reads FFh.
    mov first_serial_port, %dx
    test %dx, %dx
    jz 1f
    add $serial_line_control, %dx
    in %dx, %al
    cmp $at_reset, %al
    jne 1f
    mov $divisor_latch, %al
    out %al, %dx
    sub $serial_line_control - serial_divisor_low, %dx
    mov $at_115200, %ax
    out %al, %dx
    inc %dx                     // serial_divisor_high
    mov %ah, %al
    out %al, %dx
    add $serial_line_control - serial_divisor_high, %dx
    mov $eight_n_1, %al
    out %al, %dx
1:  jump_if_before_the_386 before_the_386
.arch i386
    movzwl %sp, %esp            // the compiled code addresses its stack by ESP
    calll check_memdisk_then_report
    jmp 1f
.arch i8086
before_the_386:
    mov $real_mode_no_cpuid_text, %si
    call bios_write_text
1:
    mov $real_mode_press_a_key_text, %si
    call bios_write_text
    call wait_for_a_key
    cmpb $0, memdisk_drive
    jne restart
    jmp hand_back

// Waits for a key on the keyboard or a byte on the serial line, and takes it.
wait_for_a_key:
1:  mov $keyboard_peek, %ah
    int $keyboard_services
    jnz 3f
    cmpw $0, serial_status_port
    je 2f
    call serial_receive
    jz 2f
    ret
2:  sti
    hlt                         // until the next interrupt: the timer's, or the keyboard's
    jmp 1b
3:  mov $keyboard_read, %ah
    int $keyboard_services
    ret

// The compiled code's start, on a 386 or later, which memdisk needs: first, whether
// the boot drive is memdisk's, a disk in memory that a boot loader left hooked to int
// 13h, which the next boot device would be again (the start restarts the machine
// after the key then, which leaves it behind). Its installation check: int 13h
// AH=08h, with "MEMDISKIS?" in the upper halves of EAX, ECX, EDX and EBX; memdisk's
// drive answers "!M" in EAX's and "DI" in EDX's (with "EM" and "SK" in the others).
.section .text.on_the_386, "ax"
.arch i386
check_memdisk_then_report:
    mov $memdisk_ask_eax, %eax
    mov $memdisk_ask_ecx, %ecx
    mov $memdisk_ask_edx, %edx
    mov boot_drive, %dl
    mov $memdisk_ask_ebx, %ebx
    push %es                    // which the answer points at memdisk's own
    int $disk_services
    pop %es
    shr $16, %eax
    cmp $memdisk_answer_eax, %ax
    jne 1f
    shr $16, %edx
    cmp $memdisk_answer_edx, %dx
    jne 1f
    incb memdisk_drive
1:  jmp bios_report
.arch i8086

.data
memdisk_drive:
    .byte 0

.section .whole_mark_end, "a"
    .word whole_mark

// No executable stack is asked for.
.section .note.GNU-stack, "", @progbits
