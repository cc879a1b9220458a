// The web role's reconcile against the real nginx, Apache and systemd of the
// daemon test bed, run through the test-bed binary's node-wide reconcile.
// A wrapper in front of systemctl records every call the reconcile makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sys/render.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/testsupport.hpp"
#include "web/fixtures_testing.hpp"
#include "web/nginx.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kCallLog = "/run/kelvra-test-systemctl.log";

class WebBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    // What the web role's set-up does before the first reconcile.
    ASSERT_EQ(b.Sh("rm -f /etc/nginx/sites-enabled/default").status, 0);
    // As the package lays it out: the web servers reach the ACME web root and
    // the pages below it (the node lock alone would make it 0700).
    ASSERT_EQ(b.Sh("install -d -m 0755 /var/lib/kelvra").status, 0);
    b.WriteFile("/usr/local/sbin/systemctl",
                std::string("#!/bin/sh\necho \"$(cat /proc/$PPID/comm) $*\" >> ") + kCallLog +
                    "\nexec /usr/bin/systemctl \"$@\"\n",
                0755);
    // A PHP series for the sites to name (the reconcile only looks for the binary).
    b.WriteFile("/opt/kelvra/php/84/sbin/php-fpm", "#!/bin/sh\n", 0755);
    b.WriteFile("/etc/kelvra/accounts/alice.yaml",
                "username: alice\ntype: user\nstate: active\n"
                "limits:\n  cpu_percent: 100\n  memory_mb: 512\n  tasks_max: 200\n  io_weight: 100\n"
                "  disk_mb: 0\n  inodes: 0\n  php_workers: 0\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    b.WriteFile("/etc/kelvra/domains/a.example.yaml",
                "name: a.example\naccount: alice\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  }
  // The suite's site and account go, and a reconcile on nginx takes their
  // files away and leaves nginx serving nothing, as the other suites of
  // the bed expect to find it.
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Sh("rm -f /etc/kelvra/domains/a.example.yaml /etc/kelvra/accounts/alice.yaml /usr/local/sbin/systemctl " +
         std::string(kCallLog));
    // nginx_apache brought the firewall's door to Apache, with the ruleset.
    b.Sh("nft flush ruleset; rm -f /etc/nftables.conf");
    b.WriteFile("/etc/kelvra/node.yaml", "hostname: web1.example\nroles:\n  - web\nwebserver: nginx\n"
                                         "ipv4: 127.0.0.1\nips:\n  - address: 127.0.0.1\n    type: shared\n"
                                         "default_php: \"84\"\nacme_email: \"\"\n");
    BedResult r = b.Exec({"env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary(), "testbed", "web-reconcile"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    b.Sh("rm -rf /opt/kelvra/php/84 /etc/kelvra/node.yaml");
  }

  Bed& bed() { return Bed::Shared(); }

  // The bed's fail2ban lacks python3-systemd, so the journal-reading sshd
  // jail is off: fail2ban then keeps running and a second run starts nothing.
  void setNode(const std::string& provider) {
    bed().WriteFile("/etc/kelvra/node.yaml", "hostname: web1.example\nroles:\n  - web\nwebserver: " + provider +
                                                 "\nipv4: 127.0.0.1\nips:\n  - address: 127.0.0.1\n    type: shared\n"
                                                 "default_php: \"84\"\nacme_email: \"\"\n"
                                                 "firewall:\n  watch:\n    disabled:\n      - sshd\n");
  }
  BedResult reconcile() {
    return bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "web-reconcile"});
  }
  // The systemctl calls of the reconcile since the last look (not those that
  // systemctl itself makes through Debian's init-script helpers).
  std::vector<std::string> calls() {
    std::string log = bed().ReadFile(kCallLog);
    bed().Sh(std::string("rm -f ") + kCallLog);
    std::vector<std::string> out;
    size_t pos = 0;
    const std::string caller = "kelvctl-testbed ";
    while (pos < log.size()) {
      size_t nl = log.find('\n', pos);
      std::string line = log.substr(pos, nl - pos);
      if (line.starts_with(caller)) out.push_back(line.substr(caller.size()));
      pos = nl == std::string::npos ? log.size() : nl + 1;
    }
    return out;
  }
  // (Not daemon-reload: a step may read its units again without restarting anything.)
  static std::vector<std::string> bounces(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls)
      for (const char* verb : {"restart ", "reload-or-restart ", "try-restart ", "start "})
        if (c.starts_with(verb)) out.push_back(c);
    return out;
  }
  std::string active(const std::string& unit) {
    std::string s = bed().Exec({"/usr/bin/systemctl", "is-active", unit}).out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string diagnose() { return bed().Diagnose("nginx.service") + bed().Diagnose("apache2.service"); }
};

TEST_F(WebBed, EveryProviderPassesTheRealCheckersAndASecondRunTouchesNothing) {
  struct Case {
    std::string provider;
    bool nginx, apache;
  } cases[] = {{"nginx", true, false}, {"apache", false, true}, {"nginx_apache", true, true}, {"bogus", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    setNode(c.provider);
    BedResult r = reconcile();
    ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
    if (c.nginx) {
      BedResult t = bed().Exec({"nginx", "-t"});
      EXPECT_EQ(t.status, 0) << t.err;
    }
    if (c.apache) {
      BedResult t = bed().Exec({"apachectl", "configtest"});
      EXPECT_EQ(t.status, 0) << t.err;
    }
    EXPECT_EQ(active("nginx.service"), c.nginx ? "active" : "inactive") << diagnose();
    EXPECT_EQ(active("apache2.service"), c.apache ? "active" : "inactive") << diagnose();
    // The site's own file on each side the provider uses, and nothing else.
    EXPECT_EQ(bed().Sh("ls -A /etc/kelvra/rendered/nginx").out, c.nginx ? "a.example.conf\n" : "");
    EXPECT_EQ(bed().Sh("ls -A /etc/kelvra/rendered/apache").out, c.apache ? "a.example.conf\n" : "");
    if (c.apache) {
      EXPECT_EQ(bed().ReadFile("/etc/apache2/ports.conf"),
                c.nginx ? "# Kelvra — gegenereerd door kelvctl.\nListen 127.0.0.80:81\n"
                        : "# Kelvra — gegenereerd door kelvctl.\nListen 80\n<IfModule ssl_module>\n\tListen 443\n</IfModule>\n");
    }

    calls();
    r = reconcile();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(bounces(calls()), std::vector<std::string>{});
    EXPECT_EQ(bed().Sh("ls /etc/kelvra/rendered/*.reload-pending 2>/dev/null").out, "");
  }
}

// The serving probe of the web server switch against the real servers.
TEST_F(WebBed, TheServingProbeAsksTheRealServers) {
  auto serving = [&] {
    return bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "web-serving"});
  };
  setNode("nginx_apache");
  ASSERT_EQ(reconcile().status, 0) << diagnose();
  BedResult r = serving();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(bed().Exec({"/usr/bin/systemctl", "stop", "apache2.service"}).status, 0);
  r = serving();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("apache2.service is not active"), std::string::npos) << r.out << r.err;

  setNode("apache");
  ASSERT_EQ(reconcile().status, 0) << diagnose();
  r = serving();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(bed().Exec({"/usr/bin/systemctl", "stop", "apache2.service"}).status, 0);
  r = serving();
  EXPECT_NE(r.err.find("apache2.service is not active"), std::string::npos) << r.out << r.err;
}

TEST_F(WebBed, NginxClosesUnknownNamesAndServesTheACMEChallenge) {
  setNode("nginx");
  BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
  bed().WriteFile("/var/lib/kelvra/acme/.well-known/acme-challenge/t0ken", "t0ken.thumbprint");

  BedResult acme = bed().HostNet({"curl", "-sS", "--max-time", "10", "--retry", "20", "--retry-delay", "0",
                                  "--retry-connrefused", "-H", "Host: nowhere.example",
                                  "http://127.0.0.1/.well-known/acme-challenge/t0ken"});
  EXPECT_EQ(acme.out, "t0ken.thumbprint") << acme.err << diagnose();

  // 444: the connection is closed without an answer.
  BedResult closed = bed().HostNet({"curl", "-sS", "--max-time", "10", "-H", "Host: nowhere.example",
                                    "http://127.0.0.1/"});
  EXPECT_EQ(closed.status, 52) << closed.out << closed.err;
  EXPECT_NE(closed.err.find("Empty reply from server"), std::string::npos) << closed.err;
}

// A changed file and a failing nginx -t: the marker stays and nginx keeps its
// old configuration; once the cause is gone, the next run reloads although
// it renders nothing new.
TEST_F(WebBed, AFailedConfigurationTestIsReloadedByTheNextRun) {
  setNode("nginx");
  ASSERT_EQ(reconcile().status, 0);
  std::string global = bed().ReadFile("/etc/nginx/conf.d/kelvra.conf");
  Undo back([&] {
    bed().Sh("rm -f /etc/kelvra/templates/custom/nginx/global.conf.tmpl /etc/nginx/conf.d/zz-broken.conf");
    EXPECT_EQ(reconcile().status, 0) << diagnose();
  });
  bed().WriteFile("/etc/kelvra/templates/custom/nginx/global.conf.tmpl", global + "# changed by the administrator\n");
  bed().WriteFile("/etc/nginx/conf.d/zz-broken.conf", "this is not nginx;\n");
  calls();

  BedResult r = reconcile();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("nginx -t failed: "), std::string::npos) << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/rendered/nginx.reload-pending"),
            "written by a reconcile that has not reloaded nginx yet\n");
  EXPECT_EQ(bounces(calls()), std::vector<std::string>{});
  EXPECT_EQ(active("nginx.service"), "active");

  ASSERT_EQ(bed().Sh("rm /etc/nginx/conf.d/zz-broken.conf").status, 0);
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
  EXPECT_EQ(bounces(calls()), std::vector<std::string>{"reload-or-restart nginx"});
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/rendered/nginx.reload-pending"), "");

  ASSERT_EQ(reconcile().status, 0);
  EXPECT_EQ(bounces(calls()), std::vector<std::string>{});
}

// The web-application and MTA-STS hosts, rendered from fixture data in the
// form the installed nginx speaks, pass both servers' checkers.
TEST_F(WebBed, WebappAndMTASTSHostsPassTheCheckers) {
  setNode("nginx_apache");
  ASSERT_EQ(reconcile().status, 0) << diagnose();
  Undo gone([&] { bed().Sh("rm -f /etc/nginx/conf.d/zz-*.conf /etc/apache2/conf-enabled/zz-*.conf"); });
  // The web applications' own step makes their log directory.
  ASSERT_EQ(bed().Sh("mkdir -p /var/log/kelvra/webapps /etc/kelvra/ssl/tls.example && cd /etc/kelvra/ssl/tls.example && "
                     "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=tls.example -days 2 "
                     "-keyout privkey.pem -out fullchain.pem 2>/dev/null")
                .status,
            0);
  BedResult v = bed().Exec({"nginx", "-v"});
  const bool directive = web::http2Directive(web::parseNginxVersion(v.err));
  auto webapps = sys::RenderTemplate("webapps/nginx.conf.tmpl", web::webappsFixture(directive));
  auto mtasts = sys::RenderTemplate("mtasts/nginx.conf.tmpl", web::mtaStsFixtureData(directive));
  ASSERT_TRUE(webapps && mtasts);
  bed().WriteFile("/etc/nginx/conf.d/zz-webapps.conf", *webapps);
  bed().WriteFile("/etc/nginx/conf.d/zz-mtasts.conf", *mtasts);
  BedResult t = bed().Exec({"nginx", "-t"});
  EXPECT_EQ(t.status, 0) << t.err << *webapps << *mtasts;

  auto apacheWebapps = sys::RenderTemplate("webapps/apache.conf.tmpl", web::webappsFixture(false));
  auto apacheMTASTS = sys::RenderTemplate("mtasts/apache.conf.tmpl", web::mtaStsFixtureData(false));
  ASSERT_TRUE(apacheWebapps && apacheMTASTS);
  bed().WriteFile("/etc/apache2/conf-enabled/zz-webapps.conf", *apacheWebapps);
  bed().WriteFile("/etc/apache2/conf-enabled/zz-mtasts.conf", *apacheMTASTS);
  t = bed().Exec({"apachectl", "configtest"});
  EXPECT_EQ(t.status, 0) << t.err << *apacheWebapps << *apacheMTASTS;

  // Without phpMyAdmin too (ModSecurity is not loaded here, so WAFOff stays off).
  webapps::webappsVhostValues bare = web::webappsFixture(directive);
  bare.PHPMyAdmin = false;
  for (bool nginx : {true, false}) {
    bare.HTTP2Directive = nginx && directive;
    auto text = sys::RenderTemplate(nginx ? "webapps/nginx.conf.tmpl" : "webapps/apache.conf.tmpl", bare);
    ASSERT_TRUE(text);
    bed().WriteFile(nginx ? "/etc/nginx/conf.d/zz-webapps.conf" : "/etc/apache2/conf-enabled/zz-webapps.conf", *text);
    t = nginx ? bed().Exec({"nginx", "-t"}) : bed().Exec({"apachectl", "configtest"});
    EXPECT_EQ(t.status, 0) << t.err << *text;
  }
}

TEST_F(WebBed, RenderedSlicesPassSystemdAnalyzeVerify) {
  setNode("nginx");
  ASSERT_EQ(reconcile().status, 0);
  std::string slice = bed().ReadFile("/etc/systemd/system/kelvra-alice.slice");
  ASSERT_NE(slice, "");
  TempDir dir;
  std::string path = dir.path() + "/kelvra-alice.slice";
  WriteFile(path, slice);
  EXPECT_EQ(bed().VerifyUnits({path}), "");
  EXPECT_EQ(active("kelvra-alice.slice").empty(), false);
}

}  // namespace
}  // namespace kelvra::testing
