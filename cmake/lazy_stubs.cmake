# kelvra_lazy_stubs(TARGET LIBS <link names...> ARCHIVES <targets...>)
#
# TARGET calls the functions of LIBS (link names: ssl for libssl.so) through
# stubs that open the library on its first call (cmake/lazy_stubs.sh): the
# stubs are written from the calls in ARCHIVES (static library targets) at
# every link and added to TARGET, whose link then no longer needs LIBS.
# The stubs are x86-64 code; on other machines TARGET links LIBS as usual.
function(kelvra_lazy_stubs target)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  cmake_parse_arguments(L "" "" "LIBS;ARCHIVES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_lazy_stubs.cpp)
  kelvra_target_files(files ${L_ARCHIVES})
  add_custom_command(OUTPUT ${out}
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.sh ${out} ${CMAKE_NM} ${CMAKE_READELF} ${CMAKE_CXX_COMPILER}
            ${L_LIBS} -- ${files}
    DEPENDS ${L_ARCHIVES} ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.sh
    COMMENT "Stubs of the libraries ${target} opens on first use" VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # Written for its own few headers: none of the target's precompiled ones.
  set_source_files_properties(${out} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
