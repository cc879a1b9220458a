#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

// Go's strings.TrimSpace: every Unicode white space at both ends, a
// character of several bytes whole, an invalid byte never.
TEST(TrimSpace, UnicodeWhiteSpaceAtBothEndsAsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t x y \r\n", "x y"},
      {"\u00a0\u3000name\u0085\u2028\u205f", "name"},
      {"a\u00a0b", "a\u00a0b"},
      {"\u200b zero width is no space", "\u200b zero width is no space"},
      {"x\xc2", "x\xc2"},  // a lone lead byte of U+0085
      {"\xa0x", "\xa0x"},  // a lone continuation byte of U+00A0
      {"\u2000\u200a", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
  EXPECT_EQ(DecodeLastRune("a\u3000").rune, char32_t{0x3000});
  EXPECT_EQ(DecodeLastRune("a\u3000").size, 3u);
  EXPECT_EQ(DecodeLastRune("a\xe3\x80").size, 1u);
  EXPECT_EQ(DecodeLastRune("").size, 0u);
}

}  // namespace
}  // namespace kelvra::base::utf8
