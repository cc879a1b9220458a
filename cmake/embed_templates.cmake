# kelvra_embed_templates(TARGET DIR)
#
# Embeds every file below DIR (except a top-level README.md) into TARGET as a
# table of name -> content, names relative to DIR. The table is generated at
# build time and rebuilt when a file is added, removed or changed; the program
# never reads these files at run time.
set(KELVRA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_templates_gen.cmake)

function(kelvra_embed_templates target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  list(REMOVE_ITEM files ${dir}/README.md)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/builtin_templates_table.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${KELVRA_EMBED_SCRIPT}
    DEPENDS ${files} ${KELVRA_EMBED_SCRIPT}
    COMMENT "Embedding built-in templates"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
