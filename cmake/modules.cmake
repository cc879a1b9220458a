# kelvra_module(NAME DEPS <targets...>)
#
# One static library per folder under src/: every .cpp in the folder except
# *_test.cpp and *_testbed.cpp. The module's *_test.cpp files build into one
# GoogleTest executable, registered with CTest as "<name>". Test code links
# kelvra_testsupport, which roots the paths module in a temporary directory.
function(kelvra_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB testbed CONFIGURE_DEPENDS ${dir}/*_testbed.cpp)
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
    # From the build directory: sources compiled through ccache with a base
    # directory know their own path (__FILE__) relative to it.
    add_test(NAME ${name} COMMAND ${name}_tests WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "KELVRA_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
  # Test-only operations and helpers the test-bed binary links in.
  if(KELVRA_TESTS AND testbed)
    add_library(kelvra_${name}_testbed STATIC ${testbed})
    target_link_libraries(kelvra_${name}_testbed PUBLIC kelvra_${name})
    set_property(GLOBAL APPEND PROPERTY KELVRA_TESTBED_LIBS kelvra_${name}_testbed)
  endif()
endfunction()
