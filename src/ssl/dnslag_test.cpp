#include "ssl/dnslag.hpp"

#include <gtest/gtest.h>

#include "acme/problem.hpp"
#include "base/fmt.hpp"
#include "base/joined.hpp"
#include "ssl/ssl_testing.hpp"

namespace kelvra::ssl {
namespace {

base::Error Problem(const std::string& type, const std::string& detail) {
  auto p = std::make_shared<acme::ProblemError>();
  p->Type = type;
  p->Detail = detail;
  p->Status = 400;
  return base::Error(p);
}

const std::string kConn = "urn:ietf:params:acme:error:connection";
const std::string kDNS = "urn:ietf:params:acme:error:dns";

TEST(DNSLag, WhatCountsAsTheCANotSeeingTheName) {
  base::Error nx = Problem(kConn, "DNS problem: NXDOMAIN looking up A for a.example.test");
  base::Error timeout = Problem(kConn, "Fetching http://a.example.test/: Timeout during connect (likely firewall problem)");
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"connection with NXDOMAIN", nx, true},
      {"connection with a timeout", timeout, false},
      {"dns problem", Problem(kDNS, "anything"), true},
      {"wrapped dns problem", base::Errorf("acme: authorizing: %w", Problem(kDNS, "x")), true},
      {"joined, one resolution failure", base::Join({timeout, nx}), true},
      {"joined, none", base::Join({timeout, RateLimited()}), false},
      {"a joined error decides where it stands", base::Errorf("x: %w", base::Join({timeout})), false},
      {"rate limit", RateLimited(), false},
      {"no problem document", base::New("lookup a.example.test: no such host"), false},
      {"nil", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(caCouldNotSeeTheName(c.err), c.want) << c.name;
}

TEST(DNSLag, ResolutionFailureMarkers) {
  for (const char* yes : {"dial tcp: lookup a.test on 127.0.0.53:53: no such host", "Server Misbehaving",
                          "NXDOMAIN", "DNS problem: SERVFAIL", "could not resolve host", "No valid A records found",
                          "no valid AAAA records for x"})
    EXPECT_TRUE(namesAResolutionFailure(yes)) << yes;
  for (const char* no : {"connection refused", "Timeout during connect", "lookup"})
    EXPECT_FALSE(namesAResolutionFailure(no)) << no;
}

TEST(DNSLag, ParentNames) {
  struct Case {
    std::string name, parent;
    bool found;
  } cases[] = {
      {"a.b.example.", "b.example.", true}, {"example.", ".", true}, {"example", ".", true},
      {".", "", false},                     {"", "", false},
  };
  for (const Case& c : cases) {
    auto [parent, found] = parentName(c.name);
    EXPECT_EQ(parent, c.parent) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST(DNSLag, EnclosingSOA) {
  std::vector<dns::DNSRR> records = {
      {.Name = "other.test.", .Type = "SOA", .TTL = 1},
      {.Name = "Example.TEST.", .Type = "SOA", .TTL = 2},
      {.Name = "example.test.", .Type = "NS", .TTL = 3},
  };
  auto soa = soaEnclosing("www.example.test", records);
  ASSERT_TRUE(soa);
  EXPECT_EQ(soa->TTL, 2u);
  EXPECT_TRUE(soaEnclosing("example.test.", records));
  EXPECT_FALSE(soaEnclosing("badexample.test", records)) << "a suffix only counts after a dot";
  EXPECT_FALSE(soaEnclosing("x.third.test", records));
}

TEST(DNSLag, NoRetryForWhatANewOrderCannotCure) {
  dnsLagDecision d = dnsLagRetry(RateLimited(), {"a.example.test"});
  EXPECT_FALSE(d.Retry);
  EXPECT_EQ(d.Detail, "");
  d = dnsLagRetry(Problem(kDNS, "x"), {});
  EXPECT_FALSE(d.Retry);
  EXPECT_EQ(d.Detail, "");
}

TEST(DNSLag, WaitWarnsWithWholeSeconds) {
  std::vector<std::string> warned;
  std::vector<base::Duration> slept;
  setDNSLagClockForTesting(nullptr, [&](base::Duration d) { slept.push_back(d); });
  opreg::Ctx ctx;
  ctx.Warn = [&](const std::string& l) { warned.push_back(l); };
  waitForDNSLag(ctx, "example.test", base::Duration(90 * base::Duration::Second + 200'000'000), "it resolves");
  setDNSLagClockForTesting(nullptr, nullptr);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0],
            "[kelvra] the certificate authority could not resolve a name of example.test, but it resolves.\n"
            "         Its resolver was behind ours, and an ACME authorization that came back invalid is\n"
            "         never asked again — so this waits 1m30s and places one more order.\n");
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(slept[0].ns, 90 * base::Duration::Second + 200'000'000);
}

}  // namespace
}  // namespace kelvra::ssl
