// Site virtual hosts against the real nginx, Apache and php-fpm of the daemon
// test bed: the golden cases pass both checkers, and sites served on loopback
// answer by name, redirect their redirecting aliases, run PHP in the
// account's pool and answer 503 with the brand's page while suspended.
// Debian 12 ships PHP 8.2, laid out as the product's build /opt/kelvra/php/82.
#include <gtest/gtest.h>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "web/nginx.hpp"
#include "web/vhost_fixtures_testing.hpp"

namespace kelvra::testing {
namespace {

class VhostBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(b.Sh(std::string("set -e\n") + kBedPHP82Layout +
                   "rm -f /etc/nginx/sites-enabled/default\n"
                   "install -d -m 0755 /var/lib/kelvra\n"
                   "id carol >/dev/null 2>&1 || useradd -m -U -s /bin/sh carol\n"
                   "id dave >/dev/null 2>&1 || useradd -m -U -s /bin/sh dave\n"
                   "chmod 0711 /home/carol /home/dave\n"
                   "install -d -o carol -g carol /home/carol/tmp /home/carol/logs /home/carol/domains/s.example/public_html\n"
                   "d=/var/lib/kelvra/pages/brands/default; mkdir -p $d\n"
                   "echo 'this account is suspended' > $d/suspended.html; echo 'not here' > $d/404.html\n"
                   "echo 'broken' > $d/50x.html\n"
                   // Certificates of the TLS sites.
                   "for n in s.example shop.example; do mkdir -p /etc/kelvra/ssl/$n; "
                   "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=$n -addext subjectAltName=DNS:$n,DNS:www.$n,DNS:old.example "
                   "-days 2 -keyout /etc/kelvra/ssl/$n/privkey.pem -out /etc/kelvra/ssl/$n/fullchain.pem 2>/dev/null; done\n")
                  .status,
              0);
    b.WriteFile("/home/carol/domains/s.example/public_html/index.php",
                "<?php echo posix_getpwuid(posix_geteuid())['name'], '|', $_SERVER['HTTPS'] ?? '', '|', "
                "$_SERVER['REMOTE_ADDR'], '|', $_SERVER['HTTP_HOST'];\n");
    b.WriteFile("/etc/kelvra/accounts/carol.yaml",
                "username: carol\ntype: user\nstate: active\n"
                "limits:\n  cpu_percent: 100\n  memory_mb: 512\n  tasks_max: 200\n  io_weight: 100\n"
                "  disk_mb: 0\n  inodes: 0\n  php_workers: 3\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    b.WriteFile("/etc/kelvra/accounts/dave.yaml",
                "username: dave\ntype: user\nstate: suspended\n"
                "limits:\n  cpu_percent: 100\n  memory_mb: 512\n  tasks_max: 200\n  io_weight: 100\n"
                "  disk_mb: 0\n  inodes: 0\n  php_workers: 3\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    b.WriteFile("/etc/kelvra/domains/s.example.yaml",
                "name: s.example\naccount: carol\nphp: \"82\"\nssl: true\naliases:\n  - www.s.example\n"
                "  - name: old.example\n    redirect: true\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    b.WriteFile("/etc/kelvra/domains/d.example.yaml",
                "name: d.example\naccount: dave\nphp: \"82\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Sh("rm -f /etc/kelvra/accounts/carol.yaml /etc/kelvra/accounts/dave.yaml /etc/kelvra/domains/s.example.yaml "
         "/etc/kelvra/domains/d.example.yaml");
    // nginx_apache brings the firewall's door to Apache, with the ruleset.
    b.Sh("nft flush ruleset; rm -f /etc/nftables.conf");
    // The suite's own users go with their pools, so another suite can make
    // an account of the same name.
    b.Sh("for u in carol dave; do systemctl stop \"kelvra-php*-fpm-$u.service\"; pkill -KILL -u $u; "
         "userdel -r $u; done 2>/dev/null; true");
  }

  Bed& bed() { return Bed::Shared(); }
  void setNode(const std::string& provider) {
    bed().WriteFile("/etc/kelvra/node.yaml", "hostname: web1.example\nroles:\n  - web\nwebserver: " + provider +
                                                 "\nipv4: 127.0.0.1\nips:\n  - address: 127.0.0.1\n    type: shared\n"
                                                 "default_php: \"82\"\nacme_email: \"\"\n");
  }
  BedResult reconcile() {
    return bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "web-reconcile"});
  }
  std::string diagnose() {
    return bed().Diagnose("nginx.service") + bed().Diagnose("apache2.service") +
           bed().Diagnose("kelvra-php82-fpm-carol.service");
  }
  // curl from the host into the bed's loopback, bounded; `retry` only for
  // answers that must succeed (a failed try writes nothing then).
  BedResult curl(std::vector<std::string> args, bool retry = true) {
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--max-time", "10"};
    if (retry) argv.insert(argv.end(), {"-f", "--retry", "20", "--retry-delay", "0", "--retry-connrefused"});
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().HostNet(argv);
  }
};

TEST_F(VhostBed, GoldenCasesPassBothCheckers) {
  setNode("nginx_apache");
  BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
  const bool directive = web::http2Directive(web::parseNginxVersion(bed().Exec({"nginx", "-v"}).err));
  for (const web::vhostCase& c : web::vhostCases()) {
    SCOPED_TRACE(c.name + " " + c.provider);
    web::vhostTexts t = web::renderVhostCase(c, directive);
    ASSERT_FALSE(t.err);
    if (!t.nginx.empty()) {
      bed().WriteFile("/etc/nginx/conf.d/zz-case.conf", t.nginx);
      BedResult n = bed().Exec({"nginx", "-t"});
      EXPECT_EQ(n.status, 0) << n.err << t.nginx;
    }
    if (!t.apache.empty()) {
      bed().WriteFile("/etc/apache2/conf-enabled/zz-case.conf", t.apache);
      BedResult a = bed().Exec({"apachectl", "configtest"});
      EXPECT_EQ(a.status, 0) << a.err << t.apache;
    }
    bed().Sh("rm -f /etc/nginx/conf.d/zz-case.conf /etc/apache2/conf-enabled/zz-case.conf");
  }
}

TEST_F(VhostBed, SitesAnswerOnLoopbackUnderEveryProvider) {
  for (const char* provider : {"nginx", "apache", "nginx_apache"}) {
    SCOPED_TRACE(provider);
    setNode(provider);
    BedResult r = reconcile();
    ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();

    // The pool's master makes its socket once it is up.
    bed().Sh("for i in $(seq 100); do [ -S /run/kelvra/php/carol-82.sock ] && break; sleep 0.1; done");
    BedResult plain = curl({"--resolve", "www.s.example:80:127.0.0.1", "http://www.s.example/"});
    EXPECT_EQ(plain.out, "carol||127.0.0.1|www.s.example") << plain.err << diagnose();
    // Under nginx_apache Apache learns the client from X-Real-IP and TLS from
    // X-Forwarded-Proto.
    BedResult tls = curl({"--interface", "127.0.0.2", "--resolve", "s.example:443:127.0.0.1", "https://s.example/"});
    EXPECT_EQ(tls.out, "carol|on|127.0.0.2|s.example") << tls.err << diagnose();

    BedResult redirect = curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "--resolve",
                               "old.example:80:127.0.0.1", "http://old.example/x/y?z=1"},
                           false);
    EXPECT_EQ(redirect.out, "301 https://s.example/x/y?z=1") << redirect.err;

    BedResult suspended = curl({"-i", "--resolve", "d.example:80:127.0.0.1", "http://d.example/any/page"}, false);
    EXPECT_NE(suspended.out.find(" 503 "), std::string::npos) << suspended.out;
    EXPECT_NE(suspended.out.find("Retry-After: 3600\r\n"), std::string::npos) << suspended.out;
    EXPECT_NE(suspended.out.find("This website is temporarily unavailable"), std::string::npos) << suspended.out;

    bed().WriteFile("/var/lib/kelvra/acme/.well-known/acme-challenge/t0k", "t0k.print");
    BedResult acme = curl({"--resolve", "d.example:80:127.0.0.1", "http://d.example/.well-known/acme-challenge/t0k"});
    EXPECT_EQ(acme.out, "t0k.print") << acme.err;
  }
}


// Under nginx_apache an account's process never stands in for Apache: she
// cannot bind Apache's port while it restarts (her loop tries all along),
// so carol's visitors' logins and posts reach carol's site alone; she
// cannot reach Apache to name a client address of her choosing; and a
// process that does hold the port, which only root can bind, fails the
// step with its name rather than being taken for Apache.
TEST_F(VhostBed, NoAccountStandsInForOrSpeaksToApacheBehindNginx) {
  Bed& b = bed();
  setNode("nginx");
  Undo putBack([&] {
    b.Sh("systemctl stop ali-squat root-squat 2>/dev/null; systemctl reset-failed ali-squat root-squat 2>/dev/null; "
         "pkill -KILL -u ali; userdel -r ali 2>/dev/null; true");
  });
  BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
  EXPECT_EQ(b.Sh("sysctl -n net.ipv4.ip_unprivileged_port_start").out, "1024\n") << "the node relies on it";

  // Her listener, tried again and again on Apache's address, its old port
  // and every address, writes whatever it is sent to her file; it is up
  // before the switch and stays through Apache's restart.
  ASSERT_EQ(b.Sh("useradd -m ali && systemd-run --quiet --unit=ali-squat --uid=ali sh -c 'while :; do "
                 "for a in 127.0.0.80:81 0.0.0.0:81 127.0.0.1:8080; do socat -u TCP-LISTEN:${a##*:},"
                 "bind=${a%:*},reuseaddr OPEN:/home/ali/heard,creat,append 2>/dev/null & done; sleep 0.05; "
                 "done' && for i in $(seq 50); do ss -ltn | grep -q 127.0.0.1:8080 && break; sleep 0.1; done")
                .status,
            0);
  r = b.Exec({b.Kelvctl(), "webserver", "set", "nginx_apache"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
  EXPECT_EQ(r.err.find("not serving"), std::string::npos) << r.err;
  EXPECT_EQ(b.ReadFile("/etc/apache2/ports.conf"), "# Kelvra — gegenereerd door kelvctl.\nListen 127.0.0.80:81\n");
  EXPECT_NE(b.ReadFile("/etc/apache2/conf-available/kelvra.conf").find("\nRemoteIPHeader X-Real-IP\n"),
            std::string::npos);
  EXPECT_NE(b.Exec({"nft", "list", "chain", "inet", "filter", "output"}).out.find("ip daddr 127.0.0.80 reject"),
            std::string::npos);

  ASSERT_EQ(b.Sh("systemctl restart apache2").status, 0) << diagnose();
  b.Sh("for i in $(seq 100); do [ -S /run/kelvra/php/carol-82.sock ] && break; sleep 0.1; done");
  BedResult site = curl({"-u", "carol:hunter2", "-d", "pwd=s3cret", "--resolve", "s.example:443:127.0.0.1",
                         "https://s.example/"});
  EXPECT_EQ(site.out, "carol|on|127.0.0.1|s.example") << site.err << diagnose();
  // She holds the old port, where nobody sends her anything, and never 81.
  const std::string listeners = b.Sh("ss -ltnp | grep ':81 '").out;
  EXPECT_NE(listeners.find("127.0.0.80:81"), std::string::npos) << listeners;
  EXPECT_EQ(listeners.find("socat"), std::string::npos) << listeners;
  EXPECT_EQ(b.Sh("cat /home/ali/heard 2>/dev/null").out, "") << "she heard carol's visitor";

  // Her own request to Apache, with a client address of her choosing, is
  // refused by the door; root's probe still gets through.
  BedResult forged = b.ExecAs("ali", {"curl", "-sS", "--max-time", "5", "-H", "X-Real-IP: 198.51.100.7", "-H",
                                       "Host: s.example", "http://127.0.0.80:81/"});
  EXPECT_NE(forged.status, 0) << forged.out;
  EXPECT_EQ(forged.out.find("198.51.100.7"), std::string::npos) << forged.out;
  BedResult probe = b.Exec({"curl", "-sS", "--max-time", "5", "-H", "Host: s.example", "http://127.0.0.80:81/"});
  EXPECT_EQ(probe.out, "carol||127.0.0.1|s.example") << probe.err;
  b.Sh("systemctl stop ali-squat");

  // A process of root's on the port as Apache starts: the step fails and
  // names it, and once it is gone the next run brings Apache back.
  ASSERT_EQ(b.Sh("systemctl stop apache2 && systemd-run --quiet --unit=root-squat socat "
                 "TCP-LISTEN:81,bind=127.0.0.80,reuseaddr,fork SYSTEM:'echo HTTP/1.0 200 OK' && "
                 "for i in $(seq 50); do ss -ltn | grep -q 127.0.0.80:81 && break; sleep 0.1; done")
                .status,
            0);
  r = reconcile();
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("127.0.0.80:81 is held by uid 0 (root), pid "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" (socat)"), std::string::npos) << r.err;
  b.Sh("systemctl stop root-squat");
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
  EXPECT_EQ(curl({"--resolve", "s.example:443:127.0.0.1", "https://s.example/"}).out, "carol|on|127.0.0.1|s.example");
}

}  // namespace
}  // namespace kelvra::testing
