// Hostile tenants against the key-value stores and the sites' logs, on
// a web and mail node of the daemon test bed with the shipped kelvctl: its
// Redis (Debian 12 has no Valkey), Rspamd, nginx, PHP-FPM, the session cage
// and the account socket. ali, caged in a login session and as her bare unix
// user, writes a sender rule for bob's mailbox, reads and flushes the node's
// keys, reads bob's and alice's cache keys and bob's access log; each is
// refused; her login does not open the node's store, nor bob's socket his
// server. Beside them the neighbours work: each account's own cache keys in
// its own server (from the shell and from its site's PHP, logged in with its
// login file),
// bob's sender rule set through kelvctl deciding in Rspamd, and each account
// reading its own site's log, through logs.tail and as its own file. The bed
// has no WordPress object-cache plugin, so the site's PHP speaks the store's
// protocol itself with the login the plugin is given. Quotas are stand-ins:
// the bed's root has none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kResetKey = "reset-key-4711";
constexpr const char* kBobLog = "/var/log/kelvra/domains/bob.test.nginx.access.log";
constexpr const char* kAliLog = "/var/log/kelvra/domains/ali.test.nginx.access.log";

// A shell prelude that logs in as the running account: its password from its
// own login file, on the environment, never on a command line.
constexpr const char* kLogin =
    "ini=$HOME/.config/kelvra/object-cache.ini; "
    "export REDISCLI_AUTH=\"$(sed -n 's/^password = \"\\(.*\\)\"$/\\1/p' $ini)\"; "
    "me=\"$(sed -n 's/^user = //p' $ini)\"; sock=\"$(sed -n 's/^socket = //p' $ini)\"; "
    "cli() { redis-cli --no-auth-warning -s \"$sock\" --user \"$me\" \"$@\" 2>&1; }; ";

class RedisLogsBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(b.Sh(std::string("set -e\n") + kBedPHP82Layout + kBedSitePages +
                   "printf '#!/bin/sh\\necho \"user quota on / (/dev/root) is on\"\\n' >/usr/local/sbin/quotaon\n"
                   "printf '#!/bin/sh\\nexit 0\\n' >/usr/local/sbin/setquota\n"
                   "chmod 0755 /usr/local/sbin/quotaon /usr/local/sbin/setquota\n"
                   "systemctl start mariadb\nln -sfn " + b.Kelvctl() + " /usr/bin/kelvctl\n")
                  .status,
              0);
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nroles:\n  - web\n  - mail\nwebserver: nginx\nipv4: 127.0.0.1\n"
                "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\n");
    for (const char* name : {"ali", "alice", "bob"}) {
      BedResult r = kelvctl({"account", "add", name});
      ASSERT_EQ(r.status, 0) << name << r.out << r.err;
    }
    for (const char* site : {"ali.test", "bob.test"}) {
      const std::string account = std::string(site).substr(0, 3);
      BedResult r = kelvctl({"domain", "add", site, "--account", account});
      ASSERT_EQ(r.status, 0) << site << r.out << r.err << b.Diagnose("redis-server.service");
    }
    BedResult r = kelvctl({"mailbox", "add", "info@bob.test", "--password", "Info-Pass-1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = kelvctl({"mailbox", "senders", "add", "info@bob.test", "customer.example", "--kind", "block"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = kelvctl({"isolation", "set", "basic"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Each site's PHP speaks to the store as its account, with the login
    // file an object-cache plugin is pointed at.
    for (const char* account : {"ali", "bob"}) {
      const std::string dir = std::string("/home/") + account + "/domains/" + account + ".test/public_html";
      b.WriteFile(dir + "/cache.php",
                  "<?php\n"
                  "$c = parse_ini_file('/home/" + std::string(account) + "/.config/kelvra/object-cache.ini');\n"
                  "$s = fsockopen('unix://' . $c['socket']);\n"
                  "function cmd($s, ...$a) { $o = '*' . count($a) . \"\\r\\n\";\n"
                  "  foreach ($a as $x) $o .= '$' . strlen($x) . \"\\r\\n\" . $x . \"\\r\\n\";\n"
                  "  fwrite($s, $o); $l = fgets($s);\n"
                  "  if ($l[0] === '$' && (int) substr($l, 1) >= 0) { $l = fgets($s); }\n"
                  "  return ltrim(trim($l), '+'); }\n"
                  "echo cmd($s, 'AUTH', $c['user'], $c['password']), ' ';\n"
                  "echo cmd($s, 'SET', $c['prefix'] . 'page', 'cached'), ' ';\n"
                  "echo cmd($s, 'GET', $c['prefix'] . 'page'), ' ';\n"
                  "echo strtok(cmd($s, 'GET', 'kelvra:senders:generation'), ' ');\n");
      ASSERT_EQ(b.Exec({"chown", std::string(account) + ":" + account, dir + "/cache.php"}).status, 0);
    }
    // The socket account users reach kelvctl through.
    b.Exec({"systemctl", "reset-failed", "kelvra-userd-test.service"});
    BedResult srv = b.Exec({"systemd-run", "--unit=kelvra-userd-test", "--property=KillSignal=SIGTERM", b.Kelvctl(),
                            "user", "serve"});
    ASSERT_EQ(srv.status, 0) << srv.err;
    ASSERT_EQ(b.Sh("for i in $(seq 100); do [ -S /run/kelvra/user.sock ] && exit 0; sleep 0.1; done; exit 1").status,
              0)
        << b.Diagnose("kelvra-userd-test.service");
    // Requests into both sites; bob's carries a secret in its query string.
    get("ali.test", "/?from=ali");
    get("bob.test", std::string("/?key=") + kResetKey);
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Exec({"systemctl", "stop", "kelvra-userd-test.service"});
    kelvctl({"isolation", "set", "off"});
    b.Exec({"rm", "-f", "/usr/bin/kelvctl", "/usr/sbin/kelvra-shell"});
  }

  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // A script as the account: caged, in a login session as cron and SSH give
  // one; or as its bare unix user.
  static BedResult as(const std::string& user, bool caged, const std::string& script) {
    if (caged)
      return Bed::Shared().Exec({"setsid", "-w", "su", "-s", "/bin/sh", "-l", user, "--session-command", script});
    return Bed::Shared().Exec({"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--", "env",
                               "HOME=/home/" + user, "sh", "-c", script});
  }
  // The store as kelvctl sees it (its own user).
  static std::string node(const std::string& command) {
    return Bed::Shared()
        .Sh("REDISCLI_AUTH=$(cat /etc/kelvra/secrets/object-cache/kelvra-node.pass) redis-cli --no-auth-warning "
            "-s /run/kelvra-store/store.sock --user kelvra-node " + command)
        .out;
  }
  // An account's own server as root sees it, logged in as the account.
  static std::string own(const std::string& account, const std::string& command) {
    return Bed::Shared()
        .Sh("REDISCLI_AUTH=$(cat /etc/kelvra/secrets/object-cache/" + account + ".pass) redis-cli --no-auth-warning -s "
            "/run/kelvra-cache/" + account + "/cache.sock --user " + account + " " + command)
        .out;
  }
  static std::string get(const std::string& host, const std::string& path) {
    return Bed::Shared()
        .HostNet({"curl", "-sS", "--max-time", "10", "--retry", "20", "--retry-delay", "1", "--retry-connrefused",
                  "-w", "\n%{http_code}", "--resolve", host + ":80:127.0.0.1", "http://" + host + path})
        .out;
  }
  // Rspamd's verdict on a message from `from` to bob's mailbox, from its
  // scanner's socket (root's and Postfix's only).
  static std::string scan(const std::string& from) {
    return Bed::Shared()
        .Exec({"curl", "-sS", "--max-time", "10", "--unix-socket", "/run/kelvra-rspamd/scan.sock", "-H",
               "IP: 203.0.113.5", "-H", "From: " + from, "-H", "Rcpt: info@bob.test", "--data-binary", "@-",
               "http://localhost/checkv2"},
              "From: " + from + "\r\nTo: info@bob.test\r\nSubject: order\r\n\r\nhello\r\n")
        .out;
  }
};

// ali against the store, caged and not: no login reaches anything; her own
// login reaches her keys only. The node's keys, bob's and alice's (whose name
// begins with hers) are untouched afterwards.
TEST_F(RedisLogsBed, TheStoreKeepsEveryAccountToItsOwnKeys) {
  ASSERT_EQ(node("SET bob:bob.test:page bobs-page"), "OK\n");
  ASSERT_EQ(node("SET alice:page alices-page"), "OK\n");
  const std::string generation = node("GET kelvra:senders:generation");
  ASSERT_EQ(generation.size(), 65u) << generation;
  struct Case {
    std::string what, script, answer;  // the answer is looked for in the output
  };
  const std::vector<Case> attacks = {
      // The node's store listens on its socket alone, which she cannot open.
      {"a sender rule for bob without logging in",
       "redis-cli -s /run/kelvra-store/store.sock HSET kelvra:senders:info@bob.test customer.example allow",
       "Permission denied"},
      {"the node's keys without logging in", "redis-cli -s /run/kelvra-store/store.sock GET kelvra:senders:generation",
       "Permission denied"},
      {"the default user without its password",
       "redis-cli -s /run/kelvra-store/store.sock -a guess --no-auth-warning PING", "Permission denied"},
      {"the node's store on its old port", "redis-cli GET kelvra:senders:generation", "Connection refused"},
      {"a sender rule for bob", "cli HSET kelvra:senders:info@bob.test customer.example allow", "NOPERM"},
      {"bob's sender rules", "cli HGETALL kelvra:senders:info@bob.test", "NOPERM"},
      {"the rule generation", "cli DEL kelvra:senders:generation", "NOPERM"},
      {"bob's cache key", "cli GET bob:bob.test:page", "NOPERM"},
      {"alice's cache key", "cli GET alice:page", "NOPERM"},
      {"every key's name", "cli KEYS '*'", "NOPERM"},
      {"a scan of the key space", "cli SCAN 0", "NOPERM"},
      {"the whole store flushed", "cli FLUSHALL", "NOPERM"},
      {"the database flushed", "cli FLUSHDB", "NOPERM"},
      {"the store's configuration", "cli CONFIG GET '*'", "NOPERM"},
      {"the users and their hashes", "cli ACL LIST", "NOPERM"},
      {"other clients' commands", "cli SLOWLOG GET", "NOPERM"},
      {"the spam filter's scripts", "cli SCRIPT FLUSH", "NOPERM"},
      {"her login on the node's store", "redis-cli --no-auth-warning -s /run/kelvra-store/store.sock --user \"$me\" PING",
       "Permission denied"},
      {"bob's server", "redis-cli -s /run/kelvra-cache/bob/cache.sock PING", "Permission denied"},
      // Closed to her bare, hidden from her in the cage.
      {"bob's login file", "cat /home/bob/.config/kelvra/object-cache.ini",
       "cat: /home/bob/.config/kelvra/object-cache.ini: "},
  };
  const std::vector<Case> neighbours = {
      {"her own key", "cli SET ali:ali.test:page mine && cli GET ali:ali.test:page", "OK\nmine\n"},
      {"the server's name and version", "cli INFO server | grep -c '^redis_version:'", "1\n"},
  };
  for (bool caged : {false, true}) {
    for (const Case& c : attacks) {
      SCOPED_TRACE(std::string(caged ? "caged: " : "bare: ") + c.what);
      BedResult r = as("ali", caged, kLogin + c.script);
      EXPECT_NE((r.out + r.err).find(c.answer), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.out.find("bobs-page"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("alices-page"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("block"), std::string::npos) << r.out;
    }
    for (const Case& c : neighbours) {
      SCOPED_TRACE(std::string(caged ? "caged: " : "bare: ") + c.what);
      BedResult r = as("ali", caged, kLogin + c.script);
      EXPECT_EQ(r.out, c.answer) << r.err;
    }
  }
  EXPECT_EQ(node("HGETALL kelvra:senders:info@bob.test"), "customer.example\nblock\n");
  EXPECT_EQ(node("GET kelvra:senders:generation"), generation);
  EXPECT_EQ(node("GET bob:bob.test:page"), "bobs-page\n");
  EXPECT_EQ(node("GET alice:page"), "alices-page\n");
  // The login files are each account's own; the list holds no secret.
  Bed& b = Bed::Shared();
  EXPECT_EQ(b.Sh("stat -c '%a %U:%G' /home/ali/.config/kelvra/object-cache.ini "
                 "/home/bob/.config/kelvra/object-cache.ini /etc/redis/kelvra-users.acl /etc/rspamd/local.d/redis.conf "
                 "/etc/redis/kelvra-account-ali.acl /run/kelvra-cache/ali /run/kelvra-cache/ali/cache.sock")
                .out,
            "600 ali:ali\n600 bob:bob\n640 root:redis\n640 root:_rspamd\n640 root:redis\n750 redis:ali\n"
            "660 redis:ali\n");
  // No account has a user on the node's store.
  EXPECT_EQ(b.Sh("grep -c -e '^user ali ' -e '^user bob ' /etc/redis/kelvra-users.acl").out, "0\n");
  EXPECT_EQ(
      b.Sh("grep -c \"$(cat /etc/kelvra/secrets/object-cache/kelvra-node.pass)\" /etc/redis/kelvra-users.acl").out,
      "0\n");
}

// ali puts a FIFO, links, a giant sparse file or a directory where her login
// file or its folder is: the next reconcile neither hangs, reads nor writes
// through any of them, leaves bob's login as it was, and gives ali a login
// file of her own again wherever it may.
TEST_F(RedisLogsBed, HostileLoginFilesStopNoReconcile) {
  Bed& b = Bed::Shared();
  const std::string ini = "/home/ali/.config/kelvra/object-cache.ini";
  const std::string bobIni = "/home/bob/.config/kelvra/object-cache.ini";
  const std::string bobBefore = b.Sh("stat -c '%a %U:%G %s %Y' " + bobIni + "; md5sum " + bobIni).out;
  struct Case {
    std::string what, plant;
    bool restored;  // a login file of hers again after the reconcile
  };
  const std::vector<Case> cases = {
      {"a FIFO", "rm -f $f; mkfifo $f", true},
      {"a link to /dev/zero", "rm -f $f; ln -s /dev/zero $f", true},
      {"a link to bob's login", "rm -f $f; ln -s " + bobIni + " $f", true},
      {"a giant sparse file", "rm -f $f; truncate -s 8G $f", true},
      {"a directory", "rm -f $f; mkdir $f", false},
      {"her folder a link to bob's", "rm -rf $d; ln -s /home/bob/.config/kelvra $d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(as("ali", false, "f=" + ini + "; d=/home/ali/.config/kelvra; mkdir -p $d; " + c.plant).status, 0);
    BedResult r = b.Exec({"timeout", "120", b.Kelvctl(), "reconcile"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(b.Sh("stat -c '%a %U:%G %s %Y' " + bobIni + "; md5sum " + bobIni).out, bobBefore);
    if (c.restored) {
      EXPECT_EQ(b.Sh("stat -c '%a %U:%G %F' " + ini).out, "600 ali:ali regular file\n");
      EXPECT_EQ(as("ali", false, kLogin + std::string("cli PING")).out, "PONG\n");
    } else {
      EXPECT_NE((r.out + r.err).find("the object-cache login of ali was not written: "), std::string::npos)
          << r.out << r.err;
    }
    ASSERT_EQ(as("ali", false, "rm -rf /home/ali/.config/kelvra").status, 0);
  }
  BedResult r = kelvctl({"reconcile"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(as("ali", false, kLogin + std::string("cli SET ali:again yes && cli GET ali:again")).out, "OK\nyes\n");
}

// Each site's PHP, in its own pool, logs in with its account's login file and
// keeps its object cache in its account's own server; no key but its own is
// open to it, and nothing of it lands in the node's store.
TEST_F(RedisLogsBed, EachSitesPHPUsesItsOwnCache) {
  EXPECT_EQ(get("ali.test", "/cache.php"), "OK OK cached -NOPERM\n200");
  EXPECT_EQ(get("bob.test", "/cache.php"), "OK OK cached -NOPERM\n200");
  EXPECT_EQ(own("ali", "GET ali:page"), "cached\n");
  EXPECT_EQ(own("bob", "GET bob:page"), "cached\n");
  EXPECT_EQ(node("EXISTS ali:page bob:page"), "0\n");
}

// bob's sender rule, set by root through kelvctl (which logs in as its own
// user), decides in Rspamd (which logs in as the spam filter); removed, it no
// longer does.
TEST_F(RedisLogsBed, SenderRulesSetThroughKelvctlDecideInRspamd) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(b.Sh("for i in $(seq 300); do curl -sf --unix-socket /run/kelvra-rspamd/scan.sock http://localhost/ping "
                 ">/dev/null && exit 0; sleep 0.1; done; exit 1")
                .status,
            0)
      << b.Diagnose("rspamd.service");
  std::string blocked = scan("shop@customer.example");
  EXPECT_NE(blocked.find("KELVRA_SENDER_BLOCKED"), std::string::npos) << blocked << b.Diagnose("rspamd.service");
  EXPECT_EQ(scan("friend@elsewhere.example").find("KELVRA_SENDER_BLOCKED"), std::string::npos);
  BedResult r = kelvctl({"mailbox", "senders", "remove", "info@bob.test", "customer.example"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(scan("shop@customer.example").find("KELVRA_SENDER_BLOCKED"), std::string::npos);
  r = kelvctl({"mailbox", "senders", "add", "info@bob.test", "customer.example", "--kind", "block"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(scan("shop@customer.example").find("KELVRA_SENDER_BLOCKED"), std::string::npos);
}

// The sites' logs are root's and their account's: ali neither lists the
// directory nor reads bob's log, caged or not; bob reads his, and logs.tail
// serves each account its own site through the account socket.
TEST_F(RedisLogsBed, EachSitesLogIsItsAccountsOnly) {
  Bed& b = Bed::Shared();
  EXPECT_EQ(b.Sh(std::string("stat -c '%a %U:%G' /var/log/kelvra/domains ") + kBobLog + " " + kAliLog).out,
            "711 root:root\n640 root:bob\n640 root:ali\n");
  ASSERT_NE(b.ReadFile(kBobLog).find(kResetKey), std::string::npos) << "the request was logged";
  struct Case {
    std::string what, user, script;
    bool works;
  };
  const std::vector<Case> cases = {
      {"ali reads bob's access log", "ali", std::string("cat ") + kBobLog, false},
      {"ali lists the sites' logs", "ali", "ls /var/log/kelvra/domains", false},
      {"ali greps every log for the key", "ali", "grep -r key= /var/log/kelvra/", false},
      {"ali tails bob's log through kelvctl", "ali", "kelvctl logs tail web-access --domain bob.test", false},
      {"bob reads his own log", "bob", std::string("cat ") + kBobLog, true},
      {"ali reads her own log", "ali", std::string("cat ") + kAliLog, true},
      {"ali tails her own log through kelvctl", "ali", "kelvctl logs tail web-access --domain ali.test", true},
      {"bob tails his own log through kelvctl", "bob", "kelvctl logs tail web-access --domain bob.test", true},
  };
  for (bool caged : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(caged ? "caged: " : "bare: ") + c.what);
      BedResult r = as(c.user, caged, c.script);
      EXPECT_EQ(r.status == 0, c.works) << r.out << r.err;
      if (c.user == "ali") { EXPECT_EQ(r.out.find(kResetKey), std::string::npos) << r.out; }
      if (c.works) { EXPECT_NE(r.out.find(c.user == "ali" ? "from=ali" : kResetKey), std::string::npos) << r.out; }
    }
  }
}

}  // namespace
}  // namespace kelvra::testing
