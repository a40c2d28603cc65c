# kestrone_embed(<target> <symbol> <mode> [<size>] <input>)
# Compiles <input> into <target> as kestrone::embedded::<symbol> (with
# <symbol>_size), by the build tool kestrone-embed. <mode> is raw, brotli,
# rgba (a PNG of <size> by <size> pixels) or placeholder-rgba (no input).
function(kestrone_embed target symbol mode)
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
        COMMAND kestrone-embed ${mode} ${symbol} ${arguments} ${output}
        DEPENDS kestrone-embed ${inputs}
        COMMENT "Embedding ${symbol}"
        VERBATIM)
    # An object library of this folder, as only targets of the folder that
    # makes a file get the rule that makes it.
    add_library(embedded_${symbol} OBJECT ${output})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:embedded_${symbol}>)
endfunction()
