// Hostile tenants and files, on the real nginx, Apache and PHP-FPM of the
// daemon test bed with the shipped kelvctl: ali plants links in her site to
// bob's files, switches links back on from .htaccess, reads bob's home as her
// own unix user and breaks her own ~/.kelvra; each attack is refused or
// harmless, and its legitimate neighbour (a link inside ali's own tree,
// WordPress permalinks through .htaccess, bob's own files, the reconcile for
// everyone else) still works. The bed's kernel has no quotas, so quotaon and
// setquota are recording stand-ins; Debian 12's PHP 8.2 is laid out as the
// product's build /opt/kelvra/php/82.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"
#include "webnode_testing.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kSecret = "bobs-db-password";
constexpr const char* kBobRoot = "/home/bob/domains/bob.test/public_html";
constexpr const char* kAliRoot = "/home/ali/domains/ali.test/public_html";

class FilesBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(prepareWebBed(b).status, 0);
    setNode("nginx");
    for (const char* name : {"ali", "alice", "bob"}) {
      BedResult r = kelvctl({"account", "add", name});
      ASSERT_EQ(r.status, 0) << name << r.out << r.err;
    }
    // ali has a second site whose document root she swaps for a link.
    b.WriteFile("/etc/kelvra/domains/ali.test.yaml",
                webSiteYAML("ali.test", "ali", "protected:\n  - path: /admin\n    users:\n      - amy\n"));
    b.WriteFile("/etc/kelvra/domains/alishop.test.yaml", webSiteYAML("alishop.test", "ali"));
    b.WriteFile("/etc/kelvra/domains/bob.test.yaml",
                webSiteYAML("bob.test", "bob", "protected:\n  - path: /private\n    users:\n      - bo\n"));
    b.WriteFile("/etc/kelvra/domains/alice.test.yaml", webSiteYAML("alice.test", "alice"));
    BedResult r = kelvctl({"reconcile"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // What each account makes as itself: directories and links (whose owner
    // is what the web servers compare); files are written by root and given
    // to the account.
    ASSERT_EQ(as("bob", std::string("mkdir -p ") + kBobRoot).status, 0);
    const std::string ali = kAliRoot;
    ASSERT_EQ(as("ali", "set -e; mkdir -p " + ali + "/relink /home/ali/private/mine /home/ali/domains/alishop.test\n" +
                            // Attacks: links to bob's files and his document root.
                            "ln -s " + kBobRoot + "/wp-config.php " + ali + "/y.txt\n" +
                            "ln -s " + kBobRoot + " " + ali + "/bobdir\n" +
                            "ln -s " + kBobRoot + "/notes.txt " + ali + "/relink/n.txt\n" +
                            "ln -s " + kBobRoot + " /home/ali/domains/alishop.test/public_html\n" +
                            // Neighbours: links inside her own tree.
                            "ln -s /home/ali/private/own.txt " + ali + "/own.txt\n" +
                            "ln -s /home/ali/private/mine " + ali + "/mine\n")
                  .status,
              0);
    struct File {
      std::string owner, path, content;
    };
    for (const File& f : std::vector<File>{
             {"bob", std::string(kBobRoot) + "/wp-config.php",
              std::string("<?php define('DB_PASSWORD', '") + kSecret + "');\n"},
             {"bob", std::string(kBobRoot) + "/notes.txt", std::string(kSecret) + "\n"},
             {"ali", "/home/ali/private/own.txt", "ali's own\n"},
             {"ali", "/home/ali/private/mine/f.txt", "in her folder\n"},
             {"ali", ali + "/index.php", "<?php echo 'wp:', $_SERVER['REQUEST_URI'];\n"},
             // WordPress's own rules, and an option .htaccess may still set.
             {"ali", ali + "/.htaccess",
              "Options -Indexes\n<IfModule mod_rewrite.c>\nRewriteEngine On\nRewriteBase /\n"
              "RewriteRule ^index\\.php$ - [L]\nRewriteCond %{REQUEST_FILENAME} !-f\n"
              "RewriteCond %{REQUEST_FILENAME} !-d\nRewriteRule . /index.php [L]\n</IfModule>\n"},
             // Links switched back on for a folder.
             {"ali", ali + "/relink/.htaccess", "Options +FollowSymLinks\n"},
         }) {
      b.WriteFile(f.path, f.content, 0644);
      ASSERT_EQ(b.Exec({"chown", f.owner + ":" + f.owner, f.path}).status, 0) << f.path;
    }
  }

  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // A shell script run as the account's own unix user.
  static BedResult as(const std::string& user, const std::string& script) {
    return asAccountUser(Bed::Shared(), user, script);
  }
  static void setNode(const std::string& provider) { setWebNode(Bed::Shared(), provider); }
  // The body, then a line with the status code, of one request from the
  // host into the bed's loopback.
  static std::string get(const std::string& host, const std::string& path) {
    return Bed::Shared()
        .HostNet({"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", "--resolve", host + ":80:127.0.0.1",
                  "http://" + host + path})
        .out;
  }
  // Waits (bounded) until the web server and ali's PHP pool answer after a
  // reconcile.
  static void awaitServing() {
    Bed& b = Bed::Shared();
    b.Sh("for i in $(seq 100); do [ -S /run/kelvra/php/ali-82.sock ] && break; sleep 0.1; done");
    b.HostNet({"curl", "-sS", "-o", "/dev/null", "--max-time", "5", "-f", "--retry", "30", "--retry-delay", "1",
               "--retry-connrefused", "--resolve", "ali.test:80:127.0.0.1", "http://ali.test/own.txt"});
  }
  static std::string diagnose() {
    Bed& b = Bed::Shared();
    return b.Diagnose("nginx.service") + b.Diagnose("apache2.service") + b.Diagnose("kelvra-php82-fpm-ali.service");
  }
  static bool answered(const std::string& out, const std::string& code) {
    return out.size() >= code.size() && out.compare(out.size() - code.size(), code.size(), code) == 0;
  }
};

// Requests into ali's sites under each web server: each attack is refused
// (or falls through to ali's own index.php) without a byte of bob's, each
// neighbour is served.
TEST_F(FilesBed, TheWebServerFollowsNoLinkIntoAnotherHome) {
  struct Case {
    std::string what, host, path;
    bool served;
    std::string body;  // what a served answer starts with
  };
  const std::vector<Case> cases = {
      {"a link to bob's wp-config.php", "ali.test", "/y.txt", false, ""},
      {"a link to bob's document root", "ali.test", "/bobdir/notes.txt", false, ""},
      {"links switched back on by .htaccess", "ali.test", "/relink/n.txt", false, ""},
      {"a document root swapped for a link to bob's", "alishop.test", "/notes.txt", false, ""},
      {"a link to a file in ali's own tree", "ali.test", "/own.txt", true, "ali's own\n"},
      {"a link to a folder in ali's own tree", "ali.test", "/mine/f.txt", true, "in her folder\n"},
      {"a WordPress permalink", "ali.test", "/2026/12/hello-world/", true, "wp:/2026/12/hello-world/"},
      {"bob's own file", "bob.test", "/notes.txt", true, std::string(kSecret) + "\n"},
  };
  for (const char* provider : {"nginx", "apache", "nginx_apache"}) {
    SCOPED_TRACE(provider);
    setNode(provider);
    BedResult r = kelvctl({"reconcile"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
    awaitServing();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string out = get(c.host, c.path);
      if (c.served) {
        EXPECT_TRUE(answered(out, "\n200")) << out << diagnose();
        EXPECT_EQ(out.substr(0, c.body.size()), c.body) << out;
      } else {
        // Refused, or (nginx) taken for a missing file and handed to ali's
        // own front controller, as WordPress would have it.
        EXPECT_TRUE(!answered(out, "\n200") || out.starts_with("wp:" + c.path + "\n")) << out;
        EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
      }
    }
  }
}

// ali as her own unix user, whatever cage her sessions get: bob's home is
// closed to her, her own is hers, and the web server may pass through both.
TEST_F(FilesBed, NoAccountReadsAnothersHome) {
  Bed& b = Bed::Shared();
  EXPECT_EQ(b.Sh("stat -c '%a %U:%G' /home/ali /home/alice /home/bob").out,
            "710 ali:www-data\n710 alice:www-data\n710 bob:www-data\n");
  struct Case {
    std::string what, user, script;
    bool works;
  };
  const std::string wp = std::string(kBobRoot) + "/wp-config.php";
  const std::vector<Case> cases = {
      {"ali reads bob's wp-config.php", "ali", "cat " + wp, false},
      {"ali lists bob's home", "ali", "ls /home/bob", false},
      {"ali hard-links bob's wp-config.php", "ali", "ln " + wp + " /home/ali/wp.txt", false},
      {"alice reads bob's notes", "alice", std::string("cat ") + kBobRoot + "/notes.txt", false},
      {"ali reads through her link to bob's file", "ali", std::string("cat ") + kAliRoot + "/y.txt", false},
      {"bob reads his own wp-config.php", "bob", "cat " + wp, true},
      {"ali reads her own file", "ali", "cat /home/ali/private/own.txt", true},
      {"the web server passes through to bob's site", "www-data", std::string("cat ") + kBobRoot + "/notes.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BedResult r = as(c.user, c.script);
    EXPECT_EQ(r.status == 0, c.works) << r.out << r.err;
    if (!c.works) { EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out; }
  }
}

// ali swaps the root-owned ~/.kelvra for a link to bob's: the next reconcile
// (here carol's account add) still works for everyone, writes nothing through
// the link, and gives ali a directory of the node's again.
TEST_F(FilesBed, OneAccountsBrokenFilesStopNoReconcile) {
  Bed& b = Bed::Shared();
  setNode("nginx");
  BedResult first = kelvctl({"reconcile"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string bobFiles = b.Sh("ls -A /home/bob/.kelvra/protected").out;
  ASSERT_EQ(bobFiles, "bob.test\n");
  ASSERT_EQ(as("ali", "set -e; mv /home/ali/.kelvra /home/ali/old; ln -s /home/bob/.kelvra /home/ali/.kelvra").status,
            0);

  BedResult r = kelvctl({"account", "add", "carol"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("/home/ali/.kelvra was not a directory; it was moved aside"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(b.Sh("ls -A /home/bob/.kelvra/protected").out, bobFiles);
  EXPECT_EQ(b.Sh("stat -c '%a %U:%G %F' /home/ali/.kelvra /home/ali/.kelvra/protected/ali.test").out,
            "750 root:www-data directory\n750 root:www-data directory\n");
  EXPECT_EQ(b.Sh("test -L /home/ali/.kelvra.moved-* && readlink /home/ali/.kelvra.moved-*").out,
            "/home/bob/.kelvra\n");
  EXPECT_EQ(b.Sh("stat -c '%a %U:%G' /home/carol").out, "710 carol:www-data\n");
  // Everyone's sites are still served, ali's protected folder asks for its
  // password again.
  awaitServing();
  EXPECT_TRUE(answered(get("bob.test", "/notes.txt"), "\n200"));
  EXPECT_TRUE(answered(get("ali.test", "/admin/"), "\n401"));
  EXPECT_TRUE(answered(get("bob.test", "/private/"), "\n401"));
}

}  // namespace
}  // namespace kelvra::testing
