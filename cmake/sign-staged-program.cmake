# Run by CPack before it packs a Windows build's zip (CPACK_PRE_BUILD_SCRIPTS): signs
# the program in the staging folder, stripped as it ships, with the maintainer's
# Authenticode keys when they are set (packaging/authenticode-sign, which says nothing
# here when they are not: the release says it once). cmake/msi.cmake signs the MSI's
# program the same way.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/whichcpu.exe")
foreach(program IN LISTS programs)
    execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../packaging/authenticode-sign" --quietly "${program}"
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
