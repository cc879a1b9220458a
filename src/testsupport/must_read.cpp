// MustRead (testsupport.hpp): it reports through GoogleTest, so it is kept
// apart from the sources the benchmark drivers' copy of the test support
// builds.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {

std::string MustRead(const std::string& path, std::source_location at) {
  auto text = base::ReadFile(path);
  if (text) return std::move(*text);
  ADD_FAILURE_AT(at.file_name(), at.line()) << "cannot read " << path << ": " << text.error().Message();
  return "";
}

}  // namespace kelvra::testing
