# Packs the Windows Installer package of a Windows build (the `msi` target,
# cmake/msi-target.cmake):
#   cmake -DBUILD=... -DWXS=... -DOUTPUT=... -DARCH=x86|x64 -DUPGRADE_CODE=...
#         -DSUBJECT=... -DSOURCE_DIR=... -P msi.cmake
# It packs what `cmake --install` puts in place, stripped as in the zip. wixl writes
# the package; msibuild then adds what wixl leaves out or leaves to chance, so that
# the same sources give the same bytes.
include("${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake")
whichcpu_source_date_epoch(epoch "${SOURCE_DIR}")
if(epoch STREQUAL "")
    message(FATAL_ERROR "no commit date and no SOURCE_DATE_EPOCH: the package would carry today's time")
endif()

# strip writes a time into the program's header: the source date, as in the zip.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
set(STAGE "${BUILD}/msi-stage")
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${STAGE}" --strip
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# The program as the MSI holds it, signed as the zip's is (cmake/sign-staged-program.cmake).
execute_process(COMMAND "${SOURCE_DIR}/packaging/authenticode-sign" --quietly "${STAGE}/whichcpu.exe"
    COMMAND_ERROR_IS_FATAL ANY)

# The cabinet inside keeps each file's time, and wixl writes the clock's time as the
# package's creation and last save: both are the source date, the clock held there
# as wixl has no option for its times.
file(GLOB staged "${STAGE}/*")
execute_process(COMMAND touch --no-dereference --date=@${epoch} ${staged} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${SOURCE_DIR}/packaging/at-source-date" wixl --arch ${ARCH} -o "${OUTPUT}" "${WXS}"
    WORKING_DIRECTORY "${STAGE}" COMMAND_ERROR_IS_FATAL ANY)

# wixl knows no Environment element, and its sequence runs no environment actions:
# the folder goes on the system PATH (=-*: set on install, taken out on removal, in
# the machine's environment; [~]; appends to what is there).
execute_process(COMMAND msibuild "${OUTPUT}"
    -q "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
    -q "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'Program')"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
    COMMAND_ERROR_IS_FATAL ANY)

# wixl draws the package code (the summary's revision number) at random. It is made
# from the package itself instead: the package with a code of zeros, hashed, named
# under the upgrade code. Any change to the package changes it, and nothing else does.
if(ARCH STREQUAL "x64")
    set(template "x64;1033")
else()
    set(template "Intel;1033")
endif()
set(author "The whichcpu developers")
execute_process(COMMAND msibuild "${OUTPUT}" -s "${SUBJECT}" "${author}" "${template}"
    "{00000000-0000-0000-0000-000000000000}" COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${OUTPUT}" contents)
string(UUID package_code NAMESPACE "${UPGRADE_CODE}" NAME "${contents}" TYPE SHA1 UPPER)
execute_process(COMMAND msibuild "${OUTPUT}" -s "${SUBJECT}" "${author}" "${template}" "{${package_code}}"
    COMMAND_ERROR_IS_FATAL ANY)
