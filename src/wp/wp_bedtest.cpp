// The WP-CLI runner against the real PHP 8.2, systemd and MariaDB of the
// daemon test bed. WP-CLI itself is not packaged for Debian and cannot be
// fetched here: tests/wpcli/wp.php, packed into a phar in the bed with the
// bed's PHP, stands in for it (the sub-commands the runner is tested with,
// in WP-CLI's argument and error forms). The runner runs inside the bed
// through the test-bed binary; the database helpers run in this process
// with `mysql` bridged into the bed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/paths.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/wordpress.hpp"
#include "wp/site.hpp"

namespace kelvra::wp {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

constexpr const char* kPhar = "/srv/wpcli/wp-cli.phar";
constexpr const char* kSite = "/home/site1/public_html";
constexpr const char* kPHP = "/opt/kelvra/php/82/bin/php";

// What the runner's JSON says about one WP-CLI run. Error is the message for a person and is empty
// on success; Code is the kind of failure, such as "wp_cli_failed" or "timeout". Secrets carries
// the refusal of a --secret value and stays empty when the value was accepted.
struct WPRun {
  std::string Out, Error, Code, Secrets;
  Strings Warnings;
};
KV_RECORD(WPRun, KV_FIELD(Out, R"(json:"out")"), KV_FIELD(Error, R"(json:"error")"), KV_FIELD(Code, R"(json:"code")"),
          KV_FIELD(Secrets, R"(json:"secrets")"), KV_FIELD(Warnings, R"(json:"warnings")"));

// The suite prepares one installed site in the shared bed, and the cases read it through wp().
// gtest makes a new fixture object for each case, so what the setup learns is kept in
// function-local statics instead of members.
class WPBed : public ::testing::Test {
 protected:
  // This runs once for WPBed and again through WPDBBed, which derives from it. The flag makes the
  // second call return at once: a second pass would ask "is-installed" of a site that is already
  // installed and overwrite the answer InstalledSiteAnswers needs. The flag is set before the
  // work, so a setup that failed is not tried again.
  static void SetUpTestSuite() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    Bed& b = Bed::Shared();
    for (const char* f : {"wp.php", "build.php"})
      b.WriteFile(std::string("/srv/wpcli/") + f,
                  testing::ReadFile(std::string(KELVRA_SOURCE_DIR) + "/tests/wpcli/" + f));
    // PHP refuses to write phar archives under its default settings, so phar.readonly is switched
    // off for this one command.
    BedResult built = b.Exec({"php8.2", "-d", "phar.readonly=0", "/srv/wpcli/build.php", kPhar});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    files() = testing::CopyWordPress(b, "site1", kSite);
    ASSERT_FALSE(files().Password.empty());
    // A transient unit that sleeps for good keeps a process in the account's slice while the cases
    // run, so kelvra-site1.slice exists when the runner places its child below it.
    BedResult hold = b.Exec({"systemd-run", "--quiet", "--unit=kelvra-site1-hold", "--slice=kelvra-site1.slice", "sleep",
                             "infinity"});
    ASSERT_EQ(hold.status, 0) << hold.err;
    // The order counts: this probe has to come before the install on the next statement, as it
    // records how a copied but not yet installed site answers.
    notInstalled() = wp({"core", "is-installed"});
    installed() = wp({"core", "install", "--url=http://site1.example", "--title=Site one", "--admin_user=admin",
                      "--admin_email=admin@site1.example", "--skip-email"});
    ASSERT_EQ(installed().Error, "");
  }
  // Returned by reference so that the setup can assign to it; the database name, user, password
  // and version are then read by the cases.
  static testing::WordPressFiles& files() {
    static testing::WordPressFiles f;
    return f;
  }
  static WPRun& notInstalled() {
    static WPRun r;
    return r;
  }
  static WPRun& installed() {
    static WPRun r;
    return r;
  }

  Bed& bed() { return Bed::Shared(); }

  // Runs one sub-command as a unit in the bed and decodes the JSON that comes back. The WP-CLI
  // arguments travel as one string with a newline between them, so {"option", "get", "siteurl"}
  // becomes three lines. An argument with a real newline in it would look like two, which is why
  // the PHP snippets in the cases carry the two characters \n and leave the escape to PHP.
  static WPRun wp(const Strings& args, const Strings& opts = {}) {
    Bed& b = Bed::Shared();
    Strings argv = {"env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary(), "testbed", "wp-run", "--json",
                    "--account", "site1", "--php", kPHP, "--phar", kPhar, "--path", kSite};
    // Options for the runner itself, such as --limit or --secret, go in ahead of --args and stay
    // apart from what WP-CLI is given.
    argv.insert(argv.end(), opts.begin(), opts.end());
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : "\n") + a;
    argv.insert(argv.end(), {"--args", joined});
    // A unit of the bed's systemd, so the control groups read as the bed has them.
    BedResult r = b.RunUnit(argv);
    WPRun out;
    // A WP-CLI command that fails is reported inside the JSON while the runner still exits with 0.
    // Another status therefore means the runner itself broke, and fails the calling case even if
    // that case expects an error.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (auto d = base::UnmarshalJSON(r.out, out); !d) ADD_FAILURE() << "not JSON: " << r.out << r.err;
    return out;
  }
  // Asks the bed for the account's numeric id, "-u" for the user and "-g" for the primary group,
  // without the newline id prints.
  std::string uid(const char* flag) { return std::string(base::ascii::TrimSpace(bed().Exec({"id", flag, "site1"}).out)); }
};

// The comparison is on the whole list of names, so a variable leaking in from the runner's own
// environment fails the case just as a missing one does.
TEST_F(WPBed, ChildGetsExactlyTheEightVariables) {
  WPRun r = wp({"eval", "foreach (getenv() as $k => $v) echo \"$k=$v\\n\";"});
  ASSERT_EQ(r.Error, "");
  Strings vars;
  size_t start = 0;
  while (start < r.Out.size()) {
    size_t end = r.Out.find('\n', start);
    // A last line without a newline still counts as a line.
    if (end == std::string::npos) end = r.Out.size();
    // Keeps the part before the first '=', so "HOME=/home/site1" gives "HOME". A line without '='
    // would be kept whole and then fail the comparison.
    vars.push_back(r.Out.substr(start, end - start).substr(0, r.Out.substr(start, end - start).find('=')));
    start = end + 1;
  }
  // The environment has no fixed order, so the names are sorted to match the alphabetical list
  // below.
  std::sort(vars.begin(), vars.end());
  EXPECT_EQ(vars, (Strings{"HOME", "LANG", "PATH", "USER", "WP_CLI_CACHE_DIR", "WP_CLI_CONFIG_PATH",
                           "WP_CLI_DISABLE_AUTO_CHECK_UPDATE", "WP_CLI_PACKAGES_DIR"}))
      << r.Out;
  EXPECT_NE(r.Out.find("HOME=/home/site1\n"), std::string::npos) << r.Out;
}

TEST_F(WPBed, RunsAsTheAccountInItsGroupAndWorkDirectory) {
  // The child prints its user, its group and its supplementary groups on the first line and its
  // working directory on the second.
  WPRun r = wp({"eval",
              "echo posix_getuid(), ' ', posix_getgid(), ' ', implode(',', posix_getgroups()), \"\\n\", getcwd(), "
              "\"\\n\";"});
  ASSERT_EQ(r.Error, "");
  // The group id is expected twice: once as the primary group and once as the entire supplementary
  // list. A group inherited from the root caller would lengthen that list and fail here.
  EXPECT_EQ(r.Out.substr(0, r.Out.find('\n')), uid("-u") + " " + uid("-g") + " " + uid("-g"));
  EXPECT_NE(r.Out.find("\n/home/site1/.kelvra-wp-"), std::string::npos) << r.Out;
  EXPECT_EQ(wp({"core", "version"}).Out, files().Version);
  // grep -c prints 0 but exits with 1 when nothing matches, hence the "|| true". The two runs
  // above have ended by now, so a directory found here was left behind by one of them.
  EXPECT_EQ(bed().Sh("ls -A /home/site1 | grep -c kelvra-wp || true").out, "0\n") << "every work directory is gone";
}

// The site the suite installed through the stand-in, read back through the
// runner as the node reads a site.
TEST_F(WPBed, InstalledSiteAnswers) {
  EXPECT_EQ(notInstalled().Code, "wp_cli_failed") << "before the install";
  EXPECT_NE(installed().Out.find("Success: WordPress installed successfully."), std::string::npos) << installed().Out;
  EXPECT_EQ(wp({"core", "is-installed"}).Error, "");
  // A second install is not an error for WP-CLI: the message comes on the output, and the title
  // "Again" is not taken over, as the blogname case below still reads "Site one".
  EXPECT_EQ(wp({"core", "install", "--url=http://site1.example", "--title=Again", "--admin_user=admin",
                "--admin_email=admin@site1.example", "--skip-email"})
                .Out,
            "WordPress is already installed.");

  struct Case {
    Strings args;
    std::string out, error;
  } cases[] = {
      {{"option", "get", "siteurl"}, "http://site1.example", ""},
      {{"option", "get", "blogname"}, "Site one", ""},
      {{"option", "get", "admin_email"}, "admin@site1.example", ""},
      {{"option", "get", "no_such_option"}, "",
       "wp option get no_such_option: Error: Could not get 'no_such_option' option. Does it exist?"},
      {{"eval", "echo get_bloginfo('version');"}, files().Version, ""},
      {{"core", "install", "--url=http://x.example", "--title=x", "--admin_user=a"}, "",
       "wp core install --url=http://x.example --title=x --admin_user=a: Error: Parameter errors:\n missing "
       "--admin_email parameter"},
  };
  // In the failing cases the expected error is "wp", the arguments joined by spaces, a colon and
  // then what the command wrote, so the message alone tells which call went wrong.
  for (const Case& c : cases) {
    WPRun r = wp(c.args);
    EXPECT_EQ(r.Out, c.out) << c.args[c.args.size() - 1];
    EXPECT_EQ(r.Error, c.error) << c.args[c.args.size() - 1];
  }

  WPRun check = wp({"db", "check"});
  EXPECT_EQ(check.Error, "");
  EXPECT_NE(check.Out.find(files().Database + ".wp_options"), std::string::npos) << check.Out;
  EXPECT_NE(check.Out.find("Success: Database checked."), std::string::npos) << check.Out;
  // The check runs with the site's database login, so its output must not carry the password.
  EXPECT_EQ(check.Out.find(files().Password), std::string::npos);

  // A site whose database login is refused says so the way WP-CLI does.
  ASSERT_EQ(bed().Exec({"mysql", "-e", "ALTER USER '" + files().User + "'@'localhost' IDENTIFIED BY 'changed'"}).status, 0);
  // The result is taken while the password in wp-config.php no longer fits the server, and judged
  // further down, after the login works again.
  WPRun refused = wp({"option", "get", "siteurl"});
  // Puts the old password back before anything is expected of the refused run. Later cases need
  // this login, so a failure to restore it ends the case.
  ASSERT_EQ(bed().Exec({"mysql"}, "ALTER USER '" + files().User + "'@'localhost' IDENTIFIED BY '" + files().Password + "';")
                .status,
            0);
  EXPECT_EQ(refused.Code, "wp_cli_failed");
  EXPECT_EQ(refused.Error, "wp option get siteurl: Error: Error establishing a database connection.");
}

// The account's control group on the unified hierarchy: at /sys/fs/cgroup on
// a cgroup2 host, at /sys/fs/cgroup/unified beside v1 on a hybrid one (as a
// bed booted on this machine is).
TEST_F(WPBed, LandsInTheAccountControlGroup) {
  // The child reads its own entry, which shows where the process really ran and not where the
  // runner meant to put it.
  WPRun r = wp({"eval", "echo file_get_contents('/proc/self/cgroup');"});
  ASSERT_EQ(r.Error, "");
  bool unified = false;
  for (size_t at = 0; at < r.Out.size();) {
    // find gives npos after the last newline; the minimum turns that into the end of the text, so
    // the loop handles an unterminated last line and stops.
    const size_t nl = std::min(r.Out.find('\n', at), r.Out.size());
    const std::string_view line = std::string_view(r.Out).substr(at, nl - at);
    // The unified hierarchy's line has the number 0 and an empty controller list, as in
    // "0::/.../kelvra.slice/kelvra-site1.slice/kelvra-userbackup". Lines of v1 hierarchies begin
    // with other numbers and are passed over. The path is compared at its end because the bed's
    // own groups may stand in front of it.
    unified = unified || (line.starts_with("0::") && line.ends_with("/kelvra.slice/kelvra-site1.slice/kelvra-userbackup"));
    at = nl + 1;
  }
  EXPECT_TRUE(unified) << r.Out;
}

TEST_F(WPBed, LimitsFailuresAndWarnings) {
  // The command would sleep for 30 seconds, so the one-second limit has to be what ends it.
  WPRun slow = wp({"eval", "sleep(30);"}, {"--limit", "1s"});
  EXPECT_EQ(slow.Code, "timeout");
  EXPECT_EQ(slow.Error, "wp eval sleep(30); did not finish within 1s");

  // Six lines go to the error stream, and the message below keeps the first three and marks the
  // cut with "(…)".
  const std::string six = "fwrite(STDERR, \"one\\ntwo\\nthree\\nfour\\nfive\\nsix\\n\"); exit(1);";
  WPRun failed = wp({"eval", six});
  EXPECT_EQ(failed.Code, "wp_cli_failed");
  EXPECT_EQ(failed.Error, "wp eval " + six + ": one\ntwo\nthree\n  (…)");

  // With nothing on the error stream, the message falls back on what the command printed. The next
  // run is the same command with --limit and has no output to fall back on, so it reports the exit
  // status.
  WPRun outOnly = wp({"eval", "echo 'only output'; exit(2);"});
  EXPECT_EQ(outOnly.Error, "wp eval echo 'only output'; exit(2);: only output");
  WPRun pipe = wp({"eval", "echo 'only output'; exit(2);"}, {"--limit", "1m"});
  EXPECT_EQ(pipe.Error, "wp eval echo 'only output'; exit(2);: exit status 2") << "the piped form reads no output";

  // A command that succeeds may still write to the error stream. It then has no Error, its output
  // stays free of the warning, and Warnings gets one entry, which names the command and stops
  // before "second".
  WPRun warned = wp({"eval", "fwrite(STDERR, \"Warning: first\\nsecond\\n\"); echo 'done';"});
  EXPECT_EQ(warned.Error, "");
  EXPECT_EQ(warned.Out, "done");
  EXPECT_EQ(warned.Warnings, Strings{"warning: wp eval fwrite(STDERR, \"Warning: first\\nsecond\\n\"); echo 'done';: "
                                     "Warning: first"});
  EXPECT_EQ(wp({"no-such"}).Error, "wp no-such: Error: 'no-such' is not a registered wp command. See 'wp help' for available "
            "commands.");
}

TEST_F(WPBed, SecretsAndPlantedLinks) {
  // The apostrophe is the character being refused. The command still runs after the refusal, and
  // reading "first" shows which configuration it found.
  WPRun refused = wp({"config", "get", "first"}, {"--secret", "it's"});
  EXPECT_EQ(refused.Secrets, "a generated credential contains characters this config writer refuses");
  EXPECT_EQ(refused.Out, "kept") << "the earlier wp-cli.yml stays";

  // The target belongs to root and is closed to others, so a write through the planted path would
  // show up in its content and a change of owner in the stat below.
  bed().WriteFile("/root/target", "root's own\n", 0600);
  WPRun planted = wp({"config", "get", "first"}, {"--secret", "s3cret", "--plant", "/root/target"});
  EXPECT_EQ(planted.Secrets, "");
  // The new value is read back, so the planted path did not keep the configuration from being
  // written either.
  EXPECT_EQ(planted.Out, "s3cret");
  EXPECT_EQ(bed().ReadFile("/root/target"), "root's own\n");
  EXPECT_EQ(bed().Sh("stat -c %U /root/target").out, "root\n");
}

// The database helpers in this process, the client bridged into the bed.
class WPDBBed : public WPBed {
 protected:
  // This hides the base class's static function of the same name, so the base setup has to be
  // called by hand.
  static void SetUpTestSuite() {
    WPBed::SetUpTestSuite();
    Bed& b = Bed::Shared();
    // Static, because PATH points into this directory for the rest of the process.
    static testing::TempDir bin;
    const std::string bridge = bin.path() + "/mysql";
    // The script enters the namespaces of the bed's leading process and becomes the bed's mysql
    // there, passing arguments and standard input through unchanged.
    testing::WriteFile(bridge, "#!/bin/sh\nexec nsenter -t " + std::to_string(b.Leader()) + " -a /usr/bin/mysql \"$@\"\n");
    ::chmod(bridge.c_str(), 0755);
    const char* path = std::getenv("PATH");
    // Put in front so that a lookup of mysql finds the bridge before a client installed on the
    // host. The database case relies on it being the first entry.
    setenv("PATH", (bin.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  // -N and -B leave bare values without headings or borders, which the cases compare as text.
  std::string sql(const std::string& q) {
    return std::string(base::ascii::TrimSpace(bed().Exec({"mysql", "-N", "-B", "-e", q}).out));
  }
  testing::ScopedRoot root;
};

TEST_F(WPDBBed, CreatesDatabaseAndLoginOrNothing) {
  // The limit of 7 is found again on the new login below, which shows that the node's
  // configuration reaches the statement that creates it.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                     "hostname: n1.example\nroles: [db]\ndatabase:\n  limits:\n    max_user_connections: 7\n");
  EXPECT_EQ(wpDBSocket(), "/run/mysqld/mysqld.sock");
  state::Account acc;
  acc.Username = "site1";
  // Takes the name the helper would pick first. "My-Blog!" becomes "myblog" behind the account's
  // name, and since site1_myblog now exists the result is site1_myblog2.
  ASSERT_EQ(sql("CREATE DATABASE site1_myblog"), "");
  auto creds = appCreateDatabase(acc, "My-Blog!");
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->Database, "site1_myblog2") << "the taken name is skipped";
  EXPECT_EQ(creds->User, creds->Database);
  EXPECT_EQ(creds->Password.size(), 24u);
  // Logs in as the new user and creates a table, which shows that the password, the database and
  // the rights on it fit together.
  BedResult login = bed().Exec({"env", "MYSQL_PWD=" + creds->Password, "mysql", "-u", creds->User, "-N", "-B", "-e",
                                "SELECT DATABASE(); CREATE TABLE t (x int);", creds->Database});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(sql("SELECT max_user_connections FROM mysql.user WHERE user='site1_myblog2'"), "7");

  // A login that cannot be made takes its new database with it. The server
  // makes every login it is asked for here, so a stand-in in front of the
  // bridge refuses the statements that come on standard input (the login's).
  const std::string bridge = std::string(std::getenv("PATH")).substr(0, std::string(std::getenv("PATH")).find(':'));
  // The working bridge is kept in memory to build the refusing one from it and to put it back
  // afterwards.
  const std::string real = testing::ReadFile(bridge + "/mysql");
  // A call with "-e" among its arguments goes on to the real bridge; other calls print an error
  // and exit with 1. So the database is created, the login fails, and the clean-up can still reach
  // the server. The first line of the old script is cut off because the new one brings its own.
  testing::WriteFile(bridge + "/mysql", "#!/bin/sh\ncase \" $* \" in *\" -e \"*) ;; *) echo 'ERROR 1396: refused' >&2; exit 1 ;; esac\n" +
                                            real.substr(real.find('\n') + 1));
  auto bad = appCreateDatabase(acc, "shop");
  // Restored before the assertion, which may leave the case early.
  testing::WriteFile(bridge + "/mysql", real);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find(creds->Password), std::string::npos);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='site1_shop'"), "0");
}

}  // namespace
}  // namespace kelvra::wp
