# Writes the man page, dated with the source date (cmake/source-date-epoch.cmake):
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUT=... -P cmake/man-page.cmake
# Run at build time, so that a new commit dates the page anew without a new
# configure; configure_file leaves the page alone when its text is the same.
include(${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake)
whichcpu_source_date_epoch(epoch "${SOURCE_DIR}")
if(NOT epoch STREQUAL "")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")  # string(TIMESTAMP) reads it
endif()
string(TIMESTAMP WHICHCPU_SOURCE_DATE "%Y-%m-%d" UTC)
set(PROJECT_VERSION "${VERSION}")
configure_file("${SOURCE_DIR}/man/whichcpu.1.in" "${OUT}" @ONLY)
