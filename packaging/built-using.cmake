# After CPack has made the package: adds the Built-Using field Debian asks of a
# package that carries statically linked code (the C++ runtime, libgcc and
# RE2 in kelvctl), naming the source packages those archives came from at the
# versions they were built from. CPack's DEB generator has no such field, so
# the control file is rewritten with dpkg-deb. Run by CPack
# (CPACK_POST_BUILD_SCRIPTS) with CPACK_KELVCTL_BUILT_USING set.
if(NOT CPACK_KELVCTL_BUILT_USING)
  return()
endif()
foreach(deb ${CPACK_PACKAGE_FILES})
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nBuilt-Using: [^\n]*" "" control "${control}")
  string(REGEX REPLACE "(\nDepends: [^\n]*)" "\\1\nBuilt-Using: ${CPACK_KELVCTL_BUILT_USING}" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${deb} OUTPUT_QUIET RESULT_VARIABLE rc)
  file(REMOVE_RECURSE ${tree})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${deb} failed")
  endif()
endforeach()
