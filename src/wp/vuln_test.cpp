// Matching the registry's cards against a feed written by the test: the
// selection, the ranges, severities and filters as one table, one finding
// per advisory and component, the oldest card, Fixed, what an account user
// may see, and both operations' JSON and text.
#include "wp/vuln.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "state/tables.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"

namespace kelvra::wp {
namespace {

using Strings = std::vector<std::string>;

// Goes through whole Unix seconds, so the result carries no fraction. The expected JSON and text
// are built from these same times, which have to print alike after being stored and read back.
base::Time hoursAgo(int64_t hours) {
  return base::Time::Unix(base::Time::Now().Unix() - hours * 3600);
}

// Pads to a column width for the expected text tables: 34 for the site, 26 for the slug. A string
// already that long comes back uncut, so an overlong name would push the row out of line instead
// of losing characters.
std::string padRight(std::string s, size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

// bob's shop.test (measured 3 hours ago) runs most of what the feed names;
// carol's blog.test (2 days ago) runs akismet 1.5; bob's new.test was never
// measured.
class WPVulnMatch : public ::testing::Test {
 protected:
  // wpVulnList takes only a context and parameters, so the sites reach it through the saved
  // registry. Nothing here writes a feed; each test that needs one calls writeFeed itself.
  void SetUp() override {
    admin_.Actor = "cli";
    WPRegistry reg;
    WPCard shop{.CheckedAt = hoursAgo(3), .CoreVersion = "6.4.1", .CoreUpdate = "6.4.3"};
    // Version 2.0 sits exactly on the upper bound of two advisories: the range that excludes 2.0
    // must miss it and the one that includes it must hit. The other plugins each carry one more
    // case: a slug in mixed case, no version at all, an inactive plugin, and a status that is
    // neither active nor inactive.
    shop.Plugins = {{.Slug = "akismet", .Name = "Akismet", .Status = "active", .Version = "2.0", .Update = "2.1"},
                    {.Slug = "Contact-Form-7", .Status = "active", .Version = "5.7"},
                    {.Slug = "hello", .Status = "active"},
                    {.Slug = "seo", .Status = "inactive", .Version = "1.0", .Update = "2.0"},
                    {.Slug = "weird", .Status = "paused", .Version = "1.0"}};
    // The feed names astra both as a theme and as a plugin, and only the theme is installed, so
    // exactly one finding may come of it.
    shop.Themes = {{.Slug = "astra", .Status = "inactive", .Version = "3.0"}};
    // Kept in a member because the tests compare it with the report's CheckedAt, which has to be
    // the older of the two cards' times.
    blogCheckedAt_ = hoursAgo(48);
    WPCard blog{.CheckedAt = blogCheckedAt_};
    blog.Plugins = {{.Slug = "akismet", .Name = "Akismet", .Status = "active", .Version = "1.5"}};
    // The 100 hours passed to Attach are older than both cards. A report that took its age from
    // here would say 4d, not the 2d that the tests expect.
    reg.Attach({.ID = "shop.test", .Domain = "shop.test", .Account = "bob", .Card = shop}, hoursAgo(100));
    reg.Attach({.ID = "blog.test", .Domain = "blog.test", .Account = "carol", .Card = blog}, hoursAgo(100));
    // Without a card there is nothing to match, so this site must turn up under Unmeasured instead
    // of passing for a site with no findings.
    reg.Attach({.ID = "new.test", .Domain = "new.test", .Account = "bob"}, hoursAgo(100));
    ASSERT_FALSE(reg.Save());
  }
  // Each advisory isolates one matching rule. A-core covers 6.4 up to but not including 6.4.2, so
  // it holds shop's 6.4.1; A-open has no bounds; A-paused spells its open bounds as "*"; A-other
  // names a plugin that neither card has. The time is stored in feedAt_ first, because the
  // expected reports quote it.
  void writeFeed() {
    feedAt_ = hoursAgo(5);
    testing::WriteFile(wpFeedPath(), R"({"format": 1, "generated_at": ")" + feedAt_.RFC3339() + R"(",
  "sources": [{"id": "wpscan", "name": "WPScan", "license": "CC-BY-4.0", "attribution": "Data by WPScan",
               "fetched_at": "2026-12-16T04:00:00Z", "records": 7},
              {"id": "local", "name": "Fixtures", "fetched_at": "2026-12-16T04:00:00Z", "records": 1, "fixture": true}],
  "advisories": [
    {"id": "A-core", "source": "wpscan", "cve": "CVE-2026-1", "title": "Core SQL injection", "severity": "critical",
     "affected": [{"type": "core", "slug": "WordPress", "from": "6.4", "from_inclusive": true, "to": "6.4.2",
                   "patched_in": "6.4.2"}]},
    {"id": "A-exclusive", "source": "wpscan", "title": "Akismet CSRF", "severity": "medium",
     "affected": [{"type": "plugin", "slug": "akismet", "from": "1.0", "from_inclusive": true, "to": "2.0",
                   "patched_in": "2.0"}]},
    {"id": "A-inclusive", "source": "wpscan", "cve": "CVE-2026-2", "title": "Akismet stored XSS", "severity": "high",
     "cvss": 7.5, "reference": "https://example.test/A-inclusive",
     "affected": [{"type": "plugin", "slug": "akismet", "from": "1.0", "from_inclusive": true, "to": "2.0",
                   "to_inclusive": true, "patched_in": "2.1"}]},
    {"id": "A-open", "source": "wpscan", "title": "CF7 upload", "severity": "low",
     "affected": [{"type": "plugin", "slug": "contact-form-7"}, {"type": "plugin", "slug": "hello"}]},
    {"id": "A-two", "source": "wpscan", "title": "SEO twice", "severity": "Critical",
     "affected": [{"type": "plugin", "slug": "seo", "to": "2.0", "patched_in": "2.0"},
                  {"type": "plugin", "slug": "seo", "from": "0.5", "to": "1.5", "patched_in": "1.5"}]},
    {"id": "A-paused", "source": "wpscan", "title": "Paused plugin", "severity": "low",
     "affected": [{"type": "plugin", "slug": "weird", "from": "*", "to": "*"}]},
    {"id": "A-theme", "source": "local", "title": "Astra theme", "severity": "unknown",
     "affected": [{"type": "theme", "slug": "astra"}, {"type": "plugin", "slug": "astra"}]},
    {"id": "A-other", "source": "wpscan", "title": "Not installed", "severity": "critical",
     "affected": [{"type": "plugin", "slug": "jetpack"}]}]})");
  }
  // Reduces each finding to one line and keeps the report's order, so comparing two lists checks
  // the sorting as well as the selection.
  static Strings keys(const WPVulnReport& r) {
    Strings out;
    for (const WPFinding& f : r.Findings) out.push_back(f.Site + " " + f.Slug + " " + f.Advisory);
    return out;
  }

  // A member, so it is in place before SetUp saves the registry. gtest builds a new fixture for
  // each test, which is why a feed written by one test is not there for the next.
  testing::ScopedRoot root_;
  opreg::Ctx admin_;
  // Set only by writeFeed, so it means nothing in a test that has not called it yet.
  base::Time feedAt_;
  base::Time blogCheckedAt_;  // when blog.test was measured, as stored: a clock read again may be a second on
};

// No feed must be an error, not an empty report. The site nowhere.test is not in the registry and
// still gets feed_missing, which pins the order: the feed is looked for before the site is.
TEST_F(WPVulnMatch, WithoutAFeedNothingIsReported) {
  for (const char* site : {"", "nowhere.test"}) {
    auto r = wpVulnList(admin_, {.Site = site});
    ASSERT_FALSE(r);
    // The failure helper gives "code/field: message", so an error tied to no field reads
    // "feed_missing/:". Compare "not_found/site:" further down. An error that has no code starts
    // with "plain:".
    EXPECT_EQ(failure(r.error()),
              "feed_missing/: this node has no vulnerability feed yet — run `kelvctl wp vuln sync`. Reporting no "
              "findings without one would be indistinguishable from a clean fleet.");
  }
  // A feed that is there but cut short is a different case from a missing one: the parse error
  // comes through with the path in front and without the feed_missing code.
  testing::WriteFile(wpFeedPath(), "{");
  auto r = wpVulnList(admin_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()), "plain: " + wpFeedPath() + " is unreadable: unexpected end of JSON input");
}

TEST_F(WPVulnMatch, Selection) {
  writeFeed();
  struct Case {
    const char* name;
    WPVulnParams p;
    // The keys() lines in the order the report must have them.
    Strings want;
  };
  // Worst comes first, and within one severity blog.test precedes shop.test. blog's akismet 1.5
  // lies inside both akismet ranges, shop's 2.0 only in the inclusive one. The plugin hello is
  // named by A-open but has no version, so it gives no finding. "Critical" with a capital is not
  // the ranked "critical": its finding lands at the end with the unknown one, and the severity
  // filters drop both.
  const Case cases[] = {
      {"everything",
       {},
       {"shop.test wordpress A-core", "blog.test akismet A-inclusive", "shop.test akismet A-inclusive",
        "blog.test akismet A-exclusive", "shop.test Contact-Form-7 A-open", "shop.test weird A-paused",
        "shop.test astra A-theme", "shop.test seo A-two"}},
      {"high and worse",
       {.Severity = "high"},
       {"shop.test wordpress A-core", "blog.test akismet A-inclusive", "shop.test akismet A-inclusive"}},
      {"low and worse leaves out the unranked",
       {.Severity = "low"},
       {"shop.test wordpress A-core", "blog.test akismet A-inclusive", "shop.test akismet A-inclusive",
        "blog.test akismet A-exclusive", "shop.test Contact-Form-7 A-open", "shop.test weird A-paused"}},
      {"active only keeps core",
       {.ActiveOnly = true},
       {"shop.test wordpress A-core", "blog.test akismet A-inclusive", "shop.test akismet A-inclusive",
        "blog.test akismet A-exclusive", "shop.test Contact-Form-7 A-open"}},
      {"one site", {.Site = "BLOG.test"}, {"blog.test akismet A-inclusive", "blog.test akismet A-exclusive"}},
      {"one account",
       {.Account = "carol", .Severity = "medium"},
       {"blog.test akismet A-inclusive", "blog.test akismet A-exclusive"}},
  };
  // The filters narrow the full list without reordering it. ActiveOnly drops the paused plugin
  // along with the inactive plugin and theme, but keeps core, which has no status on a card. Site
  // is matched without regard to case, as BLOG.test shows.
  for (const Case& c : cases) {
    auto r = wpVulnList(admin_, c.p);
    // gtest evaluates what follows << only when the assertion fails, so r.error() is not touched
    // on a good result.
    ASSERT_TRUE(r) << c.name << ": " << failure(r.error());
    EXPECT_EQ(keys(*r), c.want) << c.name;
  }

  auto all = wpVulnList(admin_, {});
  ASSERT_TRUE(all);
  // Counted under the severity as the feed spells it, so "critical" and "Critical" are separate
  // entries. The six counts add up to the eight findings listed above.
  EXPECT_EQ(all->Counts, (std::map<std::string, int64_t>{
                             {"critical", 1}, {"high", 2}, {"medium", 1}, {"low", 2}, {"Critical", 1}, {"unknown", 1}}));
  // The report is only as fresh as its oldest card: 48 hours for blog.test, not 3 for shop.test.
  // new.test has no measurement and does not drag the time down to zero.
  EXPECT_EQ(all->CheckedAt.Unix(), blogCheckedAt_.Unix());
  EXPECT_EQ(all->Unmeasured, Strings{"new.test"});
  // The advisory naming seo twice gives one finding, from its first entry.
  const WPFinding& seo = all->Findings.back();
  // Version 1.0 lies in both of seo's ranges, below 2.0 and between 0.5 and 1.5. Taking the second
  // entry would give 1.5 here.
  EXPECT_EQ(seo.PatchedIn, "2.0");
  // The update on offer, 2.0, equals the version that holds the fix; equal is enough.
  EXPECT_TRUE(seo.Fixed());
  EXPECT_FALSE(seo.Active);
  // These indexes rely on the order checked by the "everything" case, so a change in sorting has
  // to be followed here too.
  EXPECT_TRUE(all->Findings[2].Fixed());   // shop's akismet: update 2.1, fixed in 2.1
  EXPECT_FALSE(all->Findings[1].Fixed());  // blog's akismet: no update
  EXPECT_FALSE(all->Findings[4].Fixed());  // no fix published
  // An update being offered is not enough: 2.0.9 falls short of the fix in 2.1.
  EXPECT_FALSE((WPFinding{.PatchedIn = "2.1", .UpdateAvailable = "2.0.9"}.Fixed()));
}

// The actor "user:carol" confines the call to carol's sites with no account parameter given.
// new.test is bob's, so its name must not leak into Unmeasured either.
TEST_F(WPVulnMatch, AnAccountUserSeesOnlyItsOwnSites) {
  writeFeed();
  opreg::Ctx carol{.Actor = "user:carol"};
  auto r = wpVulnList(carol, {});
  ASSERT_TRUE(r) << failure(r.error());
  EXPECT_EQ(keys(*r), (Strings{"blog.test akismet A-inclusive", "blog.test akismet A-exclusive"}));
  EXPECT_TRUE(r->Unmeasured.empty());
  // Naming a site of another account is an error, not an empty report that could be read as "no
  // findings".
  r = wpVulnList(carol, {.Site = "shop.test"});
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()), "not_found/site: shop.test does not belong to account carol");
  // The refusal concerns the caller, so its text names carol and not bob. The fixture only puts
  // registry entries in place, and an entry with Account "carol" does not make carol a hosting
  // account.
  r = wpVulnList(carol, {.Account = "bob"});
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()), "forbidden/account: carol is not a hosting account on this node");
}

// Compares the whole output, which pins field order, spacing and the fields left out when empty.
// Limiting the report to carol keeps it to two findings.
TEST_F(WPVulnMatch, ReportJSONAndText) {
  writeFeed();
  auto r = wpVulnList(admin_, {.Account = "carol"});
  ASSERT_TRUE(r) << failure(r.error());
  // The first finding has cvss, cve and reference; the second has none of them, and the keys are
  // absent instead of null or zero. The attribution list holds one line, because the feed's local
  // source brings none.
  EXPECT_EQ(base::ToJSON(*r),
            R"({"findings":[{"site":"blog.test","account":"carol","type":"plugin","slug":"akismet","name":"Akismet",)"
            R"("version":"1.5","active":true,"severity":"high","cvss":7.5,"cve":"CVE-2026-2","advisory":"A-inclusive",)"
            R"("title":"Akismet stored XSS","source":"wpscan","patched_in":"2.1",)"
            R"("reference":"https://example.test/A-inclusive"},)"
            R"({"site":"blog.test","account":"carol","type":"plugin","slug":"akismet","name":"Akismet",)"
            R"("version":"1.5","active":true,"severity":"medium","advisory":"A-exclusive","title":"Akismet CSRF",)"
            R"("source":"wpscan","patched_in":"2.0"}],"counts":{"high":1,"medium":1},"checked_at":")" +
                blogCheckedAt_.RFC3339() + R"(","feed_generated_at":")" + feedAt_.RFC3339() +
                R"(","attribution":["Data by WPScan"]})");
  // The brackets hold the severity in capitals, padded to eight characters. The parentheses after
  // the title show the CVE when there is one and the advisory's ID otherwise. The ages are rounded
  // to one unit: 48 hours print as 2d.
  EXPECT_EQ(r->Text(), "WORDPRESS VULNERABILITIES — 2 finding(s)  high:1  medium:1\n"
                       "  [HIGH    ] " + padRight("blog.test", 34) + " plugin  " + padRight("akismet", 26) + " 1.5        active   fixed in 2.1\n"
                       "             Akismet stored XSS (CVE-2026-2)\n"
                       "  [MEDIUM  ] " + padRight("blog.test", 34) + " plugin  " + padRight("akismet", 26) + " 1.5        active   fixed in 2.0\n"
                       "             Akismet CSRF (A-exclusive)\n"
                       "\n"
                       "  site data measured 2d ago; feed generated 5h ago\n"
                       "  Data by WPScan");

  auto all = wpVulnList(admin_, {});
  ASSERT_TRUE(all);
  const std::string text = all->Text();
  // Core has no status on a card and is printed as active, in line with ActiveOnly keeping it.
  EXPECT_TRUE(text.starts_with("WORDPRESS VULNERABILITIES — 8 finding(s)  critical:1  high:2  medium:1  low:2  unknown:1\n"
                               "  [CRITICAL] " + padRight("shop.test", 34) + " core    " + padRight("wordpress", 26) +
                               " 6.4.1      active   fixed in 6.4.2\n"))
      << text;
  // The slug appears as the card spells it, Contact-Form-7, although the feed has it in lower
  // case. A-open gives no patched_in, hence the wording in the last column.
  EXPECT_NE(text.find("  [LOW     ] " + padRight("shop.test", 34) + " plugin  " + padRight("Contact-Form-7", 26) +
                      " 5.7        active   no fix published\n"),
            std::string::npos)
      << text;
  // Only the head, one row and the tail of the long report are compared. The tail shows that the
  // unmeasured sites are listed even when there are findings.
  EXPECT_TRUE(text.ends_with("\n  site data measured 2d ago; feed generated 5h ago\n"
                             "  not scanned (never measured): new.test\n"
                             "  Data by WPScan"))
      << text;

  // Nothing matched: empty lists, never null.
  auto none = wpVulnList(admin_, {.Site = "new.test"});
  // A known site that was never measured is a success with no findings, unlike a missing feed, and
  // it is still named under unmeasured so that the empty list is not misread.
  ASSERT_TRUE(none);
  // With no card to take a time from, checked_at stays the zero time, which prints as year 1.
  EXPECT_EQ(base::ToJSON(*none), R"({"findings":[],"counts":{},"checked_at":"0001-01-01T00:00:00Z","feed_generated_at":")" +
                                     feedAt_.RFC3339() + R"(","unmeasured":["new.test"],"attribution":["Data by WPScan"]})");
  // The text has no line with ages here: there is no measurement whose age could be given.
  EXPECT_EQ(none->Text(), "WORDPRESS VULNERABILITIES\n  (no matches)\n  not scanned (never measured): new.test\n  Data by WPScan");
}

// Unlike the listing, the status call succeeds in each of these states and describes the feed
// through Present and Message.
TEST_F(WPVulnMatch, StatusJSONAndText) {
  WPVulnStatusParams none;
  auto s = wpVulnStatus(admin_, none);
  ASSERT_TRUE(s);
  EXPECT_EQ(base::ToJSON(*s), R"({"present":false,"path":"/var/lib/kelvra/wp/vuln/feed.json",)"
                              R"("generated_at":"0001-01-01T00:00:00Z","advisories":0,"message":"no feed on this node yet"})");
  EXPECT_EQ(s->Text(), "VULNERABILITY FEED\n  not synced yet — run `kelvctl wp vuln sync`\n  no feed on this node yet");

  // The file exists, yet a format that cannot be read counts as not present; the message carries
  // the reason.
  testing::WriteFile(wpFeedPath(), R"({"format": 3})");
  s = wpVulnStatus(admin_, none);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Present);
  EXPECT_EQ(s->Message, wpFeedPath() + " is format 3 and this kelvctl reads format 1 — upgrade the node, or the mirror "
                                       "is publishing a newer feed than the fleet can read");

  // Replaces the format 3 file, so the same call now finds a feed it can read.
  writeFeed();
  s = wpVulnStatus(admin_, none);
  ASSERT_TRUE(s);
  // The sources keep the feed's order, with license, attribution and fixture left out where the
  // feed does not give them. The records figures, 7 and 1, are the feed's own numbers.
  EXPECT_EQ(base::ToJSON(*s),
            R"({"present":true,"path":"/var/lib/kelvra/wp/vuln/feed.json","generated_at":")" + feedAt_.RFC3339() +
                R"(","advisories":8,"sources":[{"id":"wpscan","name":"WPScan","license":"CC-BY-4.0",)"
                R"("attribution":"Data by WPScan","fetched_at":"2026-12-16T04:00:00Z","records":7},)"
                R"({"id":"local","name":"Fixtures","fetched_at":"2026-12-16T04:00:00Z","records":1,"fixture":true}],)"
                R"("attribution":["Data by WPScan"]})");
  // The local source has no license, so the two spaces on either side of that column meet as four
  // before the fixture mark.
  EXPECT_EQ(s->Text(), "VULNERABILITY FEED\n  8 advisories, generated " + feedAt_.UTC().RFC3339() +
                           " (5h ago)\n"
                           "  wpscan            7 records  CC-BY-4.0\n"
                           "  local             1 records    [FIXTURE — not live vendor data]\n"
                           "  Data by WPScan");
}

}  // namespace
}  // namespace kelvra::wp

namespace kelvra::wp {
namespace {

// The index's hits hold short ranges and whether their key settles the
// type and slug; matching through them finds, for each advisory, exactly
// the entry wpAdvisoryHits finds reading the advisory itself: over slugs in
// other letter cases, a type holding ':' whose key is the same text as
// another component's, bounds too long to be held, open and padded bounds,
// and a table of versions.
TEST(WPFeedHits, MatchAsTheAdvisoriesThemselvesSay) {
  const std::string longBound = "1.0.0-beta.1.2.3.4.5";  // longer than a hit holds
  // Guards the test's own premise: should a hit ever hold bounds of 20 characters, this stops the
  // test instead of letting it pass without trying a long bound.
  ASSERT_GT(longBound.size(), WPFeedHit::kShortBound);
  WPFeed feed;
  // Each entry gets the same severity, since only type, slug and range matter to matching.
  auto add = [&](std::string id, std::vector<WPAffected> affected) {
    feed.Advisories.push_back({.ID = std::move(id), .Severity = "high", .Affected = std::move(affected)});
  };
  add("A-case", {{.Type = "plugin", .Slug = "AkisMet", .From = "*", .To = "5.0"}});
  // Joined with ':', type "plugin:ak" with slug "ismet" reads the same as type "plugin" with slug
  // "ak:ismet". Both components are looked up below, and only the first may get this advisory, so
  // the key alone cannot decide it.
  add("A-colon", {{.Type = "plugin:ak", .Slug = "ismet", .From = "*", .To = "9"}});
  // The lower bound is inclusive and is itself one of the versions tried, so the long bound has to
  // be compared in full, down to its last part.
  add("A-long", {{.Type = "plugin", .Slug = "akismet", .From = longBound, .FromInclusive = true, .To = "3"}});
  // Two entries for one plugin, where the slug differs in case. Version 4 is outside the first
  // range, 4.5 is its inclusive end, and 0.9 can only come from the second entry.
  add("A-twice", {{.Type = "plugin", .Slug = "akismet", .From = "4", .To = "4.5", .ToInclusive = true},
                  {.Type = "plugin", .Slug = "AKISMET", .From = "", .To = longBound + ".9"}});
  add("A-theme", {{.Type = "theme", .Slug = "akismet", .To = "*"}});
  // Blanks around a bound must not count: " * " is open, and 4.6 has to match the inclusive " 4.6
  // ".
  add("A-spaced", {{.Type = "plugin", .Slug = "akismet", .From = " * ", .To = " 4.6 ", .ToInclusive = true}});
  // Built after the last add. Matching through the index yields references that must point into
  // feed.Advisories, and another push_back could move those entries.
  const WPFeedIndex index = feed.Index();
  struct Component {
    std::string kind, slug;
  };
  const Component components[] = {{"plugin", "akismet"}, {"plugin", "AKISMET"}, {"plugin", "ak:ismet"},
                                  {"theme", "Akismet"}, {"plugin:ak", "ismet"}};
  // Five components by ten versions. The empty version stands for a component whose version is not
  // known.
  for (const Component& c : components)
    for (const char* version : {"", "0.9", "1.0.0-beta.1.2.3.4.5", "1.0", "2.9.9", "4", "4.5", "4.6", "5.0", "8"}) {
      // Pairs hold the entry's address, so equality asks for the very same entry and not just one
      // with an equal range. That is what tells the two entries of A-twice apart.
      std::vector<std::pair<std::string, const WPAffected*>> got, want;
      // A key that is not in the index leaves got empty, which is right only if no advisory
      // matches directly either.
      if (auto hit = index.find(wpFeedKey(c.kind, c.slug)); hit != index.end())
        wpEachAffecting(hit->second, c.kind, c.slug, version,
                        [&](const WPAdvisory& a, const WPAffected& e) { got.emplace_back(a.ID, &e); });
      // The reference result reads the advisories one by one in feed order, so the comparison also
      // requires the index to report its hits in that order.
      for (const WPAdvisory& a : feed.Advisories)
        if (const WPAffected* e = wpAdvisoryHits(a, c.kind, c.slug, version)) want.emplace_back(a.ID, e);
      EXPECT_EQ(got, want) << c.kind << " " << c.slug << " at " << version;
    }
}

}  // namespace
}  // namespace kelvra::wp
