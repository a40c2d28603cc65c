cmake_minimum_required(VERSION 3.25)
# Configuring must refuse every companion origin that is not https:// and a
# host, with an optional port. Runs the option's own check on each value.
set(accepted
    "https://companion.kestrone.example" "https://127.0.0.1:8443" "https://a-b.example:1" "https://x:65535")
set(refused
    "http://companion.kestrone.example" "https://Companion.example" "https://c.example/" "https://c.example/*"
    "https://c.example:0" "https://c.example:65536" "https://c.example:08443" "https://c.example:"
    "https://u@c.example" "https://u:p@c.example" "https://c.example?x" "https://c.example#x" "https://"
    "https://1.2.3" "https://999.1.1.1" "https://c.123" "https://-a.example" "https://a..b" "https://[::1]"
    "https://*.example" " https://c.example" "wss://c.example" "companion.kestrone.example")

foreach(origin IN LISTS accepted refused)
    execute_process(
        COMMAND ${CMAKE_COMMAND} "-DKESTRONE_COMPANION_ORIGIN=${origin}" -P ${MODULE}
        RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
    if(origin IN_LIST accepted AND NOT result EQUAL 0)
        message(SEND_ERROR "\"${origin}\" was refused: ${error}")
    elseif(origin IN_LIST refused AND result EQUAL 0)
        message(SEND_ERROR "\"${origin}\" was accepted")
    elseif(origin IN_LIST refused AND NOT error MATCHES "KESTRONE_COMPANION_ORIGIN")
        message(SEND_ERROR "\"${origin}\" was refused without naming the option: ${error}")
    endif()
endforeach()
