# The DOS program, run by dos-run: DOSBox.
set(whichcpu_bare_system dos)
include(${CMAKE_CURRENT_LIST_DIR}/real-mode-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../tests/runners/dos-run")
