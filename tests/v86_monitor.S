// A virtual-8086 monitor, for the tests: it proves that the DOS program, unchanged,
// takes a 386 or later for what it is whatever a monitor shows of FLAGS bits 12-15
// (IOPL and NT), and finds CPUID where the monitor emulates PUSHFD and POPFD.
//
// The stand-in for DOS (dos_stand_in.S) loads it at 0000:8000 and starts it in real
// mode with the program's registers as DOS sets them: DS, ES and SS the PSP's
// segment, SP. It enters 32-bit protected mode and runs the program from PSP:0100 in
// virtual-8086 mode, with:
// - hardware interrupts off (the PICs masked, IF clear): neither the program nor the
//   stand-in needs one;
// - the I/O ports below IO_PORTS open through the TSS's permission bitmap (the
//   stand-in's serial ports, qemu's debug console and its exit);
// - each INT n reflected through the real-mode vectors, as the processor would in real
//   mode: to the stand-in's handlers, which run in virtual-8086 mode too.
// Its policy, the byte at `policy` (dos-run --v86 sets it):
//   0 iopl-3        hardware IOPL 3: PUSHF, POPF, CLI, STI, IRET and INT n run without
//                   a trap, the program's POPF cannot change IOPL; INT 20h and 21h go
//                   through the IDT (gates of DPL 3), which reflects them;
//   1 hidden        IOPL 0: each of those traps (#GP) and is emulated, and PUSHF shows
//                   bits 12-15 clear, as Linux's vm86 did for a 286 and simple
//                   monitors do;
//   2 shown-iopl-3  IOPL 0, PUSHF showing IOPL 3 (bits 12-13 set, 14-15 clear);
//   3 kept          IOPL 0, PUSHF showing bits 12-14 as the program last popped them
//                   (15 clear, as on a 386).
// Emulated, PUSHF and POPF keep a virtual IF, and the 32-bit PUSHFD and POPFD pass AC
// and the ID bit through to EFLAGS: so the program sees CPUID. Anything else that
// traps ends the run: a line on the second serial port (the stand-in's standard
// error), the status FAULT_STATUS on qemu's debug console, and qemu's exit.
#undef i386
.code16
.arch i386

MONITOR_STARTED = 'V'       // on the debug console before the program starts (dos-run)
FAULT_STATUS = 0xef
POLICY_IOPL_3 = 0
POLICY_SHOWN_IOPL_3 = 2
POLICY_KEPT = 3
PROGRAM_ENTRY = 0x100       // a .COM program's, in its PSP's segment
IO_PORTS = 0x800
COM2 = 0x2f8
DEBUG_CONSOLE = 0xe9
DEBUG_EXIT = 0x501
PIC_MASTER_MASK = 0x21
PIC_SLAVE_MASK = 0xa1
// The descriptors of the GDT below, by selector.
CODE = 8
DATA = 16
TSS = 24
// EFLAGS.
TF = 1 << 8
IF = 1 << 9
IOPL_3 = 3 << 12
IOPL_AND_NT = 7 << 12
RF = 1 << 16
VM = 1 << 17
AC = 1 << 18
ID = 1 << 21
SHOWN_AS_THEY_ARE = 0x0dd7  // CF, bit 1, PF, AF, ZF, SF, TF, DF, OF
CHANGEABLE = 0x0cd5         // what a POPF changes of those: all but bit 1 and TF
// Instructions that trap below IOPL 3.
OPERAND_SIZE = 0x66
PUSHF = 0x9c
POPF = 0x9d
CLI = 0xfa
STI = 0xfb
INT = 0xcd
IRET = 0xcf
GENERAL_PROTECTION = 13
// The vectors with a gate: the exceptions, and INT 20h and 21h.
VECTORS = 0x22
FIRST_REFLECTED = 0x20
// The frame on the ring-0 stack from ESP after PUSHAL: the general registers, the
// stub's vector and error code, then what the processor pushed leaving V86 mode.
FRAME_VECTOR = 32
FRAME_EIP = 40
FRAME_CS = 44
FRAME_EFLAGS = 48
FRAME_ESP = 52
FRAME_SS = 56

.text
.globl monitor
monitor:
    jmp entry
    .org 2
policy:
    .byte 0

entry:
    cli
    mov %ds, %cs:program_segment
    mov %sp, %cs:program_sp
    xor %ax, %ax
    mov %ax, %ds
    mov $0xff, %al
    out %al, $PIC_MASTER_MASK
    out %al, $PIC_SLAVE_MASK
    lgdt gdt_pointer
    lidt idt_pointer
    mov %cr0, %eax
    or $1, %eax                 // PE
    mov %eax, %cr0
    ljmpl $CODE, $protected

.code32
protected:
    mov $DATA, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    mov $stack_top, %esp
    mov $TSS, %ax
    ltr %ax
    cmpb $POLICY_SHOWN_IOPL_3, policy
    jne 1f
    movl $IOPL_3, shown_iopl_and_nt
1:  mov $MONITOR_STARTED, %al
    out %al, $DEBUG_CONSOLE
    // Into V86 mode by IRET, with the frame it takes: GS, FS, DS, ES, SS, ESP,
    // EFLAGS, CS, EIP.
    movzwl program_segment, %eax
    push %eax
    push %eax
    push %eax
    push %eax
    push %eax
    movzwl program_sp, %ecx
    push %ecx
    mov $(VM | 2), %ecx
    cmpb $POLICY_IOPL_3, policy
    jne 2f
    or $IOPL_3, %ecx
2:  push %ecx
    push %eax
    push $PROGRAM_ENTRY
    iretl

// One stub a vector, 16 bytes apart: each pushes an error code where the processor
// pushes none, and its vector.
.balign 16
stubs:
vector = 0
.rept VECTORS
    .if vector == 8 || (vector >= 10 && vector <= 14) || vector == 17
    .else
    push $0
    .endif
    push $vector
    jmp trap
    .balign 16
    vector = vector + 1
.endr

trap:
    pushal
    mov %esp, %ebp
    mov $DATA, %ax
    mov %ax, %ds
    mov %ax, %es
    cld
    testl $VM, FRAME_EFLAGS(%ebp)
    jz fault                    // the monitor's own
    mov FRAME_VECTOR(%ebp), %eax
    cmp $GENERAL_PROTECTION, %eax
    je emulate
    cmp $FIRST_REFLECTED, %eax
    jb fault
    call reflect                // INT 20h or 21h at IOPL 3: EIP is past it
resume:
    popal
    add $8, %esp                // the vector and the error code
    iretl

// The instruction that trapped, at CS:IP: ESI its linear address, ECX its length so
// far, EBX its operand size (2, or 4 after the prefix).
emulate:
    movzwl FRAME_CS(%ebp), %esi
    shl $4, %esi
    movzwl FRAME_EIP(%ebp), %eax
    add %eax, %esi
    mov $1, %ecx
    mov $2, %ebx
    movzbl (%esi), %eax
    cmp $OPERAND_SIZE, %al
    jne 1f
    mov $4, %ebx
    movzbl 1(%esi), %eax
    inc %ecx
1:  cmp $PUSHF, %al
    je pushf
    cmp $POPF, %al
    je popf
    cmp $CLI, %al
    je cli
    cmp $STI, %al
    je sti
    cmp $INT, %al
    je int_n
    cmp $IRET, %al
    je iret
    jmp fault

pushf:
    call shown_flags
    call push_value
    jmp advance
popf:
    call pop_value
    call apply_flags
    jmp advance
cli:
    movl $0, virtual_if
    jmp advance
sti:
    movl $IF, virtual_if
advance:
    add %cx, FRAME_EIP(%ebp)
    jmp resume
int_n:
    movzbl (%esi,%ecx), %eax
    inc %ecx
    add %cx, FRAME_EIP(%ebp)
    call reflect
    jmp resume
iret:
    call pop_value
    mov %eax, FRAME_EIP(%ebp)
    call pop_value
    mov %eax, FRAME_CS(%ebp)
    call pop_value
    call apply_flags
    jmp resume

// INT n (EAX) as the processor runs it in real mode: FLAGS, CS and IP on the
// program's stack, IF and TF cleared, CS:IP from the vector.
reflect:
    push %eax
    mov $2, %ebx
    call shown_flags
    call push_value
    mov FRAME_CS(%ebp), %eax
    call push_value
    mov FRAME_EIP(%ebp), %eax
    call push_value
    movl $0, virtual_if
    andl $~(IF | TF), FRAME_EFLAGS(%ebp)
    pop %eax
    movzwl (,%eax,4), %edx
    mov %edx, FRAME_EIP(%ebp)
    movzwl 2(,%eax,4), %edx
    mov %edx, FRAME_CS(%ebp)
    ret

// EAX: the flags as the program sees them (a PUSHF takes AX).
shown_flags:
    mov FRAME_EFLAGS(%ebp), %eax
    cmpb $POLICY_IOPL_3, policy
    je 1f
    and $(SHOWN_AS_THEY_ARE | AC | ID), %eax
    or virtual_if, %eax
    or shown_iopl_and_nt, %eax
    ret
1:  and $~(VM | RF), %eax       // as the processor shows them
    ret

// Takes the flags in EAX that the program popped, EBX bytes of them.
apply_flags:
    mov %eax, %edx
    and $IF, %edx
    mov %edx, virtual_if
    cmpb $POLICY_KEPT, policy
    jne 1f
    mov %eax, %edx
    and $IOPL_AND_NT, %edx
    mov %edx, shown_iopl_and_nt
1:  mov $CHANGEABLE, %edx
    cmp $4, %ebx
    jne 2f
    or $(AC | ID), %edx
2:  and %edx, %eax
    not %edx
    and %edx, FRAME_EFLAGS(%ebp)
    or %eax, FRAME_EFLAGS(%ebp)
    ret

// Pushes EBX bytes (2 or 4) of EAX on the program's stack, or pops them into EAX.
push_value:
    sub %bx, FRAME_ESP(%ebp)
    call stack_address
    mov %ax, (%edi)
    cmp $4, %ebx
    jne 1f
    shr $16, %eax
    mov %ax, 2(%edi)
1:  ret
pop_value:
    call stack_address
    movzwl (%edi), %eax
    cmp $4, %ebx
    jne 1f
    mov (%edi), %eax
1:  add %bx, FRAME_ESP(%ebp)
    ret
// EDI: the linear address of the program's SS:SP.
stack_address:
    movzwl FRAME_SS(%ebp), %edi
    shl $4, %edi
    movzwl FRAME_ESP(%ebp), %edx
    add %edx, %edi
    ret

// "v86 monitor: vector VV at CCCC:EEEEEEEE" on the second serial port, and the end.
fault:
    mov $fault_text, %esi
    call write_text
    mov FRAME_VECTOR(%ebp), %eax
    shl $24, %eax
    mov $2, %ecx
    call write_hex
    mov $at_text, %esi
    call write_text
    mov FRAME_CS(%ebp), %eax
    shl $16, %eax
    mov $4, %ecx
    call write_hex
    mov $colon_text, %esi
    call write_text
    mov FRAME_EIP(%ebp), %eax
    mov $8, %ecx
    call write_hex
    mov $line_end_text, %esi
    call write_text
    mov $FAULT_STATUS, %al
    out %al, $DEBUG_CONSOLE
    mov $DEBUG_EXIT, %dx
    out %al, %dx
1:  hlt
    jmp 1b
// The zero-terminated text at ESI, and ECX hex digits from the top of EAX on.
write_text:
    mov $COM2, %dx
1:  lodsb
    test %al, %al
    jz 2f
    out %al, %dx
    jmp 1b
2:  ret
write_hex:
    rol $4, %eax
    push %eax
    and $0xf, %al
    add $'0', %al
    cmp $'9', %al
    jbe 1f
    add $'A' - '0' - 10, %al
1:  mov $COM2, %dx
    out %al, %dx
    pop %eax
    loop write_hex
    ret

fault_text:
    .asciz "v86 monitor: vector "
at_text:
    .asciz " at "
colon_text:
    .asciz ":"
line_end_text:
    .asciz "\r\n"

program_segment:
    .word 0
program_sp:
    .word 0
virtual_if:
    .long IF                    // DOS starts a program with interrupts on
shown_iopl_and_nt:
    .long 0

.balign 8
gdt:
    .quad 0
    .quad 0x00cf9a000000ffff    // CODE: 32-bit, flat
    .quad 0x00cf92000000ffff    // DATA: flat
    .word tss_end - tss - 1, tss    // TSS: a 32-bit TSS below 64 KiB
    .byte 0, 0x89, 0, 0
gdt_end:
gdt_pointer:
    .word gdt_end - gdt - 1
    .long gdt

// 32-bit interrupt gates to the stubs (all below 64 KiB): of DPL 0 for the
// exceptions, so that an INT n for one of their vectors traps instead, and of DPL 3
// for the vectors V86 mode reaches at IOPL 3.
idt:
vector = 0
.rept VECTORS
    .word stubs + vector * 16, CODE
    .if vector >= FIRST_REFLECTED
    .byte 0, 0xee
    .else
    .byte 0, 0x8e
    .endif
    .word 0
    vector = vector + 1
.endr
idt_end:
idt_pointer:
    .word idt_end - idt - 1
    .long idt

// The task's state: only the ring-0 stack that V86 mode leaves for, and the I/O
// permission bitmap, whose last byte the processor reads past the last port.
.balign 4
tss:
    .long 0
    .long stack_top             // ESP0
    .long DATA                  // SS0
    .fill 102 - 12, 1, 0
    .word io_bitmap - tss
io_bitmap:
    .fill IO_PORTS / 8, 1, 0
    .byte 0xff
tss_end:

.balign 16
    .fill 1024, 1, 0
stack_top:

.section .note.GNU-stack, "", @progbits
