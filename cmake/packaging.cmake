# Installs the program with its desktop entry and icons, and packs them as a
# Debian package: `cpack --config build/CPackConfig.cmake` after a build, or
# scripts/package.
if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/windows-package.cmake)
    return()
endif()
include(GNUInstallDirs)

install(TARGETS kestrone-companion RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrone-companion.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
    list(GET icon 0 file)
    list(GET icon 1 size)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
            RENAME kestrone-companion.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrone-companion)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrone)
set(CPACK_PACKAGE_CONTACT Kestrone)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "A companion bridge for Kestrone")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER Kestrone)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries' packages (WebKitGTK, Brotli, PCRE2) as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
