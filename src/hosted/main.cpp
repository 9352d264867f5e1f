// whichcpu: prints the vendor identification and brand string that the processor
// reports through CPUID. Takes no input; the exit status tells the outcome.
#include "hosted.h"
#include "processor.h"

#include <stdlib.h>

static int report_on_this_processor() {
    return run_whichcpu(processor_has_cpuid, query_processor, nullptr, stdout, stderr);
}

#if defined(WHICHCPU_OWN_START)
// The program's own start, in place of the toolchain's (CMakeLists.txt here says why).
// msvcrt.dll sets up its standard streams, in text mode, as it loads, and its exit()
// flushes them and ends the process with the status. Nothing more of a start-up is
// needed: the program reads no argument or environment and has no constructors.
extern "C" void mainCRTStartup(void) {
    exit(report_on_this_processor());
}
#else
int main() {
    return report_on_this_processor();
}
#endif
