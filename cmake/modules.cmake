# kelvra_module(NAME DEPS <targets...>)
#
# One static library per folder under src/: every .cpp in the folder except
# *_test.cpp, *_testbed.cpp and *_bedtest.cpp. The module's *_test.cpp files
# build into one GoogleTest executable, registered with CTest as "<name>". Test
# code links kelvra_testsupport, which roots the paths module in a temporary
# directory. Its *_bedtest.cpp files need the daemon test bed (a booted systemd
# container, src/testsupport/bed.hpp) and build into "<name>_bedtests", see
# kelvra_bedtests below.
function(kelvra_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB testbed CONFIGURE_DEPENDS ${dir}/*_testbed.cpp)
  file(GLOB bedtests CONFIGURE_DEPENDS ${dir}/*_bedtest.cpp)
  if(bedtests)
    list(REMOVE_ITEM srcs ${bedtests})
  endif()
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(testbed)
    list(REMOVE_ITEM srcs ${testbed})
  endif()
  add_library(kelvra_${name} STATIC ${srcs})
  target_include_directories(kelvra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kelvra_${name} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY KELVRA_MODULES kelvra_${name})
  if(KELVRA_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE kelvra_${name} ${M_TEST_DEPS} kelvra_testsupport GTest::gmock GTest::gtest_main)
    # Test data is found from the source tree, not from __FILE__: ccache's
    # base_dir makes __FILE__ relative to the build directory.
    target_compile_definitions(${name}_tests PRIVATE KELVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "KELVRA_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
  if(KELVRA_TESTS AND bedtests)
    kelvra_bedtests(${name} SOURCES ${bedtests} DEPS kelvra_${name} ${M_TEST_DEPS})
  endif()
  # Test-only operations and helpers the test-bed binary links in.
  if(KELVRA_TESTS AND testbed)
    add_library(kelvra_${name}_testbed STATIC ${testbed})
    target_link_libraries(kelvra_${name}_testbed PUBLIC kelvra_${name})
    set_property(GLOBAL APPEND PROPERTY KELVRA_TESTBED_LIBS kelvra_${name}_testbed)
  endif()
endfunction()

# kelvra_bedtests(NAME SOURCES <files...> DEPS <targets...>)
#
# Tests that run inside the daemon test bed: one executable "<name>_bedtests",
# registered with CTest as "<name>_bed" with the label "bed". They share one
# resource lock, so beds boot one at a time (each bed is a whole systemd with
# its daemons; two cores cannot boot several at once in good time). The test
# bed's image must exist before ctest runs: scripts/test.sh builds it
# (scripts/testbed.sh image), and the fixture builds it too when it is missing.
# FIXTURES names CTest fixtures the suite needs first (kelvctl_deb: the package).
function(kelvra_bedtests name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;FIXTURES" ${ARGN})
  add_executable(${name}_bedtests ${B_SOURCES})
  target_link_libraries(${name}_bedtests PRIVATE ${B_DEPS} kelvra_bed GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_bedtests PRIVATE KELVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name}_bedtests kelvctl kelvctl-testbed)
  add_test(NAME ${name}_bed COMMAND ${name}_bedtests)
  set_tests_properties(${name}_bed PROPERTIES
    ENVIRONMENT "KELVRA_BUILD_DIR=${PROJECT_BINARY_DIR}"
    LABELS bed
    RESOURCE_LOCK kelvra_bed
    TIMEOUT 1200)
  if(B_FIXTURES)
    set_tests_properties(${name}_bed PROPERTIES FIXTURES_REQUIRED "${B_FIXTURES}")
    # Kept for the machine guard, which adds its own fixture (tests/guard).
    string(REPLACE ";" "," fixtures "${B_FIXTURES}")
    set_property(GLOBAL APPEND PROPERTY KELVRA_TEST_FIXTURES "${name}_bed=${fixtures}")
  endif()
endfunction()
