# kelvctl as a Debian package (CPack's DEB generator), kelvra-agent, the
# name by which `kelvctl update` and the panel's fleet updates know the node's
# own package among the product's kelvra-* packages:
#   cmake --build build --target package     -> build/kelvra-agent_<version>_<arch>.deb
#   apt-get install ./kelvra-agent_<version>_<arch>.deb
# It holds /usr/bin/kelvctl, the unit kelvra-agent.service (enabled by
# `kelvctl agent join`, not by the package) and the directories kelvctl owns.
# Runtime dependencies come from dpkg-shlibdeps, and for the libraries the
# program opens on first use (libcurl, libarchive, and those it calls through
# stubs: shlibdeps cannot see them) from the list below.
include(GNUInstallDirs)

install(TARGETS kelvctl RUNTIME DESTINATION bin COMPONENT kelvctl)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelvra-agent.service
        DESTINATION lib/systemd/system COMPONENT kelvctl)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelvra.tmpfiles
        DESTINATION lib/tmpfiles.d RENAME kelvra.conf COMPONENT kelvctl)
# Directories of the node's state. Secrets and tasks are root's alone; the
# agent directory is readable by root's group (as `agent join` makes it).
set(kelvra_dirs
  "/etc/kelvra|OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE"
  "/etc/kelvra/agent|OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE"
  "/etc/kelvra/secrets|OWNER_READ OWNER_WRITE OWNER_EXECUTE"
  "/etc/kelvra/templates|OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE"
  "/etc/kelvra/templates/custom|OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE"
  "/var/lib/kelvra|OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE"
  "/var/lib/kelvra/tasks|OWNER_READ OWNER_WRITE OWNER_EXECUTE")
foreach(entry ${kelvra_dirs})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 dir)
  list(GET parts 1 perms)
  string(REPLACE " " ";" perms "${perms}")
  install(DIRECTORY DESTINATION ${dir} DIRECTORY_PERMISSIONS ${perms} COMPONENT kelvctl)
endforeach()

# What Debian's policy asks of every package: the copyright file, the
# changelog (made here from the project's version, compressed as dpkg wants
# it) and the lintian overrides, each with its reason.
set(KELVCTL_MAINTAINER "Kelvra <packages@kelvra.io>")
string(TIMESTAMP KELVCTL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(kelvctl-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION share/doc/kelvra-agent COMPONENT kelvctl)
get_property(kelvctl_manual GLOBAL PROPERTY KELVCTL_MANUAL)
install(FILES ${kelvctl_manual}.gz DESTINATION share/man/man8 COMPONENT kelvctl)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION share/lintian/overrides RENAME kelvra-agent COMPONENT kelvctl)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvra-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KELVCTL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvra hosting panel node agent")
# Lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "kelvctl drives the web, mail, DNS and database servers of a hosting node\nfor the Kelvra panel: from the panel over mutual-TLS HTTPS\n(kelvra-agent.service), from the administrator's command line, and from\naccount users through a local socket.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};kelvctl;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CURLOPT_PROTOCOLS_STR needs libcurl 7.85. The libraries kelvctl calls
# through stubs (src/app/CMakeLists.txt) follow.
get_property(kelvctl_lazy_packages GLOBAL PROPERTY KELVCTL_LAZY_PACKAGES)
list(JOIN kelvctl_lazy_packages ", " kelvctl_lazy_packages)
# psmisc: fuser, with which the release gate asks whether dpkg's lock is held.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, libcurl4 (>= 7.85.0), libarchive13, psmisc, ${kelvctl_lazy_packages}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Built-Using: the source packages of the archives linked into kelvctl (the C++
# runtime, libgcc and RE2; src/app/CMakeLists.txt), at the versions installed.
get_property(kelvctl_static_runtime GLOBAL PROPERTY KELVCTL_STATIC_CXX_RUNTIME)
set(CPACK_KELVCTL_BUILT_USING "")
if(kelvctl_static_runtime)
  set(built_using)
  foreach(lib libstdc++.a libgcc.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib} OUTPUT_VARIABLE archive
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND archives ${archive})
  endforeach()
  list(APPEND archives ${KELVRA_RE2_ARCHIVE})
  foreach(archive ${archives})
    file(REAL_PATH ${archive} archive)
    execute_process(COMMAND dpkg -S ${archive} OUTPUT_VARIABLE owner RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "no Debian package holds ${archive}, which kelvctl links in")
    endif()
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" ${owner}
                    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND built_using "${source}")
  endforeach()
  list(REMOVE_DUPLICATES built_using)
  list(JOIN built_using ", " CPACK_KELVCTL_BUILT_USING)
endif()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/built-using.cmake)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
include(CPack)

# The package is built by a test, so suites that install it in a bed
# (FIXTURES_REQUIRED kelvctl_deb) find it after `cmake --build` alone.
if(KELVRA_TESTS)
  add_test(NAME kelvctl_deb COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
           WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(kelvctl_deb PROPERTIES FIXTURES_SETUP kelvctl_deb)
  # Debian's lintian finds no error and no warning that is not overridden.
  # A sanitized tree's kelvctl is linked without position independence
  # (scripts/sanitize.sh: its check records would be relocated at every
  # start), which lintian reports as missing hardening: that tag alone is
  # not the package's there.
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(lintian_build_tags "")
  if(KELVRA_SANITIZE AND CMAKE_EXE_LINKER_FLAGS MATCHES "-no-pie")
    set(lintian_build_tags hardening-no-pie)
  endif()
  add_test(NAME kelvctl_lintian
           COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/lintian-check.sh
                   ${PROJECT_BINARY_DIR}/kelvra-agent_${PROJECT_VERSION}_${deb_arch}.deb ${lintian_build_tags})
  set_tests_properties(kelvctl_lintian PROPERTIES FIXTURES_REQUIRED kelvctl_deb)
endif()
