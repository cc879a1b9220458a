/*
 * Covers the name and DS text helpers and the rendering of a finished result, none of which needs
 * a nameserver or provider. The helpers run from tables of inputs and expected texts. The
 * rendering case fills results by hand and alters them step by step, so later expectations depend
 * on the assignments before them.
 */
#include "zone/dnssec_check.hpp"

#include <gtest/gtest.h>

namespace kelvra::zone {
namespace {

TEST(ParentZone, Cases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"shop.example.com", "example.com"}, {"Example.COM.", "com"}, {"..a.b..", "b"},
      {"com", ""},                         {"com.", ""},            {"", ""},
      {"...", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parentZone(c.in), c.want) << c.in;
}

TEST(NormaliseDS, Cases) {
  // The single form that every accepted spelling below must come down to: digest joined and in
  // upper case.
  const char* bare = "2371 13 2 1C1D2B0E2C8E2D4F";
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"2371 13 2 1c1d2b0e2c8e2d4f", ""},  // no "DS" field: not a DS text
      {"DS 2371 13 2 1c1d2b0e2c8e2d4f", bare},
      {"a.test. 3600 IN DS 2371 13 2 1c1d2b0e2c8e2d4f ; ( SHA256 digest )", bare},
      {"a.test. IN ds 2371 13 2 1C1D2B0E 2c8e2d4f", bare},  // digest in groups, lower-case "ds"
      {"a.test. IN DS 2371 13 2", ""},                     // three fields only
      {"a.test. IN DS x371 13 2 1c1d", ""},                // key tag not a number
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseDS(c.in), c.want) << c.in;
}

TEST(DNSSECCheckText, StatusLinesAndBlocks) {
  // Status is left empty throughout, as Text works out its status line from Signed, Matched, Stale
  // and AtParent.
  DNSSECCheck c{.Zone = "a.test", .Parent = "test"};
  EXPECT_EQ(c.Text(), "DNSSEC delegation of a.test (parent test)\n\nstatus   not signed");

  c.Signed = true;
  c.Warnings = {"W1\nW2"};
  // The leading line break adds to the one Text puts before the instructions, which gives the two
  // blank lines expected after W2.
  c.Instructions = "\nDS records for the registrar of a.test:";
  EXPECT_EQ(c.Text(),
            "DNSSEC delegation of a.test (parent test)\n\n"
            "status   warning — the parent carries no DS, so nothing validates yet\n\nW1\nW2\n\n\n"
            "DS records for the registrar of a.test:");

  // The digest differs in case between Ours and AtParent, yet "ab" must not be marked with "!".
  DNSSECCheck m{.Zone = "a.test", .Parent = "test", .Signed = true, .Ours = {"1 13 2 AB"},
                .AtParent = {"1 13 2 ab", "2 13 2 CD"}, .Matched = true, .Stale = {"2 13 2 CD"}};
  EXPECT_EQ(m.Text(),
            "DNSSEC delegation of a.test (parent test)\n\nstatus   ok, with a stale DS beside it\n\n"
            "at the parent:\n  1 13 2 ab\n! 2 13 2 CD");
  m.Stale.clear();
  m.AtParent = {"1 13 2 AB"};
  EXPECT_NE(m.Text().find("status   ok — the parent carries a DS for a key that signs this zone"), std::string::npos);
  // With a DS still at the parent, clearing Matched must select the mismatch line and not the one
  // for a missing DS.
  m.Matched = false;
  m.Ours.clear();
  EXPECT_NE(m.Text().find("status   warning — the parent's DS does not match any key here"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::zone
