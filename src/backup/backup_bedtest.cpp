// Node backups with the shipped kelvctl in the daemon test bed: real restic
// (Debian's 0.14) writing over sftp to the bed's own sshd, as a user of its
// own that holds the node's generated key, and the full database dump from
// the bed's real MariaDB. One bed serves every case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"
#include "dbserver/dump_testing.hpp"
#include "homedoor/door.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/deeptree.hpp"
#include "testsupport/restic_key.hpp"
#include "testsupport/undo.hpp"
#include "textfmt/text.hpp"

namespace kelvra::testing {
namespace {

class BackupInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    BedResult r = b.Sh(
        "set -e; command -v restic >/dev/null\n"
        "systemctl start ssh.service mariadb.service\n"
        "id bk >/dev/null 2>&1 || useradd --create-home --home-dir /srv/bk --shell /bin/sh bk\n"
        "install -d -m 0700 /etc/kelvra/secrets\n"
        "rm -f /etc/kelvra/secrets/backup-sftp.key*\n"
        "ssh-keygen -q -t ed25519 -N '' -C kelvra-backup@bed -f /etc/kelvra/secrets/backup-sftp.key\n"
        "install -d -m 0700 -o bk -g bk /srv/bk/.ssh\n"
        "install -m 0600 -o bk -g bk /etc/kelvra/secrets/backup-sftp.key.pub /srv/bk/.ssh/authorized_keys\n"
        "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS shop; CREATE DATABASE shop; "
        "CREATE TABLE shop.orders (id INT PRIMARY KEY, item VARCHAR(32)); "
        "INSERT INTO shop.orders VALUES (7, 'kept-in-the-dump');\"\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("ssh.service") << b.Diagnose("mariadb.service");
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.bed.test\nroles: [web, db, backup]\n"
                "backup:\n  target: sftp\n  endpoint: bk@127.0.0.1\n  repo: /srv/bk/repo/\n");
    b.WriteFile("/etc/kelvra/secrets/backup.env", "RESTIC_PASSWORD=correct horse\n", 0600);
  }
  static Bed& bed() { return Bed::Shared(); }
  static BedResult kelvctl(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(bed().Kelvctl());
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  static std::string all(const BedResult& r) { return r.out + r.err; }
  // The web role beside the backup, so an administrator can add a domain
  // meanwhile (the node's sites take port 80 from Debian's default site);
  // what putWebBack puts back.
  static std::string serveWeb() {
    const std::string node = bed().ReadFile("/etc/kelvra/node.yaml");
    EXPECT_EQ(bed().Sh("rm -f /etc/nginx/sites-enabled/default").status, 0);
    bed().WriteFile("/etc/kelvra/node.yaml",
                    "hostname: web1.bed.test\nroles: [web, db, backup]\nwebserver: nginx\nipv4: 127.0.0.1\n"
                    "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\n"
                    "backup:\n  target: sftp\n  endpoint: bk@127.0.0.1\n  repo: /srv/bk/repo/\n");
    return node;
  }
  // With the case's units stopped, its files removed, its domain and
  // account gone.
  static void putWebBack(const std::string& node, const std::string& units, const std::string& files,
                         const std::string& domain, const std::string& account) {
    bed().Sh("systemctl stop " + units + " 2>/dev/null; systemctl reset-failed " + units + " 2>/dev/null; rm -rf " +
             files + "; true");
    kelvctl({"domain", "remove", domain});
    kelvctl({"account", "remove", account, "--force"});
    bed().WriteFile("/etc/kelvra/node.yaml", node);
    bed().Sh("ln -sfn ../sites-available/default /etc/nginx/sites-enabled/default");
  }
  // Her login, from a unit of its own, locks the table t of each of her
  // databases and sits idle; back once the server says the last is in use.
  static void holdHerTables(const std::string& unit, const std::string& login, const std::string& password,
                            const std::vector<std::string>& databases) {
    std::string lock = "LOCK TABLES ";
    for (const std::string& d : databases) lock += (&d == &databases.front() ? "" : ", ") + d + ".t WRITE";
    bed().WriteFile("/root/" + unit + ".sql", lock + ";\n");
    BedResult r = bed().Exec({"systemd-run", "--unit=" + unit, "sh", "-c",
                              "(cat /root/" + unit + ".sql; sleep 600) | MYSQL_PWD=" + password + " mysql -u " + login +
                                  " " + databases.front()});
    ASSERT_EQ(r.status, 0) << all(r);
    ASSERT_EQ(bed().Sh("for i in $(seq 600); do " + lockedIn(databases.back()) + " && exit 0; sleep 0.1; done; exit 1")
                  .status,
              0)
        << "her tables were never locked";
  }
  // Whether a session holds the table t of `database` in use.
  static std::string lockedIn(const std::string& database) {
    return "mysql --protocol=socket -N -e 'SHOW OPEN TABLES FROM " + database + " WHERE In_use > 0' | grep -q t";
  }
  // A shell loop until the server's processlist shows `state`.
  static std::string untilProcessShows(const std::string& state) {
    return "for i in $(seq 600); do mysql --protocol=socket -N -e 'SHOW PROCESSLIST' | grep -qE '" + state +
           "' && exit 0; sleep 0.1; done; exit 1";
  }
  // A restore held on her lock: `restore` (kelvctl's arguments) runs in the
  // unit `unit`, its output in /root/<unit>.out, .err and .rc, while her
  // login `login` holds the table t of each of `databases` from the unit
  // `holder`. Once the server shows the restore waiting for her lock, the
  // domain `domain` is added to `account`, waiting 5 s at most for the node,
  // before the restore has ended; back once the restore ended on its own,
  // her lock still held.
  struct heldRestore {
    std::string holder, login;
    std::vector<std::string> databases;
    std::string unit, restore, domain, account;
  };
  static void restoreBesideHerLock(const heldRestore& h) {
    ASSERT_NO_FATAL_FAILURE(holdHerTables(h.holder, h.login, "app-password-1", h.databases));
    const std::string at = "/root/" + h.unit;
    BedResult r = bed().Exec({"systemd-run", "--unit=" + h.unit, "sh", "-c",
                              bed().Kelvctl() + " " + h.restore + " >" + at + ".out 2>" + at + ".err; echo $? >" + at +
                                  ".rc"});
    ASSERT_EQ(r.status, 0) << all(r);
    ASSERT_EQ(bed().Sh(untilProcessShows("Waiting for (table|schema) metadata lock")).status, 0)
        << "the restore never reached her databases: " << bed().ReadFile(at + ".err");
    r = kelvctl({"domain", "add", h.domain, "--account", h.account, "--no-ssl", "--no-mail"}, {"KELVCTL_LOCK_WAIT=5"});
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_EQ(bed().ReadFile(at + ".rc"), "") << "the restore ended before the domain was added";
    ASSERT_EQ(bed().Sh("for i in $(seq 3000); do test -s " + at + ".rc && exit 0; sleep 0.1; done; exit 1").status, 0)
        << "the restore waited for her lock: " << bed().ReadFile(at + ".err");
    EXPECT_EQ(bed().Sh(lockedIn(h.databases.back())).status, 0) << "her lock went before the restore ended";
  }
  // `kelvctl backup init`. A repository it made gets cheap keys, written
  // from the host through the bed's root (testsupport/restic_key.hpp), so
  // the suite's later restic runs open it in milliseconds instead of half a
  // CPU-second each.
  static BedResult init() {
    BedResult r = kelvctl({"backup", "init"});
    if (r.status == 0 && r.out.find("repository created") != std::string::npos) {
      base::Error err = RekeyResticRepository(bed().HostPath("/srv/bk/repo"), "correct horse");
      EXPECT_FALSE(err) << err.Message();
    }
    return r;
  }
};

TEST_F(BackupInBed, SnapshotsOverSFTPWithTheDatabaseDumpAndRecordsEachRun) {
  // No repository and no run recorded yet.
  bed().Sh("rm -rf /srv/bk/repo /var/lib/kelvra/backup.yaml");
  BedResult r = init();
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("repository created"), std::string::npos) << all(r);
  EXPECT_NE(all(r).find("initialising restic repository sftp:bk@127.0.0.1:/srv/bk/repo"), std::string::npos) << all(r);
  EXPECT_EQ(bed().Sh("stat -c %U /srv/bk/repo/config").out, "bk\n") << "written through sftp as the target's user";
  // The target's host key is the node's own to keep, never root's.
  EXPECT_NE(bed().Sh("ssh-keygen -F 127.0.0.1 -f /etc/kelvra/secrets/backup-sftp.key.known_hosts").out, "");
  EXPECT_EQ(bed().Sh("ssh-keygen -F 127.0.0.1 -f /root/.ssh/known_hosts 2>/dev/null").out, "");
  r = kelvctl({"backup", "init"});
  EXPECT_NE(r.out.find("repository ready"), std::string::npos) << all(r);

  r = kelvctl({"backup", "node", "--dry-run"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("would dump each database and the mysql schema to /var/lib/kelvra/backup/node/databases"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(bed().ReadFile("/var/lib/kelvra/backup.yaml"), "");

  r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("(the mysql schema among them) to /var/lib/kelvra/backup/node/databases"), std::string::npos)
      << all(r);
  EXPECT_EQ(all(r).find("warning"), std::string::npos) << all(r);
  EXPECT_EQ(bed().Sh("cd /var/lib/kelvra/backup/node && stat -c '%a' . databases databases/mysql.sql databases/shop.sql")
                .out,
            "700\n700\n600\n600\n");
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/backup/node/databases/shop.sql").find("kept-in-the-dump"), std::string::npos);
  std::string status = bed().ReadFile("/var/lib/kelvra/backup.yaml");
  EXPECT_TRUE(status.starts_with("node:\n")) << status;
  EXPECT_NE(status.find("trigger: cli\n"), std::string::npos) << status;

  r = kelvctl({"backup", "node"}, {"KELVRA_BACKUP_TRIGGER=timer"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/backup.yaml").find("trigger: timer\n"), std::string::npos);

  r = kelvctl({"backup", "list", "--node", "--last", "1"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find(" node      -                /etc /home /var/lib/kelvra"), std::string::npos) << r.out;

  // The dump in the snapshot comes back beside the live system.
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path",
               "/var/lib/kelvra/backup/node/databases/shop.sql"});
  ASSERT_EQ(r.status, 0) << all(r);
  const size_t at = r.out.find("restored to   ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string dir = r.out.substr(at + 14, r.out.find('\n', at) - at - 14);
  EXPECT_TRUE(dir.starts_with("/var/lib/kelvra/restore/")) << dir;
  EXPECT_NE(bed().ReadFile(dir + "/var/lib/kelvra/backup/node/databases/shop.sql").find("kept-in-the-dump"),
            std::string::npos);
  EXPECT_NE(bed().Exec({"test", "-e", dir + "/etc/hostname"}).status, 0) << "only the path asked for";
}

// The in-place restore of a home an account has since rearranged: a
// directory it turned into a link to another home, or to /etc, leads the
// restore nowhere; the home gets its files back, owned by the account, a
// sparse file still sparse (of holes its home may keep in a snapshot), and
// the staging directory goes.
TEST_F(BackupInBed, AnInPlaceRestoreOfAHomeWritesNothingThroughALinkTheAccountPlanted) {
  ASSERT_EQ(init().status, 0);
  BedResult r = bed().Sh(
      "set -e\n"
      "for u in rali rbob; do id $u >/dev/null 2>&1 || useradd -m $u; done\n"
      "runuser -u rbob -- sh -c 'mkdir -p ~/domains && echo bobs > ~/domains/page.html'\n"
      "runuser -u rali -- sh -c 'cd ~ && rm -rf x y hole && mkdir x y && echo mine > x/page.html && "
      "echo \"echo planted\" > y/zz-planted.sh && truncate -s 48M hole'\n");
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = bed().Sh("runuser -u rali -- sh -c 'cd ~ && rm -rf x y hole && ln -s /home/rbob/domains x && "
               "ln -s /etc/profile.d y'");
  ASSERT_EQ(r.status, 0) << all(r);

  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/rali", "--in-place"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("restored the home of rali as rali"), std::string::npos) << all(r);
  EXPECT_EQ(bed().Sh("cat /home/rbob/domains/page.html; stat -c %U /home/rbob/domains/page.html").out, "bobs\nrbob\n")
      << "bob's live page is untouched";
  EXPECT_NE(bed().Exec({"test", "-e", "/etc/profile.d/zz-planted.sh"}).status, 0) << "nothing reached /etc";
  EXPECT_EQ(bed().Sh("test ! -L /home/rali/x && cat /home/rali/x/page.html && stat -c %U /home/rali/x/page.html").out,
            "mine\nrali\n");
  EXPECT_EQ(bed().ReadFile("/home/rali/y/zz-planted.sh"), "echo planted\n");
  const std::string blocks = bed().Sh("stat -c '%s %b' /home/rali/hole").out;
  EXPECT_TRUE(blocks.starts_with("50331648 ")) << blocks;
  EXPECT_LT(std::stoll(blocks.substr(blocks.find(' ') + 1)), 2048) << "the sparse file stays sparse: " << blocks;
  EXPECT_EQ(bed().Sh("ls -d /var/lib/kelvra/restore/*.homes-* 2>/dev/null").out, "") << "the staging directory went";

  // Into a directory of the home: written by the account; a link on the
  // way to it is refused, and the files stay staged, named in a warning.
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/rali/x", "--target",
               "/home/rali/back"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(bed().Sh("cat /home/rali/back/home/rali/x/page.html; stat -c %U /home/rali/back /home/rali/back/home/rali/x/page.html").out,
            "mine\nrali\nrali\n");
  ASSERT_EQ(bed().Sh("runuser -u rali -- ln -s /home/rbob/domains /home/rali/evil").status, 0);
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/rali/x", "--target",
               "/home/rali/evil/sub"});
  EXPECT_NE(all(r).find("the home of rali was not restored (left in /var/lib/kelvra/restore/"), std::string::npos)
      << all(r);
  EXPECT_NE(bed().Exec({"test", "-e", "/home/rbob/domains/sub"}).status, 0) << "nothing was made through the link";
  bed().Sh("rm -rf /var/lib/kelvra/restore/*.homes-*");
}

// A home of 15 TiB of holes (as much as ext4 lets one file be) costs its
// account nothing: the node backup leaves the file out by name instead of
// reading its holes, and runs beside the node write lock, so the
// administrator's domain add meanwhile takes its ordinary seconds. The run
// is held in its database dumps while the domain is added: her own login
// holds the tables of her three databases locked and sits idle, and each
// dump of hers waits its lock wait for them, no more; past them her
// databases are named, and the run goes on to the others and to the homes
// while her lock still stands.
TEST_F(BackupInBed, AHomeOfHolesHoldsUpNoAdministrator) {
  ASSERT_EQ(init().status, 0);
  const std::string node = serveWeb();
  Undo putBack([&] {
    putWebBack(node, "kv-hold-dump.service kv-node-backup.service",
               "/root/kv-nb /root/kv-nb.out /root/kv-nb.err /root/kv-nb.rc", "holes.test", "kvhole");
  });
  BedResult r = kelvctl({"account", "add", "kvhole"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = bed().Sh("set -e; runuser -u kvhole -- sh -c 'cd ~ && truncate -s 15T hole && echo mine > page.html'; "
               "stat -c '%s %b' /home/kvhole/hole");
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(r.out, "16492674416640 0\n");

  const std::vector<std::string> hers = {"kvhole_a", "kvhole_b", "kvhole_c"};
  std::string make = "CREATE USER kvhole_app@localhost IDENTIFIED BY 'app-password-1';";
  for (const std::string& d : hers)
    make += "CREATE DATABASE " + d + "; CREATE TABLE " + d + ".t (id INT); GRANT ALL ON " + d +
            ".* TO kvhole_app@localhost;";
  r = bed().Exec({"mysql", "--protocol=socket", "-e", make});
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_NO_FATAL_FAILURE(holdHerTables("kv-hold-dump", "kvhole_app", "app-password-1", hers));
  const std::string locked = lockedIn("kvhole_c");
  r = bed().Exec({"systemd-run", "--unit=kv-node-backup", "sh", "-c",
                  bed().Kelvctl() + " backup node >/root/kv-nb.out 2>/root/kv-nb.err; echo $? >/root/kv-nb.rc"});
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(bed().Sh(untilProcessShows("Waiting for table metadata lock")).status, 0)
      << "the node backup never reached its dump: " << bed().ReadFile("/root/kv-nb.err");

  const auto asked = std::chrono::steady_clock::now();
  r = kelvctl({"domain", "add", "holes.test", "--account", "kvhole", "--no-ssl", "--no-mail"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_LT(took, 10) << "the administrator waited for the node backup";
  EXPECT_EQ(bed().ReadFile("/root/kv-nb.rc"), "") << "the node backup ended before its dumps could";

  // Her lock still held, the run ends on its own.
  r = bed().Sh("for i in $(seq 1200); do test -s /root/kv-nb.rc && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << "the node backup waited for her lock or read the holes: "
                         << bed().ReadFile("/root/kv-nb.err");
  EXPECT_EQ(bed().Sh(locked).status, 0) << "her lock went before the run ended";
  ASSERT_EQ(bed().Exec({"systemctl", "stop", "kv-hold-dump.service"}).status, 0);
  EXPECT_EQ(bed().ReadFile("/root/kv-nb.rc"), "0\n") << bed().ReadFile("/root/kv-nb.err");
  const std::string out = bed().ReadFile("/root/kv-nb.out"), err = bed().ReadFile("/root/kv-nb.err");
  for (const std::string& d : hers)
    EXPECT_NE(out.find("warning: the database dump of " + d + " (account kvhole) is not whole: not taken: a session "
                       "holds a lock on \"t\", which its dump waited for past 10s"),
              std::string::npos)
        << d << "\n" << out;
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/backup/node/databases/shop.sql").find("kept-in-the-dump"),
            std::string::npos);
  const std::string said = "left out of the node snapshot: \"/home/kvhole/hole\" (15.0 TiB long, 0 B on disk)";
  EXPECT_NE(out.find("warning: " + said), std::string::npos) << out;
  EXPECT_NE(err.find("warning: " + said), std::string::npos) << err;
  // The snapshot holds the home without the file.
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/kvhole", "--target", "/root/kv-nb"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(bed().ReadFile("/root/kv-nb/home/kvhole/page.html"), "mine\n");
  EXPECT_NE(bed().Exec({"test", "-e", "/root/kv-nb/home/kvhole/hole"}).status, 0) << "the holes were left out";
}

// A restore of her databases out of the node snapshot loads them beside
// the node write lock: while her own login holds each of her eight
// databases' tables locked and sits idle, so that each load waits its lock
// wait, the administrator's domain add (which waits 5 s at most for the
// node) is done before the restore has ended; the restore then names each
// database of hers, and once her lock is gone loads them all back.
TEST_F(BackupInBed, ARestoreOfHerDatabasesHoldsUpNoAdministrator) {
  ASSERT_EQ(init().status, 0);
  const std::string node = serveWeb();
  Undo putBack([&] {
    putWebBack(node, "kv-hold-restore.service kv-restore.service",
               "/root/kv-restore.out /root/kv-restore.err /root/kv-restore.rc /root/kv-hold-restore.sql", "slow.test", "kvslow");
  });
  BedResult r = kelvctl({"account", "add", "kvslow"});
  ASSERT_EQ(r.status, 0) << all(r);
  std::vector<std::string> hers;
  std::string make = "CREATE USER kvslow_app@localhost IDENTIFIED BY 'app-password-1';";
  for (char c = 'a'; c < 'a' + 8; c++) {
    hers.push_back(std::string("kvslow_") + c);
    make += "CREATE DATABASE " + hers.back() + "; CREATE TABLE " + hers.back() + ".t (id INT); INSERT INTO " +
            hers.back() + ".t VALUES (7); GRANT ALL ON " + hers.back() + ".* TO kvslow_app@localhost;";
  }
  r = bed().Exec({"mysql", "--protocol=socket", "-e", make});
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);

  ASSERT_NO_FATAL_FAILURE(restoreBesideHerLock(
      {.holder = "kv-hold-restore", .login = "kvslow_app", .databases = hers, .unit = "kv-restore",
       .restore = "backup restore node --snapshot latest --databases account:kvslow", .domain = "slow.test",
       .account = "kvslow"}));
  // Each of hers named.
  EXPECT_EQ(bed().ReadFile("/root/kv-restore.rc"), "1\n");
  const std::string err = bed().ReadFile("/root/kv-restore.err");
  for (const std::string& d : hers)
    EXPECT_NE(err.find("warning: " + d + " (account kvslow) was not restored: "), std::string::npos) << d << "\n" << err;
  ASSERT_EQ(bed().Exec({"systemctl", "stop", "kv-hold-restore.service"}).status, 0);
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--databases", "account:kvslow"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("loaded back: " + textfmt::Join(hers, ", ")), std::string::npos) << r.out;
  EXPECT_EQ(bed().Exec({"mysql", "-N", "-B", "-e", "SELECT id FROM kvslow_h.t"}).out, "7\n");
}

// A restore of her account's archive makes and loads her database beside
// the node write lock: while her own login holds the database's table
// locked and sits idle, so that making it waits its lock wait, the
// administrator's domain add (which waits 5 s at most for the node) is
// done before the restore has ended; the restore then names her database,
// and once her lock is gone loads it back.
TEST_F(BackupInBed, ARestoreOfHerAccountWaitsOnHerLockBesideTheNode) {
  ASSERT_EQ(init().status, 0);
  const std::string node = serveWeb();
  Undo putBack([&] {
    putWebBack(node, "kv-hold-account.service kv-account-restore.service",
               "/root/kv-account-restore.out /root/kv-account-restore.err /root/kv-account-restore.rc "
               "/root/kv-hold-account.sql /root/kvheld.tar",
               "held.test", "kvheld");
  });
  BedResult r = kelvctl({"account", "add", "kvheld"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = bed().Exec({"mysql", "--protocol=socket", "-e",
                  "CREATE USER kvheld_app@localhost IDENTIFIED BY 'app-password-1'; CREATE DATABASE kvheld_a; "
                  "CREATE TABLE kvheld_a.t (id INT); INSERT INTO kvheld_a.t VALUES (7); "
                  "GRANT ALL ON kvheld_a.* TO kvheld_app@localhost;"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "account", "kvheld", "--output", "/root/kvheld.tar"});
  ASSERT_EQ(r.status, 0) << all(r);

  ASSERT_NO_FATAL_FAILURE(restoreBesideHerLock(
      {.holder = "kv-hold-account", .login = "kvheld_app", .databases = {"kvheld_a"}, .unit = "kv-account-restore",
       .restore = "backup restore account kvheld --file /root/kvheld.tar", .domain = "held.test",
       .account = "kvheld"}));
  // Her database named.
  const std::string out = bed().ReadFile("/root/kv-account-restore.out") + bed().ReadFile("/root/kv-account-restore.err");
  EXPECT_NE(out.find("warning: database kvheld_a: "), std::string::npos) << out;
  EXPECT_NE(out.find("Lock wait timeout exceeded"), std::string::npos) << out;
  ASSERT_EQ(bed().Exec({"systemctl", "stop", "kv-hold-account.service"}).status, 0);
  r = kelvctl({"backup", "restore", "account", "kvheld", "--file", "/root/kvheld.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(bed().Exec({"mysql", "-N", "-B", "-e", "SELECT id FROM kvheld_a.t"}).out, "7\n");
}

// Her sparse files of 4 TiB whose names end in white space that restic's
// pattern file trims (U+00A0, U+3000, U+0085, U+2028), and a sparse file
// an import staged for a source account (truncated in place, as rsync keeps
// a source's holes in a pre-synced payload): each is left out as warned,
// the run reads no hole (it would spend hours on them and pass the bed's
// time limit), the snapshot holds none of them while her namesakes and
// page are in it, and a restore of one says the snapshot holds nothing
// there.
TEST_F(BackupInBed, NamesEndingInWhiteSpaceAndAnImportsStagingAreLeftOutAsWarned) {
  ASSERT_EQ(init().status, 0);
  Undo putBack([] {
    bed().Sh("userdel -r kvspace 2>/dev/null; rm -rf /home/kvspace /var/lib/kelvra/migrations/m-bed-1 /root/kv-sp; true");
  });
  ASSERT_EQ(bed().Sh("set -e; id kvspace >/dev/null 2>&1 || useradd -m kvspace; "
                     "runuser -u kvspace -- sh -c 'cd ~ && echo mine > page.html && echo namesake > nbsp'; "
                     "install -d -m 0700 /var/lib/kelvra/migrations/m-bed-1/payload/src1/home; "
                     "truncate -s 4T /var/lib/kelvra/migrations/m-bed-1/payload/src1/home/disk.img")
                .status,
            0);
  // And a name whose line feeds would forge warnings of their own.
  const std::vector<std::string> hers = {"/home/kvspace/nbsp\u00a0", "/home/kvspace/ideo\u3000",
                                         "/home/kvspace/nel\u0085", "/home/kvspace/lsep\u2028",
                                         "/home/kvspace/x\nwarning: the node snapshot 1b0ba241 holds "
                                         "\u2215home\u2215bob\n"};
  for (const std::string& path : hers) {
    BedResult made = bed().Exec({"runuser", "-u", "kvspace", "--", "truncate", "-s", "4T", path});
    ASSERT_EQ(made.status, 0) << all(made);
  }
  BedResult r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);
  std::vector<std::string> leftOut = hers;
  leftOut.push_back("/var/lib/kelvra/migrations/m-bed-1/payload/src1/home/disk.img");
  // Each name quoted, its control characters escaped, in the text and the
  // log alike: one warning a line, and no line she wrote.
  for (const std::string& path : leftOut)
    for (const std::string* said : {&r.out, &r.err})
      EXPECT_NE(said->find("warning: left out of the node snapshot: " + base::Sprintf("%q", path) +
                           " (4.0 TiB long, 0 B on disk)"),
                std::string::npos)
          << path << "\n" << *said;
  for (const std::string* said : {&r.out, &r.err})
    EXPECT_EQ(said->find("\nwarning: the node snapshot 1b0ba241"), std::string::npos) << *said;
  EXPECT_NE(r.out.find("and the files of the import run m-bed-1 (its staging of src1) may keep"), std::string::npos)
      << r.out;
  EXPECT_EQ(all(r).find("which this run meant to leave out"), std::string::npos) << all(r);
  EXPECT_EQ(r.out.find("TiB ("), std::string::npos) << "restic read no hole: " << r.out;

  for (const std::string& path : leftOut) {
    BedResult restored = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", path});
    EXPECT_EQ(restored.status, 1) << all(restored);
    EXPECT_NE(restored.err.find(" holds nothing at " + path + "; nothing was restored"), std::string::npos)
        << all(restored);
  }
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/kvspace", "--target",
               "/root/kv-sp"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(bed().Sh("cat /root/kv-sp/home/kvspace/page.html /root/kv-sp/home/kvspace/nbsp").out, "mine\nnamesake\n");
  for (const std::string& path : hers)
    EXPECT_NE(bed().Exec({"test", "-e", "/root/kv-sp" + path}).status, 0) << path;
}

// Her eight chains of 2,100 directories (made in a fraction of a second;
// their paths pass PATH_MAX) are left out at their tops, so the snapshot
// holds nothing deep of them and the run, and the next, take about what an
// ordinary run takes. A chain in the node's own /etc, which is not
// weighed, restic meets (its exit status 3, the snapshot saved without it):
// named in a warning, and the run is recorded done.
TEST_F(BackupInBed, DeepChainsCostANodeBackupNothing) {
  ASSERT_EQ(init().status, 0);
  Undo putBack([] { bed().Sh("rm -rf /home/kvdeep /etc/kv-deep; userdel kvdeep 2>/dev/null; true"); });
  ASSERT_EQ(bed().Sh("id kvdeep >/dev/null 2>&1 || useradd -m kvdeep").status, 0);
  auto timed = [] {
    const auto start = std::chrono::steady_clock::now();
    BedResult r = kelvctl({"backup", "node"});
    return std::make_pair(r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  auto [plain, ordinary] = timed();
  ASSERT_EQ(plain.status, 0) << all(plain);

  const int uid = std::stoi(bed().Sh("id -u kvdeep").out);
  const int home = ::open(bed().HostPath("/home/kvdeep").c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  for (int i = 0; i < 8; ++i) {
    const std::string name = "chain" + std::to_string(i);
    ASSERT_TRUE(MakeChain(bed().HostPath("/home/kvdeep/" + name), 2100, 0));
    base::Error err = homedoor::ChownAt(home, name, "/home/kvdeep/" + name, uid, uid, true);
    ASSERT_FALSE(err) << err.Message();
  }
  ::close(home);
  const std::string level(250, 'e');
  {
    ASSERT_EQ(::mkdir(bed().HostPath("/etc/kv-deep").c_str(), 0755), 0);
    int fd = ::open(bed().HostPath("/etc/kv-deep").c_str(), O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < 17; ++i) {
      const int next = ::mkdirat(fd, level.c_str(), 0755) == 0 ? ::openat(fd, level.c_str(), O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0) << "the chain in /etc was not made";
    ::close(fd);
  }

  for (int run = 0; run < 2; ++run) {
    auto [r, took] = timed();
    ASSERT_EQ(r.status, 0) << all(r).substr(0, 4000);
    for (int i = 0; i < 8; ++i)
      EXPECT_NE(r.out.find("warning: left out of the node snapshot: \"/home/kvdeep/chain" + std::to_string(i) +
                           "\", in the home of kvdeep, which holds a tree deeper than 256 levels\n"),
                std::string::npos)
          << r.out.substr(0, 4000);
    EXPECT_NE(r.out.find("warning: not in the node snapshot: \"/etc/kv-deep/" + level), std::string::npos)
        << r.out.substr(0, 4000);
    EXPECT_NE(r.out.find(level + "\", which restic could not read (lstat: file name too long)"), std::string::npos);
    EXPECT_EQ(r.out.find("which this run meant to leave out"), std::string::npos) << r.out.substr(0, 4000);
    // Loosely: the chains cost minutes each before they were left out at
    // their tops.
    EXPECT_LT(took, 3 * ordinary + 60) << "an ordinary run took " << ordinary << " s";
    const std::string status = bed().ReadFile("/var/lib/kelvra/backup.yaml");
    EXPECT_NE(status.find("snapshot_id: "), std::string::npos) << status;
    EXPECT_EQ(status.find("error:"), std::string::npos) << status;
  }
  BedResult r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/kvdeep/chain3"});
  EXPECT_NE(r.err.find(" holds nothing at /home/kvdeep/chain3; nothing was restored"), std::string::npos) << all(r);
  r = kelvctl({"backup", "status"});
  EXPECT_NE(r.out.find("last node     "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

// A 4 TiB sparse file she makes while restic runs, and a file of his he
// grows to 4 TiB by truncate while it runs, beside the ordinary home of a
// third account (whose large file restic reads beside his): restic is
// stopped at the first holes past what a changed home may hold, so the run
// ends in minutes, each file named in a warning, neither in the snapshot,
// their homes alone left out and the run recorded partial naming them; the
// ordinary home is in the snapshot and named nowhere. The run is kept in
// /etc (two files of data, read one beside the other) while the two are
// made, once restic holds the first open.
TEST_F(BackupInBed, WhatAnAccountMakesDuringTheRunIsNotRead) {
  ASSERT_EQ(init().status, 0);
  Undo putBack([] {
    bed().Sh("systemctl stop kv-live-backup.service 2>/dev/null; systemctl reset-failed kv-live-backup.service "
             "2>/dev/null; for u in kvlate kvgrow kvann; do userdel -r $u 2>/dev/null; done; "
             "rm -rf /home/kvlate /home/kvgrow /home/kvann /etc/kv-busy1 /etc/kv-busy2 /root/kv-live.*; true");
  });
  BedResult r = bed().Sh(
      "set -e; for u in kvlate kvgrow kvann; do id $u >/dev/null 2>&1 || useradd -m $u; done\n"
      "runuser -u kvlate -- sh -c 'mkdir -p ~/site && echo mine > ~/site/page.html'\n"
      "runuser -u kvgrow -- sh -c 'head -c 65536 /dev/urandom > ~/grow'\n"
      "runuser -u kvann -- sh -c 'mkdir -p ~/site && head -c 160M /dev/urandom > ~/site/video.mp4 && "
      "echo his > ~/site/zz.html'\n"
      "head -c 160M /dev/urandom > /etc/kv-busy1; head -c 160M /dev/urandom > /etc/kv-busy2\n");
  ASSERT_EQ(r.status, 0) << all(r);
  r = bed().Exec({"systemd-run", "--unit=kv-live-backup", "sh", "-c",
                  bed().Kelvctl() + " backup node >/root/kv-live.out 2>/root/kv-live.err; echo $? >/root/kv-live.rc"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = bed().Sh("for i in $(seq 1200); do for p in $(pgrep -x restic); do "
               "ls -l /proc/$p/fd 2>/dev/null | grep -q kv-busy && exit 0; done; sleep 0.05; done; exit 1");
  ASSERT_EQ(r.status, 0) << "restic never read /etc: " << bed().ReadFile("/root/kv-live.err");
  r = bed().Sh("set -e; runuser -u kvlate -- truncate -s 4T /home/kvlate/site/late.bin; "
               "runuser -u kvgrow -- truncate -s 4T /home/kvgrow/grow");
  ASSERT_EQ(r.status, 0) << all(r);

  r = bed().Sh("for i in $(seq 3000); do test -s /root/kv-live.rc && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << "the node backup read the holes: " << bed().ReadFile("/root/kv-live.err");
  const std::string out = bed().ReadFile("/root/kv-live.out"), err = bed().ReadFile("/root/kv-live.err");
  EXPECT_EQ(bed().ReadFile("/root/kv-live.rc"), "0\n") << err;
  for (const char* path : {"\"/home/kvlate/site/late.bin\"", "\"/home/kvgrow/grow\""}) {
    EXPECT_NE(out.find(path), std::string::npos) << path << "\n" << out;
    EXPECT_NE(err.find(path), std::string::npos) << path << "\n" << err;
  }
  EXPECT_NE(out.find(" grew during the run past what this run weighed of it (4.0 TiB long, "), std::string::npos)
      << "restic was stopped at a grown file: " << out;
  EXPECT_NE((out + err).find("; weighing again without "), std::string::npos) << out << err;
  EXPECT_EQ(out.find("which this run meant to leave out"), std::string::npos) << out;
  EXPECT_EQ((out + err).find("kvann"), std::string::npos) << "the ordinary home is named nowhere: " << out << err;
  const std::string status = bed().ReadFile("/var/lib/kelvra/backup.yaml");
  EXPECT_EQ(status.find("error:"), std::string::npos) << status;
  EXPECT_NE(status.find("partial:\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("kvann"), std::string::npos) << status;
  r = kelvctl({"backup", "status"});
  EXPECT_NE(r.out.find("last node     "), std::string::npos) << r.out;
  // His home, met first; hers too when restic met both in one try (else
  // the next weighing leaves her file out by name).
  EXPECT_NE(r.out.find(" partial, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not taken: the home of kvgrow"), std::string::npos) << r.out;
  for (const char* path : {"/home/kvlate/site/late.bin", "/home/kvgrow/grow"}) {
    BedResult restored = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", path});
    EXPECT_NE(restored.err.find(std::string(" holds nothing at ") + path), std::string::npos) << all(restored);
  }
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/kvann/site/zz.html"});
  EXPECT_EQ(r.status, 0) << "the ordinary home is in the snapshot: " << all(r);
}

// What an account's own process does to her files while the node backup
// reads them, with inotify, as she may (python3 is in the bed's image):
//   flip DIR N   N names in DIR turned between a small file and a FIFO,
//                one after another without a pause, and the next name
//                made a FIFO whenever restic opens one; DIR/.ready once
//                the names are there
//   lease FILE   a write lease kept on FILE (taken again whenever it is
//                gone, on the file at the name): any open of it by another
//                waits until the kernel breaks the lease; FILE.ready once
//                the first is taken
//   grow FILE    FILE grown to 4 TiB at the first open of it once FILE.arm
//                is there; then FILE.fired, and done
//   move FILE    at each open of FILE: grown to 4 TiB, and 0.3 s later
//                moved to .moved beside it
//   deploy FILE  at each open of FILE: a new file put at its name
constexpr const char* kHerScript = R"py(import ctypes, fcntl, os, signal, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
def watch(path, nonblock=False):
    fd = libc.inotify_init1(os.O_CLOEXEC | (os.O_NONBLOCK if nonblock else 0))
    if fd < 0 or libc.inotify_add_watch(fd, path.encode(), 0x20) < 0:
        sys.exit('inotify: %d' % ctypes.get_errno())
    return fd
def opened(fd):
    try:
        buf = os.read(fd, 65536)
    except BlockingIOError:
        return []
    names, i = [], 0
    while i < len(buf):
        n = struct.unpack_from('iIII', buf, i)[3]
        names.append(buf[i + 16:i + 16 + n].rstrip(b'\0').decode())
        i += 16 + n
    return names
def put(path, fifo):
    tmp = os.path.join(os.path.dirname(path), '.t-' + os.path.basename(path))
    if fifo:
        os.mkfifo(tmp)
    else:
        with open(tmp, 'w') as f:
            f.write('x')
    os.rename(tmp, path)
mode, target = sys.argv[1], sys.argv[2]
if mode == 'flip':
    n = int(sys.argv[3])
    names = ['%s/f%03d' % (target, i) for i in range(n)]
    for p in names:
        put(p, False)
    fd = watch(target, True)
    open(target + '/.ready', 'w').close()
    k = 0
    while True:
        for name in opened(fd):
            if name.startswith('f') and int(name[1:]) + 1 < n:
                put(names[int(name[1:]) + 1], True)
        put(names[k % n], (k // n) % 2 == 0)
        k += 1
elif mode == 'lease':
    signal.signal(signal.SIGIO, signal.SIG_IGN)  # the note of a break
    with open(target, 'w') as f:
        f.write('x')
    fd, ready = -1, False
    while True:
        if fd >= 0 and os.fstat(fd).st_ino != os.lstat(target).st_ino:
            os.close(fd)
            fd = -1
        if fd < 0:
            fd = os.open(target, os.O_RDONLY)
        try:
            fcntl.fcntl(fd, 1024, fcntl.F_WRLCK)  # F_SETLEASE
        except OSError:
            pass
        if not ready:
            open(target + '.ready', 'w').close()
            ready = True
        time.sleep(0.05)
elif mode == 'grow':
    fd = watch(target)
    while not (opened(fd) and os.path.exists(target + '.arm')):
        pass
    os.truncate(target, 4 << 40)
    open(target + '.fired', 'w').close()
else:
    d, base = os.path.split(target)
    fd = watch(d)
    while True:
        if base not in opened(fd):
            continue
        if mode == 'move':
            os.truncate(target, 4 << 40)
            time.sleep(0.3)
            os.rename(target, d + '/.moved')
        else:
            with open(d + '/.new', 'wb') as f:
                f.write(os.urandom(1 << 20))
            os.rename(d + '/.new', target)
)py";

// Her processes (kHerScript), each in a unit of its own as her.
class HerProcesses {
 public:
  HerProcesses() { Bed::Shared().WriteFile("/usr/local/lib/kv-her.py", kHerScript); }
  HerProcesses(const HerProcesses&) = delete;
  HerProcesses& operator=(const HerProcesses&) = delete;
  ~HerProcesses() {
    for (const std::string& u : units_)
      Bed::Shared().Sh("systemctl stop " + u + "; systemctl reset-failed " + u + " 2>/dev/null; true");
  }
  BedResult Start(const std::string& user, const std::vector<std::string>& args) {
    const std::string unit = "kv-her-" + std::to_string(units_.size()) + ".service";
    units_.push_back(unit);
    std::vector<std::string> argv = {"systemd-run", "--unit=" + unit, "--uid=" + user, "--gid=" + user, "python3",
                                     "/usr/local/lib/kv-her.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Bed::Shared().Exec(argv);
  }

 private:
  std::vector<std::string> units_;
};

// Her 50 names turned between a small file and a FIFO while the node
// backup runs, the next made a FIFO at each open of one: restic, which
// would wait at a FIFO's open for a writer that never comes, is not left
// there. Each run ends, the ordinary home beside hers is in its snapshot,
// and once restic met one of her FIFOs at its open (a run in two or three
// does: her names flip all the time; twenty are allowed), her home is left
// out, named with it, the run partial. Each run gets five minutes; one that
// hung would be ended there, failing.
TEST_F(BackupInBed, HerFIFOsAtHerFilesNamesHoldUpNoNodeBackup) {
  ASSERT_EQ(init().status, 0);
  Undo putBack([] {
    bed().Sh("for u in kvfifo kvfine; do userdel -r $u 2>/dev/null; done; rm -rf /home/kvfifo /home/kvfine; true");
  });
  ASSERT_EQ(bed().Sh("set -e; for u in kvfifo kvfine; do id $u >/dev/null 2>&1 || useradd -m $u; done; "
                     "runuser -u kvfine -- sh -c 'echo his > ~/page.html'; runuser -u kvfifo -- mkdir ~kvfifo/zy")
                .status,
            0);
  HerProcesses her;
  BedResult r = her.Start("kvfifo", {"flip", "/home/kvfifo/zy", "50"});
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(bed().Sh("for i in $(seq 600); do test -e /home/kvfifo/zy/.ready && exit 0; sleep 0.05; done; exit 1")
                .status,
            0)
      << "her names were never made";
  bool met = false;
  for (int run = 0; run < 20 && !met; ++run) {
    r = bed().Exec({"timeout", "300", bed().Kelvctl(), "backup", "node"});
    ASSERT_EQ(r.status, 0) << "run " << run << " did not end: " << all(r);
    met = r.out.find("left out of the node snapshot: \"/home/kvfifo\", in the home of kvfifo, where restic was held "
                     "at its open of \"/home/kvfifo/zy/f") != std::string::npos;
    EXPECT_EQ(all(r).find("kvfine"), std::string::npos) << all(r);
    if (met) {
      EXPECT_NE(r.out.find("not taken     the home of kvfifo\n"), std::string::npos) << r.out;
    }
  }
  EXPECT_TRUE(met) << "restic never met one of her FIFOs at its open in 20 runs";
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/kvfine/page.html"});
  EXPECT_EQ(r.status, 0) << "the ordinary home is in the snapshot: " << all(r);
  r = kelvctl({"backup", "status"});
  EXPECT_NE(r.out.find("not taken: the home of kvfifo"), std::string::npos) << r.out;
}

// Four accounts each keeping a lease on a file of hers, beside alice's
// 64 MiB of new data, which restic reads before their homes: each try held
// at the open of one of their files is stopped, yet what it uploaded is
// kept for the next, so the run, which leaves all four homes out, grows the
// repository by about what an ordinary run of the same new data does: by
// less than two and a half times it, as the packs a stopped try had not yet
// finished are written again by the next (on a restic that leaves a stopped
// run's packs without an index, each of the five tries uploaded alice's
// data again: five times it).
TEST_F(BackupInBed, HerHeldFilesCostAnotherHomesNewDataNoSecondUpload) {
  ASSERT_EQ(init().status, 0);
  const std::vector<std::string> hostile = {"kvfa", "kvfb", "kvfc", "kvfd"};
  Undo putBack([] {
    bed().Sh("for u in kvalice kvfa kvfb kvfc kvfd; do userdel -r $u 2>/dev/null; rm -rf /home/$u; done; true");
  });
  ASSERT_EQ(bed().Sh("set -e; for u in kvalice kvfa kvfb kvfc kvfd; do id $u >/dev/null 2>&1 || useradd -m $u; done")
                .status,
            0);
  // What one run adds to the repository, alice's new data made first.
  const auto grownBy = [](int run, BedResult& r) {
    const auto repoBytes = [] { return std::stoll(bed().Sh("du -sb /srv/bk/repo | cut -f1").out); };
    EXPECT_EQ(bed().Sh("runuser -u kvalice -- sh -c 'rm -f ~/new-*; head -c 64M /dev/urandom > ~/new-" +
                       std::to_string(run) + "'")
                  .status,
              0);
    const long long before = repoBytes();
    r = bed().Exec({"timeout", "600", bed().Kelvctl(), "backup", "node"});
    return repoBytes() - before;
  };
  BedResult r;
  grownBy(0, r);  // whatever earlier cases left new in the node
  ASSERT_EQ(r.status, 0) << all(r);
  const long long ordinary = grownBy(1, r);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_GT(ordinary, 64LL << 20) << all(r);

  HerProcesses her;
  for (const std::string& u : hostile) {
    ASSERT_EQ(her.Start(u, {"lease", "/home/" + u + "/kept"}).status, 0);
    ASSERT_EQ(bed().Sh("for i in $(seq 600); do test -e /home/" + u + "/kept.ready && exit 0; sleep 0.05; done; exit 1")
                  .status,
              0)
        << "the lease of " << u << " was never taken";
  }
  const long long grown = grownBy(2, r);
  ASSERT_EQ(r.status, 0) << all(r);
  for (const std::string& u : hostile)
    EXPECT_NE(r.out.find("left out of the node snapshot: \"/home/" + u + "\", in the home of " + u +
                         ", where restic was held at its open of \"/home/" + u + "/kept\""),
              std::string::npos)
        << u << "\n" << all(r);
  EXPECT_LT(grown, ordinary * 5 / 2) << "the run grew the repository by " << grown << " bytes, an ordinary run by "
                                     << ordinary << "\n" << all(r);
  EXPECT_EQ(all(r).find("was not indexed"), std::string::npos) << all(r);
  EXPECT_EQ(all(r).find("kvalice"), std::string::npos) << all(r);
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/kvalice"});
  EXPECT_EQ(r.status, 0) << "alice's home is in the snapshot: " << all(r);
}

// Accounts of one customer, each with a watch of her own that grows her
// file to 4 TiB at restic's open of it, one in each try (each watch armed
// once the try before has been stopped and the next restic is in /etc,
// reading two files of data there): three, then five. Each run takes its
// snapshot, the ordinary home in it, every grown file named.
TEST_F(BackupInBed, WatchesGrowingFilesOneTryAfterAnotherTakeNoSnapshotFromTheOthers) {
  ASSERT_EQ(init().status, 0);
  Undo putBack([] {
    bed().Sh("systemctl stop kv-watch-backup.service 2>/dev/null; systemctl reset-failed kv-watch-backup.service "
             "2>/dev/null; for i in 1 2 3 4 5; do userdel -r kvw$i 2>/dev/null; rm -rf /home/kvw$i; done; "
             "userdel -r kvfine 2>/dev/null; rm -rf /home/kvfine /etc/kv-busy1 /etc/kv-busy2 /root/kv-watch.*; true");
  });
  ASSERT_EQ(bed().Sh("set -e; id kvfine >/dev/null 2>&1 || useradd -m kvfine; "
                     "runuser -u kvfine -- sh -c 'echo his > ~/page.html'")
                .status,
            0);
  for (int accounts : {3, 5}) {
    HerProcesses her;
    std::vector<std::string> files;
    BedResult r = bed().Sh("head -c 128M /dev/urandom > /etc/kv-busy1; head -c 128M /dev/urandom > /etc/kv-busy2");
    ASSERT_EQ(r.status, 0) << all(r);
    for (int i = 1; i <= accounts; ++i) {
      const std::string u = "kvw" + std::to_string(i);
      files.push_back("/home/" + u + "/late.bin");
      r = bed().Sh("set -e; id " + u + " >/dev/null 2>&1 || useradd -m " + u + "; rm -f " + files.back() +
                   "*; runuser -u " + u + " -- sh -c 'head -c 32M /dev/urandom > ~/late.bin'");
      ASSERT_EQ(r.status, 0) << all(r);
      ASSERT_EQ(her.Start(u, {"grow", files.back()}).status, 0);
    }
    bed().Sh("rm -f /root/kv-watch.*");
    r = bed().Exec({"systemd-run", "--unit=kv-watch-backup", "sh", "-c",
                    bed().Kelvctl() +
                        " backup node >/root/kv-watch.out 2>/root/kv-watch.err; echo $? >/root/kv-watch.rc"});
    ASSERT_EQ(r.status, 0) << all(r);
    std::string before = "none";
    for (const std::string& file : files) {
      // The next try's restic, reading /etc.
      r = bed().Sh("for i in $(seq 2400); do test -s /root/kv-watch.rc && exit 1; for p in $(pgrep -x restic); do "
                   "[ $p != " + before + " ] && ls -l /proc/$p/fd 2>/dev/null | grep -q kv-busy && echo $p && exit 0; "
                   "done; sleep 0.05; done; exit 1");
      ASSERT_EQ(r.status, 0) << "no try came to " << file << ": " << bed().ReadFile("/root/kv-watch.err");
      before = r.out.substr(0, r.out.find('\n'));
      const std::string user = file.substr(6, file.find('/', 6) - 6);
      ASSERT_EQ(bed().Exec({"runuser", "-u", user, "--", "touch", file + ".arm"}).status, 0);
      r = bed().Sh("for i in $(seq 2400); do test -e " + file +
                   ".fired && exit 0; test -s /root/kv-watch.rc && exit 1; sleep 0.05; done; exit 1");
      ASSERT_EQ(r.status, 0) << "restic never opened " << file << ": " << bed().ReadFile("/root/kv-watch.err");
    }
    r = bed().Sh("for i in $(seq 6000); do test -s /root/kv-watch.rc && exit 0; sleep 0.1; done; exit 1");
    ASSERT_EQ(r.status, 0) << "the node backup never ended: " << bed().ReadFile("/root/kv-watch.err");
    const std::string out = bed().ReadFile("/root/kv-watch.out"), err = bed().ReadFile("/root/kv-watch.err");
    EXPECT_EQ(bed().ReadFile("/root/kv-watch.rc"), "0\n") << accounts << " accounts: " << err;
    EXPECT_NE(out.find("snapshot      "), std::string::npos) << out;
    for (const std::string& file : files)
      EXPECT_NE(out.find("\"" + file + "\""), std::string::npos) << file << "\n" << out;
    EXPECT_EQ((out + err).find("kvfine"), std::string::npos) << out << err;
    r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/kvfine/page.html"});
    EXPECT_EQ(r.status, 0) << "the ordinary home is in the snapshot: " << all(r);
    bed().Sh("systemctl reset-failed kv-watch-backup.service 2>/dev/null; true");
  }
}

// Her 64 MiB late.bin grown to 4 TiB at restic's open and moved away 0.3 s
// later, while alice's own deploy puts a new big.bin at its name whenever
// restic opens the old one. alice's home comes first, her two large files
// keeping restic's two readers busy, so restic holds her file open before
// it reads it, beside alice's replaced name: her grown file is charged to
// her home alone, and alice's home is in every snapshot, never named.
TEST_F(BackupInBed, HerMovedFileNeverCostsAnotherHome) {
  ASSERT_EQ(init().status, 0);
  Undo putBack([] {
    bed().Sh("for u in kvalice kvzali; do userdel -r $u 2>/dev/null; rm -rf /home/$u; done; true");
  });
  ASSERT_EQ(bed().Sh("set -e; for u in kvalice kvzali; do id $u >/dev/null 2>&1 || useradd -m $u; done; "
                     "runuser -u kvalice -- sh -c 'mkdir -p ~/a ~/media && echo hers > ~/a/page.html && "
                     "head -c 96M /dev/urandom > ~/media/big.bin && head -c 96M /dev/urandom > ~/media/video.bin'; "
                     "runuser -u kvzali -- sh -c 'rm -f ~/.??* && mkdir ~/zz'")
                .status,
            0);
  HerProcesses her;
  ASSERT_EQ(her.Start("kvzali", {"move", "/home/kvzali/zz/late.bin"}).status, 0);
  ASSERT_EQ(her.Start("kvalice", {"deploy", "/home/kvalice/media/big.bin"}).status, 0);
  for (int run = 0; run < 5; ++run) {
    // Her file made beside its name and moved there (no open of hers at
    // the name); alice's video touched, so restic reads it again.
    BedResult r = bed().Sh("set -e; rm -f /home/kvzali/zz/.moved; runuser -u kvzali -- sh -c 'cd ~/zz && "
                           "head -c 64M /dev/urandom > .made && mv .made late.bin'; "
                           "runuser -u kvalice -- touch /home/kvalice/media/video.bin");
    ASSERT_EQ(r.status, 0) << all(r);
    r = bed().Exec({"timeout", "300", bed().Kelvctl(), "backup", "node"});
    ASSERT_EQ(r.status, 0) << "run " << run << ": " << all(r);
    EXPECT_EQ(all(r).find("kvalice"), std::string::npos) << "run " << run << ": " << all(r);
    EXPECT_NE(r.out.find("\"/home/kvzali/zz/late.bin\""), std::string::npos) << "run " << run << ": " << r.out;
  }
  BedResult r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/home/kvalice/a/page.html"});
  EXPECT_EQ(r.status, 0) << "her home is in the snapshot: " << all(r);
}

// An ordinary day: three accounts with new files, one home holding more
// than a gibibyte of them, on a node whose backup takes its first 1.5 GiB
// (restic reads its own packs back beside the files, about twice what was
// weighed): every home and the database dumps are in the snapshot, nothing
// is left out, and the run is ok.
TEST_F(BackupInBed, ADayOfNewFilesTakesEveryHomeAndTheDumps) {
  bed().Sh("rm -rf /srv/bk/repo");
  ASSERT_EQ(init().status, 0);
  Undo putBack([] { bed().Sh("for u in kvday1 kvday2 kvday3; do userdel -r $u 2>/dev/null; done; rm -rf /srv/bk/repo"); });
  BedResult r = bed().Sh("set -e; for u in kvday1:1100M kvday2:200M kvday3:200M; do id ${u%:*} >/dev/null 2>&1 || "
                         "useradd -m ${u%:*}; runuser -u ${u%:*} -- sh -c \"head -c ${u#*:} /dev/urandom > ~/photos.tar "
                         "&& echo mine > ~/page.html\"; done");
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(all(r).find("left out"), std::string::npos) << all(r);
  EXPECT_EQ(all(r).find("weighing again"), std::string::npos) << all(r);
  EXPECT_EQ(r.out.find("not taken"), std::string::npos) << r.out;
  r = kelvctl({"backup", "status"});
  EXPECT_NE(r.out.find(" ok"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("partial"), std::string::npos) << r.out;
  for (const char* path : {"/home/kvday1/page.html", "/home/kvday2/page.html", "/home/kvday3/page.html",
                           "/var/lib/kelvra/backup/node/databases/shop.sql"}) {
    r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", path});
    EXPECT_EQ(r.status, 0) << path << " is in the snapshot: " << all(r);
  }
}

// The count of uids given lies in /var/lib/kelvra, which the node snapshot
// holds: an in-place restore of it from a snapshot older than a departed
// account keeps her uid counted, and the next account gets one never given.
TEST_F(BackupInBed, AnInPlaceRestoreOfTheNodeStateGivesNoUidTwice) {
  ASSERT_EQ(init().status, 0);
  Undo putBack([] {
    bed().Sh("for a in kvuidold kvuidgone kvuidnext; do " + bed().Kelvctl() +
             " account remove $a --force >/dev/null 2>&1; done; true");
  });
  // The older snapshot holds a count of its day.
  BedResult r = kelvctl({"account", "add", "kvuidold"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);
  const size_t at = r.out.find("snapshot      ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string older = r.out.substr(at + 14, 8);
  r = kelvctl({"account", "add", "kvuidgone"});
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string gone = bed().Sh("id -u kvuidgone").out;
  r = kelvctl({"account", "remove", "kvuidgone", "--force"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "restore", "node", "--snapshot", older, "--path", "/var/lib/kelvra", "--in-place"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/uids").find(gone.substr(0, gone.size() - 1) + " kvuidgone\n"),
            std::string::npos)
      << bed().ReadFile("/var/lib/kelvra/uids");
  r = kelvctl({"account", "add", "kvuidnext"});
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string next = bed().Sh("id -u kvuidnext").out;
  EXPECT_GT(std::stoll(next), std::stoll(gone)) << "a uid never given before";
}

// Debian 12's restic 0.14 writes a restored file's holes as zero bytes:
// the restore is weighed first at its files' full sizes and refused where
// they would not fit, naming the file, and nothing is written.
TEST_F(BackupInBed, ARestoreOfHolesIsWeighedBeforeItWrites) {
  ASSERT_EQ(init().status, 0);
  ASSERT_EQ(bed().Sh("restic version").out.substr(0, 12), "restic 0.14.")
      << "the case is about a restic without --sparse";
  Undo putBack([&] { bed().Sh("umount /mnt/kv-small 2>/dev/null; rm -rf /mnt/kv-small /var/lib/kelvra/kv-hole"); });
  BedResult r = bed().Sh("set -e; truncate -s 1G /var/lib/kelvra/kv-hole; install -d /mnt/kv-small; "
                         "mount -t tmpfs -o size=16m tmpfs /mnt/kv-small");
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);

  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--path", "/var/lib/kelvra/kv-hole", "--target",
               "/mnt/kv-small/r"});
  EXPECT_EQ(r.status, 1) << all(r);
  EXPECT_NE(r.err.find("kelvctl: this restore would write 1.0 GiB, its files at their full sizes (this restic has "
                       "no restore --sparse, so it writes holes as zero bytes), and /mnt/kv-small/r has 16.0 MiB "
                       "free; the largest: /var/lib/kelvra/kv-hole (1.0 GiB)"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(
      bed().Sh("find /mnt/kv-small -type f | wc -l; df -B1 --output=used /mnt/kv-small | tail -1 | tr -d ' '").out,
      "0\n0\n")
      << "nothing was written";
}

TEST_F(BackupInBed, AFailedDumpIsAWarningBesideTheSnapshot) {
  ASSERT_EQ(init().status, 0);
  ASSERT_EQ(bed().Exec({"systemctl", "stop", "mariadb.service"}).status, 0);
  BedResult r = kelvctl({"backup", "node"});
  bed().Exec({"systemctl", "start", "mariadb.service"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("warning: database dump failed: "), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("warning: database dump failed: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("snapshot      "), std::string::npos) << r.out;
  std::string status = bed().ReadFile("/var/lib/kelvra/backup.yaml");
  EXPECT_NE(status.find("snapshot_id: "), std::string::npos) << status;
  EXPECT_EQ(status.find("error:"), std::string::npos) << status;
  // Recorded partial, never ok.
  EXPECT_NE(status.find("warnings: 1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("partial:\n"), std::string::npos) << status;
  r = kelvctl({"backup", "status"});
  EXPECT_NE(r.out.find(" partial, 1 warning ("), std::string::npos) << all(r);
}

// Each database is dumped apart and loaded back, hers by a login limited
// to each. Her gbk trigger and big5 procedure reach the dump in utf8mb4, so
// nothing of what their strings hold runs; her view over a dropped table
// costs her that database only, named with her account, and the run is
// partial; the restore of all databases and of her account's brings every
// database and the mysql schema back.
TEST_F(BackupInBed, OneDatabaseAtATimeWhateverAnAccountMadeInHers) {
  ASSERT_EQ(init().status, 0);
  const std::string marker = "/tmp/kv-node-dump-ran";
  auto sql = [](const std::string& q) {
    BedResult r = bed().Exec({"mysql", "-N", "-B", "-e", q});
    EXPECT_EQ(r.status, 0) << q << ": " << r.err;
    return r.out;
  };
  auto drop = [&] {
    bed().Sh("rm -f " + marker + " /etc/kelvra/accounts/ali.yaml /etc/kelvra/accounts/bob.yaml");
    sql("DROP DATABASE IF EXISTS ali_shop; DROP DATABASE IF EXISTS ali_old; DROP DATABASE IF EXISTS bob_blog;"
        "DROP USER IF EXISTS ali_app@localhost, bob_app@localhost, kv_evil@localhost");
  };
  drop();
  Undo after(drop);
  bed().WriteFile("/etc/kelvra/accounts/ali.yaml", "username: ali\n");
  bed().WriteFile("/etc/kelvra/accounts/bob.yaml", "username: bob\n");
  sql("CREATE DATABASE ali_shop; CREATE DATABASE ali_old; CREATE DATABASE bob_blog;"
      "CREATE TABLE ali_shop.orders (id INT PRIMARY KEY, a VARCHAR(20), b VARCHAR(200)) DEFAULT CHARSET=utf8mb4;"
      "CREATE TABLE bob_blog.posts (id INT PRIMARY KEY, title VARCHAR(40)); INSERT INTO bob_blog.posts VALUES (1, 'hello');"
      "CREATE USER ali_app@localhost IDENTIFIED BY 'ali-password-1'; GRANT ALL ON ali_shop.* TO ali_app@localhost;"
      "GRANT ALL ON ali_old.* TO ali_app@localhost;"
      "CREATE USER bob_app@localhost IDENTIFIED BY 'bob-password-1'; GRANT ALL ON bob_blog.* TO bob_app@localhost;");
  auto asAli = [](const std::string& database, const std::string& charset, const std::string& input) {
    return bed().Exec({"env", "MYSQL_PWD=ali-password-1", "mysql", "-u", "ali_app", "-N", "-B",
                       "--default-character-set=" + charset, database},
                      input);
  };
  BedResult made = asAli("ali_shop", "gbk", dbserver::splitProneObjects(marker, "kv_evil") +
                                                "INSERT INTO orders (id) VALUES (1);\n");
  ASSERT_EQ(made.status, 0) << made.err;
  made = asAli("ali_old", "utf8mb4", "CREATE TABLE t (x INT); CREATE VIEW vbad AS SELECT x FROM t; DROP TABLE t;");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string rows = sql("SELECT HEX(a), b FROM ali_shop.orders; CALL ali_shop.shown(); SELECT * FROM ali_shop.listed;");
  ASSERT_NE(rows.find("E7B897"), std::string::npos) << rows;  // 縗 in utf8mb4

  BedResult r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("warning: the database dump of ali_old (account ali) is not whole: left out of its dump: the "
                        "view \"vbad\" (View 'ali_old.vbad' references invalid table(s)"),
            std::string::npos)
      << all(r);
  EXPECT_NE(all(r).find("the trigger \"orders_bi\", made in gbk of ali_shop is dumped in utf8mb4"), std::string::npos)
      << all(r);
  EXPECT_NE(all(r).find("the procedure \"shown\", made in big5 of ali_shop is dumped in utf8mb4"), std::string::npos)
      << all(r);
  const std::string dump = bed().ReadFile("/var/lib/kelvra/backup/node/databases/ali_shop.sql");
  EXPECT_EQ(dump.find("\xbf\x5c"), std::string::npos) << "no byte of hers in gbk";
  EXPECT_EQ(dump.find("\xa5\x5c"), std::string::npos) << "nor in big5";
  EXPECT_NE(dump.find("\xe7\xb8\x97"), std::string::npos);
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/backup/node/databases/bob_blog.sql").find("'hello'"), std::string::npos);
  std::string status = bed().ReadFile("/var/lib/kelvra/backup.yaml");
  EXPECT_NE(status.find("    partial:\n        - ali_old (account ali)\n"), std::string::npos) << status;
  r = kelvctl({"backup", "status"});
  EXPECT_NE(r.out.find(" partial, 1 warning ("), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("): not taken: ali_old (account ali)\n"), std::string::npos) << all(r);

  // Everything gone, logins too; the restore of all databases brings each
  // back, the mysql schema first.
  sql("DROP DATABASE ali_shop; DROP DATABASE ali_old; DROP DATABASE bob_blog; DROP USER ali_app@localhost, "
      "bob_app@localhost");
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--databases", "all"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("loaded back: mysql, "), std::string::npos) << r.out;
  EXPECT_NE(all(r).find(" of ali_shop are defined by ali_app@localhost"), std::string::npos) << all(r);
  EXPECT_EQ(bed().Exec({"test", "-e", marker}).status, 1) << "her shell command never ran";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user='kv_evil'"), "0\n") << "nor her statements";
  EXPECT_EQ(sql("SELECT title FROM bob_blog.posts"), "hello\n");
  EXPECT_EQ(sql("SELECT HEX(a), b FROM ali_shop.orders; CALL ali_shop.shown(); SELECT * FROM ali_shop.listed;"), rows);
  BedResult login = bed().Exec({"env", "MYSQL_PWD=bob-password-1", "mysql", "-u", "bob_app", "-N", "-B", "-e",
                                "SELECT COUNT(*) FROM bob_blog.posts"});
  EXPECT_EQ(login.out, "1\n") << login.err;
  // Her trigger works as she made it, now read in utf8mb4.
  made = asAli("ali_shop", "utf8mb4", "INSERT INTO orders (id) VALUES (2); SELECT HEX(a) FROM orders WHERE id = 2;");
  EXPECT_EQ(made.out, "E7B897\n") << made.err;
  // Her databases were loaded by a login limited to each, what they define
  // handed to her own login, the loading login gone.
  EXPECT_EQ(sql("SELECT CHARACTER_SET_CLIENT, DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_NAME='orders_bi'"),
            "utf8mb4\tali_app@localhost\n");
  EXPECT_EQ(sql("SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='ali_shop'"), "ali_app@localhost\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kelvra!_rst!_%' ESCAPE '!'"), "0\n");

  // One account's databases: hers come back, bob's stays as it is.
  sql("DROP DATABASE ali_shop; INSERT INTO bob_blog.posts VALUES (2, 'since')");
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--databases", "account:ali"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("loaded back: ali_old, ali_shop"), std::string::npos) << r.out;
  EXPECT_EQ(sql("SELECT HEX(a) FROM ali_shop.orders WHERE id = 1"), "E7B897\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM bob_blog.posts"), "2\n");
  EXPECT_EQ(bed().Exec({"test", "-e", marker}).status, 1);
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--databases", "account:carol"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("holds no database of the account carol"), std::string::npos) << all(r);
}

// Her objects hold comments and strings that would end the dump program's
// executable comments early for root's client, and an event whose body
// holds ";;", on which the dump program loops: the node backup ends with
// each database whole. Her database loaded back once her account is gone,
// a departed account's, and then every database: each by a login limited
// to it, no login or grant of what her text says appears, her objects
// answer as before, and every other database is back.
TEST_F(BackupInBed, HerSQLRunsOnlyAsHerWhoeverLoadsItBack) {
  ASSERT_EQ(init().status, 0);
  auto sql = [](const std::string& q) {
    BedResult r = bed().Exec({"mysql", "-N", "-B", "-e", q});
    EXPECT_EQ(r.status, 0) << q << ": " << r.err;
    return r.out;
  };
  auto drop = [&] {
    bed().Sh("rm -f /etc/kelvra/accounts/ali.yaml");
    sql("DROP DATABASE IF EXISTS ali_shop; DROP DATABASE IF EXISTS dan_old; DROP DATABASE IF EXISTS bob_blog;"
        "DROP USER IF EXISTS ali_app@localhost, dan_app@localhost, kv_evil_t@localhost, kv_evil_p@localhost, "
        "kv_evil_e@localhost, kv_evil_v@localhost, kv_devil_t@localhost, kv_devil_p@localhost, kv_devil_e@localhost, "
        "kv_devil_v@localhost");
  };
  drop();
  Undo after(drop);
  // dan's account is gone; his database and login stayed.
  bed().WriteFile("/etc/kelvra/accounts/ali.yaml", "username: ali\n");
  sql("CREATE DATABASE ali_shop; CREATE DATABASE dan_old; CREATE DATABASE bob_blog;"
      "CREATE TABLE ali_shop.kbct (id INT PRIMARY KEY, a INT); CREATE TABLE dan_old.kbct (id INT PRIMARY KEY, a INT);"
      "CREATE TABLE bob_blog.posts (id INT PRIMARY KEY, title VARCHAR(40)); INSERT INTO bob_blog.posts VALUES (1, 'hi');"
      "CREATE USER ali_app@localhost IDENTIFIED BY 'ali-password-1'; GRANT ALL ON ali_shop.* TO ali_app@localhost;"
      "CREATE USER dan_app@localhost IDENTIFIED BY 'dan-password-1'; GRANT ALL ON dan_old.* TO dan_app@localhost;");
  for (const auto& [login, password, database, evil] :
       {std::tuple{"ali_app", "ali-password-1", "ali_shop", "kv_evil"}, {"dan_app", "dan-password-1", "dan_old", "kv_devil"}}) {
    BedResult made = bed().Exec({"env", std::string("MYSQL_PWD=") + password, "mysql", "-u", login, "--comments", database},
                                dbserver::commentBreakouts(evil) + "INSERT INTO kbct (id) VALUES (1);\n");
    ASSERT_EQ(made.status, 0) << made.err;
  }
  const std::string answers = sql(dbserver::breakoutAnswers("ali_shop") + dbserver::breakoutAnswers("dan_old"));
  ASSERT_NE(answers.find("kbct_e\tDISABLED\t1\nkbct_loop\tDISABLED\t0"), std::string::npos) << answers;
  const std::string outside = "SELECT user, host FROM mysql.user ORDER BY user, host; "
                              "SELECT * FROM information_schema.USER_PRIVILEGES ORDER BY 1, 2, 3;";
  const std::string logins = sql(outside);
  const std::string noEvil = "SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kv!_evil%' ESCAPE '!' OR user LIKE "
                             "'kv!_devil%' ESCAPE '!'";

  BedResult r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(all(r).find("is not whole"), std::string::npos) << all(r);
  for (const char* database : {"ali_shop", "dan_old"}) {
    const std::string dump = bed().ReadFile(std::string("/var/lib/kelvra/backup/node/databases/") + database + ".sql");
    EXPECT_FALSE(dbserver::holdsWrappedObject(dump)) << dump;
    EXPECT_NE(dump.find("kbct_loop"), std::string::npos);
  }
  EXPECT_EQ(bed().ReadFile("/var/lib/kelvra/backup.yaml").find("partial:"), std::string::npos);

  // A restore of `which`: loaded back, nothing of what her text says ran,
  // and no login or grant came or went.
  auto restoreRanNothing = [&](const std::string& which, const std::string& loaded) {
    BedResult done = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--databases", which});
    ASSERT_EQ(done.status, 0) << all(done);
    EXPECT_NE(done.out.find("loaded back: " + loaded), std::string::npos) << done.out;
    EXPECT_EQ(all(done).find("what lies outside"), std::string::npos) << all(done);
    EXPECT_EQ(sql(noEvil), "0\n");
    EXPECT_EQ(sql(outside), logins);
  };
  // Her account removed, her database gone: loaded back by a login limited
  // to it, as her records no longer say whose it is.
  bed().Sh("rm -f /etc/kelvra/accounts/ali.yaml");
  sql("DROP DATABASE ali_shop");
  restoreRanNothing("ali_shop", "ali_shop");
  // Everything gone, the logins too: every database back, the mysql schema
  // by root's client, each other by a login limited to it.
  sql("DROP DATABASE ali_shop; DROP DATABASE dan_old; DROP DATABASE bob_blog; DROP USER ali_app@localhost, "
      "dan_app@localhost");
  restoreRanNothing("all", "mysql, ");
  EXPECT_EQ(sql(dbserver::breakoutAnswers("ali_shop") + dbserver::breakoutAnswers("dan_old")), answers);
  EXPECT_EQ(sql("SELECT title FROM bob_blog.posts"), "hi\n");
  EXPECT_EQ(sql("SELECT DISTINCT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA IN ('ali_shop', "
                "'dan_old') ORDER BY 1"),
            "ali_app@localhost\ndan_app@localhost\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'kelvra!_rst!_%' ESCAPE '!'"), "0\n");
}

// A database whose dump program failed or was ended is not taken: named
// with her account, the run partial, no part of its dump left for a restore
// to load, and every other database in the snapshot. (The dump program that
// fails for her database alone is a stand-in first on PATH; the bound that
// ends a real one is the dbserver bed's.)
TEST_F(BackupInBed, ADumpNotTakenLeavesNoPartOfItBehind) {
  ASSERT_EQ(init().status, 0);
  auto drop = [] {
    bed().Sh("rm -f /usr/local/bin/mariadb-dump /etc/kelvra/accounts/ali.yaml; mysql -e \"DROP DATABASE IF EXISTS "
             "ali_shop; DROP DATABASE IF EXISTS bob_blog\"");
  };
  drop();
  Undo after(drop);
  bed().WriteFile("/etc/kelvra/accounts/ali.yaml", "username: ali\n");
  ASSERT_EQ(bed().Exec({"mysql", "-e", "CREATE DATABASE ali_shop; CREATE DATABASE bob_blog; CREATE TABLE bob_blog.posts "
                                       "(id INT); INSERT INTO bob_blog.posts VALUES (7);"})
                .status,
            0);
  bed().WriteFile("/usr/local/bin/mariadb-dump",
                  "#!/bin/sh\ncase \"$*\" in *ali_shop*) echo '-- partial'; echo 'mariadb-dump: Got error: 2013: Lost "
                  "connection' >&2; exit 2;; esac\nexec /usr/bin/mariadb-dump \"$@\"\n",
                  0755);
  BedResult r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("warning: the database dump of ali_shop (account ali) is not whole: exit status 2: "
                        "mariadb-dump: Got error: 2013: Lost connection"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(bed().Exec({"test", "-e", "/var/lib/kelvra/backup/node/databases/ali_shop.sql"}).status, 1);
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/backup/node/databases/bob_blog.sql").find("(7)"), std::string::npos);
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/backup.yaml").find("    partial:\n        - ali_shop (account ali)\n"),
            std::string::npos);
  r = kelvctl({"backup", "restore", "node", "--snapshot", "latest", "--databases", "ali_shop"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("holds no dump of the database ali_shop"), std::string::npos) << all(r);
}

TEST_F(BackupInBed, MaintenanceModeTakesItsSnapshotThroughTheNodeBackup) {
  ASSERT_EQ(init().status, 0);
  BedResult r = kelvctl({"maintenance-mode", "on", "--reason", "disk swap"});
  Undo off([] { kelvctl({"maintenance-mode", "off"}); });
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\nsnapshot           taken ("), std::string::npos) << r.out;
  EXPECT_NE(all(r).find("taking a node snapshot before the work starts"), std::string::npos) << all(r);
  r = kelvctl({"maintenance-mode", "off"});
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/node.yaml").find("maintenance_mode"), std::string::npos) << all(r);
}

// The restore drill, the destination check and the doctor's backup rows
// with the shipped kelvctl over the bed's sftp repository.
TEST_F(BackupInBed, TheDrillTheDestinationCheckAndTheDoctorRows) {
  BedResult r = init();
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "node"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "restoretest"}, {"KELVRA_BACKUP_TRIGGER=timer"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("restore test passed (/etc/kelvra)\nsnapshot      "), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("the restored node.yaml parses"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("ls -A /var/lib/kelvra/restore/.drill").out, "") << "the sample is removed";
  std::string status = bed().ReadFile("/var/lib/kelvra/backup.yaml");
  EXPECT_NE(status.find("restore_test:\n"), std::string::npos) << status;

  // A fresh repository on the same sftp target: created, written and
  // forgotten; sftp has no append-only mode.
  bed().Exec({"rm", "-rf", "/srv/bk/probe-repo"});
  r = kelvctl({"backup", "destination", "check", "--target", "sftp", "--endpoint", "bk@127.0.0.1", "--repo",
               "/srv/bk/probe-repo", "--init"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("repository    sftp:bk@127.0.0.1:/srv/bk/probe-repo\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ok   repository  created here by this check\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ok   write       snapshot "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ok   cleanup     the probe snapshot was forgotten again\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("append-only   unsupported — the sftp target has no append-only mode restic can use\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("verdict       usable ("), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("stat -c %U /srv/bk/probe-repo/config").out, "bk\n");
  EXPECT_EQ(bed().Sh("ls /var/lib/kelvra/backup | grep -c '^probe-'; true").out, "0\n");
  // A login the target refuses: not usable, and still exit status 0.
  r = kelvctl({"backup", "destination", "check", "--target", "sftp", "--endpoint", "nobody-here@127.0.0.1", "--repo",
               "/srv/bk/x", "--json"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"ok\": false"), std::string::npos) << r.out;

  // The doctor's rows on a node whose timers were never installed (the
  // timer tests of this binary leave theirs).
  bed().Sh("systemctl disable --now kelvra-backup-node.timer kelvra-backup-accounts.timer kelvra-backup-prune.timer "
           "kelvra-backup-restoretest.timer 2>/dev/null; rm -f /etc/systemd/system/kelvra-backup-*; "
           "systemctl daemon-reload");
  r = kelvctl({"doctor", "--json"});
  EXPECT_NE(r.out.find("\"id\": \"node.config.backup\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kelvra-backup-node.timer is missing (kelvctl reconcile)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"id\": \"node.config.restore-test\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"key\": \"check.detail.restoretest-last-now\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvra::testing
