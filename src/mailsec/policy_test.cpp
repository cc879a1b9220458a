// The policy text, its id upkeep, the derived conditions, the certificate
// names, and the policy files with their sweep in a temporary root.
#include "mailsec/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/paths.hpp"
#include "mailsec/certnames.hpp"
#include "mailsec/mtasts.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mailsec {
namespace {

// The account is the one the tests put in their account maps; mtaStsSites leaves out a domain
// whose account is not there.
state::Domain domain(const std::string& name, const std::string& mail, const std::string& dns,
                     state::DomainMailSec m = {}) {
  state::Domain d;
  d.Name = name;
  d.Account = "bob";
  d.Mail = mail;
  d.DNS = dns;
  d.MailSec = m;
  return d;
}

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Restores the hooks a test sets.
struct HookGuard {
  // The hooks are one object for the whole process, so what a test sets would reach the tests
  // after it. The destructor also runs when a failed ASSERT leaves the test early.
  MailSecHooks saved = mailSecHooks();
  ~HookGuard() { mailSecHooks() = saved; }
};

// Settings are matched exactly: "Enforce" falls back to "testing", and "OFF" leaves the mail host
// wanted. An unknown value gives the default, not an error.
TEST(MailSecSettings, DerivedConditions) {
  struct Case {
    const char* mail;
    const char* dns;
    state::DomainMailSec m;
    // The mode follows the setting alone: it is "testing" even for a domain with remote mail,
    // where nothing is published.
    const char* mode;
    bool reports, published, mailHost;
  } cases[] = {
      {"local", "local", {}, "testing", true, true, true},
      {"local", "local", {.MTASTS = "Enforce"}, "testing", true, true, true},
      {"local", "local", {.MTASTS = "enforce"}, "enforce", true, true, true},
      {"local", "local", {.MTASTS = "off", .Reports = "off", .MailHost = "off"}, "off", false, false, false},
      {"local", "local", {.Reports = "on", .MailHost = "OFF"}, "testing", true, true, true},
      {"local", "remote", {}, "testing", true, false, true},
      {"remote", "local", {}, "testing", false, false, false},
  };
  for (const Case& c : cases) {
    state::Domain d = domain("a.test", c.mail, c.dns, c.m);
    SCOPED_TRACE(std::string(c.mail) + "/" + c.dns + "/" + c.m.MTASTS);
    EXPECT_EQ(d.MTASTSMode(), c.mode);
    EXPECT_EQ(d.ReportsWanted(), c.reports);
    EXPECT_EQ(d.MTASTSWanted(), c.published);
    EXPECT_EQ(d.MailHostWanted(), c.mailHost);
  }
}

// The odd cases show the order of the steps: a blank after the dot protects the dot, and of the
// two dots in "mx.." only one goes, which leaves "mx." as a name different from "mx".
TEST(MailSecPolicy, SortedMX) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"MX.Example.test.", " mx.example.test ", "mx.example.test"}, {"mx.example.test"}},
      {{"mx.example.test. "}, {"mx.example.test."}},
      {{"b.test", "", " .", "a.test"}, {"a.test", "b.test"}},
      {{"mx..", "mx."}, {"mx", "mx."}},
  };
  // front() labels the case, so each case needs at least one input name.
  for (const Case& c : cases) EXPECT_EQ(SortedMX(c.in), c.out) << c.in.front();
}

TEST(MailSecPolicy, RenderFingerprintAndID) {
  // A MaxAge of 0 is written as 604800, which is why this policy and `week` below have the same
  // text and the same fingerprint.
  Policy p{.Mode = "enforce", .MX = {"mx1.test", "mx2.test"}, .MaxAge = 0};
  EXPECT_EQ(p.Render(), "version: STSv1\r\nmode: enforce\r\nmx: mx1.test\r\nmx: mx2.test\r\nmax_age: 604800\r\n");
  Policy week = p;
  week.MaxAge = 604800;
  EXPECT_EQ(p.Fingerprint(), week.Fingerprint());
  // 16 bytes of the digest, two hex digits each.
  EXPECT_EQ(p.Fingerprint().size(), 32u);
  EXPECT_EQ(p.Fingerprint().find_first_not_of("0123456789abcdef"), std::string::npos);
  week.MaxAge = 86400;
  EXPECT_NE(p.Fingerprint(), week.Fingerprint());
  Policy t{.Mode = "testing", .MX = {"mx.test"}};
  EXPECT_EQ(t.Render(), "version: STSv1\r\nmode: testing\r\nmx: mx.test\r\nmax_age: 604800\r\n");
  // Pins the rendered text as well as the hash: a change to either alters the stored fingerprints'
  // match and would give published domains new ids.
  EXPECT_EQ(t.Fingerprint(), "7a501d91e8e3db8c7838604fbff81545");
  // 05:06:07 at two hours ahead of UTC is 03:06:07 in UTC, and the id is written in UTC.
  EXPECT_EQ(NextID(at("2026-03-04T05:06:07+02:00")), "20260304030607");
}

TEST(MailSecPolicy, IDUpkeep) {
  state::Domain d = domain("a.test", "local", "local");
  Policy testing{.Mode = "testing", .MX = {"mx.test"}};
  Policy enforce{.Mode = "enforce", .MX = {"mx.test"}};
  base::Time t0 = at("2026-01-01T00:00:00Z");

  ASSERT_TRUE(mtaStsEnsureID(d, testing, t0));
  EXPECT_EQ(d.MailSec.MTASTSID, "20260101000000");
  EXPECT_EQ(d.MailSec.MTASTSPolicy, testing.Fingerprint());
  // Time passing is no reason for a new id while the text stays the same.
  EXPECT_FALSE(mtaStsEnsureID(d, testing, t0.Add(base::Duration::Seconds(60))));
  // A second change within the same second still gives a new id.
  ASSERT_TRUE(mtaStsEnsureID(d, enforce, t0));
  // The id of t0 is already the stored one, so the upkeep moves on one second, from 20260101000000
  // to 20260101000001.
  EXPECT_EQ(d.MailSec.MTASTSID, "20260101000001");
  // Back to the earlier text: a new id, not the earlier one.
  ASSERT_TRUE(mtaStsEnsureID(d, testing, t0.Add(base::Duration::Seconds(90))));
  // Only the latest fingerprint is kept, so a return to an earlier text is a change like any
  // other; 90 seconds after t0 is 00:01:30.
  EXPECT_EQ(d.MailSec.MTASTSID, "20260101000130");
  // An id without a fingerprint is renewed.
  d.MailSec.MTASTSPolicy.clear();
  EXPECT_TRUE(mtaStsEnsureID(d, testing, t0.Add(base::Duration::Seconds(120))));
}

TEST(MailSecPolicy, PolicyOfDomain) {
  HookGuard g;
  state::NodeState node;
  node.Hostname = "node1.host.test";
  state::Domain d = domain("a.test", "local", "local", {.MTASTS = "enforce"});
  // Without the hook the policy names the node's own host.
  mailSecHooks().mxHosts = nullptr;
  EXPECT_EQ(mtaStsPolicyFor(node, d).Render(),
            "version: STSv1\r\nmode: enforce\r\nmx: node1.host.test\r\nmax_age: 604800\r\n");
  mailSecHooks().mxHosts = [](const state::NodeState&, const state::Domain&) {
    return std::vector<std::string>{"Gw2.test.", "gw1.test"};
  };
  // The hook's names pass through SortedMX: "Gw2.test." loses its capital and its dot and comes
  // after gw1.
  EXPECT_EQ(mtaStsPolicyFor(node, d).MX, (std::vector<std::string>{"gw1.test", "gw2.test"}));
}

TEST(MailSecCertNames, ByRoles) {
  HookGuard g;
  // Ties the webmail name to the web role, so the table can switch it by role.
  mailSecHooks().webappsServed = [](const state::NodeState& n) { return n.HasRole("web"); };
  struct Case {
    std::vector<std::string> roles;
    state::Domain d;
    // The order matters, as the lists are compared whole: webmail, mail, mta-sts. In these cases
    // the mail name needs the mail role, the mta-sts name the web role and a local zone, and
    // remote mail leaves no name at all.
    std::vector<std::string> names;
  } cases[] = {
      {{"web", "mail"}, domain("a.test", "local", "local"), {"webmail.a.test", "mail.a.test", "mta-sts.a.test"}},
      {{"mail"}, domain("a.test", "local", "local"), {"mail.a.test"}},
      {{"web"}, domain("a.test", "local", "local"), {"webmail.a.test", "mta-sts.a.test"}},
      {{"web", "mail"}, domain("a.test", "local", "remote"), {"webmail.a.test", "mail.a.test"}},
      {{"web", "mail"}, domain("a.test", "local", "local", {.MTASTS = "off", .MailHost = "off"}), {"webmail.a.test"}},
      {{"web", "mail"}, domain("a.test", "remote", "local"), {}},
  };
  for (const Case& c : cases) {
    state::NodeState node;
    node.Roles = c.roles;
    EXPECT_EQ(certExtraNames(node, c.d), c.names) << c.roles.size() << " " << c.d.Mail << c.d.DNS;
  }
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permissions. When stat fails, the zeroed
  // struct gives 0, so the caller's comparison fails too.
  return st.st_mode & 07777;
}

TEST(MailSecMTASTS, ReconcileWritesPoliciesAndSweeps) {
  kelvra::testing::ScopedRoot root;
  HookGuard g;
  std::vector<std::string> published;
  mailSecHooks().mxHosts = nullptr;
  mailSecHooks().applyMailZoneRecords = [&](const opreg::Ctx&, const state::NodeState&, const state::Domain& d,
                                            const RecordSetFilter& f) -> base::Error {
    // reconcile must hand over a filter that lets only the MTA-STS sets through, in either case of
    // letters; the names on the next line belong to other record sets.
    EXPECT_TRUE(f && f("_mta-sts." + d.Name) && f("MTA-STS." + d.Name));
    EXPECT_FALSE(f("_dmarc." + d.Name) || f(d.Name) || f("mail." + d.Name));
    published.push_back(d.Name);
    // The publication fails on purpose: the run must still succeed, write the file and leave one
    // warning.
    return base::Errorf("zone unreachable");
  };
  // A missing root is no error.
  opreg::Ctx ctx;
  std::vector<std::string> logs, warns;
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { warns.push_back(l); };
  state::NodeState node;
  node.Hostname = "node1.host.test";
  ASSERT_EQ(reconcileMTASTS(ctx, node, {}), nullptr);

  // A directory whose domain is not in the list, for the sweep to remove; the stray plain file
  // after it must survive, since only directories are swept.
  kelvra::testing::WriteFile(paths::At("/var/lib/kelvra/mta-sts/gone.test/.well-known/mta-sts.txt"), "old");
  kelvra::testing::WriteFile(paths::At("/var/lib/kelvra/mta-sts/stray-file"), "x");
  std::vector<state::Domain> domains = {domain("a.test", "local", "local"),
                                        domain("off.test", "local", "local", {.MTASTS = "off"}),
                                        domain("remote.test", "local", "remote")};
  // Made beforehand, so that its absence later shows a removal and not just that it was never
  // written. off.test has no switch-off moment and so is not retiring.
  std::filesystem::create_directories(paths::At("/var/lib/kelvra/mta-sts/off.test"));
  for (const state::Domain& d : domains) ASSERT_TRUE(d.Save());
  base::Time t = at("2026-02-03T04:05:06Z");
  ASSERT_EQ(reconcileMTASTSAt(ctx, node, domains, t), nullptr);

  std::string file = policyFile("a.test");
  EXPECT_EQ(kelvra::testing::ReadFile(file),
            "version: STSv1\r\nmode: testing\r\nmx: node1.host.test\r\nmax_age: 604800\r\n");
  // Files are readable and directories can be entered by other users, so a web server under its
  // own account can serve the policy.
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(paths::At("/var/lib/kelvra/mta-sts/a.test/.well-known")), 0755u);
  EXPECT_EQ(modeOf(paths::At("/var/lib/kelvra/mta-sts/a.test")), 0755u);
  EXPECT_FALSE(std::filesystem::exists(paths::At("/var/lib/kelvra/mta-sts/gone.test")));
  EXPECT_FALSE(std::filesystem::exists(paths::At("/var/lib/kelvra/mta-sts/off.test")));
  EXPECT_FALSE(std::filesystem::exists(paths::At("/var/lib/kelvra/mta-sts/remote.test")));
  EXPECT_TRUE(std::filesystem::exists(paths::At("/var/lib/kelvra/mta-sts/stray-file")));

  // Read back from disk, because the run puts the new id in its own copy and leaves `domains` as
  // it was.
  auto saved = state::LoadDomain("a.test");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->MailSec.MTASTSID, "20260203040506");
  // off.test and remote.test never reach the hook, as neither is published.
  EXPECT_EQ(published, std::vector<std::string>{"a.test"});
  EXPECT_EQ(logs, std::vector<std::string>{"MTA-STS policy of a.test is now id 20260203040506 (testing)"});
  EXPECT_EQ(warns, std::vector<std::string>{"[kelvra] MTA-STS records of a.test not published yet: zone unreachable"});

  // Unchanged policy: the stored id stays, nothing is published again.
  domains[0] = *saved;
  // The run is given the saved record; the old entry has no id and would have been given a new one
  // an hour later.
  ASSERT_EQ(reconcileMTASTSAt(ctx, node, domains, t.Add(base::Duration::Seconds(3600))), nullptr);
  EXPECT_EQ(state::LoadDomain("a.test")->MailSec.MTASTSID, "20260203040506");
  EXPECT_EQ(published.size(), 1u);
}

// A domain switched off keeps its policy host for one policy lifetime, serving
// "mode: none" under the id it had, then the host, its name on the
// certificate and its file go.
TEST(MailSecMTASTS, SwitchedOffHostServesModeNoneForOnePolicyLifetime) {
  kelvra::testing::ScopedRoot root;
  HookGuard g;
  // With the hooks cleared, sites get no listen values and no certificate test; only the
  // publication hook is set again, to count its calls.
  mailSecHooks() = {};
  int publications = 0;
  mailSecHooks().applyMailZoneRecords = [&](const opreg::Ctx&, const state::NodeState&, const state::Domain&,
                                            const RecordSetFilter&) -> base::Error {
    ++publications;
    return nullptr;
  };
  opreg::Ctx ctx;
  state::NodeState node;
  node.Hostname = "node1.host.test";
  node.Roles = {"web", "mail"};
  const std::map<std::string, state::Account> accounts{{"bob", state::Account{}}};
  // "fp" matches no real fingerprint, so the id upkeep would replace the id if it ran. The
  // unchanged id at the end of each case shows that it did not.
  const state::DomainMailSec off{.MTASTS = "off", .MTASTSID = "20260101000000", .MTASTSPolicy = "fp",
                                 .MTASTSOffAt = "2026-02-01T00:00:00Z"};
  const base::Time offAt = at("2026-02-01T00:00:00Z");
  // Each case differs from the retiring domain in one field, so an unserved host can only be due
  // to that field or to the time.
  auto with = [&](auto change) {
    state::Domain d = domain("old.test", "local", "local", off);
    change(d);
    return d;
  };
  auto same = [](state::Domain&) {};
  struct Case {
    std::string name;
    state::Domain d;
    // The limit lies between two cases: 604799 seconds is still served, 604800 is not.
    int64_t after;  // seconds since it was switched off
    bool served;
  } cases[] = {
      {"just switched off", with(same), 1, true},
      {"its last second", with(same), kPolicyMaxAge - 1, true},
      {"one lifetime on", with(same), kPolicyMaxAge, false},
      {"switched off before the moment was kept", with([](state::Domain& d) { d.MailSec.MTASTSOffAt.clear(); }), 1, false},
      {"an unreadable moment", with([](state::Domain& d) { d.MailSec.MTASTSOffAt = "soon"; }), 1, false},
      {"its mail went elsewhere", with([](state::Domain& d) { d.Mail = "remote"; }), 1, false},
      {"its zone went elsewhere", with([](state::Domain& d) { d.DNS = "remote"; }), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // reconcile does not save these domains, so the record has to be on disk for the id to be read
    // back below.
    ASSERT_TRUE(c.d.Save());
    // An old file is there in every case, so the run must either overwrite it or sweep it away;
    // doing nothing fails both branches.
    kelvra::testing::WriteFile(policyFile("old.test"), "stale");
    const base::Time now = offAt.Add(base::Duration::Seconds(double(c.after)));
    ASSERT_EQ(reconcileMTASTSAt(ctx, node, {c.d}, now), nullptr);
    // Files, sites and certificate names are all asked about the same moment, since they must
    // change together.
    std::vector<mtaStsSite> sites = mtaStsSites(node, {c.d}, accounts, now);
    std::vector<std::string> names = certExtraNames(node, c.d, now);
    bool named = std::find(names.begin(), names.end(), "mta-sts.old.test") != names.end();
    if (c.served) {
      // No "mx: " line, although the node has a host name: the retired policy does not go through
      // mtaStsPolicyFor.
      EXPECT_EQ(kelvra::testing::ReadFile(policyFile("old.test")), "version: STSv1\r\nmode: none\r\nmax_age: 604800\r\n");
      // ASSERT, because the next line reads the first element.
      ASSERT_EQ(sites.size(), 1u);
      EXPECT_EQ(sites[0].Host, "mta-sts.old.test");
      EXPECT_TRUE(named);
    } else {
      EXPECT_FALSE(std::filesystem::exists(policyRoot("old.test")));
      EXPECT_TRUE(sites.empty());
      EXPECT_FALSE(named);
    }
    EXPECT_EQ(state::LoadDomain("old.test")->MailSec.MTASTSID, "20260101000000");
  }
  // Neither the retiring nor the sweep that follows it publishes anything from here.
  EXPECT_EQ(publications, 0);
}

TEST(MailSecMTASTS, Sites) {
  HookGuard g;
  // Covers b.test alone, so c.test, which also has TLS, must come out with SSL false.
  mailSecHooks().coversHost = [](const std::string& dir, const std::string& host) {
    return dir == "/etc/kelvra/ssl/b.test" && host == "mta-sts.b.test";
  };
  mailSecHooks().listen = [](const state::NodeState&, const std::map<std::string, state::Account>&,
                             const state::Domain& d, const std::vector<state::Domain>&) {
    // The domain's name is put in the address to show that the hook was asked about the right
    // site.
    return SiteListen{{"80"}, {"443 ssl"}, "*:80", "*:443 " + d.Name};
  };
  // Two of the five are served. a.test is off with no switch-off moment, r.test has its zone
  // elsewhere, and x.test gets an account below that is not in the map.
  std::vector<state::Domain> domains = {domain("c.test", "local", "local"), domain("b.test", "local", "local"),
                                        domain("a.test", "local", "local", {.MTASTS = "off"}),
                                        domain("r.test", "local", "remote"), domain("x.test", "local", "local")};
  domains[0].SSL = true;
  domains[1].SSL = true;
  domains[4].Account = "ghost";
  std::map<std::string, state::Account> accounts{{"bob", state::Account{}}};
  std::vector<mtaStsSite> sites = mtaStsSites(state::NodeState{}, domains, accounts);
  ASSERT_EQ(sites.size(), 2u);
  // b.test comes first although it was given after c.test: the result is sorted by host.
  EXPECT_EQ(sites[0].Host, "mta-sts.b.test");
  EXPECT_TRUE(sites[0].SSL);
  EXPECT_EQ(sites[0].Root, "/var/lib/kelvra/mta-sts/b.test");
  EXPECT_EQ(sites[0].CertDir, "/etc/kelvra/ssl/b.test");
  EXPECT_EQ(sites[0].Addr443, "*:443 b.test");
  EXPECT_EQ(sites[1].Host, "mta-sts.c.test");
  EXPECT_FALSE(sites[1].SSL);
  // The port 443 values are filled in even without a usable certificate, so whoever reads a site
  // must go by SSL and not by an empty list.
  EXPECT_EQ(sites[1].ListenSSL, std::vector<std::string>{"443 ssl"});
}

}  // namespace
}  // namespace kelvra::mailsec
