// The floor of a process start: a static program without any C library that only
// exits. Nothing that starts a process and exits can be faster.
extern "C" [[noreturn]] void _start() {
    __asm__ volatile(
        "mov $231, %eax\n\t"  // exit_group
        "xor %edi, %edi\n\t"
        "syscall");
    __builtin_unreachable();
}
