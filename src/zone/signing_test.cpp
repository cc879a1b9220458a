/*
 * Checks the parts of zone signing that need no PowerDNS installation: the argument lists for both
 * command forms, the filtering of exported DS lines and the text for the registrar. No test here
 * runs pdnsutil or touches the cached version, since versions are passed in directly.
 */
#include "zone/signing.hpp"

#include <gtest/gtest.h>

namespace kelvra::zone {
namespace {

TEST(PdnsutilArgs, EachStepInBothForms) {
  // Both versions come from banner strings, so the table also covers the path from a parsed major
  // version to the command form.
  dns::PDNSVersion old47 = dns::parsePDNSVersion("PowerDNS Authoritative Server 4.7.3 (C) 2001-2022");
  dns::PDNSVersion new51 = dns::parsePDNSVersion("PowerDNS Authoritative Server 5.1.0 (C) PowerDNS.COM BV");
  ASSERT_EQ(old47.Major, 4);
  ASSERT_EQ(new51.Major, 5);
  using V = std::vector<std::string>;
  struct Case {
    SignStep step;
    V old, modern;
  } cases[] = {
      {SignStep::Secure, {"secure-zone", "a.test"}, {"zone", "secure", "a.test"}},
      {SignStep::SetNSEC3, {"set-nsec3", "a.test", "1 0 0 -"}, {"zone", "set-nsec3", "a.test", "1 0 0 -"}},
      {SignStep::Rectify, {"rectify-zone", "a.test"}, {"zone", "rectify", "a.test"}},
      {SignStep::ExportDS, {"export-zone-ds", "a.test"}, {"zone", "export-ds", "a.test"}},
      {SignStep::Disable, {"disable-dnssec", "a.test"}, {"zone", "dnssec-disable", "a.test"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pdnsutilArgs(old47, c.step, "a.test"), c.old);
    EXPECT_EQ(pdnsutilArgs(new51, c.step, "a.test"), c.modern);
    // A version that could not be read speaks the current form.
    EXPECT_EQ(pdnsutilArgs(dns::PDNSVersion{}, c.step, "a.test"), c.modern);
  }
}

TEST(DSLines, CommentsCutOtherLinesIgnored) {
  // The DNSKEY line carries a comment as well, so it shows that lines are picked by " DS " and not
  // by their semicolon. Of the two DS lines, the space left before the cut must be gone too.
  std::string out =
      "a.test. IN DNSKEY 257 3 13 mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ== ; ( ECDSAP256SHA256 )\n"
      "a.test. IN DS 2371 13 2 1c1d2b0e2c8e2d4f ; ( SHA256 digest )\n"
      "a.test. IN DS 2371 13 4 aabbccdd ; ( SHA-384 digest )\n"
      "\n";
  EXPECT_EQ(dsLines(out),
            (std::vector<std::string>{"a.test. IN DS 2371 13 2 1c1d2b0e2c8e2d4f", "a.test. IN DS 2371 13 4 aabbccdd"}));
  EXPECT_TRUE(dsLines("a.test. IN DNSKEY 257 3 13 x\n").empty());
}

TEST(DSText, EmptyAndOne) {
  EXPECT_EQ(dsText("a.test", {}), "");
  EXPECT_EQ(dsText("a.test", {"a.test. IN DS 1 13 2 AB"}),
            "\nDS records for the registrar of a.test:\n\na.test. IN DS 1 13 2 AB\n\n"
            "Publish one of these at the registrar (SHA-256, digest type 2, is the usual choice).\n"
            "The chain only validates once the parent zone carries the DS.");
  // Several records stand on lines of their own, with one blank line after the last.
  EXPECT_NE(dsText("a.test", {"x DS 1", "y DS 2"}).find("x DS 1\ny DS 2\n\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::zone
