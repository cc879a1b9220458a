#include "sys/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kelvra::sys {
namespace {

struct Table {
  size_t (*strlen)(const char*) = nullptr;
  int (*nothing)() = nullptr;
};

TEST(OpenLibrary, ResolvesEveryEntryPoint) {
  Table t;
  const LibSymbol symbols[] = {Sym("strlen", t.strlen)};
  ASSERT_FALSE(OpenLibrary("libc.so.6", "libc", symbols));
  ASSERT_NE(t.strlen, nullptr);
  EXPECT_EQ(t.strlen("kelvra"), 6u);
}

// A missing library and a library without one of the entry points are both
// told as the library not being installed, with the loader's reason.
TEST(OpenLibrary, MissingLibraryOrEntryPoint) {
  struct Case {
    const char* soname;
    const char* symbol;
    std::string prefix, names;
  } cases[] = {
      {"libkelvra-nothing.so.0", "strlen", "libnothing is not installed: ", "libkelvra-nothing.so.0"},
      {"libc.so.6", "kelvra_no_such_function", "libnothing is not installed: ", "kelvra_no_such_function"},
  };
  for (const Case& c : cases) {
    Table t;
    const LibSymbol symbols[] = {Sym(c.symbol, t.nothing)};
    base::Error err = OpenLibrary(c.soname, "libnothing", symbols);
    ASSERT_TRUE(err) << c.soname;
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find(c.names), std::string::npos) << err.Message();
    EXPECT_EQ(t.nothing, nullptr);
  }
}

}  // namespace
}  // namespace kelvra::sys
