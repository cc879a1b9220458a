// The firewall against real web servers in the daemon test bed: Debian's
// Apache 2.4 with ModSecurity 2 and nginx with the ModSecurity 3 connector,
// both with Debian's CRS (filed under the node's CRS 3.3.4), in whichever
// releases the image holds: the nginx release the tests expect is the one
// the bed runs. The suite
// builds a local `file:` repository of wrapper packages holding Debian's
// modules and rules under this system's paths and names, so the reconcile
// installs them with real apt-get and switches them on with real a2enmod and
// nginx's load file. The web servers' configuration that includes the
// rendered files is the suite's own (the web role's vhosts have their own
// tests); the requests are real, sent with curl inside the bed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

class WAFInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    BedResult v = bed.Sh("nginx -v 2>&1 | sed -n 's|^nginx version: nginx/\\([0-9.]*\\).*|\\1|p'");
    nginx() = std::string(base::ascii::TrimSpace(v.out));
    ASSERT_FALSE(nginx().empty()) << "nginx -v: " << v.out << v.err;
    bed.WriteFile("/srv/mkwaf.sh", R"(set -e
nginx=$1  # the release the bed runs
mk() {  # name version dir
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: t <t@t>\nDescription: bed wrapper\n' $1 $2 > $3/DEBIAN/control
  dpkg-deb -Zgzip --build $3 /srv/wafrepo/$1_$2_all.deb >/dev/null
}
rm -rf /srv/wafrepo /srv/wafbuild; mkdir -p /srv/wafrepo /srv/wafbuild
d=/srv/wafbuild/ms2; mkdir -p $d/DEBIAN $d/usr/lib/kelvra/modsecurity2 $d/etc/apache2/mods-available $d/usr/share/kelvra/modsecurity2
cp /usr/lib/apache2/modules/mod_security2.so $d/usr/lib/kelvra/modsecurity2/
printf '# Depends: unique_id\nLoadModule security2_module /usr/lib/kelvra/modsecurity2/mod_security2.so\n' > $d/etc/apache2/mods-available/kelvra_security2.load
cp /etc/modsecurity/unicode.mapping $d/usr/share/kelvra/modsecurity2/
mk kelvra-modsecurity2 2.9.14+kelvra1 $d
d=/srv/wafbuild/crs; mkdir -p $d/DEBIAN $d/opt/kelvra/crs/3.3.4/rules
cp /usr/share/modsecurity-crs/rules/* $d/opt/kelvra/crs/3.3.4/rules/
cp /etc/modsecurity/crs/crs-setup.conf $d/opt/kelvra/crs/3.3.4/crs-setup.conf
mk kelvra-crs 3.3.4-kelvra2 $d
d=/srv/wafbuild/ms3; mkdir -p $d/DEBIAN $d/usr/lib/kelvra/nginx-modsecurity $d/usr/share/kelvra/nginx-modsecurity
cp /usr/lib/nginx/modules/ngx_http_modsecurity_module.so $d/usr/lib/kelvra/nginx-modsecurity/
echo $nginx > $d/usr/share/kelvra/nginx-modsecurity/nginx-version
cp /etc/modsecurity/unicode.mapping $d/usr/share/kelvra/nginx-modsecurity/
mk kelvra-nginx-modsecurity 3.0.9+nginx$nginx+kelvra1 $d
cd /srv/wafrepo; : > Packages
for f in *.deb; do
  dpkg-deb -f $f >> Packages
  printf 'Filename: ./%s\nSize: %s\nSHA256: %s\n\n' $f $(stat -c %s $f) $(sha256sum $f | cut -d' ' -f1) >> Packages
done
)");
    BedResult r = bed.Sh(
        "set -e; mkdir -p /srv/aside; mv /etc/apt/sources.list /etc/apt/sources.list.d/* /srv/aside/ 2>/dev/null || true;"
        "echo 'deb [trusted=yes] file:/srv/wafrepo ./' > /etc/apt/sources.list.d/kv-waf.list;"
        "bash /srv/mkwaf.sh " + nginx() + "; apt-get update -qq;"
        // Debian's own switches for the same modules are set aside.
        "rm -f /etc/apache2/mods-enabled/security2.* /etc/apache2/mods-enabled/unique_id.load "
        "/etc/nginx/modules-enabled/50-mod-http-modsecurity.conf;"
        "mkdir -p /etc/kelvra/domains /var/www/html; echo hello > /var/www/html/index.html");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() { reset(); }
  void SetUp() override { reset(); }
  // The bed as the suite made it: no web server running, no firewall package
  // installed or switched on, the websites' own settings and the audit log
  // empty.
  static void reset() {
    bed().Sh(
        "systemctl stop apache2 nginx; rm -f /etc/nginx/modules-enabled/50-kelvra-modsecurity.conf "
        "/etc/apache2/mods-enabled/kelvra_security2.load /etc/apache2/mods-enabled/unique_id.load;"
        "apt-mark unhold kelvra-modsecurity2 kelvra-crs kelvra-nginx-modsecurity >/dev/null 2>&1;"
        "dpkg --purge kelvra-nginx-modsecurity kelvra-modsecurity2 kelvra-crs >/dev/null 2>&1;"
        "rm -rf /etc/kelvra/rendered/waf; f=/var/log/kelvra/waf/modsec_audit.log; [ ! -e $f ] || : > $f;"
        "printf 'name: a.test\\naccount: web1\\n' > /etc/kelvra/domains/a.test.yaml;"
        "printf 'name: b.test\\naccount: web1\\n' > /etc/kelvra/domains/b.test.yaml; true");
  }

  static Bed& bed() { return Bed::Shared(); }
  // The release of the bed's nginx, as `nginx -v` prints it there.
  static std::string& nginx() {
    static std::string release;
    return release;
  }
  static void node(const std::string& webserver, const std::string& mode) {
    bed().WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles: []\nwebserver: " + webserver +
                                                 "\nipv4: 127.0.0.1\nwaf:\n  mode: " + mode +
                                                 "\n  crs_version: 3.3.4\n");
  }
  static BedResult kelvctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  // The firewall blocking on Apache, reconciled, and Apache's configuration
  // for a.test and b.test including what it rendered: the reconcile's result.
  static BedResult apacheBlocking() {
    node("apache", "block");
    BedResult r = kelvctl({"testbed", "waf-reconcile", "--json"});
    if (r.status != 0) return r;
    bed().WriteFile("/etc/apache2/conf-enabled/kelvra-waf.conf", "Include /etc/kelvra/rendered/waf/main.conf\n");
    bed().WriteFile("/etc/apache2/sites-enabled/000-default.conf",
                    "<VirtualHost *:80>\n  ServerName a.test\n  DocumentRoot /var/www/html\n"
                    "  IncludeOptional /etc/kelvra/rendered/waf/domains/a.test.conf\n</VirtualHost>\n"
                    "<VirtualHost *:80>\n  ServerName b.test\n  DocumentRoot /var/www/html\n"
                    "  IncludeOptional /etc/kelvra/rendered/waf/domains/b.test.conf\n</VirtualHost>\n");
    return r;
  }
  static void startApache() {
    BedResult t = bed().Sh("apache2ctl -t 2>&1");
    ASSERT_EQ(t.status, 0) << t.out << bed().ReadFile("/etc/kelvra/rendered/waf/main.conf");
    ASSERT_EQ(bed().Sh("systemctl restart apache2").status, 0) << bed().Diagnose("apache2");
  }
  static std::string status(const std::string& host, const std::string& query) {
    return bed()
        .Sh("curl -s -o /dev/null -w '%{http_code}' -H 'Host: " + host + "' 'http://127.0.0.1/" + query + "'")
        .out;
  }
  // The ids of the rules the first JSON hit lists.
  static std::vector<std::string> rulesOf(const std::string& json) {
    size_t at = json.find("\"rules\":");
    if (at == std::string::npos) return {};
    at = json.find('[', at) + 1;
    size_t end = json.find(']', at);
    std::vector<std::string> out;
    std::string id;
    for (size_t i = at; i <= end; ++i) {
      if (json[i] >= '0' && json[i] <= '9') {
        id += json[i];
      } else if (!id.empty()) {
        out.push_back(id);
        id.clear();
      }
    }
    return out;
  }
  static constexpr const char* kAttack = "?q=%3Cscript%3Ealert(1)%3C/script%3E";
};

TEST_F(WAFInBed, ApacheWithModSecurity2) {
  BedResult r = apacheBlocking();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"changed\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"apache\": true"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("installing ModSecurity 2.9.14 for Apache ..."), std::string::npos) << r.err;
  EXPECT_EQ(bed().Sh("dpkg-query -W -f '${Version}' kelvra-modsecurity2 kelvra-crs").out,
            "3.3.4-kelvra22.9.14+kelvra1");  // by package name
  EXPECT_EQ(bed().Sh("ls /etc/apache2/mods-enabled/ | grep -E 'kelvra|unique'").out,
            "kelvra_security2.load\nunique_id.load\n");
  EXPECT_EQ(bed().Sh("stat -c '%a %U:%G' /var/lib/kelvra/waf /var/lib/kelvra/waf/tmp /var/log/kelvra/waf "
                     "/var/log/kelvra/waf/modsec_audit.log")
                .out,
            "710 root:www-data\n700 www-data:www-data\n700 root:root\n600 root:root\n");

  ASSERT_NO_FATAL_FAILURE(startApache());
  BedResult check = kelvctl({"testbed", "waf-check", "--json"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("\"modsec2_check\": \"\""), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("\"modsec2_running\": true"), std::string::npos) << check.out;

  EXPECT_EQ(status("a.test", ""), "200");
  EXPECT_EQ(status("a.test", kAttack), "403");
  BedResult hits = kelvctl({"waf", "hits", "--domain", "a.test", "--json"});
  ASSERT_EQ(hits.status, 0) << hits.err;
  EXPECT_NE(hits.out.find("\"action\": \"blocked\""), std::string::npos) << hits.out;
  std::vector<std::string> fired = rulesOf(hits.out);
  ASSERT_FALSE(fired.empty()) << hits.out << bed().ReadFile("/var/log/kelvra/waf/modsec_audit.log");
  EXPECT_NE(std::find(fired.begin(), fired.end(), "949110"), fired.end()) << hits.out;
  EXPECT_NE(hits.out.find("\"score\": "), std::string::npos) << hits.out;
  EXPECT_NE(hits.out.find("\"severity\": \"crit\""), std::string::npos) << hits.out;

  // One website in detect: the request passes and is listed as would-block.
  ASSERT_EQ(kelvctl({"waf", "domain", "set", "a.test", "--mode", "detect"}).status, 0);
  ASSERT_EQ(kelvctl({"testbed", "waf-reconcile"}).status, 0);
  ASSERT_EQ(bed().Sh("systemctl reload apache2").status, 0);
  EXPECT_EQ(status("a.test", kAttack), "200");
  hits = kelvctl({"waf", "hits", "--domain", "a.test", "--limit", "1", "--json"});
  EXPECT_NE(hits.out.find("\"action\": \"would-block\""), std::string::npos) << hits.out;

  // Back to block, with the rules that fired excluded for the website.
  ASSERT_EQ(kelvctl({"waf", "domain", "set", "a.test", "--mode", "node"}).status, 0);
  for (const std::string& id : fired) {
    if (id == "949110" || std::stoll(id) >= 980000) continue;
    BedResult ex = kelvctl({"waf", "rule", "exclude", id, "--domain", "a.test"});
    ASSERT_EQ(ex.status, 0) << ex.out << ex.err;
    EXPECT_NE(ex.out.find("Rule " + id + " no longer fires on a.test."), std::string::npos) << ex.out;
  }
  ASSERT_EQ(kelvctl({"testbed", "waf-reconcile"}).status, 0);
  ASSERT_EQ(bed().Sh("systemctl reload apache2").status, 0);
  EXPECT_EQ(status("a.test", kAttack), "200") << bed().ReadFile("/etc/kelvra/rendered/waf/domains/a.test.conf");
  EXPECT_EQ(status("b.test", kAttack), "403");  // the other website still refuses it
  hits = kelvctl({"waf", "hits", "--domain", "a.test", "--json"});
  EXPECT_NE(hits.out.find("\"excluded\": ["), std::string::npos) << hits.out;
}

TEST_F(WAFInBed, NginxWithTheModSecurity3Connector) {
  // Apache has blocked a request on a.test first: the hits read both servers'
  // entries from the one audit log, and switching to nginx switches the
  // module off in Apache.
  {
    BedResult r = apacheBlocking();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NO_FATAL_FAILURE(startApache());
    ASSERT_EQ(status("a.test", kAttack), "403");
  }
  bed().Sh("systemctl stop apache2");
  node("nginx", "block");
  BedResult r = kelvctl({"testbed", "waf-reconcile", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"nginx\": true"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("installing ModSecurity 3.0.16 for nginx " + nginx() + " ..."), std::string::npos)
      << r.err;
  // The node-wide reconcile of the operations above holds every Kelvra package; the connector is held here.
  EXPECT_NE(bed().Sh("apt-mark showhold").out.find("kelvra-nginx-modsecurity\n"), std::string::npos);
  EXPECT_EQ(bed().ReadFile("/etc/nginx/modules-enabled/50-kelvra-modsecurity.conf").find("load_module "),
            std::string("# Kelvra \u2014 written by kelvctl while the website firewall is on for this server.\n"
                        "# Removed by `kelvctl waf set --mode off`; the package kelvra-nginx-modsecurity\n"
                        "# refuses to be removed while this file exists.\n")
                .size());
  EXPECT_EQ(bed().Sh("ls /etc/apache2/mods-enabled/ | grep kelvra").out, "");  // switched off in Apache

  bed().WriteFile("/etc/nginx/conf.d/kelvra-waf.conf", "modsecurity_rules_file /etc/kelvra/rendered/waf/main.conf;\n");
  bed().WriteFile("/etc/nginx/sites-enabled/default",
                  "server {\n  listen 80 default_server;\n  server_name a.test b.test;\n  root /var/www/html;\n"
                  "  modsecurity on;\n}\n");
  BedResult t = bed().Sh("nginx -t 2>&1");
  ASSERT_EQ(t.status, 0) << t.out << bed().ReadFile("/etc/kelvra/rendered/waf/main.conf");
  ASSERT_EQ(bed().Sh("systemctl restart nginx").status, 0) << bed().Diagnose("nginx");
  BedResult check = kelvctl({"testbed", "waf-check", "--json"});
  EXPECT_NE(check.out.find("\"modsec3_check\": \"\""), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("\"modsec3_stale\": false"), std::string::npos) << check.out;

  EXPECT_EQ(status("b.test", ""), "200");
  EXPECT_EQ(status("b.test", kAttack), "403");
  BedResult hits = kelvctl({"waf", "hits", "--json"});
  ASSERT_EQ(hits.status, 0) << hits.err;
  EXPECT_NE(hits.out.find("\"domain\": \"b.test\""), std::string::npos) << hits.out;
  EXPECT_NE(hits.out.find("\"domain\": \"a.test\""), std::string::npos) << hits.out;  // Apache's entries
  EXPECT_NE(hits.out.find("\"action\": \"blocked\""), std::string::npos) << hits.out;

  // A connector built for another nginx release is refused before nginx sees it.
  bed().Sh("echo 0.9.9 > /usr/share/kelvra/nginx-modsecurity/nginx-version");
  check = kelvctl({"testbed", "waf-check", "--json"});
  EXPECT_NE(check.out.find("built for nginx 0.9.9 and this server runs nginx " + nginx()), std::string::npos)
      << check.out;
  bed().Sh("echo " + nginx() + " > /usr/share/kelvra/nginx-modsecurity/nginx-version");

  // Off: the load file goes, the rendered files go, the audit log stays.
  node("nginx", "off");
  r = kelvctl({"testbed", "waf-reconcile", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"nginx\": true"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("ls /etc/nginx/modules-enabled/50-kelvra-modsecurity.conf /etc/kelvra/rendered/waf 2>&1 | "
                     "grep -c 'No such'")
                .out,
            "2\n");
  EXPECT_EQ(bed().Sh("test -s /var/log/kelvra/waf/modsec_audit.log").status, 0);
}

}  // namespace
}  // namespace kelvra::testing
