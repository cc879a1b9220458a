// The hardening operations on a real WordPress served by Apache on the
// bed's loopback (AllowOverride All, PHP-FPM as the site's account) with
// MariaDB, run by the test-bed binary's command line as root. WP-CLI is the
// stand-in of tests/wpcli (WP-CLI is not packaged for Debian and cannot be
// fetched here); the restore points are the node's real ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/wordpress.hpp"
#include "wp/hardenops.hpp"

namespace kelvra::wp {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

// The texts expected further down spell out both names, so they have to change together with these
// constants.
constexpr const char* kHardDomain = "hard.example";
constexpr const char* kHardAccount = "hard";



// Hardening changes files, the database, the registry and the PHP-FPM pool. The suite therefore
// saves those four once, and SetUp puts them back before each case, so the cases can run in any
// order.
class WPHardenBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    files() = testing::ManagedWordPress(b, kHardAccount, kHardDomain);
    ASSERT_FALSE(files().Password.empty());
    ASSERT_TRUE(testing::ServeWordPress(b, kHardAccount, kHardDomain));
    // Files the blocks are about: a PHP file in the uploads, a directory
    // without an index, a leftover dump.
    b.WriteFile(site("wp-content/uploads/shell.php"), "<?php echo 'ran';\n");
    // No index file is put beside it, so Apache lists the directory until a measure stops that.
    b.WriteFile(site("wp-content/backup/old.zip"), "zip\n");
    b.WriteFile(site("dump.sql"), "-- dump\n");
    ASSERT_EQ(b.Exec({"chown", "-R", std::string(kHardAccount) + ":" + kHardAccount, site("wp-content"), site("dump.sql")}).status,
              0);
    // The site as no case hardened it yet, which each case starts from.
    BedResult kept = b.Sh("set -e; rm -rf " + pristine() + "; mkdir -p " + pristine() + "; cp -a " + site("") + " " +
                          pristine() + "/site; cp -a " + kRegistry + " " + pool() + " " + pristine() +
                          "/; mariadb-dump " + files().Database + " > " + pristine() + "/db.sql");
    // The saved copy is the base of every later restore. Its directory is deleted and made anew
    // first, as cp would otherwise put the site inside a "site" directory left by an earlier run.
    ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  }
  // Restores the site for whoever uses the bed next, and removes the copy afterwards, as the
  // restore reads from it.
  static void TearDownTestSuite() {
    pristineSite();
    bed().Sh("rm -rf " + pristine());
  }
  // A fatal failure here makes gtest skip the case, so no case runs on a half-restored site.
  void SetUp() override { ASSERT_TRUE(pristineSite()); }
  // The site's files, database, hardening record and pool back as the suite
  // made them, and no restore point of it.
  static bool pristineSite() {
    const std::string db = files().Database, p = pristine();
    // rsync with --delete also removes files a measure added, such as .htaccess. The database is
    // dropped and not just loaded over, since tables renamed by the table-prefix measure would
    // otherwise stay beside the restored ones; the login's rights on the database survive the
    // drop. The PHP-FPM restart empties OPcache and rereads the pool, and reset-failed clears
    // systemd's count of recent starts, which could refuse so many restarts in a row.
    BedResult r = bed().Sh("set -e; rsync -a --delete " + p + "/site/ " + site("") + "; cp -a " + p +
                           "/registry.json " + kRegistry + "; cp -a " + p + "/" + kHardAccount + ".conf " + pool() +
                           "; rm -rf /var/lib/kelvra/wp/snapshots/*" + kHardDomain + "*; mysql -e 'DROP DATABASE `" + db +
                           "`; CREATE DATABASE `" + db + "`'; mysql " + db + " < " + p +
                           "/db.sql; { systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; }");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The result is returned as well as expected, so that SetUp can stop the case.
    return r.status == 0;
  }
  static std::string pristine() { return "/var/tmp/kv-hard-pristine"; }
  static std::string pool() { return std::string("/etc/php/8.2/fpm/pool.d/") + kHardAccount + ".conf"; }
  static constexpr const char* kRegistry = "/var/lib/kelvra/wp/registry.json";
  static testing::WordPressFiles& files() {
    static testing::WordPressFiles f;
    return f;
  }
  // site("") gives the document root with a slash at its end, which the restore uses as rsync's
  // target.
  static std::string site(const std::string& rel) { return testing::ManagedDocroot(kHardAccount, kHardDomain) + "/" + rel; }
  static Bed& bed() { return Bed::Shared(); }
  template <class T>
  static T run(const Strings& args) {
    return testing::KelvctlJSON<T>(bed(), args);
  }
  // The command line's own text.
  static BedResult text(const Strings& args) {
    Strings argv = {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  // Returns just the status code. curl is not told to follow redirects, so a 301 is seen as such,
  // and it prints "000" when no answer came. The agent can be set because one of the blocks goes
  // by it.
  static std::string status(const std::string& path, const std::string& agent = "curl") {
    return bed()
        .Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-A", agent, std::string("http://") + kHardDomain + path})
        .out;
  }
  // The site's database is selected on the command line, which is what lets the queries use
  // DATABASE() and bare table names.
  static std::string sql(const std::string& q) {
    BedResult r = bed().Exec({"mysql", "-N", "-B", "-e", q, files().Database});
    EXPECT_EQ(r.status, 0) << q << ": " << r.err;
    return std::string(base::ascii::TrimSpace(r.out));
  }
  // The pointer leads into the result passed in, so that result has to be a named variable that
  // outlives it. A measure that is not in the result gives null, which callers assert on first.
  static const WPHardenChange* change(const WPHardenResult& r, const std::string& id) {
    for (const WPHardenChange& c : r.Changes)
      if (c.ID == id) return &c;
    return nullptr;
  }
  // A missing measure fails the case but still gives an empty state back, so callers may use ->
  // without a check. The pointer otherwise leads into the list and lives as long as it does.
  static const WPHardenState* state(const WPHardenList& l, const std::string& id) {
    for (const WPHardenState& m : l.Measures)
      if (m.ID == id) return &m;
    ADD_FAILURE() << "no measure " << id;
    static const WPHardenState none;
    return &none;
  }
};

// Each block makes Apache answer as its rule says; the constants land in
// wp-config.php; taking a measure back opens the path again.
TEST_F(WPHardenBed, BlocksAndConstantsOnApache) {
  // What each block turns away: answered before, 403 after.
  const std::pair<std::string, std::string> probes[] = {
      {"/wp-config.php", "curl"},
      {"/readme.html", "curl"},
      {"/dump.sql", "curl"},
      {"/xmlrpc.php", "curl"},
      {"/wp-content/uploads/shell.php", "curl"},
      {"/wp-includes/version.php", "curl"},
      {"/wp-content/backup/", "curl"},
      {"/?author=1", "curl"},
      {"/", "sqlmap/1.7"},
  };
  for (const auto& [path, agent] : probes) {
    // The probes must not be refused beforehand, or the 403 expected later would prove nothing.
    // 500 and 000 are ruled out too, as they would mean a broken server and not an open path.
    const std::string got = status(path, agent);
    EXPECT_TRUE(got != "403" && got != "500" && got != "000") << "before: " << path << " " << agent << ": " << got;
  }
  EXPECT_EQ(status("/wp-content/backup/"), "200") << "a listing";
  // Comparing the output and not the status shows that PHP in the uploads directory is really
  // executed before the measure.
  EXPECT_EQ(bed().Exec({"curl", "-s", std::string("http://") + kHardDomain + "/wp-content/uploads/shell.php"}).out, "ran");

  auto res = run<WPHardenResult>({"wp", "harden", "apply", kHardDomain, "--set", "all"});
  EXPECT_EQ(res.Site, kHardDomain);
  EXPECT_EQ(res.Snapshot, "") << "no --yes, no restore point";
  ASSERT_EQ(res.Changes.size(), 16u) << base::ToJSON(res);
  for (const WPHardenChange& c : res.Changes) {
    // Without --yes these three are held back with a reason, while the other thirteen of the
    // sixteen are applied in the same run.
    if (c.ID == "admin-user" || c.ID == "salts" || c.ID == "table-prefix") {
      EXPECT_EQ(c.Skipped, "irreversible; re-run with --yes to apply it (a restore point is taken first)") << c.ID;
      EXPECT_FALSE(c.Applied) << c.ID;
      continue;
    }
    EXPECT_EQ(c.Error, "") << c.ID;
    EXPECT_TRUE(c.Applied && c.Changed) << c.ID;
  }
  for (const auto& [path, agent] : probes) EXPECT_EQ(status(path, agent), "403") << "after: " << path << " " << agent;
  // The same path that refuses the sqlmap agent still serves an ordinary client.
  EXPECT_EQ(status("/"), "200");
  // The block on PHP files below wp-includes has an exception for this one, which WordPress calls
  // directly on multisite installations.
  EXPECT_EQ(status("/wp-includes/ms-files.php"), "200") << "let through by name";
  // Written after the measures ran, so the refusal comes from a rule on the directory and not from
  // a treatment of the files found at the time.
  bed().WriteFile(site("wp-content/cache/poisoned.php"), "<?php echo 'ran';\n");
  EXPECT_EQ(status("/wp-content/cache/poisoned.php"), "403");
  BedResult syntax = bed().Exec({"apache2ctl", "-t"});
  EXPECT_EQ(syntax.status, 0);
  EXPECT_NE(syntax.err.find("Syntax OK"), std::string::npos) << syntax.err;
  // apache2ctl -t does not read .htaccess files. A mistake in one shows up when a request reaches
  // it, as a line in the error log, so the log is searched after the requests above.
  EXPECT_EQ(bed().Sh("grep -c htaccess /var/log/apache2/error.log || true").out, "0\n")
      << bed().ReadFile("/var/log/apache2/error.log");

  // Apache runs under another user and has to read the .htaccess files, hence 644; wp-config.php
  // is read by PHP as the account, so 600 is enough. The owner shows that the command, run as
  // root, left the files to the account.
  EXPECT_EQ(bed().Sh("stat -c '%a %U' " + site(".htaccess") + " " + site("wp-content/cache") + " " +
                     site("wp-content/cache/.htaccess") + " " + site("wp-config.php"))
                .out,
            "644 hard\n755 hard\n644 hard\n600 hard\n");
  const std::string config = bed().ReadFile(site("wp-config.php"));
  // The constants have to stand before the "That's all" comment, because wp-settings.php is loaded
  // after it and a later define would come too late.
  EXPECT_NE(config.find("define( 'CONCATENATE_SCRIPTS', false );\n\ndefine( 'DISALLOW_FILE_EDIT', true );\n\n/* That's all"),
            std::string::npos)
      << config;

  auto list = run<WPHardenList>({"wp", "harden", kHardDomain});
  EXPECT_EQ(list.Critical, 6);
  // The three measures held back account for the gaps: admin-user is the one missing from the
  // critical six, salts and table-prefix are the two missing from the recommended ten.
  EXPECT_EQ(list.CriticalApplied, 5);
  EXPECT_EQ(list.Recommended, 10);
  EXPECT_EQ(list.RecommendedApplied, 8);
  EXPECT_FALSE(state(list, "xmlrpc")->AppliedAt.IsZero());

  // Again: everything in place already.
  auto again = run<WPHardenResult>({"wp", "harden", "apply", kHardDomain, "--set", "recommended"});
  for (const WPHardenChange& c : again.Changes) {
    // The irreversible measures are skipped again and say nothing about repetition. The others
    // must report that they are in place and that nothing was changed.
    if (c.Skipped.empty()) {
      EXPECT_TRUE(c.Applied && !c.Changed) << c.ID;
    }
  }

  auto back = run<WPHardenResult>({"wp", "harden", "revert", kHardDomain, "xmlrpc"});
  ASSERT_EQ(back.Changes.size(), 1u);
  EXPECT_TRUE(back.Changes[0].Changed);
  EXPECT_FALSE(back.Changes[0].Applied);
  // The file is open again, whatever xmlrpc.php itself answers to a plain GET.
  EXPECT_NE(status("/xmlrpc.php"), "403");
  BedResult twice = text({"wp", "harden", "revert", kHardDomain, "xmlrpc"});
  // Reverting a measure that is not in place is reported as "=" and not as an error. The spaces
  // are part of what is checked, as the names are padded to a column.
  EXPECT_NE(twice.out.find("[kelvra] hardening hard.example\n  =  xmlrpc               was not in place\n"),
            std::string::npos)
      << twice.out << twice.err;
  auto edit = run<WPHardenResult>({"wp", "harden", "revert", kHardDomain, "file-edit"});
  ASSERT_EQ(edit.Changes.size(), 1u);
  EXPECT_TRUE(edit.Changes[0].Changed);
  EXPECT_EQ(bed().ReadFile(site("wp-config.php")).find("DISALLOW_FILE_EDIT"), std::string::npos);
  auto after = run<WPHardenList>({"wp", "harden", kHardDomain});
  EXPECT_FALSE(state(after, "xmlrpc")->Applied);
  EXPECT_TRUE(state(after, "xmlrpc")->AppliedAt.IsZero()) << "the record's entry went with the revert";
  // Eight recommended measures were in place, and xmlrpc and file-edit have been taken back.
  EXPECT_EQ(after.RecommendedApplied, 6);

  // Salts were not applied in this case either, so the refusal belongs to the measure and does not
  // depend on the site's state.
  BedResult salts = text({"wp", "harden", "revert", kHardDomain, "salts"});
  EXPECT_NE(salts.status, 0);
  EXPECT_NE(salts.err.find("salts cannot be taken back: The eight salts"), std::string::npos) << salts.err;
}

// The critical set with and without --yes; the irreversible measures take a
// restore point first; salts are known only from the record.
TEST_F(WPHardenBed, IrreversibleMeasuresAfterARestorePoint) {
  auto plain = run<WPHardenResult>({"wp", "harden", "apply", kHardDomain, "--set", "critical"});
  ASSERT_NE(change(plain, "admin-user"), nullptr);
  EXPECT_EQ(change(plain, "admin-user")->Skipped,
            "irreversible; re-run with --yes to apply it (a restore point is taken first)");
  EXPECT_EQ(plain.Snapshot, "");

  // --dry-run wins over --yes: the measure is named as skipped, and neither the result nor the
  // snapshot directory shows a restore point.
  auto dry = run<WPHardenResult>({"wp", "harden", "apply", kHardDomain, "--set", "critical", "--yes", "--dry-run"});
  EXPECT_TRUE(dry.DryRun);
  EXPECT_EQ(dry.Snapshot, "");
  ASSERT_NE(change(dry, "admin-user"), nullptr);
  EXPECT_EQ(change(dry, "admin-user")->Skipped, "dry run");
  EXPECT_EQ(bed().Sh("ls /var/lib/kelvra/wp/snapshots 2>/dev/null | grep -c hard.example || true").out, "0\n");

  BedResult yes = text({"wp", "harden", "apply", kHardDomain, "--set", "critical", "--yes"});
  ASSERT_EQ(yes.status, 0) << yes.out << yes.err;
  // The checks below ask whether a line was printed, not on which stream.
  const std::string all = yes.out + yes.err;
  EXPECT_NE(all.find("  ok admin-user           applied"), std::string::npos) << all;
  EXPECT_NE(all.find("renamed the WordPress administrator `admin` to `adm-"), std::string::npos) << all;
  // SetUp removed the site's earlier restore points, so the one name found here was made by the
  // run above, and the printed text has to mention the same name.
  const std::string point(
      base::ascii::TrimSpace(bed().Sh("ls /var/lib/kelvra/wp/snapshots | grep hard.example").out));
  ASSERT_FALSE(point.empty());
  EXPECT_NE(all.find("  restore point: " + point), std::string::npos) << all;
  const std::string record = bed().ReadFile("/var/lib/kelvra/wp/snapshots/" + point + "/snapshot.json");
  EXPECT_NE(record.find("\"reason\": \"hardening\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"note\": \"before an irreversible hardening measure\""), std::string::npos) << record;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM wp_users WHERE user_login = 'admin'"), "0");
  // The public name has to change with the login, because WordPress uses user_nicename in author
  // addresses, where the old "admin" would still be seen.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM wp_users WHERE user_login LIKE 'adm-%' AND user_nicename = user_login"), "1");

  // Salts: unknown until the record says so.
  auto listed = run<WPHardenList>({"wp", "harden", kHardDomain});
  // The critical set does not include salts, and the file alone does not tell whether they were
  // renewed. Known is therefore false, shown as "[?]" in the text, until a run leaves its entry in
  // the record.
  EXPECT_FALSE(state(listed, "salts")->Known);
  EXPECT_TRUE(state(listed, "admin-user")->Applied && state(listed, "admin-user")->Known);
  EXPECT_NE(text({"wp", "harden", kHardDomain}).out.find("  [?] salts "), std::string::npos);
  // The key line is taken before and after the measure. The two are compared with each other, so
  // neither value has to be known.
  const std::string key = bed().Sh("grep AUTH_KEY " + site("wp-config.php") + " | head -n1").out;
  auto salted = run<WPHardenResult>({"wp", "harden", "apply", kHardDomain, "--measure", "salts", "--yes"});
  EXPECT_NE(salted.Snapshot, "");
  ASSERT_EQ(salted.Changes.size(), 1u);
  EXPECT_TRUE(salted.Changes[0].Changed) << salted.Changes[0].Error;
  EXPECT_NE(bed().Sh("grep AUTH_KEY " + site("wp-config.php") + " | head -n1").out, key);
  auto recorded = run<WPHardenList>({"wp", "harden", kHardDomain});
  EXPECT_TRUE(state(recorded, "salts")->Known && state(recorded, "salts")->Applied);
  EXPECT_FALSE(state(recorded, "salts")->AppliedAt.IsZero());
  EXPECT_NE(text({"wp", "harden", kHardDomain}).out.find("  [x] salts "), std::string::npos);
  // New salts end the existing logins but must leave wp-config.php loadable.
  EXPECT_EQ(status("/"), "200");
}

// The table prefix against the real MariaDB: every wp_ table moves, other
// tables and meta keys that only look alike keep their names.
TEST_F(WPHardenBed, TablePrefixMovesTheSiteTables) {
  sql("CREATE TABLE other_t (x int)");
  // This name starts with "wpx_". In a LIKE pattern an unescaped underscore stands for any one
  // character, so 'wp_%' would match it and move the table by mistake.
  sql("CREATE TABLE wpx_notes (x int)");
  // "wpx_custom" guards against the same wildcard in the meta keys, and "WP_upper" against a
  // comparison that ignores case, as MariaDB's usual collations do.
  sql("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (1, 'wpx_custom', 'keep'), (1, 'WP_upper', "
      "'keep')");
  // Counted before the move, so that the number in the command's message can be checked against
  // the tables the site really had.
  const std::string moved = sql(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE 'wp\\_%'");
  // The pool keeps compiled code for a minute, as an administrator may set
  // it, and holds wp-config.php with the old prefix when the measure starts.
  const std::string raise = "echo 'php_admin_value[opcache.revalidate_freq] = 60' >>" + pool();
  // The restart makes the pool read the longer interval and empties its cache, and reset-failed
  // keeps systemd from refusing it after the restarts of earlier cases.
  ASSERT_EQ(bed().Sh(raise + " && { systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; }").status, 0);
  // This request loads the site and so puts wp-config.php with the old prefix into OPcache.
  // Without it the last status check would not test the cache reset.
  ASSERT_EQ(status("/"), "200");
  BedResult r = text({"wp", "harden", "apply", kHardDomain, "--measure", "table-prefix", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("  ok table-prefix         applied"), std::string::npos) << all;
  EXPECT_NE(all.find("moved " + moved + " tables on hard.example from wp_ to wp"), std::string::npos) << all;
  const std::string prefix =
      bed().Sh("sed -n \"s/^\\$table_prefix = '\\(.*\\)';$/\\1/p\" " + site("wp-config.php")).out;
  ASSERT_EQ(prefix.size(), 10u) << prefix;  // nine characters and the newline
  // Cuts off the newline sed printed; the size was asserted above, so nine characters are there.
  const std::string p = prefix.substr(0, 9);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE "
                "'wp\\_%'"),
            "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name IN "
                "('other_t', 'wpx_notes')"),
            "2");
  // WordPress looks for its roles in an option whose name begins with the table prefix. If the row
  // kept its old name after the tables moved, the roles would not be found.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + p + "options WHERE option_name = '" + p + "user_roles'"), "1");
  // BINARY orders by byte value, where capitals come before small letters, so "WP_upper" is first
  // whatever the column's collation.
  EXPECT_EQ(sql("SELECT meta_key FROM " + p + "usermeta WHERE meta_value = 'keep' ORDER BY BINARY meta_key"),
            "WP_upper\nwpx_custom");
  // The user's rights sit under a meta key that carries the prefix too; an unchanged key would
  // leave the administrator without them.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + p + "usermeta WHERE meta_key = '" + p + "capabilities'"), "1");
  auto list = run<WPHardenList>({"wp", "harden", kHardDomain});
  EXPECT_TRUE(state(list, "table-prefix")->Applied && state(list, "table-prefix")->Known);
  EXPECT_TRUE(state(list, "admin-user")->Known) << "WordPress still loads";
  // PHP-FPM's OPcache would look at the changed wp-config.php again only
  // after opcache.revalidate_freq, asking for the old prefix's tables and
  // offering the installer until then: the measure has the site's pool
  // reset its cache, so the site answers at once.
  EXPECT_EQ(status("/"), "200");
  // Takes the raised interval out of the pool file and restarts PHP-FPM, so that the pool runs
  // with its former setting again.
  ASSERT_EQ(bed().Sh("sed -i '/opcache.revalidate_freq/d' " + pool() + " && { systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; }").status, 0);
}

}  // namespace
}  // namespace kelvra::wp
