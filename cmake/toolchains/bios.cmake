# The BIOS boot program, run by bios-run: SeaBIOS under qemu-system-i386.
set(whichcpu_bare_system bios)
include(${CMAKE_CURRENT_LIST_DIR}/real-mode-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../tests/runners/bios-run")
