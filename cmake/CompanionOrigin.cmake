# The companion web service that the window shows and whose pages the access
# grant covers. Fixed at build time; nothing at run time can change it.
set(KESTRONE_COMPANION_ORIGIN "https://companion.kestrone.example" CACHE STRING
    "Origin of the companion web service: https:// and a host name, optionally :port, nothing else")

# Anything beyond scheme, host and port (a path, a query, user names, another
# scheme) would widen or shift what the grant's pattern covers, so it is
# refused here rather than interpreted.
set(_label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
if(NOT KESTRONE_COMPANION_ORIGIN MATCHES "^https://(${_label}(\\.${_label})*)(:([0-9]+))?$")
    message(FATAL_ERROR
        "KESTRONE_COMPANION_ORIGIN is \"${KESTRONE_COMPANION_ORIGIN}\"; it must be https:// followed by "
        "a host name in lower case (letters, digits, hyphens, dot-separated labels) and optionally :port, "
        "with nothing after it, e.g. https://companion.kestrone.example or https://127.0.0.1:8443")
endif()
set(KESTRONE_COMPANION_HOST "${CMAKE_MATCH_1}")
set(KESTRONE_COMPANION_PORT "${CMAKE_MATCH_6}")
unset(_label)

if(NOT KESTRONE_COMPANION_PORT STREQUAL "")
    if(KESTRONE_COMPANION_PORT MATCHES "^0|[0-9][0-9][0-9][0-9][0-9][0-9]" OR KESTRONE_COMPANION_PORT GREATER 65535)
        message(FATAL_ERROR
            "KESTRONE_COMPANION_ORIGIN has the port ${KESTRONE_COMPANION_PORT}; a port is a number "
            "from 1 to 65535 without leading zeros")
    endif()
endif()

# A host whose last label is a number is an IPv4 address to the web engine,
# where "1.2.3" or "010.0.0.1" would name some other address; only the plain
# dotted form is taken.
if(KESTRONE_COMPANION_HOST MATCHES "\\.[0-9]+$|^[0-9]+$")
    set(_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
    if(NOT KESTRONE_COMPANION_HOST MATCHES "^${_octet}\\.${_octet}\\.${_octet}\\.${_octet}$")
        message(FATAL_ERROR
            "KESTRONE_COMPANION_ORIGIN has the host ${KESTRONE_COMPANION_HOST}; a host whose last label "
            "is a number must be an IPv4 address of four numbers from 0 to 255 without leading zeros")
    endif()
    unset(_octet)
endif()
