// The auto-update policy's choice among a site's candidate updates, over a
// feed file in a temporary root: each verb, the fixed-version test, a site
// never measured, per-plugin overrides, the order, and a node without feed.
#include "wpupdate/policyselect.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/feed.hpp"

namespace kelvra::wpupdate {
namespace {

using Strings = std::vector<std::string>;

// Each advisory meets the card below differently. Akismet's update 2.1 just reaches the patched
// version, seo's update 1.9 stops short of 2.0, astra's 3.2 goes past 3.1, and nofix is affected
// with no patched version to reach. The plugin hello has no advisory at all, so only akismet and
// astra are fixable.
const char* kFeed = R"({"format": 1, "generated_at": "2026-12-16T05:00:00Z", "sources": [],
  "advisories": [
    {"id": "A-1", "source": "s", "title": "t", "severity": "high",
     "affected": [{"type": "plugin", "slug": "akismet", "to": "2.1", "patched_in": "2.1"}]},
    {"id": "A-2", "source": "s", "title": "t", "severity": "high",
     "affected": [{"type": "plugin", "slug": "seo", "to": "2.0", "patched_in": "2.0"}]},
    {"id": "A-3", "source": "s", "title": "t", "severity": "low",
     "affected": [{"type": "theme", "slug": "astra", "from": "1.0", "from_inclusive": true, "to": "3.1",
                   "patched_in": "3.1"}]},
    {"id": "A-4", "source": "s", "title": "t", "severity": "low",
     "affected": [{"type": "plugin", "slug": "nofix"}]}]})";

class WPPolicySelect : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(wp::wpFeedPath(), kFeed);
    // A core update is on the card but the feed has no core advisory, so core is never picked for
    // "security" here.
    wp::WPCard card{.CoreVersion = "6.4.1", .CoreUpdate = "6.4.3"};
    card.Plugins = {{.Slug = "akismet", .Status = "active", .Version = "2.0", .Update = "2.1"},
                    {.Slug = "seo", .Status = "active", .Version = "1.5", .Update = "1.9"},
                    {.Slug = "hello", .Status = "active", .Version = "1.0", .Update = "1.1"},
                    {.Slug = "nofix", .Status = "active", .Version = "1.0", .Update = "1.1"}};
    // Capitalised here but lower case in the feed and the candidates; it matches because the keys
    // are in lower case.
    card.Themes = {{.Slug = "Astra", .Status = "active", .Version = "3.0", .Update = "3.2"}};
    rec_ = {.ID = "shop.test", .Account = "bob", .Card = card};
  }
  // Flattens a selection to one string per target, as in "plugin:seo:1.9 policy: all", so that
  // order, version and reason are compared at once. A failure becomes a single "error:" string and
  // shows up as a mismatch.
  static Strings picked(const base::Result<std::vector<WPRunTarget>>& r) {
    Strings out;
    if (!r) return {"error: " + r.error().Message()};
    for (const WPRunTarget& t : *r) out.push_back(t.Type + ":" + t.Slug + ":" + t.To + " " + t.Why);
    return out;
  }

  testing::ScopedRoot root_;
  wp::WPRecord rec_;
  // The second core candidate stands between plugins, so a selection that grouped by type would
  // fail the order check. The Why of a core candidate carries its kind on the way in, which is
  // what the "minor" verb tests.
  const std::vector<WPRunTarget> candidates_ = {
      {.Type = "core", .Slug = "wordpress", .From = "6.4.1", .To = "6.4.3", .Why = "minor"},
      {.Type = "plugin", .Slug = "Akismet", .From = "2.0", .To = "2.1"},
      {.Type = "plugin", .Slug = "seo", .From = "1.5", .To = "1.9"},
      {.Type = "plugin", .Slug = "hello", .From = "1.0", .To = "1.1"},
      {.Type = "core", .Slug = "wordpress", .From = "6.4.1", .To = "6.5", .Why = "major"},
      {.Type = "plugin", .Slug = "nofix", .From = "1.0", .To = "1.1"},
      {.Type = "theme", .Slug = "astra", .From = "3.0", .To = "3.2"},
  };
};

TEST_F(WPPolicySelect, EachVerbTakesWhatItAllows) {
  struct Case {
    const char* name;
    WPPolicy policy;
    Strings want;
  };
  // In the first case 6.5 is dropped because its kind is "major", and seo because 1.9 does not
  // reach 2.0. In the second an override of "none" beats "all" for hello. In the third "security"
  // comes from overrides alone, still causes the feed to be read, and again leaves seo out.
  const Case cases[] = {
      {"the defaults",
       EffectivePolicy(nullptr),
       {"core:wordpress:6.4.3 policy: minor core releases", "plugin:Akismet:2.1 policy: fixes a published vulnerability",
        "theme:astra:3.2 policy: fixes a published vulnerability"}},
      {"all, but none for one plugin",
       {.Core = "all", .Plugins = "all", .Themes = "none", .PerPlugin = {{"hello", "none"}}},
       {"core:wordpress:6.4.3 policy: all", "plugin:Akismet:2.1 policy: all", "plugin:seo:1.9 policy: all",
        "core:wordpress:6.5 policy: all", "plugin:nofix:1.1 policy: all"}},
      {"security for one plugin only",
       {.Core = "none", .Plugins = "none", .Themes = "all", .PerPlugin = {{"akismet", "security"}, {"seo", "security"}}},
       {"plugin:Akismet:2.1 policy: fixes a published vulnerability", "theme:astra:3.2 policy: all"}},
      {"unknown verbs take nothing", {.Core = "major", .Plugins = "some", .Themes = "every"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(picked(wpPolicySelect(rec_, candidates_, c.policy)), c.want) << c.name;

  auto fixable = wpFixableFindings(rec_);
  ASSERT_TRUE(fixable) << fixable.error().Message();
  EXPECT_EQ(*fixable, (std::set<std::string>{"plugin:akismet", "theme:astra"}));
}

// Within a run the feed is read once and kept for the sites after the
// first; once the run is over it is read afresh.
TEST_F(WPPolicySelect, ARunReadsTheFeedOnce) {
  const std::set<std::string> want = {"plugin:akismet", "theme:astra"};
  {
    const wpFeedOncePerRun run;
    ASSERT_EQ(wpFixableFindings(rec_).value_or(std::set<std::string>{}), want);
    // With the file gone, the later calls can only succeed from the feed already held in memory.
    std::filesystem::remove(wp::wpFeedPath());
    {
      const wpFeedOncePerRun nested;
      EXPECT_EQ(wpFixableFindings(rec_).value_or(std::set<std::string>{}), want) << "the run's own read";
    }
    // The nested guard's end took the count from two to one, and the feed is released only at
    // zero.
    EXPECT_EQ(wpFixableFindings(rec_).value_or(std::set<std::string>{}), want) << "a nested run keeps it";
  }
  // The outer guard has ended and dropped the feed, so this call goes back to the file and finds
  // it missing.
  auto after = wpFixableFindings(rec_);
  ASSERT_FALSE(after);
  EXPECT_EQ(base::As<opreg::Failure>(after.error())->Code, "feed_missing");
}

TEST_F(WPPolicySelect, SecurityNeedsTheFeedButNotForASiteNeverMeasured) {
  std::filesystem::remove(wp::wpFeedPath());
  auto r = wpPolicySelect(rec_, candidates_, EffectivePolicy(nullptr));
  ASSERT_FALSE(r);
  const auto* f = base::As<opreg::Failure>(r.error());
  // Checked before the fields are read: As gives null when the error is of another kind, and the
  // message then shows which error came instead.
  ASSERT_TRUE(f) << r.error().Message();
  EXPECT_EQ(f->Code, "feed_missing");
  EXPECT_EQ(f->Field, "");
  EXPECT_EQ(f->Message,
            "a `security` policy needs the vulnerability feed, and this node has none — run `kelvctl wp vuln sync`. "
            "Treating a node with no feed as a node with no vulnerabilities is how a fleet silently stops being "
            "patched.");
  // Without "security" the feed is not read at all.
  EXPECT_EQ(picked(wpPolicySelect(rec_, candidates_, {.Core = "minor", .Plugins = "none", .Themes = "none"})),
            Strings{"core:wordpress:6.4.3 policy: minor core releases"});

  // This record has no card, so the set of fixable keys is empty before the feed is looked for,
  // and the missing file does no harm. The plugins and the theme drop out, while the minor core
  // release needs no feed and stays.
  wp::WPRecord unmeasured{.ID = "new.test", .Account = "bob"};
  EXPECT_EQ(picked(wpPolicySelect(unmeasured, candidates_, EffectivePolicy(nullptr))),
            Strings{"core:wordpress:6.4.3 policy: minor core releases"});

  // A broken feed is its reader's error.
  testing::WriteFile(wp::wpFeedPath(), "{");
  // No run guard is open, so the feed is read again and the new content is seen. The file exists
  // this time, so the error is the reader's own and not feed_missing.
  r = wpPolicySelect(rec_, candidates_, EffectivePolicy(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), wp::wpFeedPath() + " is unreadable: unexpected end of JSON input");
}

}  // namespace
}  // namespace kelvra::wpupdate
