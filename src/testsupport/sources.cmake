# The test support's sources that need no GoogleTest: the temporary root,
# files written and read, forked children and the private node; with bed.cpp,
# the daemon test bed. The test trees build them into kelvra_testsupport and
# kelvra_bed; a tree without tests (scripts/bench.sh's) builds them for the
# benchmark drivers (bench/CMakeLists.txt), so both take the same list.
set(KELVRA_TESTSUPPORT_PLAIN testsupport.cpp privnode.cpp child.cpp)
list(TRANSFORM KELVRA_TESTSUPPORT_PLAIN PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
