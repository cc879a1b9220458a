# kelvra_target_files(VAR <targets...>): the files the targets build, for a
# command that reads them (generator expressions, resolved at build time).
function(kelvra_target_files var)
  set(files)
  foreach(t ${ARGN})
    list(APPEND files $<TARGET_FILE:${t}>)
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# kelvra_startup_sections(TARGET)
#
# Every module's code and data are compiled with a section per function and
# per variable, so that the program's link (kelvra_startup_order) can put
# what a start runs and writes side by side: the registration functions and
# static initialisers of a hundred source files, the helpers they call from
# every module, and the globals they set. Left where each object file's
# sections lie, each costs a start a page fault of its own.
function(kelvra_startup_sections target)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
endfunction()

# kelvra_unity(TARGET)
#
# Unity build: the target's sources are compiled several at a time in one
# translation unit, so the headers they share (mostly the standard library's)
# are parsed and instantiated once per batch instead of once per source, and
# so is the code that their inline functions and templates make: at -O2 that
# code is optimised again in every batch that uses it. A module's library is
# one batch of up to KELVRA_UNITY_LIB_BATCH (48) sources, which is every
# module's: one batch costs a fifth to a quarter less than the same sources
# in two or three (livemig 66 to 52 CPU-s in three, web 50 to 38), for
# objects of up to a minute and a gigabyte. On two cores the longer objects
# cost no wall time (the other core has a few hundred other steps to run
# meanwhile); on many cores the longest one bounds the build's wall time a
# little more than before. Test executables take batches of up to
# KELVRA_UNITY_BATCH (16). cmake/unity-batches.txt can give a target a number
# of batches of its own. Names at file scope (anonymous
# namespaces, static functions and constants) are shared within a batch: a
# source whose file-scope names clash with another's of the same target is
# listed in cmake/unity-skip.txt (paths below the checkout) until its names are
# made distinct. Listed with a number (a lane), it is batched only with the
# other sources of its target in the same lane, which scripts/unity-check.sh
# found to clash with none of each other; listed alone, it is compiled alone.
# KELVRA_UNITY=OFF builds every source alone.
#
# The batches are written here rather than by CMake's UNITY_BUILD, whose
# batch files include every source by its absolute path: the compiler cache
# then sees a different file in every clone and worktree and misses. Ours
# include each source by its path relative to the batch file, the same in
# every checkout whose build directory sits at the same place below it. The
# batches are made when the target's directory is done, so sources and
# properties added after this call count too. A source with flags of its own
# (COMPILE_OPTIONS, COMPILE_DEFINITIONS, COMPILE_FLAGS, INCLUDE_DIRECTORIES),
# a generated one, or one marked SKIP_UNITY_BUILD_INCLUSION is compiled alone.
#
# Test executables are batched too: their code is compiled at -O0 without
# debug information (below), and the headers and GoogleTest's templates they
# share are paid once instead of twice (a fifth of the two batches' time,
# measured on the mail tests).
option(KELVRA_UNITY "Compile each target's sources in batches (unity build)" ON)
set(KELVRA_UNITY_BATCH 16 CACHE STRING "Sources per unity batch of a test executable")
set(KELVRA_UNITY_LIB_BATCH 48 CACHE STRING "Sources per unity batch of a library")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity-skip.txt kelvra_unity_lines REGEX "^[^#]")
set(KELVRA_UNITY_SKIP "")
foreach(line ${kelvra_unity_lines})
  if(line MATCHES "^([^ ]+) +([0-9]+)$")
    set(KELVRA_UNITY_LANE_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  else()
    string(STRIP "${line}" line)
    list(APPEND KELVRA_UNITY_SKIP ${line})
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/unity-skip.txt)
# Targets whose main lane compiles in a number of batches of its own
# (cmake/unity-batches.txt, "target batches"): fewer than the batch size makes
# where their sources share so much that one batch costs less than two, more
# where a batch of the usual size would take too long.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity-batches.txt kelvra_batch_lines REGEX "^[^#]")
foreach(line ${kelvra_batch_lines})
  if(line MATCHES "^([^ ]+) +([0-9]+)$")
    set(KELVRA_UNITY_BATCHES_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/unity-batches.txt)
function(kelvra_unity target)
  if(KELVRA_UNITY)
    # A deferred call's arguments are read when it runs: pass the name itself.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kelvra_unity_batches [[${target}]])")
  endif()
endfunction()

# Whether TARGET is a GoogleTest executable (by the libraries it links).
function(kelvra_is_test_executable target out)
  get_target_property(type ${target} TYPE)
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(type STREQUAL "EXECUTABLE" AND libs AND ("GTest::gtest_main" IN_LIST libs OR "GTest::gtest" IN_LIST libs))
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

function(kelvra_unity_batches target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(bindir ${target} BINARY_DIR)
  set(udir ${bindir}/CMakeFiles/${target}.dir/unity)
  set(lanes "")
  foreach(src ${srcs})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
    if(NOT abs MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST KELVRA_UNITY_SKIP)
      continue()
    endif()
    set(alone OFF)
    foreach(prop GENERATED SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(v ${abs} TARGET_DIRECTORY ${target} ${prop})
      if(v)
        set(alone ON)
      endif()
    endforeach()
    if(alone)
      continue()
    endif()
    set(lane 0)
    if(DEFINED KELVRA_UNITY_LANE_${rel})
      set(lane ${KELVRA_UNITY_LANE_${rel}})
    endif()
    list(APPEND lanes ${lane})
    list(APPEND sources_${lane} ${abs})
  endforeach()
  if(NOT lanes)
    return()
  endif()
  list(REMOVE_DUPLICATES lanes)
  list(SORT lanes COMPARE NATURAL)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set(per ${KELVRA_UNITY_LIB_BATCH})
  else()
    set(per ${KELVRA_UNITY_BATCH})
  endif()
  # Each lane in as few batches as the batch size allows, of even sizes:
  # 9 sources make batches of 5 and 4, not 8 and 1, whose first would take
  # twice as long as it needs to while the second pays the headers almost alone.
  set(batches "")
  set(i 0)
  foreach(lane ${lanes})
    list(LENGTH sources_${lane} count)
    math(EXPR nbatches "(${count} + ${per} - 1) / ${per}")
    if(lane EQUAL 0 AND DEFINED KELVRA_UNITY_BATCHES_${target})
      set(nbatches ${KELVRA_UNITY_BATCHES_${target}})
      if(nbatches GREATER count)
        set(nbatches ${count})
      endif()
    endif()
    set(first 0)
    foreach(n RANGE 1 ${nbatches})
      math(EXPR len "${count} * ${n} / ${nbatches} - ${first}")
      list(SUBLIST sources_${lane} ${first} ${len} batch)
      math(EXPR first "${first} + ${len}")
      set(body "// Made by cmake/modules.cmake (kelvra_unity): ${len} sources of ${target}.\n")
      foreach(s ${batch})
        file(RELATIVE_PATH inc ${udir} ${s})
        string(APPEND body "#include \"${inc}\"\n")
      endforeach()
      file(CONFIGURE OUTPUT ${udir}/unity_${i}.cpp CONTENT "${body}")
      list(APPEND batches ${udir}/unity_${i}.cpp)
      set_source_files_properties(${batch} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
  target_sources(${target} PRIVATE ${batches})
endfunction()

# kelvra_startup_order(TARGET ARCHIVES <targets...>)
#
# Links TARGET with the start-up functions of ARCHIVES side by side
# (cmake/startup_order.sh writes their list at every link). lld only: GNU ld
# 2.40 has no ordering of input sections by symbol.
function(kelvra_startup_order target)
  cmake_parse_arguments(O "" "" "ARCHIVES" ${ARGN})
  if(NOT KELVRA_LINKER STREQUAL "lld")
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_startup_order.txt)
  kelvra_target_files(files ${O_ARCHIVES})
  set(profile ${PROJECT_SOURCE_DIR}/cmake/startup_profile.txt)
  add_custom_command(OUTPUT ${out}
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/startup_order.sh ${out} ${CMAKE_READELF} ${profile} ${files}
    DEPENDS ${O_ARCHIVES} ${PROJECT_SOURCE_DIR}/cmake/startup_order.sh ${profile}
    COMMENT "Start-up functions of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out})
  target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${out} -Wl,--no-warn-symbol-ordering)
endfunction()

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
  kelvra_startup_sections(kelvra_${name})
  kelvra_unity(kelvra_${name})
  target_include_directories(kelvra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kelvra_${name} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY KELVRA_MODULES kelvra_${name})
  if(KELVRA_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    kelvra_unity(${name}_tests)
    target_link_libraries(${name}_tests PRIVATE kelvra_${name} ${M_TEST_DEPS} kelvra_testsupport GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "KELVRA_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
  if(KELVRA_TESTS AND bedtests)
    kelvra_bedtests(${name} SOURCES ${bedtests} DEPS kelvra_${name} ${M_TEST_DEPS})
  endif()
  # Test-only operations and helpers the test-bed binary links in.
  if(KELVRA_TESTS AND testbed)
    add_library(kelvra_${name}_testbed STATIC ${testbed})
    kelvra_unity(kelvra_${name}_testbed)
    target_link_libraries(kelvra_${name}_testbed PUBLIC kelvra_${name})
    set_property(GLOBAL APPEND PROPERTY KELVRA_TESTBED_LIBS kelvra_${name}_testbed)
  endif()
endfunction()

# kelvra_bedtests(NAME SOURCES <files...> DEPS <targets...>)
#
# Tests that run inside the daemon test bed: one executable "<name>_bedtests",
# registered with CTest as "<name>_bed" with the label "bed". A few beds run at
# once, each suite holding one of KELVRA_BED_SLOTS resource locks (dealt out by
# kelvra_deal_bed_slots below, which tests/guard calls last). The test bed's
# image must exist before ctest runs: scripts/test.sh builds it
# (scripts/testbed.sh image), and the fixture builds it too when it is missing.
# FIXTURES names CTest fixtures the suite needs first (kelvctl_deb: the
# package).
function(kelvra_bedtests name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;FIXTURES" ${ARGN})
  add_executable(${name}_bedtests ${B_SOURCES})
  kelvra_unity(${name}_bedtests)
  target_link_libraries(${name}_bedtests PRIVATE ${B_DEPS} kelvra_bed GTest::gmock GTest::gtest_main)
  add_dependencies(${name}_bedtests kelvctl kelvctl-testbed)
  add_test(NAME ${name}_bed COMMAND ${name}_bedtests)
  # Beds share the cores with the other beds and the unit suites; a sanitized
  # build runs several times slower still.
  if(KELVRA_SANITIZE)
    set(timeout 7200)
  else()
    set(timeout 2400)
  endif()
  set_tests_properties(${name}_bed PROPERTIES
    ENVIRONMENT "KELVRA_BUILD_DIR=${PROJECT_BINARY_DIR}"
    LABELS bed
    TIMEOUT ${timeout})
  set_property(GLOBAL APPEND PROPERTY KELVRA_BED_SUITES ${name}_bed)
  if(B_FIXTURES)
    set_tests_properties(${name}_bed PROPERTIES FIXTURES_REQUIRED "${B_FIXTURES}")
    # Kept for the machine guard, which adds its own fixture (tests/guard).
    string(REPLACE ";" "," fixtures "${B_FIXTURES}")
    set_property(GLOBAL APPEND PROPERTY KELVRA_TEST_FIXTURES "${name}_bed=${fixtures}")
  endif()
endfunction()


# ---- precompiled headers -------------------------------------------------------
#
# The standard headers and the base and operation headers that most sources
# include are parsed once per build into a precompiled header, instead of
# once per object: about a second of every module object and two of every
# test object (half of a lone test source). There are three, as the flags and
# needs of their users differ: one for the modules, the program and the
# benchmarks (built by kelvra_pch, an object library of no code), one for the
# test code at its own flags (built by the test-support library, adding
# GoogleTest and the state records), and the modules' one again at the test
# flags for the test-bed binary's operations (kelvra_testbed_pch, see
# kelvra_finish_test_targets). Each is built once and reused by every target, so
# its 100-odd MB is read from the page cache rather than made again per
# target. The base module, below the operation headers, compiles without.
#
# The compiler cache takes their users with the sloppiness their launcher
# sets (pch_defines, time_macros; no source uses __DATE__ or __TIME__). A
# precompiled header lets a source leave out an include that it brings:
# KELVRA_PCH=OFF (or CMAKE_DISABLE_PRECOMPILE_HEADERS) builds without them,
# which finds such a source.
option(KELVRA_PCH "Compile with the shared precompiled headers" ON)
set(KELVRA_PCH_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <thread> <vector> <cerrno> <cstdint> <cstdlib> <cstring> <fcntl.h> <sys/stat.h> <unistd.h>
  [["base/error.hpp"]] [["base/files.hpp"]] [["base/fmt.hpp"]] [["base/json.hpp"]] [["base/paths.hpp"]]
  [["base/record.hpp"]] [["base/time.hpp"]] [["opreg/ctx.hpp"]] [["opreg/failure.hpp"]]
  [["opreg/registry.hpp"]])
# The test code's: source_dir.hpp (below), the modules' and these.
set(KELVRA_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> [["testsupport/testsupport.hpp"]] [["state/account.hpp"]]
  [["state/domain.hpp"]] [["state/node.hpp"]])

function(kelvra_pch_on out)
  if(KELVRA_PCH AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# The compiler cache's launcher of a target that uses a precompiled header.
# The cache takes the header's checksum from the file cmake/pch_sum.sh writes
# beside it when the header is built (pch_external_checksum), instead of
# hashing the 90-140 MB header again for every object: 0.15 CPU-s less per
# object (0.12 of it system time), measured on an empty test source.
function(kelvra_pch_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_PCH_EXTSUM=1 ${CMAKE_CXX_COMPILER_LAUNCHER})
    get_target_property(own ${target} PRECOMPILE_HEADERS)  # it builds one, rather than reusing another's
    if(own)
      set(launcher bash ${PROJECT_SOURCE_DIR}/cmake/pch_sum.sh ${launcher})
    endif()
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endfunction()

# The modules' header for every module above base, the program's library and
# the benchmark drivers. Called once, after every target exists.
function(kelvra_finish_pch)
  kelvra_pch_on(pch)
  if(NOT pch)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/CMakeFiles/kelvra_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Builds the modules' precompiled header (cmake/modules.cmake).\n")
  add_library(kelvra_pch OBJECT ${src})
  target_link_libraries(kelvra_pch PRIVATE kelvra_base)  # the modules' include path and flags
  target_precompile_headers(kelvra_pch PRIVATE ${KELVRA_PCH_HEADERS})
  kelvra_pch_launcher(kelvra_pch)
  get_property(modules GLOBAL PROPERTY KELVRA_MODULES)
  list(REMOVE_ITEM modules kelvra_base kelvra_testsupport)
  set(users ${modules} kelvra_app)
  if(NOT KELVRA_TESTS)  # with the tests, the drivers are built as test code
    kelvra_bench_drivers(benches)
    list(APPEND users ${benches})
  endif()
  foreach(t ${users})
    if(TARGET ${t})
      target_precompile_headers(${t} REUSE_FROM kelvra_pch)
      kelvra_pch_launcher(${t})
    endif()
  endforeach()
endfunction()


# ---- test targets: compile flags of their own ---------------------------------
#
# Test code is compiled for a quick build rather than for speed: tests run the
# libraries, which keep the build type's optimisation (the shipped kelvctl is
# made of them), while their own code is mostly assertions and fixtures, whose
# -O2 costs about half of its compile time, and even -Og about a tenth more
# than -O0 (measured on the heaviest test objects). KELVRA_TEST_CXX_FLAGS goes after the build type's
# flags on every test target (not in Debug builds, which keep -O0 -g).
#
# Test and benchmark executables are linked without debug information: it is
# most of their size (a test binary falls from 140 MB to 31 MB) and half of
# their link time, while failures, perf and backtraces still name the
# functions from the symbol table. A sanitized build keeps it for its reports.
# Their own objects are then compiled without it as well (-g0; the benchmark
# drivers by KELVRA_BENCH_CXX_FLAGS): the link would only drop it, and writing
# it is a tenth to a fifth of a test object's compile time. The modules'
# objects keep theirs, for kelvctl.
#
# The benchmark drivers of a tree with tests are compiled there only to show
# that they still build: their figures are taken by scripts/bench.sh in a
# Release tree of its own, without tests, at the build type's optimisation
# with the modules' precompiled header. With tests they are test code: the
# test flags and the test-bed binary's header (a sixth less time than -O1
# with the modules' header, over the 79 drivers); what they time is the
# modules' code, optimised in both.
#
# lld links with a thread per core by default. The build links a hundred and
# more test and benchmark executables, mostly while other steps run, where
# those threads only add CPU time: with one, they link in half the CPU time
# and less wall time too (measured on every test and benchmark link of the
# build). kelvctl's own link keeps them.
#
# Test data is found from the source tree through KELVRA_SOURCE_DIR
# (testsupport/source_dir.hpp, which every test object includes first), never
# from a path compiled into each object or from __FILE__: with ccache's
# base_dir the objects of every clone are the same, so a second clone's build
# is served from the cache.
if(KELVRA_SANITIZE)
  set(kelvra_test_link_default "")
  set(kelvra_test_debug_default "-g1")
else()
  set(kelvra_test_link_default "-Wl,--strip-debug")
  set(kelvra_test_debug_default "-g0")
endif()
if(KELVRA_LINKER STREQUAL "lld")
  list(APPEND kelvra_test_link_default "-Wl,--threads=1")
endif()
set(KELVRA_TEST_CXX_FLAGS "-O0;${kelvra_test_debug_default}" CACHE STRING
  "Compile flags of test code (after the build type's flags)")
set(KELVRA_BENCH_CXX_FLAGS "${kelvra_test_debug_default}" CACHE STRING
  "Compile flags of the benchmark drivers (after the build type's flags)")
set(KELVRA_TEST_LINK_FLAGS "${kelvra_test_link_default}" CACHE STRING "Link flags of test and benchmark executables")

# The benchmark drivers (bench/*_bench.cpp), once bench/ is read.
function(kelvra_bench_drivers out)
  set(benches "")
  if(KELVRA_BENCH)
    kelvra_targets_below(${PROJECT_SOURCE_DIR}/bench benches)
    list(FILTER benches INCLUDE REGEX "_bench$")
  endif()
  set(${out} ${benches} PARENT_SCOPE)
endfunction()

# The targets of DIR and every directory below it.
function(kelvra_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kelvra_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every test target (a GoogleTest executable, the test-support libraries,
# the test-bed's operations) the test flags and the source-dir header. Called
# once, after every target exists, so test targets added anywhere later are
# covered without a line of their own.
function(kelvra_finish_test_targets)
  kelvra_targets_below(${PROJECT_SOURCE_DIR} all)
  get_property(testbed_libs GLOBAL PROPERTY KELVRA_TESTBED_LIBS)
  # Test code that is not a GoogleTest executable: the restic key helper
  # (its scrypt runs in OpenSSL; its own code took twice its time to compile
  # at -O2) and the main job's fixture program (its work is libarchive's,
  # OpenSSL's and the library's string search; 7 s at -O2, 3 s so).
  set(support kelvra_testrestic)
  kelvra_bench_drivers(benches)
  set(tests kelvra_testsupport kelvra_bed ${testbed_libs} ${support} ${benches} mainjob-fixtures)
  kelvra_pch_on(pch)
  if(pch)
    target_precompile_headers(kelvra_testsupport PRIVATE
      [["testsupport/source_dir.hpp"]] ${KELVRA_PCH_HEADERS} ${KELVRA_TEST_PCH_HEADERS})
  endif()
  # The test-bed binary's operations find no test data and do not use
  # GoogleTest (the binary links neither), nor do the restic key helper and
  # the benchmark drivers. They take a header of their own, the modules'
  # headers at the test flags: the test code's, with GoogleTest's
  # definitions, would serve as well, but its 140 MB are read by every object
  # (0.4 s more each than this one's 90 MB, measured on six of them), more
  # than the five seconds this one takes to build once. Either halves a
  # test-bed object's time.
  set(plain ${testbed_libs} ${support} ${benches})
  if(pch AND plain)
    set(src ${PROJECT_BINARY_DIR}/CMakeFiles/kelvra_testbed_pch.cpp)
    file(CONFIGURE OUTPUT ${src}
      CONTENT "// Builds the test-bed libraries' precompiled header (cmake/modules.cmake).\n")
    add_library(kelvra_testbed_pch OBJECT ${src})
    target_link_libraries(kelvra_testbed_pch PRIVATE kelvra_base)  # the modules' include path and flags
    target_precompile_headers(kelvra_testbed_pch PRIVATE ${KELVRA_PCH_HEADERS})
    list(APPEND tests kelvra_testbed_pch)
  endif()
  foreach(t ${all})
    kelvra_is_test_executable(${t} test)
    if(test)
      list(APPEND tests ${t})
    endif()
  endforeach()
  foreach(t ${tests})
    if(NOT TARGET ${t})
      continue()
    endif()
    target_compile_options(${t} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${KELVRA_TEST_CXX_FLAGS}>)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT t IN_LIST benches)  # bench/ gives its drivers theirs
      target_link_options(${t} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${KELVRA_TEST_LINK_FLAGS}>)
    endif()
    if(pch)
      if(t IN_LIST plain)
        target_precompile_headers(${t} REUSE_FROM kelvra_testbed_pch)
      elseif(NOT t MATCHES "^kelvra_(testsupport|testbed_pch)$")
        # source_dir.hpp comes first in the precompiled header
        target_precompile_headers(${t} REUSE_FROM kelvra_testsupport)
      endif()
      kelvra_pch_launcher(${t})
    elseif(NOT t IN_LIST plain)  # no test data
      target_compile_options(${t} PRIVATE "SHELL:-include testsupport/source_dir.hpp")
    endif()
  endforeach()
endfunction()


# ---- bed suites: a few at once ------------------------------------------------
#
# Two beds share nothing that one can change for the other: each has its own
# machine name and cgroups (from the test process's pid), its own network
# namespace (loopback only, so the same ports in every bed), its own volatile
# overlay over the read-only image (or, for the fresh server, its own copy),
# and the build directory bound read-only. What they share is the host's
# cores, memory (a bed's daemons and its overlay's tmpfs) and disk.
#
# So K beds run together: every bed suite holds one of K resource locks,
# kelvra_bed_1 ... kelvra_bed_K, which a plain `ctest -j N` honours without a
# resource-spec file. The suites are dealt out longest first, each to the
# lock with the least time so far, by their last duration: the build's own
# CTest cost data when a run has left it, else cmake/test-costs.txt (seconds
# measured on two cores), else two minutes. Every other suite gets its cost
# too, so CTest starts the long unit suites first rather than in the order
# they were declared, and no long one is left to run alone at the end. They
# are dealt again at every configure. K is half the cores, at least 4 (a bed
# suite mostly waits on its daemons: on two cores, two beds left a third of
# the CPU idle, and four finished the whole run 60 s before three did), at
# most what the memory holds at KELVRA_BED_MIB each and at most 6;
# KELVRA_BED_SLOTS sets it outright.
set(KELVRA_BED_SLOTS "" CACHE STRING "Bed suites that run at once (empty: from the cores and memory)")
set(KELVRA_BED_MIB 1536 CACHE STRING "Memory one bed may take, in MiB, for the default of KELVRA_BED_SLOTS")

function(kelvra_bed_slot_count out)
  if(KELVRA_BED_SLOTS)
    set(${out} ${KELVRA_BED_SLOTS} PARENT_SCOPE)
    return()
  endif()
  # nproc counts the cores this process may use (taskset), CMake all of them.
  execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  cmake_host_system_information(RESULT mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR k "${cores} / 2")
  if(k LESS 4)
    set(k 4)
  endif()
  if(k GREATER 6)
    set(k 6)
  endif()
  math(EXPR by_memory "${mib} / ${KELVRA_BED_MIB}")
  if(by_memory LESS k)
    set(k ${by_memory})
  endif()
  if(k LESS 1)
    set(k 1)
  endif()
  set(${out} ${k} PARENT_SCOPE)
endfunction()

# Writes the costs of the given tests, and the locks of the bed suites among
# them, into a CTest include file of the current directory, which must be the
# last one added (its include runs after every test is declared).
function(kelvra_deal_bed_slots)
  get_property(suites GLOBAL PROPERTY KELVRA_BED_SUITES)
  kelvra_bed_slot_count(k)
  # Seconds by suite: the checked-in table, then the last run's own.
  set(sources ${PROJECT_SOURCE_DIR}/cmake/test-costs.txt ${PROJECT_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
  foreach(f ${sources})
    if(NOT EXISTS ${f})
      continue()
    endif()
    file(STRINGS ${f} lines)
    foreach(line ${lines})
      if(line STREQUAL "---")
        break()  # CTest's list of failed tests follows
      endif()
      # "name seconds" (the table) or "name runs seconds" (CTest's, which
      # keeps the cost it was given for a test that never passed: 0 runs).
      if(line MATCHES "^([A-Za-z0-9_]+) +([0-9]+ +)?([0-9]+)(\\.[0-9]*)?$")
        set(suite ${CMAKE_MATCH_1})
        set(seconds ${CMAKE_MATCH_3})
        if(NOT CMAKE_MATCH_2 MATCHES "^0 ")
          set(cost_${suite} ${seconds})
        endif()
      endif()
    endforeach()
  endforeach()
  set(lines "# ${k} bed slots\n")
  foreach(t ${ARGN})
    if(NOT t IN_LIST suites AND DEFINED cost_${t} AND cost_${t} GREATER 0)
      string(APPEND lines "set_tests_properties([=[${t}]=] PROPERTIES COST ${cost_${t}})\n")
    endif()
  endforeach()
  # Longest first: sort "<cost, zero-padded> <suite>" keys.
  set(keys "")
  foreach(s ${suites})
    if(DEFINED cost_${s} AND cost_${s} GREATER 0)
      set(c ${cost_${s}})
    else()
      set(c 120)
    endif()
    set(c_${s} ${c})
    string(LENGTH "${c}" len)
    math(EXPR pad "8 - ${len}")
    string(REPEAT "0" ${pad} zeros)
    list(APPEND keys "${zeros}${c}:${s}")
  endforeach()
  list(SORT keys ORDER DESCENDING)
  foreach(i RANGE 1 ${k})
    set(load_${i} 0)
  endforeach()
  foreach(key ${keys})
    string(REGEX REPLACE "^[0-9]+:" "" s "${key}")
    set(best 1)
    foreach(i RANGE 1 ${k})
      if(load_${i} LESS load_${best})
        set(best ${i})
      endif()
    endforeach()
    math(EXPR load_${best} "${load_${best}} + ${c_${s}}")
    string(APPEND lines "set_tests_properties([=[${s}]=] PROPERTIES RESOURCE_LOCK kelvra_bed_${best} COST ${c_${s}})\n")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/bed-slots.cmake CONTENT "${lines}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_BINARY_DIR}/bed-slots.cmake)
  set(summary "")
  foreach(i RANGE 1 ${k})
    list(APPEND summary "${load_${i}} s")
  endforeach()
  list(JOIN summary ", " summary)
  message(STATUS "Bed suites: ${k} at once (${summary} by their last durations)")
endfunction()
