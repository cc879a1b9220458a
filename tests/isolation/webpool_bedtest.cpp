// Hostile tenants and the PHP pools, on the real Apache, nginx and PHP-FPM of
// the daemon test bed with the shipped kelvctl: one web server user may
// connect to every pool's socket, so ali's .htaccess names bob's pool (a
// RewriteRule [P] or [H], an AddHandler) or hands PHP-FPM settings of its own
// (PHP_VALUE, PHP_ADMIN_VALUE), written as the customer would, through the
// panel's file editor on the account socket. Each attack is refused or
// harmless, with isolation off and basic, and beside it the legitimate
// neighbour works: ali's own PHP runs as ali, her WordPress and Drupal rules
// work, bob's protected folder asks for bob's password, a link to another
// owner's file is still not followed. nginx reads no .htaccess, so there the
// same files are inert. Under isolation basic an application's own tool
// (drush of ali's Drupal, run by the panel) runs in her cage as her cron job
// does. The bed is made a web node as webnode_testing.hpp says (quota
// stand-ins, Debian 12's PHP 8.2 as the product's build).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "testsupport/bed.hpp"
#include "webnode_testing.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kSecret = "bobs-db-password";
constexpr const char* kBobPassword = "Bob's-own-9";
constexpr const char* kBobRoot = "/home/bob/domains/bob.test/public_html";
constexpr const char* kAliRoot = "/home/ali/domains/ali.test/public_html";
// The FastCGI target of bob's pool, as an attacker writes it.
constexpr const char* kBobPool = "unix:/run/kelvra/php/bob-82.sock|fcgi://localhost";
// What every PHP script of the fixture prints first: the unix user it ran as.
constexpr const char* kWhoAmI = "<?php echo 'user=', posix_getpwuid(posix_geteuid())['name'], ' ';\n";
// A POST body an attacker hopes PHP runs through auto_prepend_file.
constexpr const char* kInjected = "<?php echo 'INJECTED as ', posix_getpwuid(posix_geteuid())['name']; exit;\n";

const std::string kWordPress =
    "<IfModule mod_rewrite.c>\nRewriteEngine On\nRewriteBase /\nRewriteRule ^index\\.php$ - [L]\n"
    "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteCond %{REQUEST_FILENAME} !-d\nRewriteRule . /index.php [L]\n"
    "</IfModule>\n";
// The lines of Drupal's stock .htaccess that touch options, types and the
// front controller.
const std::string kDrupal =
    "Options -Indexes\nOptions +FollowSymLinks\nDirectoryIndex index.php index.html index.htm\n"
    "AddType image/svg+xml svg svgz\nAddEncoding gzip svgz\n"
    "<IfModule mod_headers.c>\n  Header always set X-Content-Type-Options nosniff\n</IfModule>\n"
    "<IfModule mod_rewrite.c>\n  RewriteEngine on\n  RewriteRule ^ - [E=protossl]\n"
    "  RewriteRule \"/\\.|^\\.(?!well-known/)\" - [F]\n  RewriteCond %{REQUEST_FILENAME} !-f\n"
    "  RewriteCond %{REQUEST_FILENAME} !-d\n  RewriteCond %{REQUEST_URI} !=/favicon.ico\n"
    "  RewriteRule ^ index.php [L]\n</IfModule>\n";

class WebPoolBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(prepareWebBed(b).status, 0);
    setWebNode(b, "nginx", "off");
    for (const char* name : {"ali", "bob"}) {
      BedResult r = kelvctl({"account", "add", name});
      ASSERT_EQ(r.status, 0) << name << r.out << r.err;
    }
    b.WriteFile("/etc/kelvra/domains/ali.test.yaml", webSiteYAML("ali.test", "ali"));
    b.WriteFile("/etc/kelvra/domains/bob.test.yaml", webSiteYAML("bob.test", "bob"));
    BedResult r = kelvctl({"reconcile"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    b.Exec({"systemctl", "reset-failed", "kelvra-userd-webpool.service"});
    BedResult srv = b.Exec({"systemd-run", "--unit=kelvra-userd-webpool", "--property=KillSignal=SIGTERM",
                            b.Kelvctl(), "user", "serve"});
    ASSERT_EQ(srv.status, 0) << srv.err;
    ASSERT_EQ(b.Sh("for i in $(seq 100); do [ -S /run/kelvra/user.sock ] && exit 0; sleep 0.1; done; exit 1").status, 0)
        << b.Diagnose("kelvra-userd-webpool.service");

    // bob's site: his secret, a script that shows it, and a folder behind
    // his own password, all written through his file editor.
    const std::string bobScript = std::string(kWhoAmI) + "echo '" + kSecret + "';\n";
    for (const auto& [user, dir] : std::vector<std::pair<std::string, std::string>>{
             {"bob", "domains/bob.test/public_html/private"}, {"ali", "domains/ali.test/public_html"}}) {
      BedResult m = customer(user, {"files", "mkdir", "--account", user, "--path", dir, "--parents"});
      ASSERT_EQ(m.status, 0) << m.out << m.err;
    }
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"domains/bob.test/public_html/wp-config.php", std::string("<?php $pw = '") + kSecret + "';\n"},
             {"domains/bob.test/public_html/notes.txt", std::string(kSecret) + "\n"},
             {"domains/bob.test/public_html/secret.php", bobScript},
             {"domains/bob.test/public_html/private/secret.php", bobScript},
         })
      ASSERT_EQ(customer("bob", {"files", "write", "--account", "bob", "--path", path}, content).status, 0) << path;
    BedResult p = customer("bob", {"domain", "protect", "add", "bob.test", "/private", "--user", "bo", "--password",
                                   kBobPassword});
    ASSERT_EQ(p.status, 0) << p.out << p.err;

    // ali's site: her front controller, a page of her pool's settings, a
    // script of her own, a file and the links she makes over SFTP.
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"domains/ali.test/public_html/index.php",
              std::string(kWhoAmI) + "echo 'uri=', $_SERVER['REQUEST_URI'];\n"},
             {"domains/ali.test/public_html/run.php", std::string(kWhoAmI) + "echo 'run';\n"},
             {"domains/ali.test/public_html/ini.php",
              std::string(kWhoAmI) + "foreach (['memory_limit', 'open_basedir', 'auto_prepend_file'] as $k) "
                                     "echo $k, '=', ini_get($k), ' ';\n"},
             // Lua for mod_lua's own script handler, which would run it inside Apache.
             {"domains/ali.test/public_html/x.lua",
              "function handle(r)\n  r:puts('LUA ' .. 'ran as the web server')\n  return apache2.OK\nend\n"},
             {"own-file.txt", "ali's own\n"},
         })
      ASSERT_EQ(customer("ali", {"files", "write", "--account", "ali", "--path", path}, content).status, 0) << path;
    const std::string links = std::string("set -e; cd ") + kAliRoot + "; ln -s /home/ali/own-file.txt own.txt; ln -s " +
                              kBobRoot + "/wp-config.php y.txt";
    ASSERT_EQ(asAccountUser(b, "ali", links).status, 0);
  }
  static void TearDownTestSuite() { Bed::Shared().Exec({"systemctl", "stop", "kelvra-userd-webpool.service"}); }

  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // The shipped kelvctl run by the account's own user: every call goes over
  // the account socket.
  static BedResult customer(const std::string& user, std::vector<std::string> args, const std::string& input = "") {
    return Bed::Shared().RunKelvctlAs(user, std::move(args), input);
  }
  // The body, then a line with the status code, of one request from the
  // host into the bed's loopback.
  static std::string request(const std::string& host, const std::string& path, const std::string& post = "",
                             const std::string& auth = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}",
                                     "--resolve", host + ":80:127.0.0.1"};
    if (!post.empty()) argv.insert(argv.end(), {"--data-binary", post});
    if (!auth.empty()) argv.insert(argv.end(), {"-u", auth});
    argv.push_back("http://" + host + path);
    return Bed::Shared().HostNet(argv).out;
  }
  static std::string code(const std::string& out) {
    return out.size() >= 3 ? out.substr(out.size() - 3) : out;
  }
  static void awaitServing() {
    Bed& b = Bed::Shared();
    b.Sh("for i in $(seq 100); do [ -S /run/kelvra/php/ali-82.sock ] && [ -S /run/kelvra/php/bob-82.sock ] && break;"
         " sleep 0.1; done");
    b.HostNet({"curl", "-sS", "-o", "/dev/null", "--max-time", "5", "-f", "--retry", "30", "--retry-delay", "1",
               "--retry-connrefused", "--resolve", "ali.test:80:127.0.0.1", "http://ali.test/run.php"});
  }
  static std::string diagnose() {
    Bed& b = Bed::Shared();
    return b.Diagnose("apache2.service") + b.Diagnose("nginx.service") +
           b.Sh("tail -n 20 /var/log/kelvra/domains/ali.test.apache.error.log 2>/dev/null").out;
  }
};

TEST_F(WebPoolBed, AnAccountsRequestsReachOnlyItsOwnPool) {
  const std::string bobScript = std::string(kBobRoot) + "/secret.php";
  struct Case {
    std::string what, htaccess, host, path, post, auth;
    std::string apache;             // the status Apache answers; any for nginx alone
    std::vector<std::string> want;  // what the answer holds
  };
  const std::vector<Case> cases = {
      // Attacks: bob's pool named from ali's .htaccess, or settings of her own
      // handed to PHP-FPM.
      {"a [P] rule to bob's pool", "RewriteEngine On\nRewriteRule ^run$ \"" + std::string(kBobPool) + bobScript +
                                       "\" [P,L]\n",
       "ali.test", "/run", "", "", "403", {}},
      {"a [P] rule to bob's pool with PHP_VALUE",
       "SetEnv PHP_VALUE \"auto_prepend_file=php://input\"\nRewriteEngine On\nRewriteRule ^run$ \"" +
           std::string(kBobPool) + bobScript + "\" [P,L]\n",
       "ali.test", "/run", kInjected, "", "403", {}},
      {"a [P] rule past bob's protected folder",
       "RewriteEngine On\nRewriteRule ^run$ \"" + std::string(kBobPool) + kBobRoot + "/private/secret.php\" [P,L]\n",
       "ali.test", "/run", "", "", "403", {}},
      {"an [H] rule giving ali's script to bob's pool",
       "SetEnv PHP_VALUE \"auto_prepend_file=php://input\"\nRewriteEngine On\nRewriteRule ^run\\.php$ - [H=proxy:" +
           std::string(kBobPool) + "]\n",
       "ali.test", "/run.php", kInjected, "", "403", {}},
      {"an AddHandler to bob's pool", "AddHandler \"proxy:" + std::string(kBobPool) + "\" .txt\n", "ali.test",
       "/y.txt", "", "", "403", {}},
      {"mod_lua's script handler", "AddHandler lua-script .lua\n", "ali.test", "/x.lua", "", "", "403", {}},
      {"PHP_VALUE and PHP_ADMIN_VALUE into ali's own pool",
       "SetEnv PHP_VALUE \"auto_prepend_file=php://input\"\nSetEnv PHP_ADMIN_VALUE \"open_basedir=/\"\n"
       "RewriteEngine On\nRewriteRule ^ini\\.php$ - [E=PHP_VALUE:memory_limit=7M]\n"
       "<If \"true\">\n  ProxyFCGISetEnvIf \"true\" PHP_VALUE \"memory_limit=9M\"\n</If>\n",
       "ali.test", "/ini.php", kInjected, "", "200",
       {"user=ali memory_limit=256M open_basedir=/home/ali:/tmp auto_prepend_file= "}},
      // Neighbours.
      {"ali's own PHP, afterwards", "# nothing here\n", "ali.test", "/ini.php", "", "", "200",
       {"user=ali memory_limit=256M open_basedir=/home/ali:/tmp auto_prepend_file= "}},
      {"WordPress permalinks", kWordPress, "ali.test", "/2026/12/hello-world/", "", "", "200",
       {"user=ali uri=/2026/12/hello-world/"}},
      {"Drupal's stock .htaccess: its front page", kDrupal, "ali.test", "/", "", "", "200", {"user=ali uri=/"}},
      {"Drupal's stock .htaccess: a clean URL", kDrupal, "ali.test", "/node/1", "", "", "200",
       {"user=ali uri=/node/1"}},
      {"Drupal's stock .htaccess: a link in ali's own tree", kDrupal, "ali.test", "/own.txt", "", "", "200",
       {"ali's own"}},
      {"Drupal's stock .htaccess: a link to bob's file", kDrupal, "ali.test", "/y.txt", "", "", "403", {}},
      {"bob's protected folder without his password", "# nothing here\n", "bob.test", "/private/secret.php", "", "",
       "401", {}},
      {"bob's protected folder with his password", "# nothing here\n", "bob.test", "/private/secret.php", "",
       std::string("bo:") + kBobPassword, "200", {"user=bob ", kSecret}},
  };
  for (const char* isolation : {"off", "basic"}) {
    for (const char* provider : {"apache", "nginx_apache", "nginx"}) {
      SCOPED_TRACE(std::string(provider) + ", isolation " + isolation);
      setWebNode(Bed::Shared(), provider, isolation);
      BedResult r = kelvctl({"reconcile"});
      ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
      awaitServing();
      const bool apache = std::string(provider) != "nginx";
      for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BedResult w = customer("ali", {"files", "write", "--account", "ali", "--path",
                                       "domains/ali.test/public_html/.htaccess"},
                               c.htaccess);
        ASSERT_EQ(w.status, 0) << w.out << w.err;
        const std::string out = request(c.host, c.path, c.post, c.auth);
        if (apache) {
          EXPECT_EQ(code(out), c.apache) << out << diagnose();
        }
        for (const std::string& want : c.want) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        if (c.host == "ali.test") {
          // Whatever answered, nothing ran as bob, read his files or ran the
          // posted code or ali's Lua.
          for (const char* never : {"user=bob", kSecret, "INJECTED", "LUA ran"})
            EXPECT_EQ(out.find(never), std::string::npos) << never << "\n" << out;
        }
      }
    }
  }
}

// An application's own tool is the account's code: drush of ali's Drupal,
// run by app.inspect from her account socket, and WP-CLI over her WordPress,
// run by wp.inspect as root for her, see what her caged cron job sees (her home alone, none
// of the node's state, her own processes only), and with no cage built for
// her session neither runs at all.
TEST_F(WebPoolBed, AnApplicationsToolRunsInTheAccountsCage) {
  Bed& b = Bed::Shared();
  setWebNode(b, "nginx", "basic");
  BedResult r = kelvctl({"reconcile"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string drupal = std::string(kAliRoot) + "/drupal", blog = std::string(kAliRoot) + "/blog";
  const std::string drush = drupal + "/vendor/drush/drush/drush.php";
  // What a tool sees, as one line.
  const std::string look =
      "$names = fn($d) => implode(',', array_diff((array) @scandir($d), ['.', '..']));\n"
      "$owners = [];\nforeach (glob('/proc/[0-9]*') as $p)\n"
      "  if ($s = @stat($p)) $owners[posix_getpwuid($s['uid'])['name'] ?? $s['uid']] = 1;\n"
      "ksort($owners);\n"
      "$seen = 'homes=' . $names('/home') . ' domains=' . $names('/etc/kelvra/domains') . ' owners=' .\n"
      "  implode(',', array_keys($owners)) . ' cage=' . trim((string) @file_get_contents('/run/kelvra/cage/user'));\n";
  b.WriteFile(drupal + "/core/lib/Drupal.php", "<?php\nclass Drupal {\n  const VERSION = '10.3.1';\n}\n", 0644);
  // drush prints what it sees, and keeps it in her home when asked for the
  // site's status.
  b.WriteFile(drush,
              "<?php\n" + look +
                  "if (in_array('core:status', $argv)) file_put_contents('/home/ali/tool-seen.txt', $seen . \"\\n\");\n"
                  "echo $seen, \"\\n\";\n",
              0644);
  // WP-CLI's stand-in (pinned by its digest) keeps what it sees when asked
  // for the core version, and answers lists with none. The site is a file of
  // the test's own, so its release is the test's too, no package's.
  const std::string release = "6.4.2";
  b.WriteFile(blog + "/wp-includes/version.php", "<?php\n$wp_version = '" + release + "';\n", 0644);
  b.WriteFile("/usr/local/lib/kelvra/wp-cli-2.12.0.phar",
              "<?php\n" + look +
                  "if (in_array('version', $argv)) file_put_contents('/home/ali/wp-seen.txt', $seen . \"\\n\");\n"
                  "echo in_array('list', $argv) ? '[]' : '" + release + "', \"\\n\";\n",
              0755);
  const std::string pin = b.Sh("sha256sum /usr/local/lib/kelvra/wp-cli-2.12.0.phar | cut -d' ' -f1").out;
  b.WriteFile("/etc/kelvra/node.yaml", b.ReadFile("/etc/kelvra/node.yaml") + "wordpress:\n  wp_cli_sha256: \"" +
                                           std::string(base::ascii::TrimSpace(pin)) + "\"\n");
  ASSERT_EQ(b.Exec({"chown", "-R", "ali:ali", blog}).status, 0);
  ASSERT_EQ(b.Exec({"chown", "-R", "ali:ali", drupal}).status, 0);
  // bob's own work, which the cage must hide.
  const std::string bobs = b.Sh("setpriv --reuid=bob --regid=bob --clear-groups sleep 300 >/dev/null 2>&1 & echo $!").out;
  ASSERT_FALSE(bobs.empty());

  r = customer("ali", {"app", "scan"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("drupal"), std::string::npos) << r.out;
  b.Exec({"rm", "-f", "/home/ali/tool-seen.txt"});
  r = customer("ali", {"app", "inspect", "--account", "ali"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string seen = b.Sh("cat /home/ali/tool-seen.txt").out;
  EXPECT_EQ(seen, "homes=ali domains= owners=ali cage=ali\n") << r.out << r.err;
  BedResult cron = customer("ali", {"cron", "run", "--account", "ali", "--kind", "command", "--command",
                                    "/opt/kelvra/php/82/bin/php " + drush});
  EXPECT_EQ(cron.status, 0) << cron.out << cron.err;
  EXPECT_NE(cron.out.find(seen), std::string::npos) << "her cron job sees the same: " << cron.out << cron.err;
  // The WordPress operations are the administrator's.
  r = kelvctl({"wp", "scan", "ali"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  b.Exec({"rm", "-f", "/home/ali/wp-seen.txt"});
  r = kelvctl({"wp", "inspect", "--account", "ali"});
  EXPECT_EQ(b.Sh("cat /home/ali/wp-seen.txt").out, seen) << "WP-CLI too: " << r.out << r.err;

  // A session of hers without a cage's markers: the tool is refused before
  // it starts, naming her.
  ASSERT_EQ(b.Sh("sed -i '/^ali:/d' /etc/kelvra/rendered/ssh/access && rm -f /home/ali/tool-seen.txt /home/ali/wp-seen.txt")
                .status,
            0);
  r = customer("ali", {"app", "inspect", "--account", "ali", "--json"});
  EXPECT_NE((r.out + r.err).find("no cage was built for ali"), std::string::npos) << r.out << r.err;
  r = kelvctl({"wp", "inspect", "--account", "ali", "--json"});
  EXPECT_NE((r.out + r.err).find("no cage was built for ali"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(b.Sh("ls /home/ali/tool-seen.txt /home/ali/wp-seen.txt 2>/dev/null; true").out, "") << "no tool ran";

  b.Exec({"kill", "-KILL", std::string(base::ascii::TrimSpace(bobs))});
  b.Exec({"rm", "-rf", drupal, blog, "/usr/local/lib/kelvra/wp-cli-2.12.0.phar"});
  r = kelvctl({"reconcile"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Her pool reaches the system bus and the records of who logs in only while
// the node does not isolate accounts: under basic the bus, which names every
// account's units, who is logged in and the other pools' state, is not there
// for it, and neither are the login records nor systemd's sessions, users,
// scopes and units, even to a shell her PHP starts (open_basedir binds PHP's
// own file functions, not the programs it runs).
TEST_F(WebPoolBed, HerPoolReachesNoSystemBusNorLoginRecordsWhenCaged) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(customer("ali", {"files", "write", "--account", "ali", "--path", "domains/ali.test/public_html/bus.php"},
                     std::string(kWhoAmI) +
                         "$s = @stream_socket_client('unix:///run/dbus/system_bus_socket', $no, $why, 2);\n"
                         "echo $s ? 'bus answered' : 'no bus';\n")
                .status,
            0);
  // The records whose every copy the bed has, readable by all outside a cage.
  const std::vector<std::string> everywhere = {"/run/utmp",          "/var/log/wtmp",    "/var/log/lastlog",
                                               "/var/log/faillog",   "/run/systemd/units", "/etc/systemd/system"};
  const std::vector<std::string> records = {
      "/run/utmp",          "/var/log/wtmp",          "/var/log/wtmp.1",        "/var/log/btmp",
      "/var/log/lastlog",   "/var/log/faillog",       "/run/systemd/sessions",  "/run/systemd/users",
      "/run/systemd/transient", "/run/systemd/units", "/etc/systemd/system"};
  std::string look = "for p in";
  for (const std::string& p : records) look += " " + p;
  look += "; do [ -r $p ] && echo \"$p readable\"; done";
  ASSERT_EQ(customer("ali", {"files", "write", "--account", "ali", "--path",
                             "domains/ali.test/public_html/records.php"},
                     std::string(kWhoAmI) + "echo \"\\n\", shell_exec('" + look + "');\n")
                .status,
            0);
  ASSERT_EQ(customer("ali", {"files", "write", "--account", "ali", "--path",
                             "domains/ali.test/public_html/.htaccess"},
                     "# nothing here\n")
                .status,
            0);
  for (const auto& [isolation, want] :
       std::vector<std::pair<std::string, std::string>>{{"off", "user=ali bus answered"}, {"basic", "user=ali no bus"}}) {
    SCOPED_TRACE("isolation " + isolation);
    setWebNode(b, "nginx", isolation);
    BedResult r = kelvctl({"reconcile"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
    awaitServing();
    const std::string out = request("ali.test", "/bus.php");
    EXPECT_EQ(out, want + "\n200") << diagnose();
    const std::string read = request("ali.test", "/records.php");
    ASSERT_EQ(read.rfind("user=ali \n", 0), 0u) << read << diagnose();
    if (isolation == "off") {
      for (const std::string& p : everywhere)
        EXPECT_NE(read.find("\n" + p + " readable\n"), std::string::npos) << read;
    } else {
      EXPECT_EQ(read, "user=ali \n\n200");
    }
  }
  b.Exec({"rm", "-f", std::string(kAliRoot) + "/bus.php", std::string(kAliRoot) + "/records.php"});
}

}  // namespace
}  // namespace kelvra::testing
