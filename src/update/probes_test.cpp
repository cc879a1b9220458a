#include "update/probes.hpp"

#include <gtest/gtest.h>

#include "base/fmt.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::update {
namespace {

TEST(TrimError, KeepsTheShortTail) {
  struct {
    std::string in, want;
  } cases[] = {
      {"GET \"http://a.test/\": Failed to connect to a.test port 80: Connection refused", "Connection refused"},
      {": only a tail", ": only a tail"},
      {"plain text", "plain text"},
      {"head: " + std::string(70, 'x'), ("head: " + std::string(70, 'x')).substr(0, 80)},
      {std::string(100, 'y'), std::string(80, 'y')},
  };
  for (auto& c : cases) EXPECT_EQ(trimError(c.in), c.want) << c.in;
}

TEST(SampleSites, EvenlySpacedAndSorted) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) names.push_back(base::Sprintf("s%03d.test", i));
  auto pick = evenSample(names, 4);
  EXPECT_EQ(pick, (std::vector<std::string>{"s000.test", "s030.test", "s060.test", "s090.test"}));
  EXPECT_EQ(evenSample(names, 0).size(), 50u);
  EXPECT_EQ(evenSample(names, 50).size(), 50u);
  EXPECT_EQ(evenSample(names, 500).size(), 50u);
  EXPECT_EQ(evenSample(names, 50)[1], "s002.test");
  std::vector<std::string> few = {"a.test", "b.test"};
  EXPECT_EQ(evenSample(few, 3), few);

  testing::ScopedRoot root;
  EXPECT_TRUE(sampleSites(0).empty());
  for (const char* n : {"zeta.test", "alpha.test", "mid.test"})
    ASSERT_TRUE((state::Domain{.Name = n, .Account = "web1"}.Save()));
  EXPECT_EQ(sampleSites(2), (std::vector<std::string>{"alpha.test", "mid.test"}));
}

TEST(ProbeSites, NothingToProbe) {
  SiteProbes p = probeSites({});
  EXPECT_TRUE(p.Probes.empty());
  EXPECT_EQ(p.Answered, 0);
  EXPECT_EQ(p.MedianMS, 0);
}

TEST(SiteAddress, RecordThenMachine) {
  testing::ScopedRoot root;
  ASSERT_TRUE((state::Domain{.Name = "own.test", .Account = "web1", .IPv4 = "192.0.2.7"}.Save()));
  EXPECT_EQ(siteAddress("own.test"), "192.0.2.7");
  std::string fallback = siteAddress("missing.test");
  EXPECT_FALSE(fallback.empty());
  EXPECT_FALSE(fallback.starts_with("127.") && fallback != "127.0.0.1") << fallback;
}

// systemctl knows the units in $UNITS; those in $DOWN are not active.
TEST(WatchedServices, ByRoleOnlyExistingOnce) {
  testing::ScopedRoot root;
  sys::StandIns bin;
  bin.Add("systemctl", "case \"$1\" in\n"
                       "  cat) case \" $UNITS \" in *\" $2 \"*) exit 0 ;; esac; exit 1 ;;\n"
                       "  is-active) case \" $DOWN \" in *\" $3 \"*) exit 3 ;; esac; exit 0 ;;\n"
                       "  show) [ \"$2\" = nginx.service ] && echo 4 || echo x; exit 0 ;;\n"
                       "esac\nexit 1");
  auto names = [] {
    std::vector<std::string> out;
    for (auto& s : watchedServices()) out.push_back(s.Unit + (s.Active ? "" : "!") + std::to_string(s.NRestarts));
    return out;
  };
  setenv("UNITS", "kelvra-agent.service nginx.service apache2.service mysql.service postfix.service pdns.service", 1);
  setenv("DOWN", "apache2.service", 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"kelvra-agent.service0"}));  // no node record
  struct {
    std::vector<std::string> roles;
    const char* webserver;
    std::vector<std::string> want;
  } cases[] = {
      {{"web"}, "nginx_apache", {"kelvra-agent.service0", "nginx.service4"}},
      {{"web"}, "apache", {"kelvra-agent.service0", "apache2.service!0"}},
      {{"web"}, "litespeed", {"kelvra-agent.service0"}},
      {{"db", "mail", "dns"}, "", {"kelvra-agent.service0", "mysql.service0", "postfix.service0", "pdns.service0"}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE((state::NodeState{.Roles = c.roles, .Webserver = c.webserver}.Save()));
    EXPECT_EQ(names(), c.want) << c.webserver;
  }
  unsetenv("UNITS");
  unsetenv("DOWN");
}

}  // namespace
}  // namespace kelvra::update
