# kestrone_embed(<target> <symbol> <mode> [<size>] <input>)
# Compiles <input> into <target> as kestrone::embedded::<symbol> (with
# <symbol>_size), by the build tool kestrone-embed. <mode> is raw, brotli,
# rgba (a PNG of <size> by <size> pixels) or placeholder-rgba (no input).
#
# A cross build runs the tool that the build machine's compiler made
# (kestrone_host_tools, see src/CMakeLists.txt); a native build its own target.
function(kestrone_embed target symbol mode)
    if(TARGET kestrone_host_tools)
        set(tool ${KESTRONE_HOST_EMBED})
        set(tool_target kestrone_host_tools)
    else()
        set(tool kestrone-embed)
        set(tool_target kestrone-embed)
    endif()
    set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
    set(inputs ${ARGN})
    if(mode STREQUAL "rgba" OR mode STREQUAL "placeholder-rgba")
        list(POP_FRONT inputs size)
        set(arguments ${size} ${inputs})
    else()
        set(arguments ${inputs})
    endif()
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
        COMMAND ${tool} ${mode} ${symbol} ${arguments} ${output}
        DEPENDS ${tool_target} ${inputs}
        COMMENT "Embedding ${symbol}"
        VERBATIM)
    # An object library of this folder, as only targets of the folder that
    # makes a file get the rule that makes it.
    add_library(embedded_${symbol} OBJECT ${output})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:embedded_${symbol}>)
endfunction()
