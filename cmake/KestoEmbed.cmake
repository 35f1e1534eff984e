# kesto_embed(input output symbol): turns a file into a C++ source that defines
# `std::string_view symbol()` holding the file's bytes, regenerated when it changes.
set(KESTO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KestoEmbedRun.cmake)
function(kesto_embed input output symbol)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${KESTO_EMBED_SCRIPT}
    DEPENDS ${input} ${KESTO_EMBED_SCRIPT}
    VERBATIM)
endfunction()
