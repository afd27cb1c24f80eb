set(QUILLON_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

# quillon_embed_files(<output.cc> BASE <folder> SYMBOL <name> FILES <relative paths>...)
# Generates <output.cc> (in the current binary folder) at build time with the bytes of the
# files; it defines `std::span<const quillon::EmbeddedFile> quillon::<name>()`
# (shell/embedded_files.h). The source is rebuilt whenever one of the files changes.
function(quillon_embed_files output)
  cmake_parse_arguments(ARG "" "BASE;SYMBOL" "FILES" ${ARGN})
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${output}.files)
  list(JOIN ARG_FILES "\n" lines)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${lines}\n" @ONLY)
  set(inputs)
  foreach(f IN LISTS ARG_FILES)
    list(APPEND inputs ${ARG_BASE}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/${output} -DBASE=${ARG_BASE}
            -DLIST=${list_file} -DSYMBOL=${ARG_SYMBOL} -P ${QUILLON_EMBED_SCRIPT}
    DEPENDS ${inputs} ${list_file} ${QUILLON_EMBED_SCRIPT}
    COMMENT "Embedding ${output}"
    VERBATIM)
endfunction()
