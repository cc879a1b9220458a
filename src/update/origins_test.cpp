/*
 * Checks how apt's policy output is parsed, how a planned change is classed by its origin, and
 * when the component pin file is written, kept or removed. The classification tests replace the
 * process-wide policyReader with one that parses text held in the fixture, so they run no
 * apt-cache. The pin tests work on real files below a scoped root and compare whole contents and
 * warnings, because leaving a foreign file untouched is part of the behaviour.
 */
#include "update/origins.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/testsupport.hpp"
#include "update/repo.hpp"
#include "update/update_testing.hpp"

namespace kelvra::update {
namespace {

using Origins = std::vector<policyOrigin>;

using testing::Exists;

// Captured from Debian 12's apt-cache policy, the hosts renamed.
constexpr const char* kRspamdPolicy =
    "rspamd:\n"
    "  Installed: 3.4-1\n"
    "  Candidate: 3.8.4-1\n"
    "  Version table:\n"
    "     3.8.4-1 1001\n"
    "        500 https://Repo.Example.NET:8443/kelvra stable/main amd64 Packages\n"
    "        500 http://deb.debian.org/debian bookworm-backports/main amd64 Packages\n"
    " *** 3.4-1 100\n"
    "        100 /var/lib/dpkg/status\n"
    "     3.2-1 500\n"
    "        500 http://deb.debian.org/debian bookworm/main amd64 Packages\n"
    "     3.1-1 -10\n"
    "        -10 file:/srv/local ./ Packages\n"
    "\t0.9 500\n"
    "        500 http://stray.example/after-a-tab stable/main amd64 Packages\n";

TEST(AptPolicy, ParsesDebianOutput) {
  aptPolicy p = parseAptPolicy(kRspamdPolicy);
  // The size is checked before the lookups because operator[] adds a missing version with an empty
  // list, which would then equal Origins{}.
  ASSERT_EQ(p.size(), 4u);
  // The host comes out in lower case with its port kept, and the suite is cut at the slash:
  // "stable/main" gives "stable".
  EXPECT_EQ(p["3.8.4-1"], (Origins{{"repo.example.net:8443", "stable"}, {"deb.debian.org", "bookworm-backports"}}));
  EXPECT_EQ(p["3.4-1"], Origins{}) << "known only from the dpkg status file";
  EXPECT_EQ(p["3.2-1"], (Origins{{"deb.debian.org", "bookworm"}}));
  // This also shows that the stray origin after the tab-indented row isn't added to 3.1-1, the
  // last version read before it.
  EXPECT_EQ(p["3.1-1"], Origins{}) << "file: has no \"://\"";
  EXPECT_FALSE(p.contains("0.9")) << "a tab-indented line is not indented";
  // A dpkg-status-only package, apt's answer for an unknown package, and
  // an origin line without a suite.
  p = parseAptPolicy("kv:\n  Installed: 1.0\n  Candidate: 1.0\n  Version table:\n *** 1.0 100\n        100 /var/lib/dpkg/status\n");
  // The version has to be present with an empty list; an empty table would mean something else to
  // classifyChange.
  EXPECT_EQ(p, (aptPolicy{{"1.0", {}}}));
  EXPECT_TRUE(parseAptPolicy("N: Unable to locate package nothere\n").empty());
  // The first origin has two words, so its suite is empty; the second has no host and is dropped.
  p = parseAptPolicy("x:\n     2.0 500\n        500 https://[::1]:8443/r\n        500 https:///nohost stable/main\n");
  EXPECT_EQ(p["2.0"], (Origins{{"[::1]:8443", ""}}));
}

// parseURLAuthority drops user info, path, query and fragment but keeps the case of the host.
// Lower case is added by ownRepoHost, as the last checks show.
TEST(AptPolicy, URLAuthority) {
  struct {
    const char* url;
    const char* hostPort;  // nullptr: does not parse
  } cases[] = {{"https://repo.example.net/kelvra", "repo.example.net"},
               {"https://u:p@Repo.example.net:8443/x?y#z", "Repo.example.net:8443"},
               {"http://127.0.0.2", "127.0.0.2"},
               {"https://[::1]:443/", "[::1]:443"},
               {"https:///path", nullptr},
               {"no scheme here", nullptr},
               {"https://host:8x/", nullptr},
               {"https://ho st/", nullptr},
               {"://host/", nullptr},
               {"/var/lib/dpkg/status", nullptr}};
  for (const auto& c : cases) {
    auto a = parseURLAuthority(c.url);
    ASSERT_EQ(a.has_value(), c.hostPort != nullptr) << c.url;
    if (a) { EXPECT_EQ(a->HostPort(), c.hostPort) << c.url; }
  }
  state::NodeState node;
  EXPECT_EQ(ownRepoHost(nullptr), "");
  EXPECT_EQ(ownRepoHost(&node), "");
  node.Updates.Repo.URL = "https://REPO.Example.net:8443/kelvra/";
  EXPECT_EQ(ownRepoHost(&node), "repo.example.net:8443");
  // Without a scheme there is no authority to parse, so the configured URL gives the same empty
  // host as no URL at all.
  node.Updates.Repo.URL = "repo.example.net/kelvra";
  EXPECT_EQ(ownRepoHost(&node), "");
}

class Classify : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = policyReader();
    // The lambda holds this fixture's address in a process-wide function, so TearDown has to put
    // the saved reader back before the fixture is destroyed.
    policyReader() = [this](const std::string& pkg) -> base::Result<aptPolicy> {
      asked_.push_back(pkg);
      if (failWith_) return base::Fail(base::New("exit status 100"));
      return parseAptPolicy(policy_);
    };
    // Written in mixed case while the tables below use lower case, so a match depends on both
    // sides being lowered.
    node_.Updates.Repo.URL = "https://Repo.Example.NET:8443/kelvra";
  }
  void TearDown() override { policyReader() = saved_; }

  std::function<base::Result<aptPolicy>(const std::string&)> saved_;
  std::vector<std::string> asked_;
  std::string policy_;
  bool failWith_ = false;
  state::NodeState node_;
};

// Each row joins origin lines in a chosen order, since the order decides: own host before or after
// the archive is accepted, but a look-alike ahead of the own host is refused.
TEST_F(Classify, OutcomesAndMessages) {
  const std::string own = "        500 https://repo.example.net:8443/kelvra stable/main amd64 Packages\n";
  // Same suite name as the own channel but another host. It is refused for rspamd, which is
  // delivered, and ignored for libfoo1, which isn't.
  const std::string lookalike = "        500 https://127.0.0.2/kelvra stable/main amd64 Packages\n";
  const std::string debian = "        500 http://deb.debian.org/debian bookworm/main amd64 Packages\n";
  // The own host with a suite that is no release channel. Listing bookworm in the node's suites
  // doesn't make it one, so the change stays with the OS.
  const std::string listedNoChannel = "        500 https://repo.example.net:8443/kelvra bookworm/main amd64 Packages\n";
  const std::string dpkg = "        100 /var/lib/dpkg/status\n";
  struct {
    const char* name;
    aptChange change;
    std::string policy;  // the version table under "     <To> 500"
    std::vector<std::string> suites;
    int want;  // 1 own build, 0 other origin, -1 refused
    const char* message;
  } cases[] = {
      {"own host beats the archive", {"rspamd", "3.4-1", "3.8.4-1"}, own + debian, {}, 1, ""},
      {"archive first, own host later", {"rspamd", "", "3.8.4-1"}, debian + own, {}, 1, ""},
      {"look-alike first", {"rspamd", "", "3.8.4-1"}, lookalike + own, {}, -1,
       "rspamd 3.8.4-1 is offered as channel stable by 127.0.0.2, which is not this server's package source "
       "(repo.example.net:8443) \xE2\x80\x94 refusing a look-alike of a component this platform builds"},
      {"only the distribution offers it", {"proftpd-core", "", "3.8.4-1"}, debian, {}, 0, ""},
      {"not delivered on our channel", {"libfoo1", "", "3.8.4-1"}, own, {}, -1,
       "libfoo1 3.8.4-1 is served from this server's own Kelvra channel (stable) and is not a package this "
       "platform delivers, so no signed manifest exists for it \xE2\x80\x94 refusing"},
      {"not delivered, another host's channel", {"libfoo1", "", "3.8.4-1"}, lookalike, {}, 0, ""},
      {"suite listed but no channel name", {"libfoo1", "", "3.8.4-1"}, listedNoChannel, {"bookworm"}, 0, ""},
      {"channel not in the suite list", {"libfoo1", "", "3.8.4-1"}, own, {"beta"}, 0, ""},
      {"dpkg status only", {"rspamd", "", "3.8.4-1"}, dpkg, {}, -1,
       "rspamd 3.8.4-1 is in the plan but published by no repository apt knows \xE2\x80\x94 refusing rather than "
       "guessing where it came from"},
      {"no policy entry", {"rspamd", "", "9.9"}, own, {}, -1,
       "apt has no policy entry for rspamd 9.9, so this server cannot tell whether it comes from its Kelvra "
       "package source \xE2\x80\x94 refusing rather than guessing"},
  };
  for (const auto& c : cases) {
    // The table has the one version 3.8.4-1, and the origin lines added after it belong to that
    // version. The row that plans 9.9 therefore finds no entry.
    policy_ = "p:\n  Version table:\n     3.8.4-1 500\n" + c.policy;
    // Set on each pass, so that a suite list from one row doesn't carry over into the next.
    node_.Updates.Repo.Suites = c.suites;
    auto r = classifyChange(node_, c.change);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want == 1) << c.name;
    }
  }
}

TEST_F(Classify, WithoutSourceOrPolicy) {
  auto agent = classifyChange(node_, {"kelvra-agent", "1.0", "1.1"});
  ASSERT_TRUE(agent);
  EXPECT_TRUE(*agent);
  EXPECT_TRUE(asked_.empty()) << "a kelvra- package is decided without apt-cache";

  // The reader now fails, and its error text has to appear at the end of the refusal.
  failWith_ = true;
  auto r = classifyChange(node_, {"rspamd", "", "3.8"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rspamd 3.8: could not read where this comes from: exit status 100");

  // This node has no package source, so the three changes part by name alone: libssl3 to the OS,
  // kelvra-agent to the deliveries, rspamd to the refusals.
  state::NodeState bare;
  // The failed rspamd lookup above was recorded, so the list is emptied before the check that no
  // further lookup happens.
  asked_.clear();
  const std::vector<aptChange> plan = {
      {"libssl3", "3.0.11-1~deb12u2", "3.0.15-1~deb12u1"}, {"rspamd", "3.4-1", "3.8"}, {"kelvra-agent", "1.0", "1.1"}};
  DeliverySplit split = splitByDelivery(bare, plan);
  ASSERT_EQ(split.Deliveries.size(), 1u);
  EXPECT_EQ(split.Deliveries[0].Name, "kelvra-agent");
  ASSERT_EQ(split.OS.size(), 1u);
  EXPECT_EQ(split.OS[0].Name, "libssl3");
  EXPECT_EQ(split.Refusals,
            std::vector<std::string>{"rspamd 3.8: this server has no package source, so it cannot tell whether this "
                                     "is the build this platform signed \xE2\x80\x94 refusing rather than guessing"});
  EXPECT_TRUE(asked_.empty());
}

// The two callbacks capture this object's address, so a PinBed has to stay where it was built; the
// tests hold it as a local. The scoped root lives as long as the bed, so each bed starts with its
// own files.
struct PinBed {
  kelvra::testing::ScopedRoot root;
  std::vector<std::string> logs, warns;
  opreg::Ctx ctx;
  state::NodeState node;
  PinBed() {
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warns.push_back(l); };
    node.Updates.Repo.URL = "https://repo.example.net/kelvra";
  }
};

TEST(ComponentPin, WriteKeepRemove) {
  PinBed b;
  b.node.Updates.Channel = "nightly";  // not a channel: pinned to stable
  // An Error is true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(ensureComponentPin(&b.ctx, b.node));
  const std::string want = componentPinText({"proftpd-basic", "proftpd-core", "proftpd-mod-crypto", "rspamd"}, "stable");
  EXPECT_EQ(kelvra::testing::ReadFile(componentPinPath()), want);
  EXPECT_NE(want.find("\nPackage: proftpd-basic proftpd-core proftpd-mod-crypto rspamd\n"
                      "Pin: release n=stable\nPin-Priority: 1001\n"),
            std::string::npos);
  EXPECT_EQ(b.logs, std::vector<std::string>{"apt now prefers Kelvra's own build for 4 component package(s) on channel stable"});
  ASSERT_FALSE(ensureComponentPin(&b.ctx, b.node));
  EXPECT_EQ(b.logs.size(), 1u) << "the same text again logs nothing";

  // A rollback holding rspamd leaves it out of the component pin.
  ASSERT_FALSE(applyRollbackPin(&b.ctx, b.node, {{"rspamd", "3.4-1"}}));
  EXPECT_EQ(kelvra::testing::ReadFile(componentPinPath()),
            componentPinText({"proftpd-basic", "proftpd-core", "proftpd-mod-crypto"}, "stable"));
  // All four held: the component pin goes.
  ASSERT_FALSE(applyRollbackPin(&b.ctx, b.node,
                                {{"proftpd-basic", "1"}, {"proftpd-core", "1"}, {"proftpd-mod-crypto", "1"}, {"rspamd", "1"}}));
  // With no package left to name, the file is removed rather than written with an empty "Package:"
  // line.
  EXPECT_FALSE(Exists(componentPinPath()));
  // No package source: removed as well, and an absent file is no error.
  ASSERT_FALSE(applyRollbackPin(&b.ctx, b.node, {}));
  // Empty rollback entries release the four components, so the file comes back; the next step then
  // has something to remove.
  EXPECT_TRUE(Exists(componentPinPath()));
  b.node.Updates.Repo.URL.clear();
  ASSERT_FALSE(ensureComponentPin(&b.ctx, b.node));
  EXPECT_FALSE(Exists(componentPinPath()));
  // The file is already gone here, so this call covers the removal that meets ENOENT.
  ASSERT_FALSE(ensureComponentPin(&b.ctx, b.node));
  EXPECT_TRUE(b.warns.empty());
}

TEST(ComponentPin, ForeignFilesStay) {
  {
    // A foreign rollback pin: nothing written or removed, even without a source.
    PinBed b;
    kelvra::testing::WriteFile(pinPath(), "Package: rspamd\nPin: version 3.4-1\nPin-Priority: 1001\n");
    // This file carries kelvctl's own header, so only the foreign rollback pin can keep it from
    // being removed once the URL is cleared.
    kelvra::testing::WriteFile(componentPinPath(), componentPinText({"rspamd"}, "beta"));
    b.node.Updates.Repo.URL.clear();
    ASSERT_FALSE(ensureComponentPin(&b.ctx, b.node));
    EXPECT_EQ(kelvra::testing::ReadFile(componentPinPath()), componentPinText({"rspamd"}, "beta"));
    // A single warning shows that the call ended at the rollback pin, before it looked at the
    // component pin.
    ASSERT_EQ(b.warns.size(), 1u);
    EXPECT_EQ(b.warns[0], "[kelvra] warning: " + pinPath() +
                              " was not written by kelvctl \xE2\x80\x94 leaving the component pin unwritten so two "
                              "policies cannot claim one package\n");
  }
  const std::string header(kComponentPinHeader);
  // An empty file, a header one byte short of its 68, and a file with no header: none passes the
  // prefix test, so all three count as foreign.
  for (const std::string& text :
       std::vector<std::string>{"", header.substr(0, 67), "Package: rspamd\nPin: release n=beta\n"}) {
    PinBed b;
    kelvra::testing::WriteFile(componentPinPath(), text);
    ASSERT_FALSE(ensureComponentPin(&b.ctx, b.node));
    // The first call would have written the file and this one would remove it, so both paths are
    // shown to leave foreign text alone, with one warning from each call.
    b.node.Updates.Repo.URL.clear();
    ASSERT_FALSE(ensureComponentPin(&b.ctx, b.node));
    EXPECT_EQ(kelvra::testing::ReadFile(componentPinPath()), text);
    ASSERT_EQ(b.warns.size(), 2u);
    EXPECT_EQ(b.warns[0], "[kelvra] warning: " + componentPinPath() +
                              " was not written by kelvctl \xE2\x80\x94 leaving it alone; the component pin is not in "
                              "force on this server\n");
  }
}

}  // namespace
}  // namespace kelvra::update
