// The PHP services against the real php-fpm and systemd of the daemon test
// bed, through the test-bed binary's node-wide reconcile. Debian 12 ships
// PHP 8.2 only, so the product's build layout is laid over it: /opt/kelvra/
// php/82 (and, for a second series on the same binaries, /opt/kelvra/php/83)
// link to Debian's php-fpm8.2, its extension directory and its conf.d.
#include <gtest/gtest.h>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kCallLog = "/run/kelvra-test-systemctl.log";
constexpr const char* kInfo = "/home/alice/domains/a.example/public_html/info.php";

class PHPBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(b.Sh("set -e\n"
                   "for k in 82 83; do\n"
                   "  p=/opt/kelvra/php/$k; mkdir -p $p/sbin $p/bin $p/lib/php/extensions $p/etc\n"
                   "  ln -sfn /usr/sbin/php-fpm8.2 $p/sbin/php-fpm; ln -sfn /usr/bin/php8.2 $p/bin/php\n"
                   "  ln -sfn /usr/lib/php/20220829 $p/lib/php/extensions/no-debug-non-zts-20220829\n"
                   "  ln -sfn /etc/php/8.2/fpm/conf.d $p/etc/conf.d\n"
                   "done\n"
                   // opcache comes only from a pool's own extension file here.
                   "rm -f /etc/php/8.2/fpm/conf.d/10-opcache.ini\n"
                   "rm -f /etc/nginx/sites-enabled/default\n"
                   "install -d -m 0755 /var/lib/kelvra\n"
                   "useradd -m -U -s /bin/sh alice\n"
                   "install -d -o alice -g alice /home/alice/tmp /home/alice/logs "
                   "/home/alice/domains/a.example/public_html /home/alice/domains/b.example/public_html\n")
                  .status,
              0);
    b.WriteFile("/usr/local/sbin/systemctl",
                std::string("#!/bin/sh\necho \"$(cat /proc/$PPID/comm) $*\" >> ") + kCallLog +
                    "\nexec /usr/bin/systemctl \"$@\"\n",
                0755);
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nroles:\n  - web\nwebserver: nginx\nipv4: 127.0.0.1\n"
                "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\n");
    b.WriteFile("/etc/kelvra/accounts/alice.yaml",
                "username: alice\ntype: user\nstate: active\n"
                "limits:\n  cpu_percent: 100\n  memory_mb: 512\n  tasks_max: 200\n  io_weight: 100\n"
                "  disk_mb: 0\n  inodes: 0\n  php_workers: 3\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    b.WriteFile(kInfo,
                "<?php echo ini_get('memory_limit'), '|', ini_get('open_basedir'), '|', "
                "extension_loaded('Zend OPcache') ? 'opcache' : 'none', '|', ini_get('opcache.memory_consumption'), "
                "'|', posix_getpwuid(posix_geteuid())['name'];\n");
    b.Sh("chown alice:alice " + std::string(kInfo) + " && cp " + kInfo + " /home/alice/domains/b.example/public_html/");
  }

  // Each test starts from the suite's three sites, as they were made.
  void SetUp() override {
    setSite("a.example", "82",
            "php_overrides:\n  memory_limit: 384M\n  opcache.memory_consumption: \"64\"\n  memory_limit_x: \"1\"\n"
            "php_extensions:\n  - OPcache\n  - xdebug\n");
    setSite("b.example", "82", "");
    setSite("c.example", "83", "");
  }

  static void setSite(const std::string& name, const std::string& php, const std::string& extra) {
    Bed::Shared().WriteFile("/etc/kelvra/domains/" + name + ".yaml", "name: " + name + "\naccount: alice\nphp: \"" + php +
                                                                         "\"\nssl: false\n" + extra +
                                                                         "created_at: \"2026-01-01T00:00:00Z\"\n");
  }

  Bed& bed() { return Bed::Shared(); }
  BedResult reconcile() {
    return bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "web-reconcile"});
  }
  std::string trimmed(BedResult r) {
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::string prop(const std::string& unit, const std::string& name) {
    return trimmed(bed().Exec({"/usr/bin/systemctl", "show", "-p", name, "--value", unit}));
  }
  // The reconcile's own restart calls since the last look.
  std::vector<std::string> restarts() {
    std::string log = bed().ReadFile(kCallLog);
    bed().Sh(std::string("rm -f ") + kCallLog);
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t nl = log.find('\n', pos);
      std::string line = log.substr(pos, nl - pos);
      if (line.starts_with("kelvctl-testbed restart ")) out.push_back(line.substr(16));
      pos = nl == std::string::npos ? log.size() : nl + 1;
    }
    return out;
  }
  // One FastCGI request for a script through a pool's socket.
  std::string fetch(const std::string& socket, const std::string& script) {
    BedResult r = bed().Sh("for i in $(seq 100); do [ -S " + socket + " ] && break; sleep 0.1; done; "
                           "SCRIPT_FILENAME=" + script + " SCRIPT_NAME=/info.php REQUEST_METHOD=GET "
                           "cgi-fcgi -bind -connect " + socket);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t body = r.out.find("\r\n\r\n");
    return body == std::string::npos ? r.out : r.out.substr(body + 4);
  }
  std::string diagnose(const std::string& unit) { return bed().Diagnose(unit); }
};

const char* kOwn = "kelvra-php82-fpm-alice.a.example.service";
const char* kShared = "kelvra-php82-fpm-alice.service";
const char* kOther = "kelvra-php83-fpm-alice.service";

TEST_F(PHPBed, PoolsRunAsUnitsInTheAccountSliceWithTheirOwnSettings) {
  BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose(kOwn);
  EXPECT_NE(bed().ReadFile("/etc/kelvra/php-policy.yaml"), "");
  for (const char* unit : {kOwn, kShared, kOther}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(prop(unit, "ActiveState"), "active") << diagnose(unit);
    EXPECT_EQ(prop(unit, "UnitFileState"), "enabled");
    EXPECT_EQ(prop(unit, "Slice"), "kelvra-alice.slice");
    // systemd's own verifier has nothing to say about the rendered unit.
    BedResult v = bed().Exec({"systemd-analyze", "verify", std::string("/etc/systemd/system/") + unit});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.err, "");
  }

  // php-fpm accepts every rendered pool, drop-in include and ini directory included.
  for (const char* pool : {"82/alice.a.example", "82/alice", "83/alice"}) {
    SCOPED_TRACE(pool);
    std::string p(pool);
    std::string key = p.substr(0, 2), name = p.substr(3);
    BedResult t = bed().Exec({"env", "PHP_INI_SCAN_DIR=/opt/kelvra/php/" + key + "/etc/conf.d:/etc/kelvra/php/" + p + ".d",
                              "/opt/kelvra/php/" + key + "/sbin/php-fpm", "-t", "--fpm-config",
                              "/etc/kelvra/php/" + p + ".conf"});
    EXPECT_EQ(t.status, 0) << t.out << t.err;
  }
  EXPECT_NE(bed().ReadFile("/etc/kelvra/php/82/alice.a.example.conf").find("include = /opt/kelvra/php/82/etc/fpm.d/*.conf"),
            std::string::npos);

  // The site's own pool: its memory limit, the opcache it asked for and the
  // startup setting; the account's shared pool runs with the defaults.
  EXPECT_EQ(fetch("/run/kelvra/php/alice.a.example-82.sock", kInfo), "384M|/home/alice:/tmp|opcache|64|alice");
  EXPECT_EQ(fetch("/run/kelvra/php/alice-82.sock", "/home/alice/domains/b.example/public_html/info.php"),
            "256M|/home/alice:/tmp|none||alice");
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/php/82/alice.a.example.d/10-kelvra-extensions.ini").ends_with(
                "zend_extension=opcache.so\n"),
            true);

  // Nothing changed: nothing restarts.
  restarts();
  std::string sharedPID = prop(kShared, "MainPID");
  ASSERT_EQ(reconcile().status, 0);
  EXPECT_EQ(restarts(), std::vector<std::string>{});

  // A changed override restarts the site's own unit only.
  setSite("a.example", "82", "php_overrides:\n  memory_limit: 320M\nphp_extensions:\n  - opcache\n");
  ASSERT_EQ(reconcile().status, 0);
  EXPECT_EQ(restarts(), std::vector<std::string>{std::string("restart ") + kOwn});
  EXPECT_EQ(prop(kShared, "MainPID"), sharedPID);
  EXPECT_EQ(fetch("/run/kelvra/php/alice.a.example-82.sock", kInfo), "320M|/home/alice:/tmp|opcache|128|alice");

  // The last site on 8.3 leaves: its unit is stopped, disabled and deleted.
  ASSERT_EQ(bed().Sh("rm /etc/kelvra/domains/c.example.yaml").status, 0);
  ASSERT_EQ(reconcile().status, 0);
  EXPECT_EQ(bed().Sh(std::string("test -e /etc/systemd/system/") + kOther).status, 1);
  EXPECT_EQ(prop(kOther, "ActiveState"), "inactive");
  EXPECT_EQ(bed().Sh("ls -A /etc/kelvra/php/83").out, "");
}

// The opcache probe through the pools' own sockets: the site's pool loads
// opcache, the account's shared pool does not (Debian's opcache ini is
// gone here). A second request through cgi-fcgi sees the same cache.
TEST_F(PHPBed, TheOpcacheProbeMeasuresEachPool) {
  setSite("a.example", "82", "php_extensions:\n  - opcache\n");
  ASSERT_EQ(reconcile().status, 0);
  fetch("/run/kelvra/php/alice.a.example-82.sock", kInfo);  // something in the cache
  BedResult r = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "--json", "testbed", "php-opcache"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::string flat;
  for (char c : r.out)
    if (c != ' ' && c != '\n') flat += c;
  EXPECT_NE(flat.find(R"({"pool":"alice","php":"82","enabled":false,"hits":0,"misses":0,"hit_rate":0})"),
            std::string::npos)
      << r.out;
  // The site's pool has compiled the page fetched above.
  EXPECT_NE(flat.find(R"({"pool":"alice.a.example","php":"82","enabled":true,)"), std::string::npos) << r.out;
  EXPECT_EQ(flat.find(R"("pool":"alice.a.example","php":"82","enabled":true,"hits":0,"misses":0)"), std::string::npos)
      << r.out;
  // The probe left no script behind.
  EXPECT_EQ(bed().Sh("ls -A /home/alice | grep kelvra-opcache").out, "");

  // cgi-fcgi agrees on whether opcache runs in each pool.
  bed().WriteFile("/home/alice/domains/b.example/public_html/oc.php",
                  "<?php echo function_exists('opcache_get_status') && opcache_get_status(false) ? 'on' : 'off';");
  bed().Sh("cp /home/alice/domains/b.example/public_html/oc.php /home/alice/domains/a.example/public_html/oc.php");
  EXPECT_EQ(fetch("/run/kelvra/php/alice.a.example-82.sock", "/home/alice/domains/a.example/public_html/oc.php"), "on");
  EXPECT_EQ(fetch("/run/kelvra/php/alice-82.sock", "/home/alice/domains/b.example/public_html/oc.php"), "off");
}

// The site operations end to end through the test-bed binary (Debian 12's
// 8.2 stands for every series): an override and an extension give a site a
// pool of its own that really applies them, a narrower policy takes the
// override back out of the pool, and php.requires measures the site with the
// real interpreter and its scan directory, following an extension from
// "not allowed" through "enable" to loaded.
TEST_F(PHPBed, SiteOverridesExtensionsAndRequirementsOnRealPHP82) {
  const std::string root = "/home/alice/domains/d.example/public_html";
  // Back as the other tests expect it.
  Undo back([&] {
    for (std::vector<std::string> args : {std::vector<std::string>{"php", "policy", "set", "memory_limit", "--max", "512M"},
                                          std::vector<std::string>{"php", "policy", "ext-deny", "intl"}}) {
      args.insert(args.begin(), {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary()});
      BedResult r = bed().Exec(args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    bed().Sh("test ! -e /root/20-intl.ini || mv /root/20-intl.ini /etc/php/8.2/fpm/conf.d/20-intl.ini; "
             "rm -f /etc/kelvra/domains/d.example.yaml /var/lib/kelvra/wp/registry.json");
    EXPECT_EQ(reconcile().status, 0);
  });
  ASSERT_EQ(bed().Sh("set -e\ninstall -d -o alice -g alice " + root + "\ncp " + kInfo + " " + root + "/info.php\n"
                     "mkdir -p " + root + "/wp-content/plugins/woocommerce " + root +
                     "/wp-content/plugins/redis-cache/redis-cache.php " + root + "/wp-content/plugins/w3-total-cache\n"
                     "echo '<?php' > " + root + "/wp-content/plugins/woocommerce/woocommerce.php\n"
                     "ln -s /nowhere " + root + "/wp-content/plugins/w3-total-cache/w3-total-cache.php\n"
                     // intl stays shipped but is no longer loaded by Debian's own ini.
                     "mv /etc/php/8.2/fpm/conf.d/20-intl.ini /root/20-intl.ini\n")
                .status,
            0);
  bed().WriteFile("/var/lib/kelvra/wp/registry.json", R"({"sites":{"d":{"domain":"d.example","account":"alice"}}})");
  setSite("d.example", "82", "");
  auto op = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary()});
    BedResult r = bed().Exec(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  };
  const std::string sock = "/run/kelvra/php/alice.d.example-82.sock";
  op({"php", "override", "set", "d.example", "memory_limit", "512M"});
  op({"php", "ext", "enable", "d.example", "opcache"});
  EXPECT_EQ(fetch(sock, root + "/info.php").substr(0, 29), "512M|/home/alice:/tmp|opcache");

  // The administrator lowers the max: the pool falls back to the default,
  // and the view lists the stored override as refused.
  op({"php", "policy", "set", "memory_limit", "--max", "256M"});
  EXPECT_EQ(fetch(sock, root + "/info.php").substr(0, 5), "256M|");
  EXPECT_NE(op({"--json", "php", "override", "list", "d.example"}).find("\"refused\""), std::string::npos);

  // Requirements: intl is shipped but not allowed, soap is shipped by no
  // build, the rest is loaded; a directory and a dangling link are no markers.
  std::string out = op({"php", "requires", "d.example"});
  EXPECT_NE(out.find("d.example (PHP 8.2) — WordPress, WooCommerce\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  yes mbstring   WooCommerce"), std::string::npos) << out;
  EXPECT_NE(out.find("  yes mysqli     WordPress"), std::string::npos) << out;
  EXPECT_NE(out.find("  no  intl       WooCommerce                  PHP 8.2 on this node does not load intl for this site\n"
                     "      a PHP build on this node has intl and the node's PHP policy does not allow it"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("      no PHP build on this node ships soap;"), std::string::npos) << out;
  op({"php", "policy", "ext-allow", "intl"});
  out = op({"php", "requires", "d.example"});
  EXPECT_NE(out.find("      switch it on: `kelvctl php ext enable d.example intl`"), std::string::npos) << out;
  op({"php", "ext", "enable", "d.example", "intl"});
  out = op({"php", "requires", "d.example"});
  EXPECT_NE(out.find("  yes intl       WooCommerce"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvra::testing
