// How the program is laid out for a quick start, read from the built kelvctl:
// the functions every start runs lie side by side, and the loader maps libc
// and libm alone (the C++ runtime and RE2 are linked in, libresolv is opened
// on its first call).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sys/run.hpp"

namespace kelvra::app {
namespace {

std::string program() {
  const char* dir = std::getenv("KELVRA_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/src/app/kelvctl";
}

// The linker lines of the program's .comment: lld reads the list of
// functions to put first, GNU ld has no such option, so a program that GNU
// ld linked has lost its start-up order, and these cases say so.
sys::Captured linkerComment() { return sys::Output("readelf", {"-p", ".comment", program()}); }

constexpr const char* kUnordered =
    "kelvctl was linked without lld, which alone orders the start-up functions (scripts/install-deps.sh installs it)";

// Every start runs each module's register<Name>() function once, with the
// opreg::Register instantiations that are not inlined into them. Left where
// each source file's code lies, they cost a page fault per file, over the
// whole text (12 MB); side by side with the rest of the start-up code they
// take well under a megabyte.
TEST(StartupLayout, RegistrationCodeLiesTogether) {
  sys::Captured linker = linkerComment();
  ASSERT_FALSE(linker.err) << linker.err.Message();
  ASSERT_NE(linker.text.find("LLD"), std::string::npos) << kUnordered;
  sys::Captured nm = sys::Output("nm", {"--defined-only", program()});
  ASSERT_FALSE(nm.err) << nm.err.Message();
  const RE2 registerFn(R"(_ZN6kelvra(\d+[A-Za-z_]+)+\d+register[A-Z][A-Za-z0-9_]*Ev)");
  uint64_t lo = UINT64_MAX, hi = 0;
  int count = 0;
  std::istringstream in(nm.text);
  for (std::string addr, type, name; in >> addr >> type >> name;) {
    // Weak: an inline instantiation, in a section of its own the link can move.
    const bool instantiation = type == "W" && name.starts_with("_ZN6kelvra5opreg8RegisterI");
    const bool registration = (type == "T" || type == "t") && RE2::FullMatch(name, registerFn);
    if (!instantiation && !registration) continue;
    uint64_t at = std::stoull(addr, nullptr, 16);
    lo = std::min(lo, at);
    hi = std::max(hi, at);
    count++;
  }
  ASSERT_GE(count, 100) << "registrations found in " << program();
  EXPECT_LE(hi - lo, 2u << 20) << count << " registrations spread over " << (hi - lo) << " bytes";
}

// The start-up profile (cmake/startup_profile.txt, scripts/startup-profile.sh)
// still names the program's start-up code, and the link put that code side
// by side: a start runs it from a few hundred kilobytes instead of faulting
// in a page of every object file. A profile gone stale with the code (names
// the program no longer has) fails here: take it again.
TEST(StartupLayout, ProfiledStartupCodeLiesTogether) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The profile is of the optimised program; a sanitized one is compiled at
  // -O1 (other functions inlined) and instrumented (its code several times
  // the size), so neither its names nor its spread say anything of it.
  GTEST_SKIP() << "a sanitized build, not the program the start-up profile was taken of";
#endif
  sys::Captured linker = linkerComment();
  ASSERT_FALSE(linker.err) << linker.err.Message();
  ASSERT_NE(linker.text.find("LLD"), std::string::npos) << kUnordered;
  std::ifstream profile(std::string(KELVRA_SOURCE_DIR) + "/cmake/startup_profile.txt");
  ASSERT_TRUE(profile) << "no cmake/startup_profile.txt";
  std::set<std::string> listed;
  for (std::string line; std::getline(profile, line);)
    if (!line.empty() && line[0] != '#') listed.insert(line);
  sys::Captured nm = sys::Output("nm", {"--defined-only", program()});
  ASSERT_FALSE(nm.err) << nm.err.Message();
  std::map<std::string, uint64_t> first;  // a listed function's lowest address
  std::set<std::string> found;
  std::istringstream in(nm.text);
  for (std::string addr, type, name; in >> addr >> type >> name;) {
    if (!listed.count(name)) continue;
    found.insert(name);
    if (type != "t" && type != "T" && type != "W" && type != "w") continue;
    const uint64_t at = std::stoull(addr, nullptr, 16);
    auto [it, fresh] = first.emplace(name, at);
    if (!fresh) it->second = std::min(it->second, at);
  }
  ASSERT_GE(listed.size(), 200u);
  EXPECT_GE(found.size() * 10, listed.size() * 9) << found.size() << " of the profile's " << listed.size()
                                                  << " names are in " << program();
  std::vector<uint64_t> at;
  for (const auto& [name, a] : first) at.push_back(a);
  std::sort(at.begin(), at.end());
  ASSERT_GE(at.size(), 100u);
  const size_t most = at.size() * 9 / 10;
  uint64_t span = UINT64_MAX;
  for (size_t i = 0; i + most <= at.size(); i++) span = std::min(span, at[i + most - 1] - at[i]);
  EXPECT_LE(span, 1u << 20) << "nine tenths of " << at.size() << " start-up functions spread over " << span
                            << " bytes";
}

TEST(StartupLayout, LoaderMapsTheCLibrariesAlone) {
#ifndef KELVRA_STATIC_CXX_RUNTIME
  GTEST_SKIP() << "built with the shared C++ runtime";
#endif
  sys::Captured ldd = sys::Output("ldd", {program()});
  ASSERT_FALSE(ldd.err) << ldd.err.Message();
  EXPECT_NE(ldd.text.find("libc.so.6"), std::string::npos) << ldd.text;
  for (const char* lib : {"libstdc++", "libre2", "libgcc_s", "libresolv"})
    EXPECT_EQ(ldd.text.find(lib), std::string::npos) << lib << " in\n" << ldd.text;
}

}  // namespace
}  // namespace kelvra::app
