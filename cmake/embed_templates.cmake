# kelvra_embed_templates(TARGET DIR)
#
# Embeds every file below DIR (except a top-level README.md) into TARGET as a
# table of name -> content, names relative to DIR. The table is generated at
# build time and rebuilt when a file is added, removed or changed; the program
# never reads these files at run time.
set(KELVRA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_templates_gen.cmake)

function(kelvra_embed_templates target dir)
  kelvra_embed_files(${target} ${dir} sys/builtin_templates.hpp kelvra::sys BuiltinTemplates)
endfunction()

# kelvra_embed_files(TARGET DIR HEADER NAMESPACE FUNCTION)
#
# The same for any tree: FUNCTION in NAMESPACE, declared in HEADER, returns
# the files as a span of kelvra::sys::BuiltinFile.
function(kelvra_embed_files target dir header ns func)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  list(REMOVE_ITEM files ${dir}/README.md)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${func}_table.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -DHEADER=${header} -DNS=${ns} -DFUNC=${func}
            -P ${KELVRA_EMBED_SCRIPT}
    DEPENDS ${files} ${KELVRA_EMBED_SCRIPT}
    COMMENT "Embedding built-in templates"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
