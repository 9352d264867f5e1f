# The time that packed files carry, so that the same sources always pack to the same
# bytes: SOURCE_DATE_EPOCH when it is set, otherwise the date of the last commit,
# from git or, in a source tarball, from the date that git archive wrote into
# packaging/source-date. Empty when none of them is known.
function(whichcpu_source_date_epoch result source_dir)
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(epoch STREQUAL "" AND EXISTS "${source_dir}/.git")
        execute_process(COMMAND git -C "${source_dir}" log -1 --format=%ct
            OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT epoch MATCHES "^[0-9]+$")
        file(STRINGS "${source_dir}/packaging/source-date" epoch LIMIT_COUNT 1)
    endif()
    if(NOT epoch MATCHES "^[0-9]+$")
        set(epoch "")
    endif()
    set(${result} "${epoch}" PARENT_SCOPE)
endfunction()

# Run as a script, it prints the source date of SOURCE_DIR, for the release command
# and the tests: cmake -DSOURCE_DIR=... -P cmake/source-date-epoch.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    whichcpu_source_date_epoch(epoch "${SOURCE_DIR}")
    if(epoch STREQUAL "")
        message(FATAL_ERROR "no SOURCE_DATE_EPOCH, no commit and no packaging/source-date in ${SOURCE_DIR}")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${epoch}")
endif()
