#include "base/hostname.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::base {
namespace {

std::string label(size_t n, char c = 'a') { return std::string(n, c); }

// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 octets, the longest name DNS carries.
const std::string kName253 = label(63) + "." + label(63) + "." + label(63) + "." + label(57) + ".com";
const std::string kName254 = label(63) + "." + label(63) + "." + label(63) + "." + label(58) + ".com";

TEST(Hostname, LimitsAndALabels) {
  ASSERT_EQ(kName253.size(), 253u);
  ASSERT_EQ(kName254.size(), 254u);
  struct Case {
    std::string name;
    std::string problem;  // a part of the reason; empty: accepted
  } cases[] = {
      {kName253, ""},
      {kName253 + ".", ""},  // the final dot is not part of the text form's length
      {kName254, "the name is 254 octets; DNS carries 253"},
      {label(63) + ".example", ""},
      {label(64) + ".example", "is 64 octets; DNS carries 63"},
      {"example." + label(64), "is 64 octets; DNS carries 63"},
      {"a..example", "empty label"},
      {"xn--bcher-kva.example", ""},             // bücher
      {"XN--BCHER-KVA.example", ""},             // letter case is not spelling
      {"xn--p1ai", ""},                          // рф, an A-label top-level domain
      {"www.xn--nxasmq6b.com", ""},              // βόλοσ
      {"xn--a.example", "not a valid A-label"},  // decodes to no valid label
      {"xn--.example", "not a valid A-label"},   // no Punycode at all
      {"xn--ls8h.la", "not a valid A-label"},    // an emoji: not an IDNA2008 label
      {"xn--bcher-kva-.example", "not a valid A-label"},
      {"ab--cd.example", ""},  // only "xn--" labels are read as Punycode here
  };
  for (const auto& c : cases) {
    const std::string got = hostnameProblem(c.name);
    if (c.problem.empty())
      EXPECT_EQ(got, "") << c.name;
    else
      EXPECT_NE(got.find(c.problem), std::string::npos) << c.name << ": " << got;
  }
}

TEST(Hostname, DomainsMatchThePatternAndTheLimits) {
  struct Case {
    std::string name;
    bool ok;
    bool reason;  // refused by the limits (with a reason) rather than the pattern
  } cases[] = {
      {kName253, true, false},
      {kName254, false, true},
      {"example." + label(63), true, false},
      {"example." + label(64), false, true},
      {"shop.xn--p1ai", true, false},
      {"xn--a.example", false, true},
      {"Example.com", false, false},
      {"example.com.", false, false},
      {"localhost", false, false},
  };
  for (const auto& c : cases) {
    std::string why = "stale";
    EXPECT_EQ(validDomain(c.name, &why), c.ok) << c.name;
    EXPECT_EQ(!why.empty(), c.reason) << c.name << ": " << why;
  }
}

}  // namespace
}  // namespace kelvra::base
