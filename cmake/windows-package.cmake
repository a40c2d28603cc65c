# What the Windows package holds, in one flat folder: the program, the WebView2
# loader it loads from its own folder, and the licence notices of what ships
# inside them. scripts/package --windows installs it into a staging folder
# (cmake --install --strip) and packs that as an installer (NSIS) and a .zip.
install(TARGETS kestrone-companion RUNTIME DESTINATION .)
install(FILES ${KESTRONE_WEBVIEW2_LOADER} DESTINATION .)
install(FILES ${KESTRONE_WEBVIEW2_LICENSE} DESTINATION licenses RENAME WebView2.txt)
install(FILES ${KESTRONE_WINDOWS_LIBRARIES}/licenses/brotli/LICENSE DESTINATION licenses RENAME Brotli.txt)
install(FILES ${KESTRONE_WINDOWS_LIBRARIES}/licenses/pcre2/LICENCE DESTINATION licenses RENAME PCRE2.txt)
# The MinGW-w64 runtime and its threads library are linked into the program.
set(KESTRONE_MINGW_COPYRIGHT /usr/share/doc/mingw-w64-x86-64-dev/copyright CACHE FILEPATH
    "The copyright notice of the MinGW-w64 runtime that the program links")
install(FILES ${KESTRONE_MINGW_COPYRIGHT} DESTINATION licenses RENAME MinGW-w64.txt)

# The installer's script, with the version and names filled in.
set(KESTRONE_PACKAGE_FILE_NAME kestrone-companion-${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi.in ${CMAKE_BINARY_DIR}/installer.nsi @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package-file-name.txt CONTENT "${KESTRONE_PACKAGE_FILE_NAME}\n")
