// Auto-update policies and bulk runs over two real WordPress sites of two
// accounts, on MariaDB behind Apache and PHP-FPM in the daemon test bed,
// through the test-bed binary's command line as root. WP-CLI is the
// stand-in of tests/wpcli (not packaged for Debian): it records every call
// in /tmp/wpcli-calls-<account>.log, and its plugin updates unpack the zips
// the test leaves in /srv/wpcli/plugins. Other suites of this bed attach
// sites of their own, so the bulk runs narrow --all to these two with
// --sites, and the policy run's counts come from these two alone (the
// others follow the default "security" policy, which this node without a
// vulnerability feed refuses to run).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/wordpress.hpp"
#include "wp/hardenops.hpp"
#include "wp/registry.hpp"
#include "wpupdate/records.hpp"

namespace kelvra::wpupdate {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

struct PolicySite {
  const char* account;
  const char* domain;
};
constexpr PolicySite kGreen{"pola", "pola.example"};
constexpr PolicySite kRed{"polb", "polb.example"};

class WPPolicyBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    for (const PolicySite& s : {kGreen, kRed}) {
      ASSERT_FALSE(testing::ManagedWordPress(b, s.account, s.domain).Password.empty());
      ASSERT_TRUE(testing::ServeWordPress(b, s.account, s.domain));
      const std::string plain = std::string("s#https://") + s.domain + "#http://" + s.domain + "#";
      ASSERT_EQ(b.Sh("sed -i '" + plain + "' /var/lib/kelvra/wp/registry.json").status, 0);
    }
    // No core release on offer: only the plugins below are updates.
    b.Exec({"rm", "-f", "/var/lib/kelvra/apps/catalog-1.json"});
  }
  static Bed& bed() { return Bed::Shared(); }
  static std::string docroot(const PolicySite& s) { return testing::ManagedDocroot(s.account, s.domain); }
  static BedResult wp(const PolicySite& s, const Strings& args) {
    Strings argv = {"runuser", "-u", s.account, "--", "php8.2", "/usr/local/lib/kelvra/wp-cli-2.12.0.phar",
                    "--path=" + docroot(s), std::string("--url=http://") + s.domain};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  static std::string version(const PolicySite& s, const std::string& slug) {
    BedResult r = wp(s, {"plugin", "get", slug, "--field=version"});
    return r.out.substr(0, r.out.find('\n'));
  }
  static std::string calls(const PolicySite& s) {
    return bed().Sh(std::string("cat /tmp/wpcli-calls-") + s.account + ".log 2>/dev/null; true").out;
  }
  template <class T>
  static T run(const Strings& args) {
    return testing::KelvctlJSON<T>(bed(), args);
  }
  static const WPRun* runOf(const WPPolicyApplyResult& r, const std::string& site) {
    auto it = std::find_if(r.Runs.begin(), r.Runs.end(), [&](const WPRun& x) { return x.Site == site; });
    return it == r.Runs.end() ? nullptr : &*it;
  }
  static std::string registrySum() { return bed().Exec({"sha256sum", "/var/lib/kelvra/wp/registry.json"}).out; }
};

TEST_F(WPPolicyBed, PoliciesSetAndCarriedOutOverTwoSites) {
  auto first = run<WPPolicyList>({"wp", "policy", "--site", kGreen.domain});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].Default);
  EXPECT_EQ(first[0].Policy.Plugins, "security");

  // An unsafe policy leaves WordPress's own auto-updates alone; a safe one
  // switches core's off in wp-config.php.
  bed().Exec({"rm", "-f", std::string("/tmp/wpcli-calls-") + kGreen.account + ".log",
              std::string("/tmp/wpcli-calls-") + kRed.account + ".log"});
  auto unsafe = run<WPPolicyRow>({"wp", "policy", "set", kGreen.domain, "--safe", "off"});
  EXPECT_TRUE(unsafe.Policy.Unsafe);
  EXPECT_EQ(calls(kGreen).find("config set"), std::string::npos) << calls(kGreen);
  EXPECT_EQ(calls(kGreen).find("auto-updates"), std::string::npos) << calls(kGreen);
  run<WPPolicyRow>({"wp", "policy", "set", kGreen.domain, "--safe", "on", "--core", "none", "--plugins", "all",
                    "--themes", "none"});
  EXPECT_EQ(calls(kGreen).find("config set"), std::string::npos) << "core none takes nothing over";
  auto safe = run<WPPolicyRow>({"wp", "policy", "set", kRed.domain, "--plugins", "all", "--themes", "none"});
  EXPECT_EQ(safe.Policy.Core, "minor");
  EXPECT_NE(calls(kRed).find("config set WP_AUTO_UPDATE_CORE false --raw --type=constant"), std::string::npos)
      << calls(kRed);
  EXPECT_NE(bed().Exec({"grep", "-c", "WP_AUTO_UPDATE_CORE", docroot(kRed) + "/wp-config.php"}).out, "0\n");

  // One plugin update that stays green, one that breaks its site.
  ASSERT_TRUE(testing::WordPressPlugin(bed(), kGreen.account, docroot(kGreen), "steady", "1.0", true));
  ASSERT_TRUE(testing::WordPressPlugin(bed(), kGreen.account, docroot(kGreen), "steady", "1.1", false));
  ASSERT_TRUE(testing::WordPressPlugin(
      bed(), kRed.account, docroot(kRed), "shaky", "1.0", true));
  ASSERT_TRUE(testing::WordPressPlugin(
      bed(), kRed.account, docroot(kRed), "shaky", "2.0", false,
      "add_action('template_redirect', function () { throw new Error('broken plugin'); });"));
  ASSERT_EQ(wp(kGreen, {"plugin", "activate", "steady"}).status, 0);
  ASSERT_EQ(wp(kRed, {"plugin", "activate", "shaky"}).status, 0);
  ASSERT_EQ(wp(kGreen, {"eval", "update_option('standin_updates', ['steady' => '1.1']);"}).status, 0);
  ASSERT_EQ(wp(kRed, {"eval", "update_option('standin_updates', ['shaky' => '2.0']);"}).status, 0);

  // A dry run measures nothing and saves nothing.
  const std::string before = registrySum();
  auto dry = run<WPPolicyApplyResult>({"wp", "policy", "apply", "--all", "on", "--dry-run", "on"});
  ASSERT_NE(runOf(dry, kGreen.domain), nullptr);
  EXPECT_TRUE(runOf(dry, kGreen.domain)->DryRun);
  ASSERT_EQ(runOf(dry, kGreen.domain)->Targets.size(), 1u);
  EXPECT_EQ(runOf(dry, kGreen.domain)->Targets[0].Why, "policy: all");
  EXPECT_EQ(dry.Updated, 0);
  EXPECT_EQ(registrySum(), before);
  EXPECT_EQ(version(kGreen, "steady"), "1.0");

  auto applied = run<WPPolicyApplyResult>({"wp", "policy", "apply", "--all", "on"});
  const WPRun* green = runOf(applied, kGreen.domain);
  const WPRun* red = runOf(applied, kRed.domain);
  ASSERT_NE(green, nullptr);
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(green->Verdict, "green") << green->RollbackDetail;
  EXPECT_FALSE(green->Snapshot.empty()) << "behind a restore point";
  EXPECT_EQ(red->Verdict, "red");
  EXPECT_TRUE(red->RolledBack);
  EXPECT_EQ(applied.Updated, 2) << "both versions moved, one of them back again";
  EXPECT_EQ(applied.Failed, 1);
  EXPECT_EQ(version(kGreen, "steady"), "1.1");
  EXPECT_EQ(version(kRed, "shaky"), "1.0");
  wp::WPRegistry reg;
  ASSERT_TRUE(base::UnmarshalJSON(bed().Exec({"cat", "/var/lib/kelvra/wp/registry.json"}).out, reg));
  ASSERT_TRUE(reg.Sites[kGreen.domain].Card.has_value());
  auto steady = wp::Component(reg.Sites[kGreen.domain].Card, "plugin", "steady");
  ASSERT_TRUE(steady.has_value());
  EXPECT_EQ(steady->Version, "1.1") << "the card was measured again";
  EXPECT_EQ(reg.Sites[kGreen.domain].Policy->Plugins, "all") << "the policy stays";

  // Back on the default "security" verb, a node without a feed blocks the
  // run: the site is skipped with the reason and its run is listed.
  run<WPPolicyRow>({"wp", "policy", "set", kRed.domain, "--reset"});
  auto blocked = run<WPPolicyApplyResult>({"wp", "policy", "apply", "--site", kRed.domain});
  ASSERT_EQ(blocked.Runs.size(), 1u);
  EXPECT_EQ(blocked.Runs[0].Verdict, "blocked");
  EXPECT_NE(blocked.Skipped[kRed.domain].find("needs the vulnerability feed"), std::string::npos)
      << blocked.Skipped[kRed.domain];
}

TEST_F(WPPolicyBed, BulkSecureAndCronOverBothSites) {
  const std::string both = std::string(kGreen.domain) + "," + kRed.domain;
  auto secured = run<WPBulkResult>({"wp", "bulk", "secure", "--all", "on", "--sites", both});
  ASSERT_EQ(secured.Sites.size(), 2u);
  EXPECT_EQ(secured.OK, 2) << secured.Sites[0].Detail << " / " << secured.Sites[1].Detail;
  for (const PolicySite& s : {kGreen, kRed}) {
    auto list = run<wp::WPHardenList>({"wp", "harden", s.domain});
    EXPECT_GT(list.CriticalApplied, 0) << s.domain;
    for (const wp::WPHardenState& m : list.Measures)
      if (m.Class == "critical" && m.Reversible) { EXPECT_TRUE(m.Applied) << s.domain << " " << m.ID; }
  }
  EXPECT_TRUE(secured.Sites[0].Changed);
  EXPECT_EQ(secured.Sites[0].Detail.find(" measure(s) in place, "), 1u) << secured.Sites[0].Detail;

  auto cron = run<WPBulkResult>({"wp", "bulk", "cron", "--all", "on", "--sites", both, "--minutes", "10"});
  ASSERT_EQ(cron.Sites.size(), 2u);
  EXPECT_EQ(cron.OK, 2);
  for (const WPBulkRow& r : cron.Sites) EXPECT_EQ(r.Detail, "the system runs the due events every 10 minutes");
  EXPECT_EQ(bed().Exec({"systemctl", "is-enabled", "kelvra-wp-cron.timer"}).out, "enabled\n");
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "kelvra-wp-cron.timer"}).out, "active\n");
  for (const PolicySite& s : {kGreen, kRed})
    EXPECT_NE(bed().Exec({"grep", "-c", "DISABLE_WP_CRON", docroot(s) + "/wp-config.php"}).out, "0\n") << s.domain;

  auto back = run<WPBulkResult>({"wp", "bulk", "cron", "--all", "on", "--sites", both, "--state", "off"});
  EXPECT_EQ(back.OK, 2);
  EXPECT_NE(bed().Exec({"test", "-e", "/etc/systemd/system/kelvra-wp-cron.timer"}).status, 0);
}

}  // namespace
}  // namespace kelvra::wpupdate
