#include "base/namefold.hpp"

#include <gtest/gtest.h>

namespace kelvra::base {
namespace {

// Names that print alike fold alike; other scripts' look-alikes do not.
TEST(FoldName, NFKCCasefold) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"metrics1", "metrics1"},
      {" Metrics1\t", "metrics1"},
      {"METRICS1", "metrics1"},
      {"m\u00e9trics", "m\u00e9trics"},           // composed
      {"me\u0301trics", "m\u00e9trics"},          // decomposed
      {"\uff4detrics1", "metrics1"},              // fullwidth m
      {"\uff2d\uff25\uff34\uff32\uff29\uff23\uff33\uff11", "metrics1"},  // fullwidth capitals and digit
      {"\U0001d400dmin", "admin"},                // mathematical bold capital A: composes to a capital, folded again
      {"\ufb01le", "file"},                       // the fi ligature
      {"Stra\u00dfe", "strasse"},                 // full folding
      {"metrics\u200b1", "metrics1"},             // zero-width space
      {"metrics\u00ad1", "metrics1"},             // soft hyphen
      {"metrics\u20601", "metrics1"},             // word joiner
      {"\ufeffmetrics1", "metrics1"},             // byte order mark
      {"metrics\u034f1", "metrics1"},             // combining grapheme joiner
      {"metrics1\U000e0041\U000e007f", "metrics1"},  // tag characters
      {"m\u0435trics1", "m\u0435trics1"},         // a Cyrillic e stays itself
      {"ABC\xff", "abc\xff"},                     // not UTF-8: its ASCII letters
  };
  for (auto& c : cases) EXPECT_EQ(FoldName(c.name), c.want) << c.name;
}

TEST(FoldName, InvisibleRune) {
  struct Case {
    std::string name;
    char32_t want;
  } cases[] = {
      {"metrics1", 0},
      {"m\u00e9trics", 0},
      {"m\u0435trics1", 0},
      {"\uff4detrics1", 0},
      {"metrics\u200b1", 0x200b},
      {"metrics\u00ad1", 0xad},
      {"metrics\u20601", 0x2060},
      {"\ufeffmetrics1", 0xfeff},
      {"metrics\u034f1", 0x34f},
      {"metrics1\U000e0041", 0xe0041},
      {"metrics\u200d1", 0x200d},                 // zero-width joiner
      {"metrics\ufe0f1", 0xfe0f},                 // variation selector
      {"metrics\u202e1", 0x202e},                 // an override is a format character too
      {"metrics\xff\u200b", 0},                   // not UTF-8
  };
  for (auto& c : cases) EXPECT_EQ(uint32_t(InvisibleRune(c.name)), uint32_t(c.want)) << c.name;
}

}  // namespace
}  // namespace kelvra::base
