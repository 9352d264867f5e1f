// whichcpu as a UEFI application: the same report, on the firmware's console, for a
// machine with no operating system. Started from the UEFI shell, it returns its
// status to the shell; started by the firmware itself (a boot entry, \EFI\BOOT\BOOT*.EFI
// on a stick or an image), it waits for a key after the report, so that a person can
// read it, and then returns to the firmware.
extern "C" {
#include <efi.h>
}

#include "processor.h"
#include "report.h"

namespace {

// The status of each outcome, as an EFI_STATUS that a shell script can branch on
// (%lasterror%) and the boot manager reports. A brand is success. The others are
// errors, with the high bit set, as the hosted program's are failing statuses too (no
// brand is -1 there, which a boot manager would otherwise take for an error code of
// its own): the processor offers no brand string, Not Found; the report could not be
// written, Device Error, as the console itself says of a failed write; no CPUID,
// Unsupported.
const EFI_STATUS no_brand_status = EFI_NOT_FOUND;
const EFI_STATUS write_error_status = EFI_DEVICE_ERROR;
const EFI_STATUS no_cpuid_status = EFI_UNSUPPORTED;

// The shell installs this protocol on the image of each program it starts; the
// firmware's boot manager does not.
EFI_GUID shell_parameters_protocol = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

struct Console {
    SIMPLE_TEXT_OUTPUT_INTERFACE *out;
    EFI_STATUS failure;  // the first error a write returned, or EFI_SUCCESS
};

// Writes one part of the report: the template with `text` in place of its %s, each
// byte as the character of that code (the console takes UCS-2), and each line feed
// as CR LF, as the console starts a new line only on both.
void write_to_console(void *console_pointer, const char *line_template, const char *text) {
    auto *console = static_cast<Console *>(console_pointer);
    // The longest part: a template of 22 characters and a text of 64, every line feed
    // doubled, and the terminating zero.
    CHAR16 line[2 * (32 + 64) + 1];
    UINTN length = 0;
    auto put = [&](char byte) {
        if (byte == '\n') {
            line[length++] = '\r';
        }
        line[length++] = static_cast<unsigned char>(byte);
    };
    for (const char *c = line_template; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] == 's') {
            for (const char *t = text; *t != '\0'; ++t) {
                put(*t);
            }
            ++c;
        } else {
            put(*c);
        }
    }
    line[length] = 0;
    EFI_STATUS status = console->out->OutputString(console->out, line);
    // A warning (an unknown glyph) still wrote the line; an error did not.
    if (EFI_ERROR(status) && !EFI_ERROR(console->failure)) {
        console->failure = status;
    }
}

// One line on the firmware's standard error, as the hosted program writes it.
void complain(EFI_SYSTEM_TABLE *system, const char *line_template, const char *text) {
    Console err{system->StdErr, EFI_SUCCESS};
    write_to_console(&err, line_template, text);
}

const char *reason_of(EFI_STATUS status) {
    switch (status) {
        case EFI_DEVICE_ERROR:
            return "Device Error";
        case EFI_UNSUPPORTED:
            return "Unsupported";
        default:
            return "Error";
    }
}

bool started_by_the_shell(EFI_HANDLE image, EFI_SYSTEM_TABLE *system) {
    void *parameters = nullptr;
    return system->BootServices->HandleProtocol(image, &shell_parameters_protocol, &parameters) ==
           EFI_SUCCESS;
}

void wait_for_a_key(EFI_SYSTEM_TABLE *system) {
    // The boot manager resets the machine after five minutes of a boot option's run
    // unless the watchdog is stopped; a person may read for longer.
    system->BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
    UINTN which = 0;
    system->BootServices->WaitForEvent(1, &system->ConIn->WaitForKey, &which);
    EFI_INPUT_KEY key;
    system->ConIn->ReadKeyStroke(system->ConIn, &key);
}

EFI_STATUS report_on_this_processor(EFI_SYSTEM_TABLE *system) {
    if (!processor_has_cpuid(nullptr)) {
        complain(system, "whichcpu: this processor has no CPUID instruction\n", "");
        return no_cpuid_status;
    }
    Console out{system->ConOut, EFI_SUCCESS};
    int status = write_processor_report(query_processor, nullptr, write_to_console, &out);
    if (EFI_ERROR(out.failure)) {
        complain(system, "whichcpu: write error: %s\n", reason_of(out.failure));
        return write_error_status;
    }
    return status == 0 ? EFI_SUCCESS : no_brand_status;
}

}  // namespace

// The report's copies, for which the compiler may call these two; a firmware has no C
// library. (Built with -fno-tree-loop-distribute-patterns, so that the compiler does
// not turn their loops back into calls of themselves.)
extern "C" void *memcpy(void *to, const void *from, UINTN size) {
    auto *out = static_cast<unsigned char *>(to);
    const auto *in = static_cast<const unsigned char *>(from);
    for (UINTN i = 0; i < size; ++i) {
        out[i] = in[i];
    }
    return to;
}

extern "C" void *memset(void *to, int value, UINTN size) {
    auto *out = static_cast<unsigned char *>(to);
    for (UINTN i = 0; i < size; ++i) {
        out[i] = static_cast<unsigned char>(value);
    }
    return to;
}

// Called by gnu-efi's start-up code, which relocates the image first, with the C calling
// convention of the target.
extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system) {
    EFI_STATUS status = report_on_this_processor(system);
    if (!started_by_the_shell(image, system)) {
        wait_for_a_key(system);
    }
    return status;
}
