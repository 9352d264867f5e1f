// whichcpu as a UEFI application: the same report, on the firmware's console, for a
// machine with no operating system. Started from the UEFI shell, it returns its
// status to the shell; started by the firmware itself (a boot entry, \EFI\BOOT\BOOT*.EFI
// on a stick or an image), it waits for a key after the report, so that a person can
// read it (saying so), and then returns to the firmware.
#include "press_a_key.h"
#include "processor.h"
#include "uefi_console.h"

namespace {

// The shell installs this protocol on the image of each program it starts; the
// firmware's boot manager does not.
EFI_GUID shell_parameters_protocol = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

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

}  // namespace

// Called by gnu-efi's start-up code, which relocates the image first, with the C calling
// convention of the target.
extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system) {
    EFI_STATUS status =
        write_report_to_consoles(processor_has_cpuid, query_processor, nullptr, system->ConOut, system->StdErr);
    if (!started_by_the_shell(image, system)) {
        write_line_to_console(system->ConOut, press_a_key_line);
        wait_for_a_key(system);
    }
    return status;
}
