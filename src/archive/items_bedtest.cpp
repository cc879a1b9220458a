// Browsing, single-item restores and moves with the shipped kelvctl inside
// the daemon test bed: archives written by the node's own writer, account
// users on the account socket served by `kelvctl user serve` under the
// bed's systemd, MariaDB for the databases and their loaders, real unix
// users and rsync for the home items.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_testing.hpp"
#include "archive/meta.hpp"
#include "base/json.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

// itma's home as the suite makes it, and as each test finds it: her site and
// crontab (a test removes her and brings her back without them).
constexpr const char* kItmaHome =
    "id itma >/dev/null 2>&1 || useradd -m -d /home/itma -s /bin/sh itma\n"
    "install -d -o itma -g itma -m 0711 /home/itma\n"
    "runuser -u itma -- sh -c 'mkdir -p /home/itma/public_html/css && printf archived "
    ">/home/itma/public_html/index.html && printf style >/home/itma/public_html/css/a.css'\n"
    "echo '0 4 * * * /usr/bin/true itma' | crontab -u itma -\n";
// The account's copy of the node's archive of her, and a FIFO named like one.
constexpr const char* kItmaCopies =
    "install -o itma -g itma -m 0600 /root/itma.tar /home/itma/mine.tar\n"
    "rm -f /home/itma/fifo.tar; mkfifo /home/itma/fifo.tar; chown itma:itma /home/itma/fifo.tar\n";

// One bed serves the whole suite: the users, the itma_shop database, /root/itma.tar and the socket
// service are made once and shared by the tests. SetUp renews itma's account record, site, crontab
// and archive copies before each test, but neither node.yaml nor the database, so a test that
// changes either must leave it as it found it.
class ItemsInBed : public ::testing::Test {
 protected:
  // The order matters. The home files, the crontab and the database must exist before the backup
  // runs, or the archive lacks the items the tests look for; the copies in both homes are made
  // from that archive, and the account service starts last.
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    // MariaDB has to answer on its socket before the script below creates itma_shop through it.
    ASSERT_EQ(bed.Exec({"systemctl", "start", "mariadb.service"}).status, 0) << bed.Diagnose("mariadb.service");
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: items.bed.test\nroles:\n  - web\n  - db\n");
    for (const char* u : {"itma", "itmb"}) {
      BedResult r = bed.Exec({"useradd", "-m", "-d", std::string("/home/") + u, "-s", "/bin/sh", u});
      // useradd exits with 9 when the user name already exists, so a bed that has run this suite
      // before is accepted as well as a fresh one.
      ASSERT_TRUE(r.status == 0 || r.status == 9) << r.err;
      bed.WriteFile(std::string("/etc/kelvra/accounts/") + u + ".yaml",
                    std::string("username: ") + u + "\ntype: user\nstate: active\n");
    }
    // With set -e the first failing step ends the script, and the check below reports it. The old
    // user.sock is removed because the wait further down takes the presence of a socket as the
    // sign that the service is up, and a leftover one would end that wait at once.
    BedResult r = bed.Sh(
        "set -e; chmod 0711 /home/itma /home/itmb\n" + std::string(kItmaHome) +
        "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS itma_shop; CREATE DATABASE itma_shop; "
        "CREATE TABLE itma_shop.t (id INT); INSERT INTO itma_shop.t VALUES (1);\"\n"
        "mkdir -p /srv/outside && printf untouched >/srv/outside/index.html\n"
        "rm -f /run/kelvra/user.sock\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The node's own archive of itma, and the account's copy of it.
    r = bed.Exec({bed.Kelvctl(), "backup", "account", "itma", "--output", "/root/itma.tar"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // systemd-run returns once the unit is started, which can be before the socket exists. The
    // loop looks up to 100 times, 0.1 seconds apart, so the service has about ten seconds; after
    // that the script exits with 1 and the unit's diagnosis is printed.
    r = bed.Sh("set -e; " + std::string(kItmaCopies) +
               "install -o itmb -g itmb -m 0600 /root/itma.tar /home/itmb/theirs.tar\n"
               "systemd-run --unit=kv-items-userd " + bed.Kelvctl() + " user serve\n"
               "for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; sleep 0.1; done; exit 1");
    ASSERT_EQ(r.status, 0) << bed.Diagnose("kv-items-userd.service");
  }
  // The accounts' records go: the backup of every account counts them.
  static void TearDownTestSuite() {
    Bed::Shared().Sh("systemctl stop kv-items-userd.service; rm -f /etc/kelvra/accounts/itma.yaml "
                     "/etc/kelvra/accounts/itmb.yaml");
  }
  // The account record goes back to active here even if an earlier test stopped halfway with it
  // suspended. The home script writes its files over what is there and does not empty the home, so
  // a file that a test adds under another name stays for the tests after it.
  void SetUp() override {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/accounts/itma.yaml", "username: itma\ntype: user\nstate: active\n");
    BedResult r = bed.Sh("set -e; rm -rf /home/itma/.kelvra-move; " + std::string(kItmaHome) + kItmaCopies);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  static BedResult root(std::vector<std::string> args) { return Bed::Shared().RunKelvctl(std::move(args)); }
  static BedResult as(const std::string& user, std::vector<std::string> args) {
    return Bed::Shared().RunKelvctlAs(user, std::move(args));
  }
  // Gives back standard output alone: the exit status and the error text are dropped. A preparing
  // command that fails here shows up only in a later expectation, so use Bed::Sh directly where
  // the status matters.
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }
};

TEST_F(ItemsInBed, AnAccountUserBrowsesAndRestoresItsOwn) {
  BedResult r = as("itma", {"backup", "items", "itma", "--file", "/home/itma/mine.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The newline in front ties the match to the start of a line, and the space behind it ends the
  // name, so a longer name such as public_html2 would not match. The kind is padded to ten
  // columns: "dir" takes seven spaces, "database" two, "cron" six.
  EXPECT_NE(r.out.find("\ndir       public_html "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ndatabase  itma_shop "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ncron      itma "), std::string::npos) << r.out;
  r = as("itma", {"backup", "items", "itma", "--file", "/home/itma/mine.tar", "--path", "public_html"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Items below the top level are named by their path from the home, public_html/index.html and
  // not index.html, which is also the form that --name takes in a restore.
  EXPECT_NE(r.out.find("\nfile      public_html/index.html "), std::string::npos) << r.out;

  // Another account's backup, a file outside its home, a FIFO in it.
  r = as("itma", {"backup", "items", "itmb", "--file", "/home/itmb/theirs.tar"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("account \"itmb\" is not yours"), std::string::npos) << r.err;
  // Each path breaks a different condition: the first lies outside any home, the second in another
  // user's home, and the third is hers and in her home but not a regular file. Opening a FIFO for
  // reading normally blocks until a writer comes, so it has to be refused without such a wait.
  for (const char* refused : {"/root/itma.tar", "/home/itmb/theirs.tar", "/home/itma/fifo.tar"}) {
    r = as("itma", {"backup", "items", "itma", "--file", refused});
    EXPECT_NE(r.status, 0) << refused;
    EXPECT_NE(r.err.find(std::string(refused) + " is not a file of yours inside your home directory"),
              std::string::npos)
        << refused << ": " << r.err;
  }

  // The restore runs as a task of the socket; the file comes back the account's.
  sh("printf changed >/home/itma/public_html/index.html; printf new >/home/itma/public_html/added.html");
  // The restore lays the archive's files over the directory instead of replacing it: index.html,
  // which the archive holds, gets its old content back, while added.html, which it does not hold,
  // must survive.
  r = as("itma", {"backup", "restore", "item", "itma", "--file", "/home/itma/mine.tar", "--kind", "dir", "--name",
                  "public_html"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh("cat /home/itma/public_html/index.html"), "archived");
  EXPECT_EQ(sh("cat /home/itma/public_html/added.html"), "new") << "files added since the backup stay";
  EXPECT_EQ(sh("stat -c %U /home/itma/public_html/index.html /home/itma/public_html/css"), "itma\nitma\n");
  EXPECT_TRUE(sh("ls /var/lib/kelvra/restore 2>/dev/null | grep '^item-'").empty()) << "the stage is gone";
}

// itma's restore of her database while her own login's idle session holds
// her table with a write lock: it runs as her task beside the node write
// lock, so the administrator's change and another account's are made
// meanwhile, and it waits for her lock no longer than root's lock wait:
// it ends on its own, her database named, while her lock still stands;
// once the table is free it restores.
TEST_F(ItemsInBed, AnItemsLoadHoldsOnlyItsOwnAccount) {
  // The destructor runs on each way out of the test, a failed ASSERT included, since that returns
  // from the function. Without it the locker would keep the table locked into the next tests.
  // reset-failed clears units that ended in failure, so that their names can be used again.
  struct afterwards {
    ~afterwards() {
      Bed::Shared().Sh("systemctl stop kv-items-locker.service kv-items-restore.service kv-items-restore2.service; "
                       "systemctl reset-failed kv-items-restore.service kv-items-restore2.service; "
                       "mysql --protocol=socket -e \"DROP USER IF EXISTS 'itmb_adm'@'localhost', "
                       "'itmb_own'@'localhost', 'itma_app'@'localhost'\"; rm -rf /tmp/kv-items");
    }
  } cleanUp;
  // A shell condition that is true while the table is in use. -N leaves out the header line, so
  // there is output only when a row matches, and any such row contains a "t". It serves twice: to
  // wait for the lock, and later to show that it still stands.
  const std::string locked =
      "mysql --protocol=socket -N -e 'SHOW OPEN TABLES FROM itma_shop WHERE In_use > 0' | grep -q t";
  // The restore runs as a unit of its own, so nothing of the shell that
  // starts it ends it or its report.
  auto restore = [](const std::string& unit) {
    // The rc file is written after the restore has ended, so once it has content the output file
    // is complete too. It holds the exit status as echo prints it, "0" and a newline for success,
    // which is the text the checks below compare with.
    return "systemd-run --unit=" + unit + " sh -c 'runuser -u itma -- " + Bed::Shared().Kelvctl() +
           " backup restore item itma --file /home/itma/mine.tar --kind database --name itma_shop "
           ">/tmp/kv-items/out 2>&1; echo $? >/tmp/kv-items/rc'\n";
  };
  // The locker's client gets the LOCK TABLES statement and then an input that stays open for 600
  // seconds, because the server drops a table lock when its session ends. That outlasts the
  // bounded waits of this test: 10 seconds for the lock, 30 for the load to block, twice 30 for
  // the timed calls and 120 for the end, 220 in all.
  BedResult r = Bed::Shared().Sh(
      "set -e; mysql --protocol=socket -e \"CREATE USER itma_app@localhost IDENTIFIED BY 'app-password-1'; GRANT ALL "
      "ON itma_shop.* TO itma_app@localhost;\"\n"
      "echo 'LOCK TABLES t WRITE;' >/root/kv-items-lock.sql\n"
      "systemd-run --unit=kv-items-locker sh -c '(cat /root/kv-items-lock.sql; sleep 600) | MYSQL_PWD=app-password-1 "
      "mysql -u itma_app itma_shop'\n"
      "for i in $(seq 100); do " + locked + " && break; sleep 0.1; done\n"
      "mkdir -p /tmp/kv-items; " + restore("kv-items-restore") +
      // The load has started and waits for the table.
      "for i in $(seq 300); do mysql --protocol=socket -N -e \"SELECT 1 FROM information_schema.processlist WHERE "
      "id <> CONNECTION_ID() AND state LIKE 'Waiting for % metadata lock' AND (db = 'itma_shop' OR info LIKE "
      "'%itma_shop%')\" | grep -q 1 && exit 0; sleep 0.1; done; exit 1");
  // Everything after this depends on the restore being blocked at this moment. Without the check,
  // the two quick calls below could pass simply because the load had not begun.
  ASSERT_EQ(r.status, 0) << "the load never waited for the table: " << sh("cat /tmp/kv-items/out")
                          << sh("mysql --protocol=socket -e 'SHOW FULL PROCESSLIST'");
  // Each call bounded, so a restore that holds the node fails here in time.
  auto timed = [](const std::string& user, const std::string& name) {
    // An empty user runs the command as the bed itself does, a name runs it as that user. timeout
    // stops a call after 30 seconds and then exits with 124, so a blocked call fails both the
    // status check and the 5 second limit and does not hang the suite.
    Bed& bed = Bed::Shared();
    const std::vector<std::string> argv = {"timeout", "30", bed.Kelvctl(), "db", "user", "add", "itmb", name};
    const auto t0 = std::chrono::steady_clock::now();
    BedResult r = user.empty() ? bed.Exec(argv) : bed.ExecAs(user, argv);
    return std::pair{r, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  };
  // Both calls add a database user to itmb, first as the administrator and then as itmb itself.
  // The names differ so that the second is not a duplicate of the first; the clean-up drops them
  // as itmb_adm and itmb_own.
  auto [admin, adminSeconds] = timed("", "adm");
  EXPECT_EQ(admin.status, 0) << admin.out << admin.err;
  EXPECT_LT(adminSeconds, 5) << "the administrator waited for itma's restore";
  auto [other, otherSeconds] = timed("itmb", "own");
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_LT(otherSeconds, 5) << "itmb waited for itma's restore";
  // Waits up to 1200 times 0.1 seconds, two minutes, for rc to have content. The locker sleeps
  // longer than that, so a restore that ends in this time has not been let through by the lock
  // running out.
  const std::string ended = "for i in $(seq 1200); do test -s /tmp/kv-items/rc && exit 0; sleep 0.1; done; exit 1";
  r = Bed::Shared().Sh(ended);
  ASSERT_EQ(r.status, 0) << "the restore waited for her lock: " << sh("cat /tmp/kv-items/out");
  EXPECT_EQ(Bed::Shared().Sh(locked).status, 0) << "her lock went before the restore ended";
  // A missing rc would also differ from "0", but the wait above has already made sure that the
  // file has content, so this means that the restore itself reported a failure.
  EXPECT_NE(sh("cat /tmp/kv-items/rc"), "0\n") << sh("cat /tmp/kv-items/out");
  const std::string said = sh("cat /tmp/kv-items/out");
  EXPECT_NE(said.find("itma_shop"), std::string::npos) << said;
  // This is the server's own wording for a lock wait that ran out, so it tells this failure from
  // any other that would also name the database.
  EXPECT_NE(said.find("Lock wait timeout exceeded"), std::string::npos) << said;
  Bed::Shared().Exec({"systemctl", "stop", "kv-items-locker.service"});
  // rc from the first run must go before the second starts, or the wait would find it at once and
  // the check below would read the old status.
  r = Bed::Shared().Sh("set -e; rm -f /tmp/kv-items/rc; " + restore("kv-items-restore2") + ended);
  EXPECT_EQ(r.status, 0) << "the restore did not end once the table was free";
  EXPECT_EQ(sh("cat /tmp/kv-items/rc"), "0\n") << sh("cat /tmp/kv-items/out");
  // Exactly one row: the load put the table back as it was at the backup, neither empty nor with
  // the row doubled.
  EXPECT_EQ(sh("mysql --protocol=socket -N -B -e 'SELECT id FROM itma_shop.t'"), "1\n");
}

TEST_F(ItemsInBed, ADatabaseOfAnotherPrefixIsRefusedByTheOwnersLoader) {
  // itma's archive naming a database of itmb's prefix.
  kelvra::testing::TempDir tmp;
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = 1;
  m.Account = {.Username = "itma", .Type = "user", .State = "active"};
  m.Databases = {{.Name = "itmb_data", .Dump = "db/itmb_data.sql"}};
  kelvra::testing::WriteFile(tmp.path() + "/meta.json", metaJSON(m));
  // The dump creates itmb_data and switches to it by itself, so a load that merely ran the file
  // would succeed in making the database. The table name "stolen" is what the last check looks
  // for. The doubled backslashes leave \n for the Python snippet to turn into line ends.
  makeTar(tmp.path() + "/x.tar", "f('meta.json', open('" + tmp.path() + "/meta.json', 'rb').read())\n"
                                 "f('db/itmb_data.sql', b'CREATE DATABASE IF NOT EXISTS `itmb_data`;\\nUSE `itmb_data`;\\n"
                                 "CREATE TABLE stolen (id INT);\\n')\n");
  Bed& bed = Bed::Shared();
  bed.WriteFile("/home/itma/other.tar", kelvra::testing::ReadFile(tmp.path() + "/x.tar"), 0600);
  // The file must belong to itma to count as one of hers, and the database must be absent
  // beforehand, or the checks that it was not created would say nothing.
  sh("chown itma:itma /home/itma/other.tar; mysql --protocol=socket -e 'DROP DATABASE IF EXISTS itmb_data'");
  const std::vector<std::string> item = {"backup", "restore", "item", "itma", "--file", "/home/itma/other.tar",
                                         "--kind", "database", "--name", "itmb_data"};
  std::vector<std::string> dry = item;
  dry.push_back("--dry-run");
  // The dry run succeeds for the same item that the real run refuses: the prefix is judged when
  // the dump is loaded, and a dry run does not load it. A clean dry run is therefore no promise
  // that the restore will be allowed.
  BedResult r = as("itma", dry);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = as("itma", item);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(sh("mysql --protocol=socket -N -B -e \"SHOW DATABASES LIKE 'itmb_data'\"").empty());
  // The administrator's restore of the same item from her home is hers:
  // refused alike. The same archive as one the node wrote (root's file,
  // its digest recorded) loads as the administrator's.
  r = root(item);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE((r.out + r.err).find("refusing to load itmb_data: it is not one of itma's databases"), std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(sh("mysql --protocol=socket -N -B -e \"SHOW DATABASES LIKE 'itmb_data'\"").empty());
  // The record is a file named after the archive's SHA-256 with the account name as its content.
  // It is computed from the copy in /root, which install creates as a new file of root's.
  sh("install -m 0600 /home/itma/other.tar /root/itma-node.tar; install -d -m 0700 /var/lib/kelvra/backup/written; "
     "echo itma > /var/lib/kelvra/backup/written/$(sha256sum /root/itma-node.tar | cut -d' ' -f1)");
  std::vector<std::string> node = item;
  // Index 5 is the value of --file: backup, restore, item, itma and --file take 0 to 4. Adding an
  // argument earlier in the list would move it.
  node[5] = "/root/itma-node.tar";
  r = root(node);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh("mysql --protocol=socket -N -B -e \"SHOW TABLES FROM itmb_data\""), "stolen\n");
  sh("mysql --protocol=socket -e 'DROP DATABASE IF EXISTS itmb_data'; rm -rf /root/itma-node.tar "
     "/var/lib/kelvra/backup/written");
}

TEST_F(ItemsInBed, AMailboxAndTheCrontabComeBack) {
  kelvra::testing::TempDir tmp;
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = 1;
  m.Account = {.Username = "itma", .Type = "user", .State = "active"};
  // Maildir is the place inside the archive, not on the node: mail/itma.test/ann/cur/1 comes back
  // as /home/itma/imap/itma.test/ann/cur/1. Active is true here on purpose, so that the 0 read
  // from the table later can only come from the suspended account.
  m.Mailboxes = {{.Address = "ann@itma.test", .Domain = "itma.test", .LocalPart = "ann",
                  .PasswordHash = "{SHA512-CRYPT}$6$x", .QuotaBytes = 1048576, .Active = true,
                  .Maildir = "mail/itma.test/ann"}};
  m.Cron = "cron/crontab";
  kelvra::testing::WriteFile(tmp.path() + "/meta.json", metaJSON(m));
  makeTar(tmp.path() + "/m.tar", "f('meta.json', open('" + tmp.path() + "/meta.json', 'rb').read())\n"
                                 "f('mail/itma.test/ann/cur/1', b'archived mail')\n"
                                 "f('cron/crontab', b'5 5 * * * /usr/bin/true from-the-backup\\n')\n");
  Bed& bed = Bed::Shared();
  bed.WriteFile("/root/mail.tar", kelvra::testing::ReadFile(tmp.path() + "/m.tar"), 0600);
  // The mail role is added for this test alone. The last line takes it away again, since SetUp
  // does not write node.yaml.
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: items.bed.test\nroles: [web, db, mail]\n");
  // A suspended account gets its mailbox back inactive.
  bed.WriteFile("/etc/kelvra/accounts/itma.yaml", "username: itma\ntype: user\nstate: suspended\n");
  // Message 2 is not in the archive. It stands for mail that arrived after the backup, and the
  // restore has to leave it alone.
  sh("runuser -u itma -- sh -c 'mkdir -p /home/itma/imap/itma.test/ann/cur && printf newer "
     ">/home/itma/imap/itma.test/ann/cur/2'");
  // The address is given in capitals while the archive holds it in small letters: the item is
  // found regardless of case, and the row is checked under the small-letter form.
  BedResult r = root({"backup", "restore", "item", "itma", "--file", "/root/mail.tar", "--kind", "mailbox", "--name",
                      "ANN@itma.test"});
  bed.WriteFile("/etc/kelvra/accounts/itma.yaml", "username: itma\ntype: user\nstate: active\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Neither file ends in a newline, so cat joins them: "archived mail" from the backup, then
  // "newer" from the message that was already there.
  EXPECT_EQ(sh("cat /home/itma/imap/itma.test/ann/cur/1 /home/itma/imap/itma.test/ann/cur/2"), "archived mailnewer");
  EXPECT_EQ(sh("stat -c %U /home/itma/imap/itma.test/ann/cur/1"), "itma\n");
  EXPECT_EQ(sh("mysql --protocol=socket -N -B kelvra_mail -e \"SELECT account, active, quota_bytes FROM mailboxes "
               "WHERE email='ann@itma.test'\""),
            "itma\t0\t1048576\n");

  // An account has a single crontab, so the name does not choose anything for this kind:
  // "anything" is accepted, and the report speaks of the crontab of itma.
  r = root({"backup", "restore", "item", "itma", "--file", "/root/mail.tar", "--kind", "cron", "--name", "anything"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh("crontab -u itma -l"), "5 5 * * * /usr/bin/true from-the-backup\n");
  EXPECT_NE(r.out.find("crontab of itma"), std::string::npos) << r.out;
  // The imap directory and the mailbox row are not covered by SetUp, so they are removed here and
  // the later tests find her without a mailbox.
  sh("echo '0 4 * * * /usr/bin/true itma' | crontab -u itma -; rm -rf /home/itma/imap; "
     "mysql --protocol=socket kelvra_mail -e \"DELETE FROM mailboxes WHERE account='itma'\"");
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: items.bed.test\nroles:\n  - web\n  - db\n");
}

TEST_F(ItemsInBed, ALinkPlantedInTheHomeLeadsRootNowhere) {
  // The link's target holds an index.html too, the same name as in the archive, so a restore that
  // followed the link would replace "untouched" with "archived".
  sh("rm -rf /home/itma/public_html; ln -s /srv/outside /home/itma/public_html");
  for (const char* kind_name : {"file:public_html/index.html", "dir:public_html"}) {
    const std::string kn = kind_name;
    // Splits at the first colon: "file:public_html/index.html" gives the kind "file" and the name
    // "public_html/index.html".
    const std::string kind = kn.substr(0, kn.find(':')), name = kn.substr(kn.find(':') + 1);
    // The result is left unchecked on purpose. The test does not fix whether the restore refuses
    // or puts something in place of the link, only that nothing behind the link changes.
    root({"backup", "restore", "item", "itma", "--file", "/root/itma.tar", "--kind", kind, "--name", name});
    EXPECT_EQ(sh("cat /srv/outside/index.html"), "untouched") << kind_name;
    // Content alone would miss a change of ownership made through the link, as a restore hands its
    // files to the account. The listing after it would show css, which the archived directory also
    // holds.
    EXPECT_EQ(sh("stat -c %U /srv/outside /srv/outside/index.html"), "root\nroot\n") << kind_name;
    EXPECT_EQ(sh("ls /srv/outside"), "index.html\n") << kind_name;
  }
  // rm without a trailing slash removes the link and not its target. The link must not stay: the
  // next SetUp writes the site as itma through public_html and would end up in root's directory.
  sh("rm -f /home/itma/public_html; runuser -u itma -- sh -c 'mkdir -p /home/itma/public_html && printf archived "
     ">/home/itma/public_html/index.html'");
}

TEST_F(ItemsInBed, MovesOfEachRole) {
  Bed& bed = Bed::Shared();
  // One website of itma's, for the narrowed web export; the node carries
  // every role the exports name.
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: items.bed.test\nroles: [web, db, mail, dns]\n");
  bed.WriteFile("/etc/kelvra/domains/itma.test.yaml", "name: itma.test\naccount: itma\nphp: \"82\"\n");
  sh("rm -rf /home/itma/.kelvra-move; runuser -u itma -- sh -c 'mkdir -p /home/itma/domains/itma.test/public_html "
     "&& printf site >/home/itma/domains/itma.test/public_html/index.html'");
  // The absent entry proves the narrowing: the web export of one domain leaves out the main site,
  // and the whole web export leaves out the dump. The mail and dns rows name only meta.json as
  // present, because this suite leaves itma without a mailbox and makes no zone for her.
  const struct {
    const char* role;
    const char* domain;
    const char* present;  // an entry the archive holds
    const char* absent;   // one it does not
  } roles[] = {
      {"web", "itma.test", "home/domains/itma.test/public_html/index.html", "home/public_html/index.html"},
      {"web", "", "home/public_html/index.html", "db/itma_shop.sql"},
      {"db", "", "db/itma_shop.sql", "home/public_html/index.html"},
      {"mail", "", "meta.json", "home/public_html/index.html"},
      {"dns", "", "meta.json", "db/itma_shop.sql"},
  };
  for (const auto& c : roles) {
    SCOPED_TRACE(std::string(c.role) + " " + c.domain);
    std::vector<std::string> args = {"move", "export", "itma", "--role", c.role};
    // An empty domain means the whole role, so --domain is left out altogether and not passed with
    // an empty value.
    if (*c.domain) args.insert(args.end(), {"--domain", c.domain});
    BedResult r = root(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string what = *c.domain ? std::string(c.role) + " of " + c.domain : std::string(c.role);
    EXPECT_NE(r.out.find("exported " + what + " for itma\n"), std::string::npos) << r.out;
    const size_t at = r.out.find("  archive   ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The label "  archive   " is 12 characters long (2 + 7 + 3), so the path starts at at + 12
    // and runs to the next space. This relies on the report putting something after the path on
    // the same line.
    const std::string path = r.out.substr(at + 12, r.out.find(' ', at + 12) - at - 12);
    EXPECT_TRUE(path.starts_with("/home/itma/.kelvra-move/itma-" + std::string(c.role) + "-")) << path;
    const std::string names = sh("tar -tf " + path);
    EXPECT_NE(names.find(c.present), std::string::npos) << names;
    // A plain substring search is enough here: "home/public_html/index.html" does not occur within
    // "home/domains/itma.test/public_html/index.html", as another directory follows "home/" there.
    EXPECT_EQ(names.find(c.absent), std::string::npos) << names;
    EXPECT_EQ(names.find(".kelvra-move"), std::string::npos) << "no archive carries the staged ones: " << names;
    AccountMeta m;
    // -O sends the one member to standard output, so nothing is unpacked on the bed. The scope
    // read from it is what a later import compares with its --role.
    ASSERT_TRUE(base::UnmarshalJSON(sh("tar -xOf " + path + " meta.json"), m));
    ASSERT_TRUE(m.Scope.has_value());
    EXPECT_EQ(m.Scope->Role, c.role);
    EXPECT_EQ(m.Scope->Domain, c.domain);
    // One stat call prints a line for each path: the directory with 700 first, then the archive
    // with 600, both owned by itma although root ran the export.
    EXPECT_EQ(sh("stat -c '%U %a' /home/itma/.kelvra-move " + path), "itma 700\nitma 600\n");
    // The output of sh ends in a newline, which becomes part of the text searched for, so the
    // digest must be the last thing on its line.
    EXPECT_NE(r.out.find("  sha256    " + sh("sha256sum " + path + " | cut -c1-64")), std::string::npos) << r.out;
  }
  bed.Exec({"rm", "-f", "/etc/kelvra/domains/itma.test.yaml"});
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: items.bed.test\nroles:\n  - web\n  - db\n");
  BedResult r = root({"move", "export", "itma", "--role", "mail"});
  EXPECT_NE(r.err.find("this node does not carry the mail role"), std::string::npos) << r.err;

  // The db archive, staged: another role is refused; a dry run with
  // cleanup reads the staged copy and deletes nothing.
  const std::string staged = sh("cd /home/itma/.kelvra-move && ls itma-db-*.tar | head -1");
  // Cuts the newline that ls leaves. Had nothing been staged, size() - 1 would wrap to the largest
  // value and substr would give an empty name, so the imports below would fail their checks.
  const std::string bare = staged.substr(0, staged.size() - 1);
  r = root({"move", "import", "itma", "--role", "web", "--file", bare});
  EXPECT_NE(r.err.find("this archive holds the db role, not web"), std::string::npos) << r.err;
  // A bare name is looked up among the staged archives and may not lead into a subdirectory. A
  // full path is a different matter: the import from /root below is accepted.
  r = root({"move", "import", "itma", "--role", "db", "--file", "sub/" + bare});
  EXPECT_NE(r.err.find("may not contain a path"), std::string::npos) << r.err;
  r = root({"move", "import", "itma", "--role", "db", "--file", bare, "--dry-run", "--cleanup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh("ls /home/itma/.kelvra-move/" + bare + " | wc -l"), "1\n");

  // Back on this node after the account's removal (the node carries the db
  // role alone now, so the restore's reconcile is short).
  sh("cp /home/itma/.kelvra-move/" + bare + " /root/itma-db.tar");
  Bed::Shared().WriteFile("/etc/kelvra/node.yaml", "hostname: items.bed.test\nroles:\n  - db\n");
  r = root({"account", "remove", "itma", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The database has to be gone at this point, or the row read after the import could be the old
  // one and not the one from the archive.
  EXPECT_TRUE(sh("mysql --protocol=socket -N -B -e \"SHOW DATABASES LIKE 'itma_shop'\"").empty());
  // The import has to recreate the account as well as load the database, since the user was
  // removed. With --cleanup the archive is deleted after the successful import, which the check on
  // /root/itma-db.tar confirms.
  r = root({"move", "import", "itma", "--role", "db", "--cleanup", "--file", "/root/itma-db.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("restore itma from move from items.bed.test"), std::string::npos) << r.out;
  EXPECT_EQ(sh("mysql --protocol=socket -N -B -e 'SELECT id FROM itma_shop.t'"), "1\n");
  EXPECT_EQ(sh("test -e /root/itma-db.tar || echo gone"), "gone\n");
  EXPECT_EQ(sh("id -u itma >/dev/null && echo back"), "back\n");
  // The next steps put things into the home directly, so it must exist with its usual owner and
  // mode whatever the db import left there; install -d also sets both on a directory that already
  // exists.
  sh("install -d -o itma -g itma -m 0711 /home/itma");

  // Cleanup leaves a directory named like an archive; a link in the
  // staging directory's place stops both the export and the cleanup.
  sh("mkdir -p /home/itma/.kelvra-move/x.tar");
  r = root({"move", "export", "itma", "--cleanup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh("ls /home/itma/.kelvra-move"), "x.tar\n");
  // The home belongs to the account, so the name of the staging directory may turn out to be a
  // link. The export, run by root, must not write an archive through it or hand the target over to
  // itma; the empty listing and the owner root further down check these two.
  sh("rm -rf /home/itma/.kelvra-move; mkdir -p /srv/movelink; ln -s /srv/movelink /home/itma/.kelvra-move");
  r = root({"move", "export", "itma", "--role", "db"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("/home/itma/.kelvra-move is not a real directory"), std::string::npos) << r.err;
  r = root({"move", "export", "itma", "--cleanup"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(sh("ls /srv/movelink").empty());
  EXPECT_EQ(sh("stat -c %U /srv/movelink"), "root\n");
  sh("rm -f /home/itma/.kelvra-move");
  Bed::Shared().WriteFile("/etc/kelvra/node.yaml", "hostname: items.bed.test\nroles:\n  - web\n  - db\n");
}

}  // namespace
}  // namespace kelvra::archive
