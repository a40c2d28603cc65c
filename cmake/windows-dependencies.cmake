# The dependencies of the Windows build, taken from Debian's packages for
# Linux. Both are portable source: nlohmann's headers, and GoogleTest built
# from /usr/src/googletest with the cross compiler.
#
# find_package(nlohmann_json) would put /usr/include on the include path,
# where glibc's headers would then shadow MinGW's own. So the build gets a
# folder that holds a link to the nlohmann folder and nothing else.
set(KESTRONE_NLOHMANN_HEADERS /usr/include/nlohmann CACHE PATH "Debian's nlohmann JSON headers")
if(NOT EXISTS ${KESTRONE_NLOHMANN_HEADERS}/json.hpp)
    message(FATAL_ERROR "No nlohmann/json.hpp in ${KESTRONE_NLOHMANN_HEADERS}: install nlohmann-json3-dev")
endif()
set(nlohmann_include ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${nlohmann_include})
file(CREATE_LINK ${KESTRONE_NLOHMANN_HEADERS} ${nlohmann_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${nlohmann_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

if(KESTRONE_BUILD_TESTS)
    # The tests are listed when CTest runs them, under Wine in the prefix that
    # the test script sets up, not while building.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
    set(KESTRONE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)  # the tests use its matchers
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${KESTRONE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # GoogleTest's own build names its targets GTest::gtest, GTest::gmock and so on.
endif()

include(${CMAKE_CURRENT_LIST_DIR}/webview2-sdk.cmake)

# Brotli (the decoder) and PCRE2 (8-bit, with Unicode), which scripts/setup
# builds with MinGW-w64 from Debian's source packages into build/deps/mingw-w64.
set(KESTRONE_WINDOWS_LIBRARIES "${PROJECT_SOURCE_DIR}/build/deps/mingw-w64" CACHE PATH
    "Brotli and PCRE2 built for Windows (scripts/setup builds them there)")
foreach(_archive IN ITEMS libbrotlicommon-static.a libbrotlidec-static.a libpcre2-8.a)
    if(NOT EXISTS ${KESTRONE_WINDOWS_LIBRARIES}/lib/${_archive})
        message(FATAL_ERROR "No ${_archive} in KESTRONE_WINDOWS_LIBRARIES (${KESTRONE_WINDOWS_LIBRARIES}/lib): "
            "run scripts/setup, which builds Brotli and PCRE2 for Windows")
    endif()
endforeach()
unset(_archive)
add_library(kestrone_brotli_common STATIC IMPORTED)
set_target_properties(kestrone_brotli_common PROPERTIES
    IMPORTED_LOCATION ${KESTRONE_WINDOWS_LIBRARIES}/lib/libbrotlicommon-static.a)
add_library(kestrone_brotli STATIC IMPORTED)
set_target_properties(kestrone_brotli PROPERTIES
    IMPORTED_LOCATION ${KESTRONE_WINDOWS_LIBRARIES}/lib/libbrotlidec-static.a
    INTERFACE_INCLUDE_DIRECTORIES ${KESTRONE_WINDOWS_LIBRARIES}/include
    INTERFACE_LINK_LIBRARIES kestrone_brotli_common)
add_library(kestrone_pcre2 STATIC IMPORTED)
set_target_properties(kestrone_pcre2 PROPERTIES
    IMPORTED_LOCATION ${KESTRONE_WINDOWS_LIBRARIES}/lib/libpcre2-8.a
    INTERFACE_INCLUDE_DIRECTORIES ${KESTRONE_WINDOWS_LIBRARIES}/include
    # pcre2.h otherwise declares its functions as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)
