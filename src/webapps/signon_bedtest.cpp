// The sign-on endpoints and the applications' configuration against the
// real PHP 8.2, systemd and MariaDB of the daemon test bed. Tickets are
// written by the test-bed binary as the issuing operations write them; the
// endpoints run under `php -S` as kelvra-webapps and are called with curl.
// SnappyMail has no Debian package: its endpoint path runs against a stub
// index.php that offers only what the endpoint calls (the login.credentials
// hook and LoginProcess), and its setup script against a recording PHP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kBase = "http://127.0.0.1:8089/kelvra/";
constexpr const char* kSnappyDir = "/srv/kelvra/webapps/snappymail-2.38.2";
constexpr const char* kRoundcubeDir = "/srv/kelvra/webapps/roundcube-1.7.2";
constexpr const char* kPMADir = "/srv/kelvra/webapps/phpmyadmin-5.2.3";

struct Answer {
  int status = 0;
  std::string head, body;
};

class SignonBed : public ::testing::Test {
 protected:
  static Bed& bed() { return Bed::Shared(); }

  static BedResult testbed(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed"};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }

  static void setNode(const std::string& webapps) {
    bed().WriteFile("/etc/kelvra/node.yaml",
                    "hostname: web1.example\nroles:\n  - web\ndefault_php: \"82\"\nwebapps:\n" + webapps);
  }

  static void render(const std::string& mode) {
    setNode("  webmail: roundcube\n  phpmyadmin: true\n  sso_ip_check: " + mode + "\n");
    BedResult r = testbed({"webapps-endpoints"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  static void SetUpTestSuite() {
    ASSERT_EQ(bed().Sh("install -d -m 0755 /var/lib/kelvra").status, 0);
    render("loose");
    ASSERT_EQ(bed().Sh("set -e; o=kelvra-webapps:kelvra-webapps; cd /var/lib/kelvra/webapps; chown $o . ; chmod 0750 .;"
                       "install -d -o kelvra-webapps -g kelvra-webapps -m 0700 tickets tickets/webmail "
                       "tickets/phpmyadmin tickets/roundcube signon-rate sessions;"
                       "install -d -o kelvra-webapps -g kelvra-webapps -m 0750 /var/log/kelvra/webapps")
                  .status,
              0);
    // The stand-in for SnappyMail's library: it records the login it is asked for.
    bed().WriteFile(std::string(kSnappyDir) + "/index.php", R"PHP(<?php
namespace SnappyMail { class SensitiveString { public function __construct(private string $s) {} public function __toString(): string { return $this->s; } } }
namespace RainLoop {
class Hooks { public array $hooks = []; public function AddHook(string $name, callable $fn): void { $this->hooks[$name][] = $fn; } }
class Actions {
  public Hooks $plugins;
  public function __construct() { $this->plugins = new Hooks(); }
  public function Plugins(): Hooks { return $this->plugins; }
  public function LoginProcess(string $email, $password): void {
    $imap = $email; $pass = (string)$password; $smtp = $email;
    foreach ($this->plugins->hooks['login.credentials'] ?? [] as $fn) { $fn($email, $imap, $pass, $smtp); }
    if ($pass === 'bad') { throw new \Exception('AuthError'); }
    file_put_contents('/var/lib/kelvra/webapps/tmp-sm-login.json', json_encode(['email' => $email, 'imap' => $imap, 'smtp' => $smtp, 'pass' => $pass, 'cookies' => array_keys($_COOKIE)]));
  }
}
class Api { public static function Actions(): Actions { static $a = null; return $a ??= new Actions(); } }
}
)PHP");
    ASSERT_EQ(bed().Sh("systemd-run --unit=kv-signon-php --property=User=kelvra-webapps "
                       "--setenv=PHP_CLI_SERVER_WORKERS=8 /usr/bin/php -d opcache.revalidate_freq=0 -S 127.0.0.1:8089 -t /srv/kelvra/webapps/apps "
                       ">/dev/null 2>&1 && for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8089/ && exit 0;"
                       " sleep 0.1; done; exit 1")
                  .status,
              0)
        << bed().Diagnose("kv-signon-php.service");
  }
  static void TearDownTestSuite() { bed().Sh("systemctl stop kv-signon-php"); }

  void SetUp() override { bed().Sh("rm -f /var/lib/kelvra/webapps/signon-rate/*"); }

  static std::string ticket(const std::string& dir, const std::string& fields, const std::string& ip = "",
                            int age = 0) {
    BedResult r = testbed({"webapps-ticket", "--dir", dir, "--fields", fields, "--ip", ip, "--age",
                           std::to_string(age), "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t at = r.out.find("\"result\":");
    if (at != std::string::npos) at = r.out.find('"', at + 9);
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? "" : r.out.substr(at + 1, 81);
  }

  static Answer post(const std::string& endpoint, const std::string& ticketText, const std::string& method = "POST",
                     const std::string& cookies = "") {
    std::string script = "curl -s -o /tmp/kv-body -D /tmp/kv-head -w '%{http_code}' -X " + method +
                         (cookies.empty() ? "" : " -b '" + cookies + "'") + " --data-urlencode 'ticket=" + ticketText +
                         "' " + kBase + endpoint;
    BedResult r = bed().Sh(script);
    Answer a;
    a.status = std::atoi(r.out.c_str());
    a.head = bed().ReadFile("/tmp/kv-head");
    a.body = bed().ReadFile("/tmp/kv-body");
    return a;
  }

  static std::string webmail(const std::string& provider = "roundcube", const std::string& password = "pw-1") {
    return R"({"email":"ann@example.com","login":"ann@example.com*kvr_sso_1","master_user":"kvr_sso_1","password":")" +
           password + R"(","provider":")" + provider + R"("})";
  }

  static std::string auditTail(int lines) {
    return bed().Sh("tail -n " + std::to_string(lines) + " /var/log/kelvra/webapps/sso-audit.log").out;
  }
};

constexpr const char* kSpent =
    "That sign-in link has already been used, or it expired. Open webmail from the panel again.";

TEST_F(SignonBed, RoundcubeHandOffOnceThenSpent) {
  std::string t = ticket("webmail", webmail());
  ASSERT_EQ(t.size(), 81u);
  Answer first = post("sso.php", t);
  ASSERT_EQ(first.status, 200) << first.body;
  size_t at = first.body.find("name=\"_kelvra_sso\" value=\"");
  ASSERT_NE(at, std::string::npos) << first.body;
  std::string id = first.body.substr(at + 26, 48);
  EXPECT_NE(first.body.find("action=\"/?_task=login&amp;_action=login\""), std::string::npos);
  EXPECT_NE(first.head.find("Set-Cookie: roundcube_sessid=deleted; expires="), std::string::npos) << first.head;
  EXPECT_NE(first.head.find("Referrer-Policy: no-referrer"), std::string::npos);
  const std::string handoff = "/var/lib/kelvra/webapps/tickets/roundcube/" + id + ".json";
  EXPECT_EQ(bed().Sh("stat -c '%a %U' " + handoff).out, "600 kelvra-webapps\n");
  std::string data = bed().ReadFile(handoff);
  EXPECT_NE(data.find(R"("user":"ann@example.com","login":"ann@example.com*kvr_sso_1","pass":"pw-1","expires":)"),
            std::string::npos)
      << data;
  EXPECT_EQ(bed().Sh("php -r '$h = json_decode(file_get_contents(\"" + handoff +
                     "\"), true); echo $h[\"expires\"] - time() >= 58 && $h[\"expires\"] - time() <= 60 ? \"ok\" : \"no\";'")
                .out,
            "ok");
  std::string audit = auditTail(1);
  EXPECT_NE(audit.find(R"("event":"redeemed","app":"webmail","subject":"ann@example.com","master_user":"kvr_sso_1")"),
            std::string::npos)
      << audit;

  Answer again = post("sso.php", t);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find(kSpent), std::string::npos) << again.body;
  EXPECT_NE(auditTail(1).find(R"("event":"refused","app":"webmail","reason":"spent")"), std::string::npos);
}

TEST_F(SignonBed, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::string ticket;
    int status;
    std::string text;
    std::string reason;
  };
  std::string good = ticket("webmail", webmail());
  std::string wrong = good.substr(0, 33) + std::string(48, 'a');
  std::vector<Case> cases = {
      {"expired", ticket("webmail", webmail(), "", 91), 400,
       "That sign-in link expired. Open webmail from the panel again.", "expired"},
      {"malformed", "not-a-ticket", 400, "That sign-in link is not valid.", "malformed"},
      {"upper case", std::string(32, 'A') + "." + std::string(48, 'a'), 400, "That sign-in link is not valid.",
       "malformed"},
      {"wrong secret", wrong, 400, "That sign-in link is not valid.", "verifier_mismatch"},
      {"spent by the wrong secret", good, 400, kSpent, "spent"},
      {"unknown provider", ticket("webmail", webmail("horde")), 404, "Webmail is not available on this address.",
       "unknown_provider"},
  };
  for (const Case& c : cases) {
    Answer a = post("sso.php", c.ticket);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.name << ": " << a.body;
    EXPECT_NE(auditTail(1).find("\"reason\":\"" + c.reason + "\""), std::string::npos) << c.name << auditTail(1);
  }
  for (const char* endpoint : {"sso.php", "pma-signon.php"}) {
    Answer get = post(endpoint, good, "GET");
    EXPECT_EQ(get.status, 405) << endpoint;
    EXPECT_NE(get.body.find("from the Kelvra panel."), std::string::npos) << get.body;
  }
}

TEST_F(SignonBed, AddressModes) {
  struct Case {
    const char* mode;
    const char* issued;
    int status;
  };
  // Every request comes from 127.0.0.1. The server's opcache looks at a
  // changed library at once (revalidate_freq 0), so each render counts.
  const Case cases[] = {
      {"loose", "127.0.0.99", 200}, {"loose", "127.0.1.1", 400},  {"loose", "::1", 400},
      {"loose", "", 200},           {"strict", "127.0.0.99", 400}, {"strict", "127.0.0.1", 200},
      {"off", "10.0.0.1", 200},     {"off", "::1", 200},
  };
  for (const Case& c : cases) {
    render(c.mode);
    Answer a = post("sso.php", ticket("webmail", webmail(), c.issued));
    EXPECT_EQ(a.status, c.status) << c.mode << " " << c.issued << ": " << a.body;
    if (c.status == 400) {
      EXPECT_NE(a.body.find("That sign-in link was opened from a different network. Open webmail from the panel again."),
                std::string::npos);
      EXPECT_NE(auditTail(1).find(R"("reason":"ip_mismatch","subject":"ann@example.com")"), std::string::npos)
          << auditTail(1);
    }
  }
  render("loose");
}

TEST_F(SignonBed, TenRefusalsThenTooManyButAValidTicketPasses) {
  for (int i = 1; i <= 11; i++) {
    Answer a = post("sso.php", "bad");
    if (i < 10) {
      EXPECT_EQ(a.status, 400) << i;
    } else {
      EXPECT_EQ(a.status, 429) << i;
      EXPECT_NE(a.head.find("Retry-After: "), std::string::npos) << a.head;
      EXPECT_NE(a.body.find("Too many sign-in attempts from your network. Try again in a few minutes."),
                std::string::npos);
    }
  }
  EXPECT_NE(auditTail(1).find(R"("reason":"rate_limited")"), std::string::npos);
  EXPECT_EQ(post("sso.php", ticket("webmail", webmail())).status, 200);
}

TEST_F(SignonBed, TwentyPostsOfOneTicketSucceedOnce) {
  std::string t = ticket("webmail", webmail());
  BedResult r = bed().Sh("for i in $(seq 20); do curl -s -o /dev/null -w '%{http_code}\\n' -X POST --data-urlencode "
                         "'ticket=" + t + "' " + kBase + "sso.php > /tmp/kv-par-$i & done; wait; cat /tmp/kv-par-* | "
                         "sort | uniq -c | tr -s ' '");
  // One sign-in; the others are refused as spent, and past ten refusals as too many.
  EXPECT_EQ(r.out.substr(0, 7), " 1 200\n") << r.out;
  EXPECT_EQ(r.out.find(" 200"), r.out.rfind(" 200")) << r.out;
  EXPECT_EQ(bed().Sh("grep -c '\"reason\":\"spent\"' /var/log/kelvra/webapps/sso-audit.log").status, 0);
}

TEST_F(SignonBed, SnappyMailLoginInThisRequest) {
  Answer a = post("sso.php", ticket("webmail", webmail("snappymail")), "POST", "smtoken=planted; other=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("<form id=\"kvr\" method=\"get\" action=\"/\">"), std::string::npos) << a.body;
  EXPECT_EQ(bed().ReadFile("/var/lib/kelvra/webapps/tmp-sm-login.json"),
            R"({"email":"ann@example.com","imap":"ann@example.com*kvr_sso_1","smtp":"ann@example.com*kvr_sso_1",)"
            R"("pass":"pw-1","cookies":["other"]})");
  Answer bad = post("sso.php", ticket("webmail", webmail("snappymail", "bad")));
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("Webmail could not sign you in. Try again, or tell your host."), std::string::npos);
  EXPECT_NE(auditTail(1).find(R"("event":"failed","app":"webmail","subject":"ann@example.com","reason":"login_rejected")"),
            std::string::npos)
      << auditTail(1);
}

TEST_F(SignonBed, PHPMyAdminSessionKeys) {
  bed().Sh("rm -f /var/lib/kelvra/webapps/sessions/phpmyadmin/sess_*");
  Answer a = post("pma-signon.php", ticket("phpmyadmin", R"({"user":"ann_pma","password":"s3cret","host":"db2.example",)"
                                                         R"("label":"ann @ db2.example"})"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.head.find("Set-Cookie: KelvraSignon="), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("HttpOnly; SameSite=Lax"), std::string::npos) << a.head;
  EXPECT_NE(a.body.find("action=\"/phpmyadmin/index.php\""), std::string::npos);
  std::string session = bed().Sh("cat /var/lib/kelvra/webapps/sessions/phpmyadmin/sess_*").out;
  for (const char* want : {"PMA_single_signon_user|s:7:\"ann_pma\"", "PMA_single_signon_password|s:6:\"s3cret\"",
                           "PMA_single_signon_host|s:11:\"db2.example\"",
                           "s:7:\"verbose\";s:17:\"ann @ db2.example\";s:6:\"socket\";s:0:\"\";s:12:\"connect_type\";s:3:\"tcp\";",
                           "PMA_single_signon_HMAC_secret|s:40:"})
    EXPECT_NE(session.find(want), std::string::npos) << want << "\n" << session;
  EXPECT_NE(auditTail(1).find(R"("event":"redeemed","app":"phpmyadmin","subject":"ann @ db2.example","db_user":"ann_pma")"),
            std::string::npos)
      << auditTail(1);
}

TEST_F(SignonBed, EveryRenderedFileIsValidPHP) {
  // Release trees as far as the configuration needs them.
  ASSERT_EQ(bed().Sh(std::string("mkdir -p ") + kRoundcubeDir + "/SQL " + kRoundcubeDir + "/public_html " + kPMADir +
                     " && echo 'CREATE TABLE users (user_id INTEGER PRIMARY KEY);' > " + kRoundcubeDir +
                     "/SQL/sqlite.initial.sql")
                .status,
            0);
  setNode("  webmail: roundcube\n  phpmyadmin: true\n  session_hours: 24\n");
  bed().WriteFile("/etc/kelvra/node.yaml", bed().ReadFile("/etc/kelvra/node.yaml") + "store:\n  backend: postgres\n");
  for (const char* app : {"roundcube", "phpmyadmin"}) {
    BedResult r = testbed({"webapps-configure", "--app", app});
    ASSERT_EQ(r.status, 0) << app << r.out << r.err;
  }
  BedResult lint = bed().Sh(std::string("for f in /var/lib/kelvra/webapps/signon-lib.php /srv/kelvra/webapps/apps/kelvra/*.php ") +
                            kRoundcubeDir + "/config/config.inc.php " + kRoundcubeDir + "/plugins/*/*.php " + kPMADir +
                            "/config.inc.php; do php -l $f >/dev/null || echo \"$f\"; done");
  EXPECT_EQ(lint.out, "");
  BedResult rc = bed().Sh(std::string("php -r 'include \"") + kRoundcubeDir +
                          "/config/config.inc.php\"; echo $config[\"session_lifetime\"], \" \", $config[\"imap_host\"], "
                          "\" \", implode(\",\", $config[\"plugins\"]), \" \", $config[\"db_dsnw\"];'");
  // The bed's nftables holds the webmail's private door once the firewall is
  // applied: then, and only then, the client-address plugin is listed and present.
  std::string plugin = bed().ReadFile(std::string(kRoundcubeDir) + "/plugins/kelvra_clientip/kelvra_clientip.php");
  std::string listed = plugin.empty() ? "" : "kelvra_clientip,";
  if (!plugin.empty()) { EXPECT_NE(plugin.find("private const TRUSTED_IP = '127.0.0.143';"), std::string::npos); }
  EXPECT_EQ(rc.out, "1440 localhost:143 " + listed +
                        "kelvra_sso,archive,zipdownload,managesieve,newmail_notifier "
                        "sqlite:////var/lib/kelvra/webapps/roundcube.db?mode=0600");
  BedResult pma = bed().Sh(std::string("php -r 'include \"") + kPMADir +
                           "/config.inc.php\"; echo $cfg[\"Servers\"][1][\"auth_type\"], \" \", "
                           "$cfg[\"Servers\"][1][\"SignonSession\"], \" \", $cfg[\"SessionSavePath\"], \" \", "
                           "var_export($cfg[\"Servers\"][1][\"AllowRoot\"], true);'");
  EXPECT_EQ(pma.out, "signon KelvraSignon /var/lib/kelvra/webapps/sessions/phpmyadmin false");
  EXPECT_EQ(bed().Sh("sqlite3 /var/lib/kelvra/webapps/roundcube.db 'PRAGMA journal_mode;'").out, "wal\n");
}

TEST_F(SignonBed, RoundcubeOnMariaDB) {
  ASSERT_EQ(bed().Sh("systemctl start mariadb").status, 0) << bed().Diagnose("mariadb.service");
  ASSERT_EQ(bed().Sh(std::string("mkdir -p ") + kRoundcubeDir + "/SQL && printf '%s\\n' "
                     "'CREATE TABLE users (user_id INT PRIMARY KEY);' 'CREATE TABLE loads (n INT);' "
                     "'INSERT INTO loads VALUES (1);' > " + kRoundcubeDir + "/SQL/mysql.initial.sql")
                .status,
            0);
  setNode("  webmail: roundcube\n");
  auto configure = [] {
    BedResult r = testbed({"webapps-configure", "--app", "roundcube"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  const std::string asLogin = "MYSQL_PWD=$(cat /etc/kelvra/secrets/webapps/roundcube-db.pass) mysql -u kelvra_roundcube "
                              "-N -B kelvra_roundcube -e 'SELECT count(*) FROM loads'";
  configure();
  EXPECT_EQ(bed().Sh(asLogin).out, "1\n");
  // A password changed by hand is set back; a database with tables is left alone.
  ASSERT_EQ(bed().Sh("mysql -e \"ALTER USER 'kelvra_roundcube'@'localhost' IDENTIFIED BY 'other'\"").status, 0);
  configure();
  EXPECT_EQ(bed().Sh(asLogin).out, "1\n");
  EXPECT_NE(bed().ReadFile(std::string(kRoundcubeDir) + "/config/config.inc.php")
                .find("'mysql://kelvra_roundcube:" +
                      std::string(bed().Sh("tr -d '\\n' < /etc/kelvra/secrets/webapps/roundcube-db.pass").out) +
                      "@localhost/kelvra_roundcube?socket=/run/mysqld/mysqld.sock'"),
            std::string::npos);
  bed().Sh("systemctl stop mariadb");
}

// The setup script runs after a change of it or of the plugin, when the plugin
// is missing from the saved list, or for another release; never otherwise.
TEST_F(SignonBed, SnappyMailSetupRunsOnlyWhenItMust) {
  bed().WriteFile("/opt/kelvra/php/82/bin/php", "#!/bin/sh\necho \"$(id -un) $*\" >> /tmp/kv-php-calls\necho ok\n",
                  0755);
  bed().Sh("rm -f /tmp/kv-php-calls /var/lib/kelvra/webapps/snappymail.configured");
  setNode("  webmail: snappymail\n  php: \"82\"\n");
  const std::string ini = "/var/lib/kelvra/webapps/snappymail/_data_/_default_/configs/application.ini";
  auto configure = [] {
    BedResult r = testbed({"webapps-configure", "--app", "snappymail"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.err + r.out;
  };
  auto calls = [] { return bed().Sh("wc -l < /tmp/kv-php-calls 2>/dev/null || echo 0").out; };
  configure();
  EXPECT_EQ(calls(), "1\n");
  EXPECT_EQ(bed().ReadFile("/tmp/kv-php-calls"),
            "kelvra-webapps /var/lib/kelvra/webapps/tmp/snappymail-setup.php\n");
  EXPECT_EQ(bed().ReadFile("/var/lib/kelvra/webapps/snappymail.configured"), std::string("2.38.2 ") + kSnappyDir + "\n");
  EXPECT_EQ(bed().ReadFile(std::string(kSnappyDir) + "/include.php").find("define('APP_DATA_FOLDER_PATH', "
                                                                         "'/var/lib/kelvra/webapps/snappymail/');") !=
                std::string::npos,
            true);
  bed().WriteFile(ini, "[plugins]\nenable = On\nenabled_list = \"kelvra-clientip\"\n");
  configure();
  EXPECT_EQ(calls(), "1\n");
  bed().WriteFile(ini, "[plugins]\nenable = On\nenabled_list = \"\"\n");
  configure();
  EXPECT_EQ(calls(), "2\n");
  bed().WriteFile(ini, "[plugins]\nenable = On\nenabled_list = \"kelvra-clientip\"\n");
  bed().WriteFile("/var/lib/kelvra/webapps/snappymail.configured", "2.38.1 /srv/kelvra/webapps/snappymail-2.38.1\n");
  configure();
  EXPECT_EQ(calls(), "3\n");
  EXPECT_EQ(bed().Sh("php -l /var/lib/kelvra/webapps/tmp/snappymail-setup.php >/dev/null && "
                     "php -l /var/lib/kelvra/webapps/tmp/snappymail-clientip.php >/dev/null && php -l " +
                     std::string(kSnappyDir) + "/include.php >/dev/null && echo fine")
                .out,
            "fine\n");
  bed().Sh("rm -rf /opt/kelvra/php/82");
}

}  // namespace
}  // namespace kelvra::testing
