// Where the checkout and the build directory are, for tests that read test
// data or run scripts of the tree. Every test target sees this header first
// (cmake/modules.cmake). The paths are compiled into one object of the
// test-support library rather than into each test object, so a test's object
// is the same in every clone and the compiler cache serves all of them.
#pragma once

namespace kelvra::testing {

// The top of the checkout, e.g. "/src/kelvctl".
const char* SourceDir();
// The top of the build directory.
const char* BinaryDir();

}  // namespace kelvra::testing

#ifndef KELVRA_SOURCE_DIR
#define KELVRA_SOURCE_DIR (::kelvra::testing::SourceDir())
#endif
