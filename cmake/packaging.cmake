# Installs the program with its desktop entry, icons, AppStream metainfo,
# manual page, copyright and changelog, and packs them as a Debian package:
# `cpack --config build/CPackConfig.cmake` after a build, or scripts/package.
if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/windows-package.cmake)
    return()
endif()
include(GNUInstallDirs)

set(KESTRONE_PACKAGE_MAINTAINER "Kestrone <packages@kestrone.example>" CACHE STRING
    "Who answers for the package, as \"Name <address>\": its Maintainer, changelog and copyright contact")
if(NOT KESTRONE_PACKAGE_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
    message(FATAL_ERROR
        "KESTRONE_PACKAGE_MAINTAINER is \"${KESTRONE_PACKAGE_MAINTAINER}\"; it must be a name and a mail "
        "address in angle brackets, e.g. \"Kestrone <packages@kestrone.example>\"")
endif()

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${CMAKE_BINARY_DIR}/packaging)
set(docs ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrone-companion)

# packaging/changelog is the release history: the package's changelog, and
# its newest entry is the metainfo's release. Its entries name the maintainer
# by placeholder, so the contact stays in the one setting above.
function(kestrone_newest_release version_var date_var)
    file(STRINGS ${packaging}/changelog lines)
    list(GET lines 0 heading)
    if(NOT heading MATCHES "^kestrone-companion \\(([^)]+)\\) ")
        message(FATAL_ERROR "packaging/changelog does not begin with a \"kestrone-companion (VERSION) ...\" line")
    endif()
    set(${version_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
    list(FILTER lines INCLUDE REGEX "^ -- ")
    list(GET lines 0 trailer)
    if(NOT trailer MATCHES ", ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
        message(FATAL_ERROR "packaging/changelog's newest entry has no date like \"Thu, 17 Dec 2026 12:00:00 +0000\"")
    endif()
    set(day ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_3})
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND months ${CMAKE_MATCH_2} month)
    math(EXPR month "${month} + 1")
    if(month LESS 10)
        set(month 0${month})
    endif()
    if(day LESS 10 AND NOT day MATCHES "^0")
        set(day 0${day})
    endif()
    set(${date_var} ${year}-${month}-${day} PARENT_SCOPE)
endfunction()
kestrone_newest_release(KESTRONE_RELEASE_VERSION KESTRONE_RELEASE_DATE)
if(NOT KESTRONE_RELEASE_VERSION STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog's newest entry is ${KESTRONE_RELEASE_VERSION}, the project is "
                        "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()

# The package's long description, and the same paragraphs for the metainfo.
file(READ ${packaging}/description description)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging}/description)
string(STRIP "${description}" description)
string(REPLACE "&" "&amp;" description_xml "${description}")
string(REPLACE "<" "&lt;" description_xml "${description_xml}")
string(REPLACE ">" "&gt;" description_xml "${description_xml}")
string(REPLACE "\n\n" "</p>\n    <p>" description_xml "${description_xml}")
set(KESTRONE_DESCRIPTION_XML "    <p>${description_xml}</p>")

configure_file(${packaging}/changelog ${generated}/changelog @ONLY)
configure_file(${packaging}/copyright ${generated}/copyright @ONLY)
configure_file(${packaging}/kestrone-companion.1.in ${generated}/kestrone-companion.1 @ONLY)
configure_file(${packaging}/kestrone.companion.metainfo.xml.in ${generated}/kestrone.companion.metainfo.xml @ONLY)
# As Debian compresses them: at most, and without a name or time stamp, so
# that the same sources make the same package.
foreach(file IN ITEMS changelog kestrone-companion.1)
    execute_process(COMMAND gzip -9nc ${generated}/${file} OUTPUT_FILE ${generated}/${file}.gz
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(TARGETS kestrone-companion RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging}/kestrone-companion.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
    list(GET icon 0 file)
    list(GET icon 1 size)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
            RENAME kestrone-companion.png)
endforeach()
install(FILES ${generated}/kestrone.companion.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${generated}/kestrone-companion.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/copyright ${generated}/changelog.gz DESTINATION ${docs})
install(FILES ${packaging}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kestrone-companion)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrone-companion)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrone)
set(CPACK_PACKAGE_CONTACT ${KESTRONE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "A companion bridge for Kestrone")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTRONE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# CPack puts the summary above it. Not CPACK_PACKAGE_DESCRIPTION_FILE, whose
# text CPack escapes for XML.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries' packages (WebKitGTK, Brotli, PCRE2) as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
unset(packaging)
unset(generated)
unset(docs)
unset(description)
unset(description_xml)
