/*
 * Sets raw fields on node records, domains and section structs, then checks the effective values
 * the accessors return. Much of the input is deliberately misspelt, out of range or empty, because
 * falling back to the default is the behaviour callers depend on. Only the LiteSpeed test touches
 * files, beneath a scoped root; the others work on values in memory.
 */
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

TEST(Services, LiteSpeed) {
  // The edition is compared with case, so LSWS is not lsws and reads as OpenLiteSpeed.
  LiteSpeedConfig upper{.Edition = "LSWS"};
  EXPECT_EQ(upper.Ed(), "ols");
  EXPECT_EQ(upper.MainConfigFile(), "/usr/local/lsws/conf/httpd_config.conf");
  EXPECT_EQ(upper.VhostExt(), ".conf");
  EXPECT_EQ(upper.EditionLabel(), "OpenLiteSpeed");
  EXPECT_TRUE(upper.QUICEnabled());
  LiteSpeedConfig ent{.Edition = "lsws", .QUIC = false};
  EXPECT_TRUE(ent.Enterprise());
  EXPECT_EQ(ent.MainConfigFile(), "/usr/local/lsws/conf/httpd_config.xml");
  EXPECT_FALSE(ent.QUICEnabled());

  testing::ScopedRoot root;
  EXPECT_FALSE(LiteSpeedInstalled());
  EXPECT_EQ(LiteSpeedVersion(), "");
  // An empty file is enough, as only its existence is tested.
  testing::WriteFile(paths::At("/usr/local/lsws/bin/lswsctrl"), "");
  testing::WriteFile(paths::At("/usr/local/lsws/VERSION"), " 6.3.1\n");
  EXPECT_TRUE(LiteSpeedInstalled());
  EXPECT_EQ(LiteSpeedVersion(), "6.3.1");
}

TEST(Services, WAF) {
  // Each value is outside its range: "on" is no mode, 7 is above the highest paranoia level of 4,
  // and a threshold must be positive.
  WAFConfig odd{.Mode = "on", .ParanoiaLevel = 7, .AnomalyThreshold = -3};
  EXPECT_EQ(odd.WAFMode(), "off");
  EXPECT_FALSE(odd.Enabled());
  EXPECT_EQ(odd.ParanoiaOrDefault(), 1);
  EXPECT_EQ(odd.AnomalyThresholdOrDefault(), 5);
  EXPECT_TRUE(odd.AppExclusionsEnabled());

  struct Case {
    const char *node, *domain, *want;
  };
  // Node mode, domain mode, expected result. The pairs cover lowering, an attempt to raise, and
  // values that are empty or unknown.
  const Case cases[] = {
      {"block", "detect", "detect"}, {"detect", "block", "detect"}, {"block", "", "block"},
      {"off", "block", "off"},       {"block", "off", "off"},       {"detect", "strict", "detect"},
  };
  for (const auto& c : cases) {
    NodeState n;
    n.WAF.Mode = c.node;
    Domain d;
    d.WAF.Mode = c.domain;
    EXPECT_EQ(n.WAFModeFor(&d), c.want) << c.node << "/" << c.domain;
    EXPECT_EQ(n.WAFModeFor(nullptr), n.WAF.WAFMode());
  }
}

Domain WithWebmail(std::string provider, std::string url = "") {
  Domain d;
  d.Webmail.Provider = std::move(provider);
  d.Webmail.URL = std::move(url);
  return d;
}

TEST(Services, Webapps) {
  NodeState n;
  n.DefaultPHP = "83";
  Domain rc = WithWebmail("roundcube"), snappy = WithWebmail("snappymail"), ext = WithWebmail("external", "https://m"),
         off = WithWebmail("off"), follow = WithWebmail("");
  // The domain asks for roundcube, but the node has no webmail yet, so the answer is empty.
  EXPECT_EQ(n.WebmailFor(&rc), "");
  EXPECT_TRUE(n.WebmailProvidersInUse({rc, snappy}).empty());
  EXPECT_FALSE(n.WebappsEnabled());
  EXPECT_EQ(n.WebappsPHP(), "83");
  EXPECT_EQ(n.WebmailSessionHours(), 12);
  EXPECT_EQ(n.SSOIPCheck(), "loose");

  n.Webapps.Webmail = "roundcube";
  n.Webapps.SSOIPCheck = "strict";
  // Once the node offers webmail, a domain may choose the other provider than the node's default.
  EXPECT_EQ(n.WebmailFor(&snappy), "snappymail");
  EXPECT_EQ(n.WebmailFor(&follow), "roundcube");
  EXPECT_EQ(n.WebmailFor(&off), "");
  EXPECT_EQ(n.WebmailFor(&ext), "");
  EXPECT_EQ(n.WebmailFor(nullptr), "");
  EXPECT_EQ(n.WebmailURLFor(&ext), "https://m");
  EXPECT_EQ(n.WebmailURLFor(&rc), "");
  // snappymail comes first although its domain is passed second. roundcube is there as the node's
  // default, which the empty provider follows.
  EXPECT_EQ(n.WebmailProvidersInUse({follow, snappy}), (std::vector<std::string>{"snappymail", "roundcube"}));
  // A non-empty but unknown name still switches webmail on, yet the list reports only the two
  // known providers, so it is empty here.
  n.Webapps.Webmail = "other";
  EXPECT_EQ(n.WebmailProvidersInUse({follow}), std::vector<std::string>{});
  EXPECT_EQ(n.SSOIPCheck(), "strict");
}

TEST(Services, PlatformStoreIsolation) {
  NodeState n;
  EXPECT_EQ(n.GuestAgentMode(), "auto");
  EXPECT_TRUE(n.GuestAgentWanted(true));
  EXPECT_FALSE(n.GuestAgentWanted(false));
  n.Platform.QemuGuestAgent = "off";
  EXPECT_FALSE(n.GuestAgentWanted(true));
  EXPECT_EQ(n.FSTrimSchedule(), "weekly");
  n.Platform.FSTrim = "daily";
  EXPECT_EQ(n.FSTrimSchedule(), "daily");

  auto bad = ValidFSTrimSchedule("hourly");
  ASSERT_FALSE(bad);
  // The default is named first in the message, and the rejected value is quoted.
  EXPECT_EQ(bad.error().Message(), "fstrim is weekly, daily or off; got \"hourly\"");
  EXPECT_TRUE(ValidFSTrimSchedule(""));
  auto bad_agent = ValidGuestAgentMode("yes");
  ASSERT_FALSE(bad_agent);
  EXPECT_EQ(bad_agent.error().Message(), "guest-agent is auto, on or off; got \"yes\"");
  EXPECT_TRUE(ValidGuestAgentMode("auto"));

  // Leading zero, four digits, a letter and an empty string all give 18; one and two plain digits
  // pass through.
  const std::pair<const char*, const char*> majors[] = {{"017", "18"}, {"1234", "18"}, {"x1", "18"},
                                                       {"", "18"},    {"16", "16"},     {"9", "9"}};
  for (auto [in, want] : majors) {
    n.Store.Major = in;
    EXPECT_EQ(n.StoreMajor(), want) << in;
  }
  EXPECT_EQ(n.NodeStore(), "customer-engine");
  n.Store.Backend = "postgres";
  EXPECT_TRUE(n.StoreMigrated());

  // Matching is by exact case, so "Full" turns isolation off.
  const std::pair<const char*, const char*> levels[] = {{"full", "full"}, {"basic", "basic"}, {"Full", "off"}, {"", "off"}};
  for (auto [in, want] : levels) {
    n.Isolation = in;
    EXPECT_EQ(n.IsolationMode(), want) << in;
  }
}

TEST(Services, Addons) {
  NodeState n;
  // Added as b, a, b: the second b replaces the first, leaving two entries with a in front.
  n.SetAddon({.Name = "b", .Ports = {{.Port = 1, .Label = "ui"}}});
  n.SetAddon({.Name = "a"});
  n.SetAddon({.Name = "b", .Ports = {{.Port = 2, .Proto = "udp", .Label = "sync"}}, .Settings = {{"k", "v"}}});
  ASSERT_EQ(n.Addons.size(), 2u);
  EXPECT_EQ(n.Addons[0].Name, "a");
  const Addon* b = n.FindAddon("b");
  ASSERT_NE(b, nullptr);
  // The ui port belonged to the replaced entry, which shows that ports are not merged.
  EXPECT_FALSE(b->Port("ui").Found);
  auto sync = b->Port("sync");
  ASSERT_TRUE(sync.Found);
  EXPECT_EQ(sync.Port.Protocol(), "udp");
  EXPECT_EQ(AddonPort{}.Protocol(), "tcp");
  EXPECT_EQ(b->Setting("k"), "v");
  EXPECT_EQ(n.FindAddon("a")->Setting("k"), "");
  // Changes the stored addon through the returned pointer, so a fresh lookup must see it. The list
  // itself does not grow, which keeps the earlier pointer to b valid.
  n.FindAddon("a")->SetSetting("k", "w");
  EXPECT_EQ(n.FindAddon("a")->Setting("k"), "w");
  EXPECT_TRUE(n.RemoveAddon("a"));
  // A second removal finds nothing and reports false rather than failing.
  EXPECT_FALSE(n.RemoveAddon("a"));
  EXPECT_FALSE(n.HasAddon("a"));
}

}  // namespace
}  // namespace kelvra::state
