// The plan's proposal, its destinations, the guards and the advice texts.
#include "livemig/plan.hpp"

#include <gtest/gtest.h>

#include "livemig/record_testing.hpp"

namespace kelvra::livemig {
namespace {

// The user name gives the "web1_" prefix that the expected database names below start with.
const state::Account kWeb1{.Username = "web1"};

TEST(DestForSite, Table) {
  // The rows cover the domain branch, trailing slashes, a path without any slash, and the names
  // that fall back to "site". "..." is an ordinary name and must not be caught by the check for
  // "..".
  struct Case {
    LiveSite site;
    std::string want;
  } cases[] = {
      {{.Domain = "shop.test", .Path = "/home/old/domains/shop.test/public_html"}, "domains/shop.test/public_html"},
      {{.Path = "/var/www/"}, "migrated/www"},
      {{.Path = "/"}, "migrated/site"},
      {{.Path = "/home/olduser/public_html/"}, "migrated/public_html"},
      {{.Path = "."}, "migrated/site"},
      {{.Path = "site2"}, "migrated/site2"},
      {{.Path = "/var/www/.."}, "migrated/site"},
      {{.Path = "../"}, "migrated/site"},
      {{.Path = "/srv/..."}, "migrated/..."},
  };
  // Prints the source path on a mismatch, since the rows have no names of their own.
  for (const Case& c : cases) EXPECT_EQ(destForSite(c.site), c.want) << c.site.Path;
}

TEST(DestForDatabase, Table) {
  // The rows pin which underscore ends a prefix, how characters are replaced, and the cut: 5
  // prefix bytes leave room for 59 of the 70 letters.
  struct Case {
    std::string source, want;
  } cases[] = {
      {"olduser_shop", "web1_shop"},
      {"my-db", "web1_my_db"},
      {"_wp", "web1__wp"},
      {"wp_", "web1_wp_"},
      {"wp", "web1_wp"},
      {"old_caf\xc3\xa9_db", "web1_caf__db"},  // one multi-byte character, one "_"
      {"old_a\xffz", "web1_a_z"},
      {"old_" + std::string(70, 'x'), "web1_" + std::string(59, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(destForDatabase(kWeb1, c.source), c.want) << c.source;
  // Checks the length by itself, so the limit is stated as a number and not only through the
  // expected string.
  EXPECT_EQ(destForDatabase(kWeb1, "old_" + std::string(70, 'x')).size(), 64u);
}

// Built to show choices: zeta comes before alpha so that sorting is visible, the middle site has
// no domain, and one mailbox has no destination. Only the method differs between callers.
LiveDiscovery discovery(std::string method) {
  return {.Method = std::move(method),
          .Sites = {{.Domain = "zeta.test", .Path = "/home/old/domains/zeta.test/public_html"},
                    {.Path = "/home/old/crm"},
                    {.Domain = "alpha.test", .Path = "/home/old/public_html"}},
          .Databases = {{.Name = "old_wp"}},
          .Mailboxes = {{.Address = "a@old.test", .Dest = "a@alpha.test"}, {.Address = "nodest@old.test"}},
          .Zones = {"alpha.test"}};
}

TEST(ProposePlan, FromDiscoveryAndCredentials) {
  // Both logins are present, so the SourceIP check further down proves that SSH is preferred and
  // not merely the only one there.
  liveCredentials both;
  both.SSH = liveSSHCredential{.Host = "ssh.old.test", .User = "u"};
  both.FTP = liveFTPCredential{.Host = "ftp.old.test", .User = "u"};
  const LiveDiscovery ssh = discovery("ssh");
  LivePlan p = proposePlan(kWeb1, &ssh, &both);
  EXPECT_EQ(p.Parallel, 3);
  EXPECT_FALSE(p.At.empty());
  ASSERT_EQ(p.Files.size(), 3u);
  EXPECT_EQ(p.Files[0].Dest, "domains/zeta.test/public_html");
  EXPECT_EQ(p.Files[1].Dest, "migrated/crm");
  // With method "ssh" the permissions flag must be off. Hardlinks is off because the proposal
  // never sets it.
  for (const LivePlanFiles& f : p.Files) {
    EXPECT_TRUE(f.Compress);
    EXPECT_FALSE(f.Perms);
    EXPECT_FALSE(f.Hardlinks);
    EXPECT_EQ(f.Exclude, (std::vector<std::string>{".git", "node_modules", "*.log", "wp-content/cache",
                                                   ".rsync-partial"}));
  }
  // Three sites give two hosts, because the crm tree has no domain. The order is alphabetical, not
  // that of discovery.
  EXPECT_EQ(p.HTTP, (std::vector<std::string>{"alpha.test", "zeta.test"}));
  ASSERT_EQ(p.DBs.size(), 1u);
  EXPECT_EQ(p.DBs[0].Dest, "web1_wp");
  ASSERT_EQ(p.Mail.size(), 1u);  // the mailbox without a destination stays behind
  EXPECT_EQ(p.Mail[0].Dest, "a@alpha.test");
  ASSERT_EQ(p.Zones.size(), 1u);
  EXPECT_TRUE(p.Zones[0].Apply);
  // The proposal names no DNS server, so the field must be left empty.
  EXPECT_EQ(p.Zones[0].Server, "");
  EXPECT_EQ(p.SourceIP, "ssh.old.test");

  // FTP only: degraded, permissions normalised, the FTP host.
  liveCredentials ftp;
  ftp.FTP = both.FTP;
  const LiveDiscovery degraded = discovery("degraded");
  p = proposePlan(kWeb1, &degraded, &ftp);
  // The method alone decides this flag; the credentials only decide the source host checked next.
  EXPECT_TRUE(p.Files[0].Perms);
  EXPECT_EQ(p.SourceIP, "ftp.old.test");

  // Nothing found: a plan the guards refuse.
  LiveMigration m{.ID = "lm-1-abcdef"};
  // Both pointers may be null: the result is a plan without entries, which the guard treats like a
  // missing plan.
  m.Plan = proposePlan(kWeb1, nullptr, nullptr);
  EXPECT_EQ(m.Plan->SourceIP, "");
  auto refused = requirePlan(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failureCode(refused.error()), "no_plan");
  // The full text is compared because it carries the migration's ID twice, once in each command.
  EXPECT_EQ(refused.error().Message(),
            "this migration has no plan yet. Run the discovery and build one first: `kelvctl migrate discover "
            "lm-1-abcdef` then `kelvctl migrate plan lm-1-abcdef`");
}

TEST(PlanGuards, HostNamesAloneAreNoPlanAndApprovalIsRequired) {
  LiveMigration m{.ID = "lm-1-abcdef"};
  // Host names alone move nothing, so this plan must be refused just like an empty one.
  m.Plan = LivePlan{.HTTP = {"a.test"}};
  // The plan is unapproved as well, so this also fixes the order of the checks: no_plan comes
  // before not_approved.
  EXPECT_EQ(failureCode(requireApproved(m).error()), "no_plan");
  // A single zone is enough to make it a plan, which leaves the approval as the only obstacle.
  m.Plan->Zones = {{.Zone = "a.test"}};
  ASSERT_TRUE(requirePlan(m));
  auto unapproved = requireApproved(m);
  ASSERT_FALSE(unapproved);
  EXPECT_EQ(failureCode(unapproved.error()), "not_approved");
  EXPECT_EQ(unapproved.error().Message(),
            "the dry-run report for lm-1-abcdef has not been approved. Read it, then approve it with `kelvctl migrate "
            "approve lm-1-abcdef`");
  // Setting the stamp is the only change since the refusal, so it alone must open the guard.
  m.Plan->ApprovedAt = "2026-12-14T03:45:01Z";
  EXPECT_TRUE(requireApproved(m));
}

TEST(DryRunBlocked, OnlyFailItemsInOrder) {
  EXPECT_TRUE(dryRunBlocked(nullptr).empty());
  // Two of the four items must come through. WARN does not block, and the lower-case "fail" shows
  // that the status is compared exactly.
  LiveDryRun r{.Items = {{.Service = "files", .Name = "/a", .Status = "FAIL", .Detail = "refused"},
                         {.Service = "db", .Name = "x", .Status = "WARN", .Detail = "myisam"},
                         {.Service = "mail", .Name = "m@a.test", .Status = "fail", .Detail = "lower case"},
                         {.Service = "dns", .Name = "a.test", .Status = "FAIL", .Detail = "no server"}}};
  EXPECT_EQ(dryRunBlocked(&r), (std::vector<std::string>{"files /a: refused", "dns a.test: no server"}));
}

TEST(TTLAdvice, HostsOrTheAccountsDomains) {
  const std::string tail =
      " at the current provider to 300 seconds (SOA minimum too, where they let you). A record still cached at 86400 "
      "keeps sending visitors and mail to the old server for a day after the switch, and nothing on this side can "
      "shorten that. Put the TTL back up after the migration is done.";
  // Two hosts, to show the ", " between them.
  LivePlan p{.HTTP = {"a.test", "b.test"}};
  EXPECT_EQ(ttlAdviceFor(&p), "At least 4 hours before the cutover, lower the TTL on a.test, b.test" + tail);
  p.HTTP.clear();
  EXPECT_EQ(ttlAdviceFor(&p), "At least 4 hours before the cutover, lower the TTL on the domains of this account" + tail);
  // A null plan and a plan without hosts must give the same text.
  EXPECT_EQ(ttlAdviceFor(nullptr), ttlAdviceFor(&p));
}

TEST(DecommissionAdvice, FixedLinesThenWhatTheMigrationHad) {
  LiveMigration bare;
  std::vector<std::string> a = decommissionAdvice(bare, nullptr);
  // With no host, key or plan, just the fixed lines remain.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0],
            "Leave the old server running and serving for at least 14 days. Until every resolver has forgotten the "
            "old addresses, some visitors and some mail are still arriving there.");
  EXPECT_TRUE(a[2].starts_with("Only when both are quiet"));
  // A plan that only moves files must not bring in the advice for mailbox owners.
  LivePlan noMail{.Files = {{.Source = "/a", .Dest = "b"}}};
  EXPECT_EQ(decommissionAdvice(bare, &noMail).size(), 3u);

  LiveMigration full{.Host = "old.example.net", .PublicKey = "ssh-ed25519 AAAA kelvra-migration x"};
  LivePlan mail{.Mail = {{.Dest = "a@b.test"}}};
  a = decommissionAdvice(full, &mail);
  // Three fixed lines, one for the key and one for the mailboxes. The checks below pin their order
  // too: the key comes before the mail.
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a[0].starts_with("Leave old.example.net running"));
  EXPECT_TRUE(a[3].starts_with("Remove this migration's public key"));
  EXPECT_TRUE(a[4].starts_with("Tell the mailbox owners"));
}

}  // namespace
}  // namespace kelvra::livemig
