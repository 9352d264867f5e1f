# The RPM of a Linux build, for distributions that take RPMs. It holds what the
# Debian package holds, with the licence in /usr/share/licenses and a changelog
# in RPM's own form, converted from packaging/changelog. Its License names
# what the program links (cpack-project-config).
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# The licence and the notices marked as such, and the folders that the
# distribution's filesystem package owns left out of the list.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/whichcpu/LICENSE"
    "%license /usr/share/licenses/whichcpu/NOTICES")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/doc /usr/share/licenses)
# rpmbuild takes build time, file times and build host from here, so the same
# commit packs to the same bytes (SOURCE_DATE_EPOCH is set at packing time): every
# file carries the source date, older ones too, as in the other packages.
set(CPACK_RPM_SPEC_INSTALL_POST
    "[ -z $SOURCE_DATE_EPOCH ] || find %{buildroot} -exec touch -h -d @$SOURCE_DATE_EPOCH {} +")
string(CONCAT CPACK_RPM_SPEC_MORE_DEFINE
    "%define packager ${WHICHCPU_MAINTAINER}\n"
    "%define _buildhost reproducible\n"
    "%define use_source_date_epoch_as_buildtime 1\n"
    "%define clamp_mtime_to_source_date_epoch 1\n"
    "%define _build_id_links none")

# Debian's changelog in RPM's form (cmake/rpm-changelog.cmake).
set(RPM_CHANGELOG "${PROJECT_BINARY_DIR}/packed/rpm-changelog")
include(cmake/rpm-changelog.cmake)
set(CPACK_RPM_CHANGELOG_FILE "${RPM_CHANGELOG}")
