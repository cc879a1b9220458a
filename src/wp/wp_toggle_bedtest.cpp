// The site switches on a real WordPress served by Apache on the bed's
// loopback (PHP-FPM as the site's account) with MariaDB, run by the
// test-bed binary's command line as root; WP-CLI is the stand-in of
// tests/wpcli (WP-CLI is not packaged for Debian and cannot be fetched
// here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/wordpress.hpp"
#include "wp/login.hpp"
#include "wp/toggle.hpp"

namespace kelvra::wp {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

// Domain and account also appear spelled out in expected texts below, such as "644 sw", "sw / "
// and sw.example.htpasswd, so a change here has to be carried there.
constexpr const char* kSwDomain = "sw.example";
constexpr const char* kSwAccount = "sw";

// The tests share one site that is built once for the suite, so each puts back the switches it
// turned. A test that ends with a switch left on changes what the next one finds.
class WPToggleBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    files() = testing::ManagedWordPress(b, kSwAccount, kSwDomain);
    // An empty password is taken as the sign that building the site failed. The fatal check then
    // leaves the function before Apache is asked to serve it.
    ASSERT_FALSE(files().Password.empty());
    ASSERT_TRUE(testing::ServeWordPress(b, kSwAccount, kSwDomain));
  }
  // The function-local static is the suite's store: SetUpTestSuite fills it, and DebugAndIndexing
  // later takes the database name from it.
  static testing::WordPressFiles& files() {
    static testing::WordPressFiles f;
    return f;
  }
  static std::string site(const std::string& rel) { return testing::ManagedDocroot(kSwAccount, kSwDomain) + "/" + rel; }
  static Bed& bed() { return Bed::Shared(); }
  template <class T>
  static T run(const Strings& args) {
    return testing::KelvctlJSON<T>(bed(), args);
  }
  // Status line and headers, then the body.
  static std::string get(const Strings& extra = {}) {
    Strings argv = {"curl", "-s", "-i"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string("http://") + kSwDomain + "/");
    return bed().Exec(argv).out;
  }
  // A server error comes with the pool's slow log, which names a hung page,
  // and the web server's and the pool's last words.
  static std::string code(const Strings& extra = {}) {
    Strings argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string("http://") + kSwDomain + "/");
    std::string out = bed().Exec(argv).out;
    // curl prints 000 when no HTTP answer arrived. With the logs appended, such a result or a 5xx
    // no longer equals a bare code, so an expected 503 has to be checked through get().
    if (out.starts_with("5") || out == "000") out += "\n" + testing::WordPressServerLogs(bed(), kSwAccount);
    return out;
  }
};

TEST_F(WPToggleBed, MaintenanceWithTheNodesPage) {
  // The angle brackets in the title are there to show that it is escaped: "<soon>" has to come
  // back as "&lt;soon&gt;" in the page.
  auto on = run<WPToggleResult>({"wp", "maintenance", kSwDomain, "--title", "Back <soon>"});
  EXPECT_TRUE(on.Changed);
  EXPECT_EQ(on.Detail, "custom page installed at wp-content/maintenance.php");
  const std::string page = get();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 503")) << page;
  EXPECT_NE(page.find("Retry-After: 3600"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Back &lt;soon&gt;</h1>"), std::string::npos) << page;
  // The command runs as root, yet both files have to belong to the site's account. stat prints one
  // line per file in the order given.
  EXPECT_EQ(bed().Sh("stat -c '%a %U' " + site(".maintenance") + " " + site("wp-content/maintenance.php")).out,
            "644 sw\n644 sw\n");
  auto t = run<WPToggles>({"wp", "toggles", kSwDomain});
  EXPECT_TRUE(t.Maintenance && t.MaintenancePage);
  // The repeat names no title, and leaving it out must not count as a change to the installed
  // page.
  auto again = run<WPToggleResult>({"wp", "maintenance", kSwDomain});
  EXPECT_FALSE(again.Changed) << "was already";

  auto off = run<WPToggleResult>({"wp", "maintenance", kSwDomain, "--state", "off"});
  EXPECT_TRUE(off.Changed);
  EXPECT_EQ(code(), "200");
  EXPECT_NE(bed().Exec({"test", "-e", site("wp-content/maintenance.php")}).status, 0) << "our page goes";

  // Somebody else's page: refused and left; with --page off it is used.
  bed().WriteFile(site("wp-content/maintenance.php"), "<?php http_response_code(503); echo 'theirs'; die();\n");
  BedResult foreign = testing::Kelvctl(bed(), {"wp", "maintenance", kSwDomain});
  EXPECT_NE(foreign.status, 0);
  EXPECT_NE((foreign.out + foreign.err).find("already has a wp-content/maintenance.php that Kelvra did not write"),
            std::string::npos)
      << foreign.out << foreign.err;
  // The refusal has to come without the site being put into maintenance, so the flag file must be
  // absent as well.
  EXPECT_NE(bed().Exec({"test", "-e", site(".maintenance")}).status, 0);
  auto theirs = run<WPToggleResult>({"wp", "maintenance", kSwDomain, "--page", "off"});
  EXPECT_TRUE(theirs.Changed);
  EXPECT_NE(get().find("theirs"), std::string::npos);
  run<WPToggleResult>({"wp", "maintenance", kSwDomain, "--state", "off"});
  EXPECT_EQ(bed().ReadFile(site("wp-content/maintenance.php")), "<?php http_response_code(503); echo 'theirs'; die();\n")
      << "off removes only our page";
  // The foreign page is still there after the switch goes off. Left in place, it would make the
  // plain maintenance call in PlantedLinksStayInTheHome be refused.
  bed().Exec({"rm", "-f", site("wp-content/maintenance.php")});
}

TEST_F(WPToggleBed, DebugAndIndexing) {
  auto first = run<WPToggleResult>({"wp", "debug", kSwDomain});
  EXPECT_TRUE(first.Changed);
  EXPECT_EQ(first.Detail, "the log is wp-content/debug.log; PHP's own log is /home/sw/logs/php-82.error.log");
  auto second = run<WPToggleResult>({"wp", "debug", kSwDomain});
  EXPECT_FALSE(second.Changed);
  // Debugging is already on here, so the change reported is that of the display setting alone.
  auto shown = run<WPToggleResult>({"wp", "debug", kSwDomain, "--display", "on"});
  EXPECT_TRUE(shown.Changed);
  auto t = run<WPToggles>({"wp", "toggles", kSwDomain});
  EXPECT_TRUE(t.Debug && t.DebugLog && t.DebugDisplay);
  auto cleared = run<WPToggleResult>({"wp", "debug", kSwDomain, "--state", "off"});
  EXPECT_TRUE(cleared.Changed);
  // The search text is also the start of WP_DEBUG_LOG and WP_DEBUG_DISPLAY, so one search shows
  // that all three are gone from the file.
  EXPECT_EQ(bed().ReadFile(site("wp-config.php")).find("WP_DEBUG"), std::string::npos);
  EXPECT_FALSE(run<WPToggleResult>({"wp", "debug", kSwDomain, "--state", "off"}).Changed);

  auto hidden = run<WPToggleResult>({"wp", "indexing", kSwDomain, "--state", "off"});
  EXPECT_TRUE(hidden.Changed);
  EXPECT_TRUE(hidden.Detail.starts_with("WordPress asks search engines not to index the site."));
  // The option is read straight from the database, so the check does not lean on the toggles
  // command. -N and -B leave out column names and table lines, and the trim takes off the final
  // newline.
  EXPECT_EQ(std::string(base::ascii::TrimSpace(
                bed().Exec({"mysql", "-N", "-B", "-e", "SELECT option_value FROM wp_options WHERE option_name = "
                                                       "'blog_public'", files().Database})
                    .out)),
            "0");
  auto still = run<WPToggleResult>({"wp", "indexing", kSwDomain, "--state", "off"});
  EXPECT_FALSE(still.Changed);
  EXPECT_EQ(still.Detail, "");
  EXPECT_FALSE(run<WPToggles>({"wp", "toggles", kSwDomain}).Indexing);
  // With no --state the switch goes on, which also makes the site indexable again for the tests
  // that follow.
  EXPECT_TRUE(run<WPToggleResult>({"wp", "indexing", kSwDomain}).Changed);
}

TEST_F(WPToggleBed, PasswordInFrontOfTheSite) {
  // HTTP basic authentication separates login and password by a colon, so a login cannot contain
  // one. The expected text has a backslash before the quote because the message is searched for
  // inside a JSON answer.
  BedResult bad = testing::Kelvctl(bed(), {"wp", "protect", kSwDomain, "--user", "a:b"});
  EXPECT_NE((bad.out + bad.err).find("a:b\\\" is not a usable login for HTTP authentication"), std::string::npos)
      << bad.out << bad.err;
  auto on = run<WPToggleResult>({"wp", "protect", kSwDomain});
  EXPECT_TRUE(on.Changed);
  // The prefix "sw / " is five characters long, which the substr(5) below relies on. The check is
  // fatal so that no password is cut from an answer of another form.
  ASSERT_TRUE(on.Password.starts_with("sw / ")) << on.Password;
  const std::string password = on.Password.substr(5);
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(code(), "401");
  EXPECT_EQ(code({"-u", "sw:" + password}), "200");
  EXPECT_EQ(code({"-u", "sw:wrong"}), "401");
  const std::string file = "/var/lib/kelvra/wp/auth/sw.example.htpasswd";
  // -v compares the password with the stored entry and changes nothing; status 0 means that they
  // match.
  EXPECT_EQ(bed().Exec({"htpasswd", "-vb", file, "sw", password}).status, 0);
  // Root owns the file and both directories, and the group www-data gets read access, which Apache
  // needs to check a login. Other accounts get nothing.
  EXPECT_EQ(bed().Sh("stat -c '%a %U %G' " + file + " /var/lib/kelvra/wp/auth /var/lib/kelvra/wp").out,
            "640 root www-data\n750 root www-data\n750 root www-data\n");
  auto t = run<WPToggles>({"wp", "toggles", kSwDomain});
  EXPECT_TRUE(t.Protected);
  EXPECT_EQ(t.ProtectAs, "sw");

  auto off = run<WPToggleResult>({"wp", "protect", kSwDomain, "--state", "off"});
  EXPECT_TRUE(off.Changed);
  EXPECT_EQ(code(), "200");
  EXPECT_NE(bed().Exec({"test", "-e", file}).status, 0);
  EXPECT_FALSE(run<WPToggleResult>({"wp", "protect", kSwDomain, "--state", "off"}).Changed);
}

// A link signs in once; a wrong key, an expired link and a stale file each
// end as the login file says.
TEST_F(WPToggleBed, OneTimeLoginLinks) {
  // Rebuilds the address on plain http with a key of the caller's choice: everything from the
  // domain's end through "?k=" is kept and the rest replaced. The headers go to standard output
  // and the body is dropped, so the result starts with the status line.
  auto visit = [](const std::string& url, const std::string& key) {
    const std::string path = url.substr(url.find(kSwDomain) + std::string(kSwDomain).size());
    return bed()
        .Exec({"curl", "-s", "-o", "/dev/null", "-D", "-", std::string("http://") + kSwDomain +
                                                               path.substr(0, path.find("?k=") + 3) + key})
        .out;
  };
  auto link = run<WPLoginResult>({"wp", "login", kSwDomain});
  EXPECT_EQ(link.User, "admin");
  ASSERT_NE(link.URL.find("/kelvra-login-"), std::string::npos) << link.URL;
  // The time is UTC in whole seconds: it ends in Z and has no fraction.
  EXPECT_TRUE(link.ExpiresAt.ends_with("Z"));
  EXPECT_EQ(link.ExpiresAt.find('.'), std::string::npos);
  const std::string key = link.URL.substr(link.URL.find("?k=") + 3);
  EXPECT_EQ(key.size(), 43u);
  // The name is cut out as 33 characters: the 13 of "kelvra-login-" and 20 more. A change in the
  // length of the name must be followed here and at the two similar cuts below.
  const std::string file = link.URL.substr(link.URL.find("kelvra-login-"), 33);
  EXPECT_EQ(bed().Sh("stat -c '%a %U' " + site(file)).out, "600 sw\n");

  // The wrong key has to be tried first, because a visit with the right key uses the link up.
  const std::string wrong = visit(link.URL, "nope");
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 403")) << wrong;
  EXPECT_EQ(bed().Exec({"test", "-e", site(file)}).status, 0) << "a wrong key leaves the file";
  const std::string in = visit(link.URL, key);
  EXPECT_TRUE(in.starts_with("HTTP/1.1 302")) << in;
  EXPECT_NE(in.find("wordpress_logged_in_"), std::string::npos) << in;
  EXPECT_NE(in.find("/wp-admin/"), std::string::npos) << in;
  EXPECT_TRUE(visit(link.URL, key).starts_with("HTTP/1.1 404")) << "used once";

  auto brief = run<WPLoginResult>({"wp", "login", kSwDomain, "--seconds", "1"});
  ::sleep(2);
  // Two seconds of sleep outlast the one-second lifetime. Unlike a wrong key, an expired visit
  // also removes the file.
  const std::string late = visit(brief.URL, brief.URL.substr(brief.URL.find("?k=") + 3));
  EXPECT_TRUE(late.starts_with("HTTP/1.1 410")) << late;
  EXPECT_NE(bed().Exec({"test", "-e", site(brief.URL.substr(brief.URL.find("kelvra-login-"), 33))}).status, 0);

  // The user is given by e-mail address in different capitals, and the link is never visited, so
  // its file stays behind for the sweep.
  auto stale = run<WPLoginResult>({"wp", "login", kSwDomain, "--user", "ADMIN@sw.example"});
  const std::string staleFile = stale.URL.substr(stale.URL.find("kelvra-login-"), 33);
  ASSERT_EQ(bed().Exec({"touch", "-d", "40 minutes ago", site(staleFile)}).status, 0);
  auto next = run<WPLoginResult>({"wp", "login", kSwDomain});
  // The count is exactly one because the files of the two earlier links went with their visits,
  // which leaves just the one whose age was set back 40 minutes.
  EXPECT_EQ(next.Swept, 1);
  EXPECT_NE(bed().Exec({"test", "-e", site(staleFile)}).status, 0);
}

// A link planted at the page's temporary name or in place of wp-content is
// not followed out of the home.
TEST_F(WPToggleBed, PlantedLinksStayInTheHome) {
  bed().WriteFile("/root/victim", "root's\n", 0600);
  // -n together with -f replaces a link already at that name instead of creating a new one inside
  // the directory it leads to.
  ASSERT_EQ(bed().Exec({"ln", "-sfn", "/root/victim", site("wp-content/maintenance.php.kelvra-tmp")}).status, 0);
  auto on = run<WPToggleResult>({"wp", "maintenance", kSwDomain});
  EXPECT_TRUE(on.Changed);
  // Content and owner are both compared, since a followed link could show as a rewritten file or
  // as one handed over to the account.
  EXPECT_EQ(bed().ReadFile("/root/victim"), "root's\n");
  EXPECT_EQ(bed().Sh("stat -c %U /root/victim").out, "root\n");
  // Maintenance goes off again so that the next call has a page to install and does not stop at
  // "already on".
  run<WPToggleResult>({"wp", "maintenance", kSwDomain, "--state", "off"});

  ASSERT_EQ(bed().Sh("mv " + site("wp-content") + " " + site("wp-content.real") + " && ln -s /root " +
                     site("wp-content"))
                .status,
            0);
  // The status is not checked, as the test allows a refusal as well as another outcome. What
  // counts is that nothing appears in /root.
  BedResult out = testing::Kelvctl(bed(), {"wp", "maintenance", kSwDomain});
  EXPECT_NE(bed().Exec({"test", "-e", "/root/maintenance.php"}).status, 0) << out.out << out.err;
  // The order matters: rm without -r takes away the link itself, and with the link still there mv
  // would put the real directory inside /root. The flag file may or may not exist, hence rm -f.
  ASSERT_EQ(bed().Sh("rm " + site("wp-content") + " && mv " + site("wp-content.real") + " " + site("wp-content") +
                     " && rm -f " + site(".maintenance"))
                .status,
            0);
}

}  // namespace
}  // namespace kelvra::wp
