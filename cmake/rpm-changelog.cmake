# Debian's changelog, packaging/changelog, in RPM's form: "* Day Mon DD YYYY Name
# <address> - version-1" and one "- " line an item, newest entry first, written to
# RPM_CHANGELOG. Included by cmake/rpm.cmake for CPack's RPMs, and run alone
# (cmake -DRPM_CHANGELOG=FILE -P cmake/rpm-changelog.cmake) by packaging/boot-package.
file(READ "${CMAKE_CURRENT_LIST_DIR}/../packaging/changelog" debian_changelog)
string(REPLACE ";" "\\;" debian_changelog "${debian_changelog}")
string(REPLACE "\n" ";" changelog_lines "${debian_changelog}")
set(rpm_changelog "")
set(entry_items "")
foreach(line IN LISTS changelog_lines)
    if(line MATCHES "^whichcpu \\(([^)]+)\\)")
        set(entry_version "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  \\* (.*)$")
        string(APPEND entry_items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)$")
        string(APPEND entry_items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
        string(APPEND rpm_changelog "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
            "${CMAKE_MATCH_1} - ${entry_version}-1\n${entry_items}\n")
        set(entry_items "")
    endif()
endforeach()
file(WRITE "${RPM_CHANGELOG}" "${rpm_changelog}")
