// Customer restores with the shipped kelvctl inside the daemon test bed: an
// account restoring itself through the account socket, root restoring it on
// the command line, the checksum test against the sidecar, refused ids, and
// backups the account rewrote itself to reach beyond itself, against the
// bed's real MariaDB, useradd, crontab and rsync. The test-bed binary notes
// each staging file's size before it is deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_testing.hpp"
#include "archive/meta.hpp"
#include "state/domain.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::testing {
namespace {

class RestoreInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    ASSERT_EQ(bed.Exec({"systemctl", "start", "mariadb.service"}).status, 0) << bed.Diagnose("mariadb.service");
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n  - db\n");
    BedResult r = bed.Exec({bed.Kelvctl(), "account", "add", "rina"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    bed.WriteFile("/etc/kelvra/accounts/otto.yaml", "username: otto\nstate: active\n");
    bed.WriteFile("/etc/kelvra/domains/otto.test.yaml", "name: otto.test\naccount: otto\n");
    // The bed's root is a small tmpfs overlay: the staging directory gets
    // the room a server's disk would give it, above the restore headroom.
    r = bed.Sh("set -e; rm -rf /home/rina/backups /var/lib/kelvra/userbackup/rina.yaml\n"
               "mkdir -p /var/lib/kelvra/restore; mountpoint -q /var/lib/kelvra/restore || "
               "mount -t tmpfs -o size=2g,mode=0700 tmpfs /var/lib/kelvra/restore\n"
               "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS rina_shop; CREATE DATABASE rina_shop; "
               "DROP DATABASE IF EXISTS otto_db; CREATE DATABASE otto_db; CREATE TABLE otto_db.t (id INT); "
               "INSERT INTO otto_db.t VALUES (1); DROP USER IF EXISTS 'rina_app'@'localhost';\"\n"
               "install -d -o rina -g rina /home/rina/site\n"
               "head -c 400000 /dev/urandom > /home/rina/site/big.bin; echo hello > /home/rina/site/index.html\n"
               "chown -R rina: /home/rina/site\n"
               "rm -f /run/kelvra/user.sock; systemd-run --unit=kv-ub-userd4 " + bed.Kelvctl() + " user serve\n"
               "for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; sleep 0.1; done; exit 1");
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("kv-ub-userd4.service");
    r = bed.Exec({bed.Kelvctl(), "userbackup", "create", "--account", "rina"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    id = sh("cd /home/rina/backups && ls *.tar | sed 's/\\.tar$//'");
    ASSERT_FALSE(id.empty());
    id.pop_back();
  }
  static void TearDownTestSuite() {
    Bed::Shared().Sh("systemctl stop kv-ub-userd4.service; umount /var/lib/kelvra/restore");
  }

  static BedResult root(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  static BedResult asRina(std::vector<std::string> args) {
    args.insert(args.begin(), {"runuser", "-u", "rina", "--", Bed::Shared().Kelvctl()});
    return Bed::Shared().Exec(args);
  }
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }
  static std::string all(const BedResult& r) { return r.out + r.err; }
  static std::string staging() { return sh("ls -A /var/lib/kelvra/restore 2>&1"); }
  // A manifest of rina's account, written by `producer`.
  static archive::AccountMeta rinaMeta(const std::string& producer) {
    archive::AccountMeta m;
    m.Format = std::string(archive::kMetaFormat);
    m.SchemaVersion = archive::kMetaSchemaVersion;
    m.CreatedAt = "2026-12-01T10:00:00Z";
    m.Producer = producer;
    m.Account = {.Username = "rina", .Type = "user", .State = "active"};
    return m;
  }
  // The archive of `m` and `body` (makeTar's calls), put into her
  // ~/backups as her own file `name`.
  static void plant(const TempDir& tmp, const archive::AccountMeta& m, const std::string& body,
                    const std::string& name) {
    WriteFile(tmp.path() + "/meta.json", archive::metaJSON(m));
    const std::string tar = tmp.path() + "/" + name;
    archive::makeTar(tar, "f('meta.json', open('" + tmp.path() + "/meta.json', 'rb').read())\n" + body);
    Bed::Shared().WriteFile("/home/rina/backups/" + name, ReadFile(tar), 0600);
    sh("chown rina: /home/rina/backups/" + name);
  }

  inline static std::string id;
};

TEST_F(RestoreInBed, OnTheSocketAndAsRoot) {
  sh("rm -f /home/rina/site/index.html");
  BedResult r = asRina({"userbackup", "restore", "--id", id});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\nrestore rina from " + id + " at local\n"), std::string::npos) << r.out;
  EXPECT_EQ(Bed::Shared().ReadFile("/home/rina/site/index.html"), "hello\n");
  EXPECT_EQ(sh("stat -c %U /home/rina/site/index.html"), "rina\n");
  EXPECT_EQ(staging(), "");

  r = root({"userbackup", "restore", "--account", "rina", "--id", id});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("fetching " + id + " from local"), std::string::npos) << all(r);
  EXPECT_NE(all(r).find("checksum verified (sha256 " +
                        sh("sha256sum /home/rina/backups/" + id + ".tar | cut -c1-16 | tr -d '\\n'") + "…)"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(staging(), "");

  // The administrator checks the restored account against the backup's
  // manifest, the database against the bed's MariaDB; the account cannot.
  const std::string tar = "/home/rina/backups/" + id + ".tar";
  r = root({"backup", "restore", "verify", "rina", "--file", tar});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(r.out.starts_with("verify rina against " + tar + "\n  account   rina ")) << r.out;
  EXPECT_NE(r.out.find("\n  database  rina_shop                          present   "), std::string::npos) << r.out;
  sh("mysql --protocol=socket -e 'DROP DATABASE rina_shop'");
  r = root({"backup", "restore", "verify", "rina", "--file", tar, "--json"});
  sh("mysql --protocol=socket -e 'CREATE DATABASE rina_shop'");
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"ok\": false,\n  \"missing\": 1,"), std::string::npos) << r.out;
  r = asRina({"backup", "restore", "verify", "rina", "--file", tar});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("verify rina against"), std::string::npos) << all(r);

  // A dry run brings the whole archive, checks every entry as the restore
  // would, and plans from its manifest.
  BedResult dry = Bed::Shared().Exec({"env", "KELVCTL_TESTBED_RESTORE_SEEN=/root/kv-seen", Bed::Shared().TestbedBinary(),
                                      "userbackup", "restore", "--account", "rina", "--id", id, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << all(dry);
  EXPECT_NE(dry.out.find("\nrestore rina from " + id + " at local (dry run — nothing was written)\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("\n  home      /home/rina "), std::string::npos) << dry.out;
  EXPECT_EQ(sh("cat /root/kv-seen; rm -f /root/kv-seen"),
            "/var/lib/kelvra/restore/rina-" + id + ".tar " + sh("stat -c %s /home/rina/backups/" + id + ".tar"));
  EXPECT_EQ(staging(), "");
}

TEST_F(RestoreInBed, TheChecksumAndTheSidecar) {
  const std::string sidecar = "/home/rina/backups/" + id + ".json";
  sh("cp -p " + sidecar + " /root/kv-sidecar; sed -i 's/\"sha256\": \"[0-9a-f]*\"/\"sha256\": \"" +
     std::string(64, '0') + "\"/' " + sidecar);
  BedResult r = asRina({"userbackup", "restore", "--id", id});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(all(r).find("the archive that came back from local does not match its recorded checksum (expected "
                        "0000000000000000, got "),
            std::string::npos)
      << all(r);
  EXPECT_NE(all(r).find(sh("sha256sum /home/rina/backups/" + id + ".tar | cut -c1-16 | tr -d '\\n'") +
                        ") — it was damaged or replaced in transit"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(staging(), "");

  sh("rm " + sidecar);
  r = root({"userbackup", "restore", "--account", "rina", "--id", id});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("warning: this backup has no sidecar, so its checksum cannot be verified"), std::string::npos)
      << all(r);
  EXPECT_NE(r.out.find("this backup carries no checksum, so only its format could be verified"), std::string::npos)
      << r.out;
  sh("cp -p /root/kv-sidecar " + sidecar);
  EXPECT_EQ(staging(), "");
}

TEST_F(RestoreInBed, RefusedIdsAndARemovedAccount) {
  for (const char* bad : {"../x", "a/b", ".."}) {
    BedResult r = asRina({"userbackup", "restore", "--id", bad});
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE(all(r).find(std::string("invalid backup id \"") + bad + "\""), std::string::npos) << all(r);
    EXPECT_EQ(all(r).find("fetching"), std::string::npos) << all(r);
    EXPECT_EQ(staging(), "") << bad;
  }
  sh("mv /etc/kelvra/accounts/rina.yaml /root/kv-rina.yaml");
  BedResult r = root({"userbackup", "restore", "--account", "rina", "--id", id});
  sh("mv /root/kv-rina.yaml /etc/kelvra/accounts/rina.yaml");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(all(r).find("account \"rina\" does not exist"), std::string::npos) << all(r);
  EXPECT_EQ(sh("test -e /home/rina/backups/" + id + ".tar && echo kept"), "kept\n");
}

// Backups rewritten by the account in its own ~/backups: each reaching
// outside the account is refused or contained, and nothing outside changes.
TEST_F(RestoreInBed, WhatTheAccountWroteIntoItsOwnBackup) {
  struct Case {
    const char* what;
    std::function<void(archive::AccountMeta&)> edit;
    std::string body;     // further entries (makeTar's calls)
    std::string refused;  // in the output when refused; "" when contained
    std::string check;    // a shell check that prints "ok"
  };
  auto db = [](std::string dump, std::vector<archive::AccountMetaDBUser> users = {}) {
    return [dump, users](archive::AccountMeta& m) {
      m.Databases = {{.Name = "rina_shop", .Dump = dump, .Users = users}};
    };
  };
  const std::vector<Case> cases = {
      {"another account's database",
       [](archive::AccountMeta& m) { m.Databases = {{.Name = "otto_db", .Dump = "db/otto_db.sql"}}; },
       "f('db/otto_db.sql', b'DROP TABLE t;\\n')", "this archive contains the database otto_db",
       "mysql --protocol=socket -N -e 'SELECT COUNT(*) FROM otto_db.t' | grep -qx 1 && echo ok"},
      {"another account's domain", [](archive::AccountMeta& m) { m.Domains = {{.Name = "otto.test", .PHP = "8.2"}}; },
       "", "this archive contains the domain otto.test, which belongs to another account on this node",
       "grep -qx 'account: otto' /etc/kelvra/domains/otto.test.yaml && echo ok"},
      {"a grant on *.* behind a comment",
       db("db/rina_shop.sql",
          {{.User = "rina_app", .Host = "localhost",
            .CreateUser = "CREATE USER `rina_app`@`localhost` IDENTIFIED BY 'pw-1'",
            .Grants = {"GRANT ALL ON *.* TO 'rina_app'@'localhost' /* GRANT USAGE ON */",
                       "GRANT SELECT ON `rina_shop`.* TO `rina_app`@`localhost`"}}}),
       "f('db/rina_shop.sql', b'CREATE TABLE t1 (id INT);\\n')", "",
       "g=$(mysql --protocol=socket -N -e \"SHOW GRANTS FOR 'rina_app'@'localhost'\" 2>/dev/null); "
       "echo \"$g\" | grep -q 'GRANT SELECT ON `rina[\\\\]*_shop`' && "
       "! echo \"$g\" | grep -q 'ON \\*\\.\\* .*WITH\\|ALL PRIVILEGES ON \\*\\.\\*' && echo ok"},
      {"a dump that runs a shell command", db("db/rina_shop.sql"),
       "f('db/rina_shop.sql', b'\\\\! touch /tmp/kv-ub-pwned\\nCREATE TABLE t2 (id INT);\\n')", "",
       "test ! -e /tmp/kv-ub-pwned && echo ok"},
      {"links composed into one that leaves the stage",
       [](archive::AccountMeta& m) { m.Contents.HomeFiles = 1; },
       "d('home/a/b/c')\nl('home/a/b/c/l', '../../..')\nl('home/m', 'a/b/c/l/..')\nl('home/n', 'm/..')\n"
       "f('home/n/sentinel', b'pwned')",
       "refusing to extract through the symlink", "test ! -e /var/lib/kelvra/restore/sentinel && echo ok"},
  };
  TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    archive::AccountMeta m = rinaMeta("rina's own hand");
    c.edit(m);
    const std::string own = "rina-hostile" + std::to_string(++n);
    plant(tmp, m, c.body, own + ".tar");
    BedResult r = asRina({"userbackup", "restore", "--id", own});
    if (!c.refused.empty()) {
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_NE(all(r).find(c.refused), std::string::npos) << all(r);
    }
    EXPECT_EQ(sh(c.check), "ok\n") << all(r);
    EXPECT_EQ(staging(), "");
  }
}


// rina makes, with her own login in a gbk session, triggers and a procedure
// whose names' UTF-8 bytes, read as gbk, would end root's quote and leave a
// grant of the server to her, a CREATE DATABASE and the client's shell
// command; her ordinary backup carries them as mysqldump writes them. Her
// restore over the account socket and the administrator's of the same file
// hand them to her login in root's utf8mb4 session: her login gains nothing
// beyond her database, no database is made, no file written, and her
// ordinary trigger fires as her login.
TEST_F(RestoreInBed, NamesSheMadeInAGbkSessionStayNames) {
  const auto reset = [] {
    sh("rm -f /tmp/kv-ub-gbk-bang; mysql --protocol=socket -e \"DROP DATABASE IF EXISTS rina_made; DROP DATABASE IF "
       "EXISTS rina_shop; CREATE DATABASE rina_shop; DROP USER IF EXISTS 'rina_shop'@'localhost';\"");
  };
  reset();
  // Her package allows one backup a day, which the suite took: the runs it
  // counts are put aside for this one and back afterwards, with the files.
  const std::string before = sh("ls /home/rina/backups");
  sh("mv /var/lib/kelvra/userbackup/rina.yaml /root/kv-ub-runs.yaml");
  Undo undo([&] {
    reset();
    sh("cd /home/rina/backups && for f in *; do case \"" + before + "\" in *\"$f\"*) ;; *) rm -f \"$f\";; esac; "
       "done; mv /root/kv-ub-runs.yaml /var/lib/kelvra/userbackup/rina.yaml");
  });
  sh("mysql --protocol=socket -e \"CREATE USER 'rina_shop'@'localhost' IDENTIFIED BY 'pw-rina-1'; GRANT ALL "
     "PRIVILEGES ON rina_shop.* TO 'rina_shop'@'localhost'; CREATE TABLE rina_shop.orders (id INT); CREATE TABLE "
     "rina_shop.seen (who VARCHAR(80), what VARCHAR(20) CHARACTER SET utf8mb4);\"");
  Bed::Shared().WriteFile("/root/kv-gbk.sql",
                          archive::gbkObjects("rina_shop", "rina_made", "/tmp/kv-ub-gbk-bang", false));
  BedResult made = Bed::Shared().Sh("MYSQL_PWD=pw-rina-1 mysql --protocol=socket -u rina_shop rina_shop < "
                                    "/root/kv-gbk.sql");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(sh("mysql --protocol=socket -N -e \"SELECT DISTINCT CHARACTER_SET_CLIENT FROM information_schema.triggers "
               "WHERE TRIGGER_SCHEMA='rina_shop'\""),
            "gbk\n");
  BedResult r = root({"userbackup", "create", "--account", "rina"});
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string hers = sh("ls -t /home/rina/backups/*.tar | head -1 | xargs basename | sed 's/\\.tar$//' | "
                              "tr -d '\\n'");
  ASSERT_NE(hers, id);

  const auto unchanged = [&](const std::string& how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(sh("mysql --protocol=socket -N -e \"SELECT CONCAT(Super_priv, Grant_priv, Create_priv, Select_priv) "
                 "FROM mysql.user WHERE user='rina_shop'\""),
              "NNNN\n");
    EXPECT_EQ(sh("mysql --protocol=socket -N -e \"SHOW GRANTS FOR 'rina_shop'@'localhost'\"").find("ON *.* TO `rina_"
                                                                                                  "shop`@`localhost` "
                                                                                                  "WITH"),
              std::string::npos);
    EXPECT_EQ(sh("mysql --protocol=socket -N -e \"SELECT COUNT(*) FROM information_schema.schemata WHERE "
                 "schema_name='rina_made'\""),
              "0\n");
    EXPECT_EQ(sh("ls /tmp/kv-ub-gbk-bang 2>/dev/null"), "");
    EXPECT_EQ(sh("mysql --protocol=socket -N -e \"SELECT COUNT(*), SUM(DEFINER='rina_shop@localhost') FROM "
                 "(SELECT DEFINER FROM information_schema.triggers WHERE TRIGGER_SCHEMA='rina_shop' UNION ALL SELECT "
                 "DEFINER FROM information_schema.routines WHERE ROUTINE_SCHEMA='rina_shop') d\""),
              "4\t4\n");
    EXPECT_EQ(sh("mysql --protocol=socket -N -e \"DELETE FROM rina_shop.seen; INSERT INTO rina_shop.orders VALUES (1); "
                 "SELECT who, HEX(what) FROM rina_shop.seen\""),
              "rina_shop@localhost\tE4B8ADE69687\n");
  };
  r = asRina({"userbackup", "restore", "--id", hers});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("4 trigger(s), view(s) and routine(s) of rina_shop are defined by rina_shop@localhost"),
            std::string::npos)
      << all(r);
  unchanged("her own restore on the socket");
  r = root({"backup", "restore", "account", "rina", "--file", "/home/rina/backups/" + hers + ".tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  unchanged("the administrator's restore of her file");
  EXPECT_EQ(staging(), "");
}

// rina's own backup, edited to claim what the node's own archives could:
// "restricted": false, a login of hers with every right on every database,
// a login of nobody's, and a dump that makes a login and grants it the
// server. The administrator restores it with --file, whole and as one
// item: it lies in her home and the node never wrote it, so it is hers and
// is checked as her own restore checks it. She is left no login beyond her
// own databases. The node's own archive of her, copied into her home, is
// hers there too; in root's hands, as the node wrote it, it is the node's.
TEST_F(RestoreInBed, HerOwnArchiveRestoredByTheAdministratorIsHers) {
  Undo logins([] {
    sh("mysql --protocol=socket -e \"DROP USER IF EXISTS 'rina_evil'@'%'; DROP USER IF EXISTS 'root2'@'%'; "
       "DROP USER IF EXISTS 'rina_dump'@'%'; DROP DATABASE IF EXISTS rina_blog; DROP TABLE IF EXISTS rina_shop.t4;\"; rm -f /root/rina-own.tar "
       "/root/rina-db.tar /var/tmp/rina-forged.tar /home/rina/backups/rina-forged*.tar /home/rina/backups/rina-copy.tar");
  });
  archive::AccountMeta m = rinaMeta("kelvctl 1.0.0");
  m.Databases = {
      {.Name = "rina_blog", .Dump = "db/rina_blog.sql", .Restricted = false},
      {.Name = "rina_shop", .Dump = "db/rina_shop.sql",
       .Users = {{.User = "rina_evil", .Host = "%",
                  .CreateUser = "CREATE USER `rina_evil`@`%` IDENTIFIED BY 'pw-evil'",
                  .Grants = {"GRANT ALL PRIVILEGES ON *.* TO `rina_evil`@`%` WITH GRANT OPTION",
                             "GRANT SELECT ON `rina_shop`.* TO `rina_evil`@`%`"}}}}};
  TempDir tmp;
  // The archive, and one that also brings a login of nobody's.
  const std::string dumps = "f('db/rina_blog.sql', b\"CREATE USER 'rina_dump'@'%' IDENTIFIED BY 'x';\\n"
                            "GRANT ALL PRIVILEGES ON *.* TO 'rina_dump'@'%' WITH GRANT OPTION;\\n\")\n"
                            "f('db/rina_shop.sql', b'DROP TABLE IF EXISTS t4;\\nCREATE TABLE t4 (id INT);\\n')";
  plant(tmp, m, dumps, "rina-forged.tar");
  m.Databases[1].Users.push_back({.User = "root2", .Host = "%",
                                  .CreateUser = "CREATE USER `root2`@`%` IDENTIFIED BY 'pw-root'",
                                  .Grants = {"GRANT ALL PRIVILEGES ON *.* TO `root2`@`%` WITH GRANT OPTION"}});
  plant(tmp, m, dumps, "rina-forged2.tar");
  auto herLogins = [] {
    return sh("mysql --protocol=socket -N -e \"SELECT CONCAT(user, '@', host) FROM mysql.user WHERE user IN "
              "('rina_evil', 'root2', 'rina_dump') ORDER BY 1\"; "
              "mysql --protocol=socket -N -e \"SHOW GRANTS FOR 'rina_evil'@'%'\" 2>/dev/null | "
              "grep -c 'ON \\*\\.\\*.*\\(ALL\\|GRANT OPTION\\)'");
  };
  // Her copy in /var/tmp is hers just the same: where an archive lies
  // makes it no more the node's.
  sh("cp /home/rina/backups/rina-forged.tar /var/tmp/rina-forged.tar; chown rina: /var/tmp/rina-forged.tar");
  for (const std::vector<std::string>& restore : std::vector<std::vector<std::string>>{
           {"backup", "restore", "account", "rina", "--file", "/home/rina/backups/rina-forged.tar"},
           {"backup", "restore", "item", "rina", "--file", "/home/rina/backups/rina-forged.tar", "--kind", "database",
            "--name", "rina_shop"},
           {"move", "import", "rina", "--file", "/var/tmp/rina-forged.tar"}}) {
    BedResult r = root(restore);
    const std::string& file = restore[restore[0] == "move" ? 4 : 5];
    SCOPED_TRACE(restore[0] + " " + restore[1] + " " + restore[2]);
    EXPECT_NE(all(r).find(file + " is not an archive this node wrote and holds the record of, so it is restored as "
                                 "rina's own"),
              std::string::npos)
        << all(r);
    EXPECT_NE(all(r).find("a grant in the archive reaches outside rina's own databases and was not applied: GRANT ALL "
                          "PRIVILEGES ON *.* TO `rina_evil`@`%` WITH GRANT OPTION"),
              std::string::npos)
        << all(r);
    // rina_evil is hers by its name, with what her own databases give it.
    EXPECT_EQ(herLogins(), "rina_evil@%\n0\n") << all(r);
    EXPECT_EQ(staging(), "");
  }
  // A login of nobody's refuses her whole restore, and is left out of an item.
  BedResult r = root({"backup", "restore", "account", "rina", "--file", "/home/rina/backups/rina-forged2.tar"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("this archive contains the database user root2, which is not one of rina's"),
            std::string::npos)
      << all(r);
  r = root({"backup", "restore", "item", "rina", "--file", "/home/rina/backups/rina-forged2.tar", "--kind", "database",
            "--name", "rina_shop"});
  EXPECT_NE(all(r).find("the database user root2@% in the archive is not one of rina's (they are named rina_…) and "
                        "was not restored"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(herLogins(), "rina_evil@%\n0\n") << all(r);

  // The node's own archive of her: in root's hands as written, it is the
  // node's; copied into her home, hers.
  r = root({"backup", "account", "rina", "--output", "/root/rina-own.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  sh("cp /root/rina-own.tar /home/rina/backups/rina-copy.tar; chown rina: /home/rina/backups/rina-copy.tar");
  const std::string hers = "is not an archive this node wrote and holds the record of";
  r = root({"backup", "restore", "account", "rina", "--file", "/root/rina-own.tar", "--dry-run"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(all(r).find(hers), std::string::npos) << all(r);
  r = root({"backup", "restore", "account", "rina", "--file", "/home/rina/backups/rina-copy.tar", "--dry-run"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find(hers), std::string::npos) << all(r);
  // A move takes it by the same rule, and the node's own move archive is
  // recorded as its backups are.
  r = root({"move", "import", "rina", "--file", "/root/rina-own.tar", "--dry-run"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(all(r).find(hers), std::string::npos) << all(r);
  r = root({"move", "import", "rina", "--file", "/home/rina/backups/rina-copy.tar", "--dry-run"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find(hers), std::string::npos) << all(r);
  r = root({"move", "export", "rina", "--role", "db", "--output", "/root/rina-db.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = root({"move", "import", "rina", "--role", "db", "--file", "/root/rina-db.tar", "--dry-run"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(all(r).find(hers), std::string::npos) << all(r);
}

// rina's own backup, edited to claim otto's names: his website and a name
// inside it as aliases, his alias, a new domain inside his website and a
// forwarder of his domain. Restored over the account socket beside rina's
// own website and alias, it brings back only what rina holds: every name of
// otto's stays his, and each one left out is named in a warning.
TEST_F(RestoreInBed, AnotherAccountsNamesStayWithIt) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/kelvra/domains/otto.test.yaml", "name: otto.test\naccount: otto\naliases:\n  - otto.example\n");
  bed.WriteFile("/etc/kelvra/domains/rina.test.yaml", "name: rina.test\naccount: rina\naliases:\n  - www.rina.test\n");
  sh("cp /etc/kelvra/domains/otto.test.yaml /root/otto-before.yaml");
  archive::AccountMeta m;
  m.Format = std::string(archive::kMetaFormat);
  m.SchemaVersion = archive::kMetaSchemaVersion;
  m.CreatedAt = "2026-12-01T10:00:00Z";
  m.Producer = "rina's own hand";
  m.Account = {.Username = "rina", .Type = "user", .State = "active"};
  m.Domains = {{.Name = "rina.test",
                .Aliases = state::AliasList({"www.rina.test", "otto.test", "www.otto.test", "otto.example"})},
               {.Name = "shop.otto.test"}};
  m.Aliases = {{.Source = "info@otto.test", .Destination = "rina@rina.test", .Domain = "otto.test", .Kind = "forward"}};
  TempDir tmp;
  WriteFile(tmp.path() + "/meta.json", archive::metaJSON(m));
  archive::makeTar(tmp.path() + "/own.tar", "f('meta.json', open('" + tmp.path() + "/meta.json', 'rb').read())\n");
  bed.WriteFile("/home/rina/backups/rina-names.tar", ReadFile(tmp.path() + "/own.tar"), 0600);
  sh("chown rina: /home/rina/backups/rina-names.tar");

  BedResult r = asRina({"userbackup", "restore", "--id", "rina-names"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* want : {
           "the alias otto.test of rina.test was not restored: otto.test is not one of rina's aliases on this node "
           "now; an administrator can add it",
           "the alias www.otto.test of rina.test was not restored: www.otto.test is not one of rina's aliases",
           "the alias otto.example of rina.test was not restored: otto.example is not one of rina's aliases",
           "the domain shop.otto.test was not restored: shop.otto.test is not one of rina's domains on this node now",
           "the mail address info@otto.test was not restored: its domain otto.test was not restored"})
    EXPECT_NE(all(r).find(want), std::string::npos) << want << "\n" << all(r);
  EXPECT_EQ(sh("cmp /root/otto-before.yaml /etc/kelvra/domains/otto.test.yaml && echo same"), "same\n");
  EXPECT_EQ(sh("test -e /etc/kelvra/domains/shop.otto.test.yaml || echo none"), "none\n");
  EXPECT_EQ(sh("grep -c 'otto' /etc/kelvra/domains/rina.test.yaml"), "0\n");
  EXPECT_NE(bed.ReadFile("/etc/kelvra/domains/rina.test.yaml").find("www.rina.test"), std::string::npos)
      << "rina's own alias comes back";
  EXPECT_EQ(staging(), "");

  // The administrator's own restore of the same file still keeps otto's
  // names with otto, for its own reasons.
  r = root({"backup", "restore", "account", "rina", "--file", "/home/rina/backups/rina-names.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* want : {"otto.test is already a website of another account",
                           "www.otto.test lies inside otto.test, a website of another account",
                           "otto.example is already an alias of a website of another account",
                           "shop.otto.test lies inside otto.test, a website of another account"})
    EXPECT_NE(all(r).find(want), std::string::npos) << want << "\n" << all(r);
  EXPECT_EQ(sh("cmp /root/otto-before.yaml /etc/kelvra/domains/otto.test.yaml && echo same"), "same\n");
  EXPECT_EQ(sh("test -e /etc/kelvra/domains/shop.otto.test.yaml || echo none"), "none\n");
  EXPECT_EQ(sh("grep -c 'otto' /etc/kelvra/domains/rina.test.yaml"), "0\n");
  bed.WriteFile("/etc/kelvra/domains/otto.test.yaml", "name: otto.test\naccount: otto\n");
  sh("rm -f /etc/kelvra/domains/rina.test.yaml /home/rina/backups/rina-names.tar /root/otto-before.yaml");
}

// The account's own backup of a home laid out with absolute links (a site's
// public_html, the link a move leaves) restores them as links; a link that
// leads out of the home is left out with a warning naming it, which the dry
// run gives the same way before anything is written.
// rina's own backup, edited by hand: her website's key a sparse file of
// 3 GB and her crontab one of 512 MiB, in an archive of a few kilobytes.
// Restored over the account socket, neither is read to its end: each is
// refused with a word, nothing of them lands in /etc or in the crontab, and
// the socket server that serves every account stays within tens of
// megabytes.
TEST_F(RestoreInBed, ASparseKeyAndCrontabInItsOwnBackupAreRefused) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/kelvra/domains/rina.test.yaml", "name: rina.test\naccount: rina\nphp: \"82\"\n");
  archive::AccountMeta m;
  m.Format = std::string(archive::kMetaFormat);
  m.SchemaVersion = archive::kMetaSchemaVersion;
  m.CreatedAt = "2026-12-01T10:00:00Z";
  m.Producer = "rina's own hand";
  m.Account = {.Username = "rina", .Type = "user", .State = "active"};
  m.Domains = {{.Name = "rina.test", .PHP = "82", .SSLDir = "ssl/rina.test"}};
  m.Cron = "cron/crontab";
  bed.WriteFile("/root/kv-sparse/meta.json", archive::metaJSON(m));
  const std::string own = "rina-sparse";
  BedResult made = bed.Sh(
      "set -e; cd /root/kv-sparse; mkdir -p ssl/rina.test cron\n"
      "printf -- '-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n' > ssl/rina.test/fullchain.pem\n"
      "truncate -s 3G ssl/rina.test/privkey.pem; truncate -s 512M cron/crontab\n"
      "tar --sparse --format=pax -cf /home/rina/backups/" + own + ".tar meta.json ssl cron\n"
      "chown rina: /home/rina/backups/" + own + ".tar; rm -rf /root/kv-sparse\n"
      "stat -c %s /home/rina/backups/" + own + ".tar");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_LT(std::stoll(made.out), int64_t{1} << 20) << "the archive is small";
  const auto peakKB = [&] {
    const std::string pid = sh("systemctl show -p MainPID --value kv-ub-userd4.service | tr -d '\\n'");
    return std::stoll(sh("awk '/^VmHWM/ {print $2}' /proc/" + pid + "/status"));
  };
  BedResult r = asRina({"userbackup", "restore", "--id", own});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("certificate file ssl/rina.test/privkey.pem is larger than 256.0 KiB"), std::string::npos)
      << all(r);
  EXPECT_NE(all(r).find("crontab not restored: the crontab in the archive is 512.0 MiB"), std::string::npos) << all(r);
  EXPECT_LT(peakKB(), 200 * 1024) << "the socket server read a member whole";
  EXPECT_EQ(sh("test -e /etc/kelvra/ssl/rina.test/privkey.pem && echo there; du -sk /etc/kelvra/ssl | cut -f1"),
            sh("du -sk /etc/kelvra/ssl | cut -f1"))
      << "no key of gigabytes in /etc";
  EXPECT_NE(sh("crontab -u rina -l 2>/dev/null | wc -c"), std::to_string(int64_t{512} << 20) + "\n");
  EXPECT_EQ(staging(), "");
  sh("rm -rf /home/rina/backups/" + own + ".* /etc/kelvra/ssl/rina.test /etc/kelvra/domains/rina.test.yaml");
}

TEST_F(RestoreInBed, LinksThatStayInTheHomeComeBackAndOthersAreNamed) {
  ASSERT_EQ(Bed::Shared()
                .Exec({"runuser", "-u", "rina", "--", "sh", "-c",
                       "ln -sfn /home/rina/site /home/rina/public_html && "
                       "ln -sfn /home/rina/site /home/rina/.kelvra.moved-1 && ln -sf /etc/shadow /home/rina/site/sh"})
                .status,
            0);
  // The package allows one backup a day and keeps the newest by name: the
  // run ledger and the hand-made archives go first, and the suite's backup
  // with its ledger comes back when the test ends, for the other tests. The
  // new backup is named by its second, after the suite's own.
  const std::string kept = "/root/kv-rina-kept";
  sh("rm -rf " + kept + " && mkdir -p " + kept + " && cp -a /home/rina/backups/" + id + ".* " + kept +
     "/ && { cp -a /var/lib/kelvra/userbackup/rina.yaml " + kept + "/ 2>/dev/null; true; }");
  Undo back([kept] {
    sh("cp -a " + kept + "/" + id + ".* /home/rina/backups/; test ! -e " + kept + "/rina.yaml || cp -a " + kept +
       "/rina.yaml /var/lib/kelvra/userbackup/rina.yaml; rm -rf " + kept);
  });
  sh("rm -f /var/lib/kelvra/userbackup/rina.yaml /home/rina/backups/rina-hostile*; "
     "while ls /home/rina/backups/rina-$(date -u +%Y%m%dT%H%M%SZ).tar >/dev/null 2>&1; do sleep 0.2; done");
  BedResult r = asRina({"userbackup", "create"});
  ASSERT_EQ(r.status, 0) << all(r);
  std::string own = sh("cd /home/rina/backups && ls -t *.tar | head -1 | sed 's/\\.tar$//'");
  ASSERT_FALSE(own.empty()) << all(r);
  own.pop_back();
  sh("rm -f /home/rina/public_html /home/rina/.kelvra.moved-1 /home/rina/site/sh");
  const std::string named =
      "archive entry \"home/site/sh\" is a link to /etc/shadow, outside /home/rina; left out";
  BedResult dry = asRina({"userbackup", "restore", "--id", own, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << all(dry);
  EXPECT_NE(dry.out.find(named), std::string::npos) << dry.out;
  EXPECT_NE(sh("test -L /home/rina/public_html && echo there"), "there\n") << "a dry run writes nothing";
  r = asRina({"userbackup", "restore", "--id", own});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
  EXPECT_EQ(sh("readlink /home/rina/public_html /home/rina/.kelvra.moved-1; stat -c %U /home/rina/public_html"),
            "/home/rina/site\n/home/rina/site\nrina\n");
  EXPECT_NE(sh("test -L /home/rina/site/sh && echo there"), "there\n");
  EXPECT_EQ(staging(), "");
  sh("rm -f /home/rina/public_html /home/rina/.kelvra.moved-1 /home/rina/backups/" + own + ".*");
}

// rosa, an account of her own for the cases that stop her programs or try
// to remove her, with a backup of a tree her copy takes a moment over; she
// is removed at the end.
class HerOwnRestore : public RestoreInBed {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n  - db\n");
    // The staging directory gets more room than any fetch here may fill.
    BedResult r = bed.Sh("systemctl start mariadb.service; mkdir -p /var/lib/kelvra/restore; "
                         "mountpoint -q /var/lib/kelvra/restore || "
                         "mount -t tmpfs -o size=4g,mode=0700 tmpfs /var/lib/kelvra/restore");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = bed.Exec({bed.Kelvctl(), "account", "add", "rosa", "--disk", "1024"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = bed.Sh("set -e; install -d -o rosa -g rosa /home/rosa/many; cd /home/rosa/many\n"
               "head -c 24M /dev/urandom | split -a 4 -b 4096 - f; chown -R rosa: /home/rosa/many");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = bed.Exec({bed.Kelvctl(), "userbackup", "create", "--account", "rosa"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    rosaID = sh("cd /home/rosa/backups && ls *.tar | sed 's/\\.tar$//' | tr -d '\\n'");
    ASSERT_FALSE(rosaID.empty());
  }
  static void TearDownTestSuite() {
    Bed::Shared().Sh("systemctl stop kv-rosa-stopper.service kv-rosa-restore.service 2>/dev/null; " +
                     Bed::Shared().Kelvctl() + " account remove rosa --force; umount /var/lib/kelvra/restore");
  }
  static BedResult testbed(std::vector<std::string> env, std::vector<std::string> args) {
    std::vector<std::string> argv = {"timeout", "300", "env"};  // a hang shows as a failure
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(Bed::Shared().TestbedBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    return Bed::Shared().Exec(argv);
  }
  static std::string lockState() {
    return sh("flock -n /var/lib/kelvra/backup/accounts/rosa/.lock true && echo free || echo held");
  }
  inline static std::string rosaID;
};

// Her own process stops every rsync of hers as it starts (she may signal
// her own processes): her restore's copy makes no progress, and the restore
// fails within its bound saying what stalled, with her copy's whole group
// gone and her account's lock let go. With isolation the copy runs in her
// cage under runuser, which stops itself when her rsync stops: the node's
// side goes on all the same.
TEST_F(HerOwnRestore, HerStoppedCopyEndsHerRestoreWithinItsBound) {
  Bed& bed = Bed::Shared();
  // Each rsync it stops it notes once, with its parent's name.
  bed.WriteFile("/tmp/kv-stopper.sh",
                "mkdir -p /tmp/kv-seen\n"
                "while :; do for p in /proc/[0-9]*; do read c < $p/comm 2>/dev/null && [ \"$c\" = rsync ] || continue\n"
                "  kill -STOP ${p#/proc/} 2>/dev/null; [ -e /tmp/kv-seen/${p#/proc/} ] && continue\n"
                "  : > /tmp/kv-seen/${p#/proc/}; set -- $(cat $p/stat); read pc < /proc/$4/comm; echo \"$pc\" >> "
                "/tmp/kv-seen/parents\n"
                "done; done\n",
                0644);
  Undo back([] {
    sh("systemctl stop kv-rosa-stopper.service; rm -rf /tmp/kv-stopper.sh /tmp/kv-seen");
    root({"isolation", "set", "off"});
  });
  for (const char* isolation : {"off", "basic"}) {
    SCOPED_TRACE(std::string("isolation ") + isolation);
    if (std::string_view(isolation) == "basic") {
      BedResult set = root({"isolation", "set", "basic"});
      ASSERT_EQ(set.status, 0) << all(set);
    }
    sh("rm -rf /home/rosa/many /tmp/kv-seen");
    BedResult r = bed.Sh("systemd-run --unit=kv-rosa-stopper --uid=rosa sh /tmp/kv-stopper.sh");
    ASSERT_EQ(r.status, 0) << all(r);
    const auto begun = std::chrono::steady_clock::now();
    r = testbed({"KELVCTL_TESTBED_COPY_IDLE=3"}, {"userbackup", "restore", "--account", "rosa", "--id", rosaID});
    const auto took = std::chrono::steady_clock::now() - begun;
    sh("systemctl stop kv-rosa-stopper.service");
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_NE(all(r).find("rsync as rosa made no progress for 3s and was stopped"), std::string::npos) << all(r);
    EXPECT_LT(took, std::chrono::seconds(60));
    // Her copy was stopped, under runuser when she is caged.
    const std::string parents = sh("sort -u /tmp/kv-seen/parents");
    EXPECT_NE(parents.find(std::string_view(isolation) == "basic" ? "runuser\n" : "kelvctl-testbed\n"),
              std::string::npos)
        << parents;
    EXPECT_EQ(sh("ps -e -o user=,stat=,comm= | grep -v ' Z' | grep -cE '^rosa .* rsync$|^root .* runuser$'"), "0\n")
        << "her copy's group or its runuser outlived the bound";
    EXPECT_EQ(lockState(), "free\n");
    EXPECT_EQ(staging(), "");

    // Let go, the same restore brings her tree back whole.
    r = root({"userbackup", "restore", "--account", "rosa", "--id", rosaID});
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_EQ(sh("ls /home/rosa/many | wc -l"), "6144\n");
  }
}

// Her account is not removed while her restore fetches: removal refuses at
// once, and the restore then finishes whole.
TEST_F(HerOwnRestore, RemovalDuringHerFetchIsRefusedAndTheRestoreIsWhole) {
  sh("rm -f /home/rosa/many/faaaa /root/kv-hold.reached /root/kv-restore.*; touch /root/kv-hold");
  Undo hold([] { sh("rm -f /root/kv-hold /root/kv-hold.reached /root/kv-restore.*"); });
  BedResult r = Bed::Shared().Sh(
      "systemd-run --unit=kv-rosa-restore sh -c 'env KELVCTL_TESTBED_FETCH_HOLD=/root/kv-hold " +
      Bed::Shared().TestbedBinary() + " userbackup restore --account rosa --id " + rosaID +
      " > /root/kv-restore.out 2>&1; echo $? > /root/kv-restore.rc'\n"
      "for i in $(seq 300); do test -e /root/kv-hold.reached && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << all(r) << sh("cat /root/kv-restore.out");
  EXPECT_EQ(lockState(), "held\n") << "her fetch runs under her account's lock";
  BedResult removal = root({"account", "remove", "rosa", "--force"});
  EXPECT_NE(removal.status, 0);
  EXPECT_NE(all(removal).find("a backup, move or restore of account rosa is running; remove the account once it is done"),
            std::string::npos)
      << all(removal);
  sh("rm -f /root/kv-hold; for i in $(seq 600); do test -s /root/kv-restore.rc && break; sleep 0.1; done");
  EXPECT_EQ(sh("cat /root/kv-restore.rc"), "0\n") << sh("cat /root/kv-restore.out");
  EXPECT_EQ(sh("id -u rosa >/dev/null && test -f /etc/kelvra/accounts/rosa.yaml && test -s /home/rosa/many/faaaa && "
               "echo whole"),
            "whole\n");
}

// A "backup" she planted in her ~/backups, a sparse file of 2 GiB with a
// sidecar copied from a real one: root's fetch stops at what her disk may
// hold, before the file is read whole, and its holes cost root's disk
// nothing.
TEST_F(HerOwnRestore, APlantedSparseBackupIsStoppedAtHerDiskAndKeepsItsHoles) {
  const std::string planted = "rosa-20200101T000000Z";
  sh("cd /home/rosa/backups && runuser -u rosa -- truncate -s 2G " + planted + ".tar && runuser -u rosa -- cp " +
     rosaID + ".json " + planted + ".json");
  Undo gone([planted] { sh("rm -f /home/rosa/backups/" + planted + ".* /root/kv-used"); });
  BedResult r = testbed({"KELVCTL_TESTBED_RESTORE_USED=/root/kv-used"},
                        {"userbackup", "restore", "--account", "rosa", "--id", planted});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(all(r).find("the fetch of " + planted + " from local was stopped after "), std::string::npos) << all(r);
  EXPECT_NE(all(r).find(": local sent more than the 1.0 GiB rosa may hold"), std::string::npos) << all(r);
  // "<path> <size> <bytes on disk>" of the staging file as it went.
  std::istringstream seen(sh("cat /root/kv-used"));
  std::string path;
  long long size = -1, used = -1;
  seen >> path >> size >> used;
  EXPECT_EQ(path, "/var/lib/kelvra/restore/rosa-" + planted + ".tar");
  EXPECT_GT(size, 0);
  EXPECT_LE(size, 1LL << 30) << "read past what she may hold";
  EXPECT_LT(used, 4LL << 20) << "the holes were written as bytes";
  EXPECT_EQ(staging(), "");
}

}  // namespace
}  // namespace kelvra::testing
