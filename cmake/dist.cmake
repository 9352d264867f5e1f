# The source tarball of a build that ships: exactly the files of the last commit,
# nothing generated (git archive).
add_custom_target(dist
    COMMAND git -C "${PROJECT_SOURCE_DIR}" archive --format=tar.gz
            --prefix=whichcpu-${PROJECT_VERSION}/ -o "${PROJECT_BINARY_DIR}/whichcpu-${PROJECT_VERSION}.tar.gz" HEAD
    COMMENT "Packing whichcpu-${PROJECT_VERSION}.tar.gz from the last commit" VERBATIM)
