#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace kelvra::base::utf8 {
namespace {

TEST(EqualFold, SimpleFoldingAsGo) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"Node1.Example", "node1.example", true},
      {"ÄRGER", "ärger", true},
      {"straße", "STRASSE", false},      // full folding only, not simple
      {"\u212a", "k", true},             // KELVIN SIGN folds to k
      {"\u212a", "K", true},
      {"\u03a3", "\u03c2", true},        // Σ, final ς: one orbit with σ
      {"\u03c3", "\u03c2", true},
      {"a", "ab", false},
      {"", "", true},
      {"\xff", "\xfe", true},            // both invalid: U+FFFD twice
      {"i", "\u0130", false},            // dotted capital I has no simple fold to i
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

}  // namespace
}  // namespace kelvra::base::utf8
