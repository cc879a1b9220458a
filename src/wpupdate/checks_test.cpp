// The baseline probe and the seven checks over a fixture site (WP-CLI and
// HTTP answered by the test, logs in a temporary directory), and the
// rollback's database choice and version pins.
#include "wpupdate/checks.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::wpupdate {
namespace {

using appengine::appProbeResult;
using Strings = std::vector<std::string>;

// A site whose WP-CLI answers from a table (a missing command fails) and
// whose pages answer from another, recording what was asked.
struct Fixture {
  // Keyed by the arguments joined with single spaces, so {"db", "check"} is looked up as "db
  // check".
  std::map<std::string, base::Result<std::string>> wp;
  std::map<std::string, appProbeResult> pages;
  // In call order, and not cleared between runs on the same fixture.
  Strings asked, fetched;
  WPSiteIO io() {
    // Both callables hold this fixture's address, so it must stay alive and in place while they
    // are used.
    return {[this](const Strings& args) -> base::Result<std::string> {
              std::string key;
              for (const std::string& a : args) key += (key.empty() ? "" : " ") + a;
              asked.push_back(key);
              auto it = wp.find(key);
              // The message repeats the command, which lets tests recognise it inside check
              // details and rollback text.
              if (it == wp.end()) return base::Fail(opreg::Fail("wp_cli_failed", "", "wp " + key + ": Error: no"));
              return it->second;
            },
            [this](const std::string& url) {
              fetched.push_back(url);
              auto it = pages.find(url);
              // An address missing from the table gives a transport error with no HTTP status,
              // unlike a page that answers 500.
              appProbeResult r = it == pages.end() ? appProbeResult{.Err = "connection refused"} : it->second;
              // Set on every answer, so entries in the table need no URL of their own.
              r.URL = url;
              return r;
            }};
  }
};

// Has to match the arguments in wpProbeSiteWith word for word; otherwise the lookup fails and the
// fourth address silently disappears.
const std::string kPosts =
    "post list --post_type=post --post_status=publish --posts_per_page=1 --field=url --format=csv";
// The marker as a single-quoted PHP literal, the form evalCheck passes to WP-CLI.
const std::string kEval = "eval echo 'kelvra-boot-ok';";

appProbeResult page(int status, int64_t ms, std::string body = "<html><body>fine</body></html>") {
  // Designated initialisers are evaluated in order, so the length is read before the body is moved
  // away.
  return {.Status = status, .Millis = ms, .Length = static_cast<int64_t>(body.size()), .Body = std::move(body)};
}

TEST(WPProbeSite, ThreeAddressesOrFourWithAPost) {
  opreg::Ctx ctx;
  Fixture none;
  // An empty success, unlike a missing entry: the command works but the site has no published
  // post.
  none.wp[kPosts] = std::string("");
  auto three = wpProbeSiteWith(ctx, none.io(), "https://shop.test//");
  EXPECT_EQ(none.fetched,
            (Strings{"https://shop.test/", "https://shop.test/wp-login.php", "https://shop.test/wp-sitemap.xml"}));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].Err, "connection refused");  // kept, with its error

  Fixture post;
  // The header is passed over, the padding around the first address is trimmed, and the second
  // post is left out: three fixed addresses plus one make four.
  post.wp[kPosts] = std::string("url\n  https://shop.test/hello-world/  \nhttps://shop.test/second/");
  EXPECT_EQ(wpProbeSiteWith(ctx, post.io(), "https://shop.test").size(), 4u);
  EXPECT_EQ(post.fetched.back(), "https://shop.test/hello-world/");

  Fixture failing;  // the post list fails: the three stay
  EXPECT_EQ(wpProbeSiteWith(ctx, failing.io(), "https://shop.test").size(), 3u);
}

class WPChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    site.wp["core is-installed"] = std::string("");
    // The whitespace around the marker checks that evalCheck trims before it compares.
    site.wp[kEval] = std::string("\n kelvra-boot-ok \n");
    site.wp["db check"] = std::string("Success: Database checked.");
    for (const char* u : {"https://shop.test/", "https://shop.test/wp-login.php"}) {
      baseline.push_back(page(200, 500));
      // page() leaves the URL empty, and the check run needs it to know what to fetch again.
      baseline.back().URL = u;
      site.pages[u] = page(200, 600);
    }
    // Written before the mark is taken, so this line must not count against the update.
    testing::WriteFile(dir.path() + "/php.log", "old line\n");
    php = appengine::appMarkLog(dir.path() + "/php.log");
    // This log does not exist; marking it must not spoil the healthy result.
    web = appengine::appMarkLog(dir.path() + "/missing.log");
  }
  // Repeats the whole check run against the current tables, so a test can alter the fixture and
  // call it again.
  std::vector<WPCheck> run(const std::vector<WPRunTarget>& targets = {}, bool verified = false) {
    return wpRunChecksWith(ctx, site.io(), baseline, php, web, targets, verified);
  }
  static Strings statuses(const std::vector<WPCheck>& checks) {
    Strings out;
    for (const WPCheck& c : checks) out.push_back(c.Name + ":" + c.Status);
    return out;
  }
  opreg::Ctx ctx;
  testing::TempDir dir;
  Fixture site;
  std::vector<appProbeResult> baseline;
  appengine::appLogMark php, web;
};

TEST_F(WPChecks, AHealthySiteInTheFixedOrder) {
  auto checks = run();
  EXPECT_EQ(statuses(checks), (Strings{"boot:pass", "eval:pass", "http:pass", "php-error-log:pass", "db-check:pass",
                                       "checksums:skipped", "dom:pass"}));
  EXPECT_EQ(checks[2].Detail, "2 probe(s) answer as they did before");
  // The http check carries the time of the slowest later answer; both pages take 600 ms here.
  EXPECT_EQ(checks[2].Millis, 600);
  EXPECT_EQ(checks[5].Detail, "no core update in this run");
  // Each baseline address is fetched once after the update.
  EXPECT_EQ(site.fetched.size(), 2u);
}

TEST_F(WPChecks, APluginThatEchoesDuringBootFailsEvalOnly) {
  // The marker is present but not alone, so the exact comparison fails while the boot check still
  // passes.
  site.wp[kEval] = std::string("hello from a plugin\nkelvra-boot-ok");
  auto checks = run();
  EXPECT_EQ(statuses(checks)[0], "boot:pass");
  EXPECT_EQ(checks[1].Status, "fail");
  // The output is cut after its first line and then quoted, which turns the line break into a
  // visible \n.
  EXPECT_EQ(checks[1].Detail,
            "a full WordPress boot printed \"hello from a plugin\\n  (…)\" instead of \"kelvra-boot-ok\" — something "
            "is writing to output");
  // With the entry gone the command itself fails, which leads to the other failure text; rfind
  // with position 0 tests only the start.
  site.wp.erase(kEval);
  EXPECT_EQ(run()[1].Detail.rfind("PHP died while booting WordPress: wp eval", 0), 0u) << run()[1].Detail;
}

TEST_F(WPChecks, HTTPStatusesAndTimes) {
  struct Case {
    int before, after;
    int64_t msBefore, msAfter;
    std::string status;
  };
  // A page that was already failing only warns, and a new 404 passes where a new 500 fails. The
  // ratio alone does not decide on slowness: 500 to 2500 ms is five times slower and passes, while
  // 800 to 3500 is about 4.4 times and warns.
  const Case cases[] = {{503, 503, 100, 100, "warn"}, {200, 500, 100, 100, "fail"}, {200, 200, 500, 2500, "pass"},
                        {200, 200, 800, 3500, "warn"}, {200, 404, 100, 100, "pass"}};
  for (const Case& c : cases) {
    // Only the login page varies; the home page stays healthy, so the status comes from this case
    // alone.
    baseline[1] = page(c.before, c.msBefore);
    baseline[1].URL = "https://shop.test/wp-login.php";
    site.pages["https://shop.test/wp-login.php"] = page(c.after, c.msAfter);
    const WPCheck http = run()[2];
    EXPECT_EQ(http.Status, c.status) << c.before << "→" << c.after << " " << c.msBefore << "→" << c.msAfter;
    if (c.before == 503) {
      EXPECT_EQ(http.Detail, "https://shop.test/wp-login.php was already failing before the update (503)");
    }
  }
}

TEST_F(WPChecks, LogsDatabaseChecksumsAndPages) {
  // The first line is the one that stood there when the log was marked, so only the fatal error is
  // new.
  testing::WriteFile(dir.path() + "/php.log", "old line\n[17-Dec-2026] PHP Fatal error:  Uncaught Error: boom\n");
  site.wp.erase("db check");
  // One page trips two checks: its status fails http and its text fails dom.
  site.pages["https://shop.test/"] =
      page(500, 10, "<html><body>There has been a critical error on this website.</body></html>");
  auto checks = run({{.Type = "core", .Slug = "wordpress"}}, true);
  EXPECT_EQ(statuses(checks), (Strings{"boot:pass", "eval:pass", "http:fail", "php-error-log:fail", "db-check:fail",
                                       "checksums:pass", "dom:fail"}));
  EXPECT_EQ(checks[5].Detail, "the core archive matched the digest in the signed catalogue before it was unpacked");
  EXPECT_EQ(checks[6].Detail, "https://shop.test/ now shows the application's \"there has been a critical error\" page");
  // A skipped core target, or an unverified archive, leaves checksums skipped.
  EXPECT_EQ(run({{.Type = "core", .Slug = "wordpress", .Skipped = true}}, true)[5].Status, "skipped");
  EXPECT_EQ(run({{.Type = "core", .Slug = "wordpress"}}, false)[5].Status, "skipped");
}

TEST(WPRollback, TheDatabaseChoice) {
  const std::vector<WPRunTarget> plugins = {{.Type = "plugin", .Slug = "seo"}};
  const std::vector<WPRunTarget> withCore = {{.Type = "plugin", .Slug = "seo"}, {.Type = "core", .Slug = "wordpress"}};
  struct Case {
    // A reference, so the vectors above must outlive the table.
    const std::vector<WPRunTarget>& targets;
    Strings reasons;
    std::string choice;
    bool database;
  };
  // Failed checks such as http, eval and dom do not bring the database back under "auto"; core
  // among the targets, "boot" or "db-check" does. The last two rows show that "never" and "always"
  // override both.
  const Case cases[] = {{plugins, {"update:seo"}, "auto", false},  {withCore, {"update:seo"}, "auto", true},
                        {plugins, {"http", "db-check"}, "auto", true}, {plugins, {"boot"}, "auto", true},
                        {plugins, {"eval", "dom"}, "auto", false},     {withCore, {"boot"}, "never", false},
                        {plugins, {"http"}, "always", true}};
  for (const Case& c : cases)
    EXPECT_EQ(wpRollbackRestoresDatabase(c.targets, c.reasons, c.choice), c.database)
        << c.choice << " " << c.reasons.front() << " " << c.targets.size();
}

TEST(WPRollback, ByVersionPinsChangedPluginsAndThemesNeverCore) {
  opreg::Ctx ctx;
  WPRun run;
  // One changed core, one changed plugin and one unchanged theme: only the plugin may lead to a
  // command.
  run.Targets = {{.Type = "core", .Slug = "wordpress", .From = "6.4.2", .To = "6.4.3", .Changed = true},
                 {.Type = "plugin", .Slug = "seo", .From = "1.0", .To = "1.1", .Changed = true},
                 {.Type = "theme", .Slug = "astra", .From = "3.0", .To = "3.0"}};
  Fixture ok;
  ok.wp["plugin update seo --version=1.0"] = std::string("Success");
  EXPECT_EQ(wpRollbackByVersionWith(ctx, ok.io(), run), "pinned plugin seo back to 1.0 (no restore point was available)");
  // Shows that core and the unchanged theme were not even attempted.
  EXPECT_EQ(ok.asked, (Strings{"plugin update seo --version=1.0"}));

  // This pin has no entry in the table and so fails; the text must still name the plugin that was
  // pinned.
  run.Targets.push_back({.Type = "theme", .Slug = "kadence", .From = "2.0", .To = "2.1", .Changed = true});
  EXPECT_EQ(wpRollbackByVersionWith(ctx, ok.io(), run),
            "pinned plugin seo back to 1.0; could not pin theme kadence (wp theme update kadence --version=2.0: Error: "
            "no)");
  WPRun nothing;
  // Core alone, which cannot be pinned, so the run ends with the text asking for a person.
  nothing.Targets = {run.Targets[0]};
  EXPECT_EQ(wpRollbackByVersionWith(ctx, ok.io(), nothing),
            "nothing could be rolled back automatically — this site needs a person");
}

}  // namespace
}  // namespace kelvra::wpupdate
