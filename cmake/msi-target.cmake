# The `msi` target of a Windows build that ships: its Windows Installer package, packed
# by cmake/msi.cmake from what the zip holds. Its upgrade code and its component's code
# stay fixed for each architecture, so a newer version replaces an older one in place;
# the product code is made from the upgrade code and the version.
if(whichcpu_bits EQUAL 64)
    set(msi_arch x64)
    set(msi_upgrade_code 39743792-E649-407C-8EBB-68461D3522EA)
    set(msi_component_code 163BF600-F2B9-42E6-8AA8-D92A2D832500)
    set(msi_program_files ProgramFiles64Folder)
    set(msi_win64 yes)
else()
    set(msi_arch x86)
    set(msi_upgrade_code E32F1E76-DE7F-4E49-9D36-21B3D274FC7D)
    set(msi_component_code 7E934557-7993-4B44-8899-25619CA43C28)
    set(msi_program_files ProgramFilesFolder)  # Program Files (x86) on 64-bit Windows
    set(msi_win64 no)
endif()
string(UUID msi_product_code NAMESPACE ${msi_upgrade_code} NAME ${PROJECT_VERSION} TYPE SHA1 UPPER)
configure_file(packaging/whichcpu.wxs.in whichcpu.wxs @ONLY)
set(whichcpu_msi "${PROJECT_BINARY_DIR}/whichcpu-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}.msi")
add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} "-DBUILD=${PROJECT_BINARY_DIR}" "-DWXS=${PROJECT_BINARY_DIR}/whichcpu.wxs"
            "-DOUTPUT=${whichcpu_msi}" -DARCH=${msi_arch} -DUPGRADE_CODE=${msi_upgrade_code}
            "-DSUBJECT=whichcpu ${PROJECT_VERSION}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
            -P "${PROJECT_SOURCE_DIR}/cmake/msi.cmake"
    DEPENDS whichcpu
    COMMENT "Packing whichcpu-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}.msi" VERBATIM)
