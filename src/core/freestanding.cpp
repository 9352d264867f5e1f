// The report's copies, for which the compiler may call these two, on the platforms
// that have no C library: the firmware's and the real-mode ones. (Built with
// -fno-tree-loop-distribute-patterns, so that the compiler does not turn their loops
// back into calls of themselves.)
#include <stddef.h>

extern "C" void *memcpy(void *to, const void *from, size_t size) {
    auto *out = static_cast<unsigned char *>(to);
    const auto *in = static_cast<const unsigned char *>(from);
    for (size_t i = 0; i < size; ++i) {
        out[i] = in[i];
    }
    return to;
}

extern "C" void *memset(void *to, int value, size_t size) {
    auto *out = static_cast<unsigned char *>(to);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<unsigned char>(value);
    }
    return to;
}
