// The account archive against the bed's real daemons: the gather reading
// MariaDB (databases, users, grants, dumps), the mail database, crontab and
// the certificate store; and kelvctl backup account|accounts writing to a
// file and into a restic repository over sftp to the bed's own sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "archive/archive_testing.hpp"
#include "base/fmt.hpp"
#include "archive/gather.hpp"
#include "archive/writer.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "dbserver/dump_testing.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/maildb_testing.hpp"
#include "mailbox/schema.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/restic_key.hpp"
#include "zone/pdns_bed_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::archive {
namespace {

using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;
using kelvra::testing::Bed;
using kelvra::testing::BedResult;
using kelvra::testing::Undo;

// Inside the bed: the account "arcy" with one site, two databases of its
// own and one of another account's prefix, a database user with grants,
// mail records and a crontab.
void setUpAccount() {
  // Every step can be run again in a bed that has seen it before: the user is only added when
  // missing, the databases are dropped first and the files overwritten. arcyx_other begins with
  // the same letters as the account but lacks the underscore, so it shows that the prefix compared
  // is "arcy_" and not "arcy".
  sys::Completed r = ShellInBed(
      "set -e; systemctl start mariadb.service\n"
      "id arcy >/dev/null 2>&1 || useradd --create-home --shell /bin/bash arcy\n"
      "echo '0 3 * * * /usr/bin/true nightly' | crontab -u arcy -\n"
      "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS arcy_shop; DROP DATABASE IF EXISTS arcy_blog; "
      "DROP DATABASE IF EXISTS arcyx_other; CREATE DATABASE arcy_shop; CREATE DATABASE arcy_blog; "
      "CREATE DATABASE arcyx_other; CREATE TABLE arcy_shop.orders (id INT PRIMARY KEY, item VARCHAR(32)); "
      "INSERT INTO arcy_shop.orders VALUES (7, 'kept-in-the-dump'); "
      "DROP USER IF EXISTS 'arcy_app'@'localhost'; CREATE USER 'arcy_app'@'localhost' IDENTIFIED BY 'pw-1'; "
      "GRANT SELECT, INSERT ON arcy_shop.* TO 'arcy_app'@'localhost';\"\n"
      "install -d -m 0700 /etc/kelvra/ssl/shop.test/sub\n"
      "printf CHAIN >/etc/kelvra/ssl/shop.test/fullchain.pem; printf KEY >/etc/kelvra/ssl/shop.test/privkey.pem\n"
      "install -d /home/arcy/domains/shop.test/public_html /home/arcy/imap/shop.test/ann/cur\n"
      "printf hi >/home/arcy/domains/shop.test/public_html/index.html\n"
      "printf mail >/home/arcy/imap/shop.test/ann/cur/1\n");
  // A fatal assertion in this helper returns from the helper alone, not from the test that called
  // it. The test therefore asserts on the loaded node and account itself before it goes on.
  ASSERT_FALSE(r.err) << r.out << r.errout;
  state::NodeState node;
  node.Hostname = "web1.bed.test";
  node.Roles = {"web", "db", "mail"};
  ASSERT_TRUE(node.Save());
  state::Account a;
  a.Username = "arcy";
  a.Type = "user";
  a.State = "active";
  ASSERT_TRUE(a.Save());
  state::Domain d;
  d.Name = "shop.test";
  d.Account = "arcy";
  d.PHP = "8.2";
  ASSERT_TRUE(d.Save());
  // The statements below name the mail tables, so the mail database is brought up before the first
  // of them runs; even the DELETEs would fail without it.
  base::Error err = mailbox::mailDBEnsureSoon();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(mailbox::mailExecAll(
      {"DELETE FROM mailboxes WHERE account='arcy';", "DELETE FROM aliases WHERE account='arcy';",
       "DELETE FROM autoresponders WHERE account='arcy';",
       "INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, quota_bytes, active) "
       "VALUES ('ann@shop.test','ann','shop.test','arcy','{SHA512-CRYPT}$6$x','/home/arcy/imap/shop.test/ann',1,1,"
       "1048576,1), ('zed@other.test','zed','other.test','arcy','{SHA512-CRYPT}$6$y','/h',1,1,0,0);",
       "INSERT INTO aliases (source, destination, domain, account, kind, active) "
       "VALUES ('info@shop.test','ann@shop.test','shop.test','arcy','alias',1);",
       // A real line break, and a backslash followed by the letter n.
       "INSERT INTO autoresponders (email, domain, account, subject, message, starts, interval_days, active) "
       "VALUES ('ann@shop.test','shop.test','arcy','Away','line one\\nliteral \\\\n here','2026-07-01',3,1);"}));
}

// The gather is called in this process, not through kelvctl, so the body needs the daemons and the
// /etc/kelvra files on the machine it runs on and returns at once where InBed() is false. It takes
// one account through four stages: the full gather, one narrowed to a site, the release of the
// spooled dumps, and a gather whose dump program fails.
TEST(ArchiveGather, ReadsTheDatabasesMailRecordsCrontabAndCertificates) {
  if (!InBed()) return;
  // arcy's records go again: the other suites count the node's accounts.
  Undo gone([] { ShellInBed("rm -f /etc/kelvra/accounts/arcy.yaml /etc/kelvra/domains/shop.test.yaml"); });
  // Called only once the Undo stands, so the two records are removed even when a later ASSERT_
  // ends the test early.
  setUpAccount();
  auto node = state::LoadNode();
  auto account = state::LoadAccount("arcy");
  ASSERT_TRUE(node && account);
  opreg::Ctx ctx;
  std::vector<std::string> logs;
  // The log lines are kept because the progress line for a dumped database is part of what is
  // checked further down.
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  kelvra::testing::TempDir spool;
  // Empty options gather the whole account. The references m, u and dump taken below all point
  // into g, so none of them may be used once g is given a new value.
  auto g = gatherAccount(ctx, *node, *account, {}, spool.path());
  ASSERT_TRUE(g) << g.error().Message();
  const AccountMeta& m = g->Meta;

  // Three databases were created and two are expected. They come back ordered by name, not by
  // creation: arcy_shop was made first, yet arcy_blog stands at index 0, and the index checks
  // below rely on that.
  ASSERT_EQ(m.Databases.size(), 2u) << "arcyx_other is another prefix";
  EXPECT_EQ(m.Databases[0].Name, "arcy_blog");
  EXPECT_EQ(m.Databases[1].Name, "arcy_shop");
  EXPECT_EQ(m.Databases[1].Dump, "db/arcy_shop.sql");
  ASSERT_EQ(m.Databases[1].Users.size(), 1u);
  const AccountMetaDBUser& u = m.Databases[1].Users[0];
  EXPECT_EQ(u.User, "arcy_app");
  EXPECT_EQ(u.Host, "localhost");
  // MariaDB gives the statement back with the password's hash in the BY PASSWORD form, not with
  // the plain pw-1 it was created with. Only the beginning is compared, as the hash follows it.
  EXPECT_TRUE(u.CreateUser.starts_with("CREATE USER `arcy_app`@`localhost` IDENTIFIED BY PASSWORD")) << u.CreateUser;
  // MariaDB lists a global USAGE line for each user ahead of the grants on single databases. That
  // makes two entries for one GRANT statement, and the one on arcy_shop is at index 1.
  ASSERT_EQ(u.Grants.size(), 2u);
  EXPECT_EQ(u.Grants[1], "GRANT SELECT, INSERT ON `arcy_shop`.* TO `arcy_app`@`localhost`");
  EXPECT_EQ(m.Contents.Databases, 2);
  // The dump was streamed into a root-only spool file, not held.
  const generatedEntry& dump = g->Generated.at("db/arcy_shop.sql");
  EXPECT_TRUE(dump.Bytes.empty());
  ASSERT_TRUE(dump.File.starts_with(spool.path() + "/"));
  struct stat st{};
  ASSERT_EQ(::stat(dump.File.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so the mode has
  // to be exactly 0600 and not merely closed to others.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  // A tar header states an entry's length ahead of its bytes, so the recorded size has to agree
  // with the file to the byte.
  EXPECT_EQ(st.st_size, dump.Size);
  EXPECT_NE(base::ReadFile(dump.File).value_or("").find("kept-in-the-dump"), std::string::npos);
  EXPECT_NE(std::find_if(logs.begin(), logs.end(), [](const std::string& l) {
              return l.starts_with("dumped database arcy_shop (");
            }), logs.end());

  // Both rows count because the whole-account gather goes by the account column; zed's domain
  // without a record does not leave him out. The order is by address, ann before zed.
  ASSERT_EQ(m.Mailboxes.size(), 2u);
  EXPECT_EQ(m.Mailboxes[0].Address, "ann@shop.test");
  EXPECT_EQ(m.Mailboxes[0].QuotaBytes, 1048576);
  EXPECT_TRUE(m.Mailboxes[0].Active);
  // This is the path inside the archive, built from the domain and the local part. It is not the
  // home column of the row, which says /home/arcy/imap/shop.test/ann.
  EXPECT_EQ(m.Mailboxes[0].Maildir, "mail/shop.test/ann");
  ASSERT_EQ(m.Aliases.size(), 1u);
  EXPECT_EQ(m.Aliases[0].Kind, "alias");
  ASSERT_EQ(m.Autoresponders.size(), 1u);
  // The two escapes must stay apart on the way back: the first is a real line break, the second
  // still two characters. Unescaping the text once too often would turn both into line breaks.
  EXPECT_EQ(m.Autoresponders[0].Message, "line one\nliteral \\n here");
  EXPECT_EQ(m.Autoresponders[0].Starts, "2026-07-01");
  // The inserted row gives no end date, and that reads back as an empty string.
  EXPECT_EQ(m.Autoresponders[0].Ends, "");
  EXPECT_EQ(m.Autoresponders[0].Interval, 3);

  EXPECT_EQ(m.Cron, "cron/crontab");
  EXPECT_EQ(g->Generated.at("cron/crontab").Bytes, "0 3 * * * /usr/bin/true nightly\n");
  ASSERT_EQ(m.Domains.size(), 1u);
  EXPECT_EQ(m.Domains[0].SSLDir, "ssl/shop.test");
  EXPECT_EQ(g->Generated.at("ssl/shop.test/privkey.pem").Bytes, "KEY");
  // The setup put a directory named sub beside the two PEM files. Only the files become entries;
  // the directory yields none and, as the next check shows, no warning either.
  EXPECT_EQ(g->Generated.count("ssl/shop.test/sub"), 0u);
  // The streamed Warnings[0] is evaluated only when the expectation fails, which is when the list
  // has a first element; on an empty list it is never touched.
  EXPECT_TRUE(g->Warnings.empty()) << g->Warnings[0];

  // Narrowed to the site: only its mail records. NoMail and NoDB: records
  // without maildirs, and no databases.
  auto narrowed = gatherAccount(ctx, *node, *account, {.Role = "web", .Domain = "shop.test", .NoDB = true,
                                                       .NoMail = true, .NoDNS = true}, spool.path());
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->Meta.Mailboxes.size(), 1u);
  EXPECT_EQ(narrowed->Meta.Mailboxes[0].Maildir, "");
  EXPECT_TRUE(narrowed->Meta.Databases.empty());

  // The spooled dumps go with the gather.
  const std::string spooled = dump.File;
  // Giving g a failure destroys the gather it held, and the spooled dumps are removed with it. The
  // path was copied into a string beforehand because dump refers into the value that goes away
  // here.
  g = base::Fail(base::Errorf("dropped"));
  EXPECT_FALSE(std::filesystem::exists(spooled));

  // A failing dump costs its database only, named with her account: not
  // archived, the gather partial (a stand-in dump program that fails, first
  // on PATH).
  kelvra::testing::WriteFile(spool.path() + "/bin/mariadb-dump", "#!/bin/sh\necho 'access denied' >&2\nexit 2\n");
  ::chmod((spool.path() + "/bin/mariadb-dump").c_str(), 0755);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (spool.path() + "/bin:" + path).c_str(), 1);
  auto failed = gatherAccount(ctx, *node, *account, {}, spool.path());
  ::setenv("PATH", path.c_str(), 1);
  // The gather as a whole still succeeds with both dumps failing. A caller has to look at Partial
  // to learn that something is missing; the result alone does not say so.
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_TRUE(failed->Meta.Databases.empty());
  EXPECT_EQ(failed->Generated.count("db/arcy_blog.sql"), 0u);
  EXPECT_EQ(failed->Partial, (std::vector<std::string>{"arcy_blog (account arcy)", "arcy_shop (account arcy)"}));
  EXPECT_EQ(failed->Warnings, (std::vector<std::string>{
                                  "the database arcy_blog (account arcy) was not archived: exit status 2: access denied",
                                  "the database arcy_shop (account arcy) was not archived: exit status 2: access denied"}));
}

// Drives kelvctl from outside the bed against a node with two lasting accounts: carl, whose backup
// works, and dora, whose backup cannot. Both are set up once and shared, so backup accounts exits
// 1 in each test here and the counts ("1 of 2") hold only while no test leaves another account
// behind. Tests that add accounts remove them through an Undo, and those that need carl's archive
// find it in /root/carl.tar and in the repository.
class AccountBackupInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    // carl's skeleton dotfiles are removed so that his home holds index.html alone; the exact tar
    // listing and the "1 files, 5 B" of the restore depend on it. The old key goes before
    // ssh-keygen runs, which would otherwise ask whether to overwrite it, and the new public key
    // then replaces authorized_keys.
    BedResult r = b.Sh(
        "set -e; systemctl start ssh.service mariadb.service\n"
        "id bk >/dev/null 2>&1 || useradd --create-home --home-dir /srv/bk --shell /bin/sh bk\n"
        "id carl >/dev/null 2>&1 || useradd --create-home --shell /bin/bash carl\n"
        "id dora >/dev/null 2>&1 || useradd --create-home --shell /bin/bash dora\n"
        "rm -f /home/carl/.bash_logout /home/carl/.bashrc /home/carl/.profile /etc/kelvra/accounts/arcy.yaml\n"
        "printf 'hello' >/home/carl/index.html\n"
        "install -d -m 0700 /etc/kelvra/secrets\n"
        "rm -f /etc/kelvra/secrets/backup-sftp.key*\n"
        "ssh-keygen -q -t ed25519 -N '' -C kelvra-backup@bed -f /etc/kelvra/secrets/backup-sftp.key\n"
        "install -d -m 0700 -o bk -g bk /srv/bk/.ssh\n"
        "install -m 0600 -o bk -g bk /etc/kelvra/secrets/backup-sftp.key.pub /srv/bk/.ssh/authorized_keys\n"
        // dora's staging place is taken by a file: her backup fails, carl's goes on.
        "install -d -m 0700 /var/lib/kelvra/backup/accounts; touch /var/lib/kelvra/backup/accounts/dora\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The bed is its own backup target: restic goes over sftp to the bk user on the loopback
    // address, so the sshd and the key set up above are really used.
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.bed.test\nroles: [web, backup]\n"
                "backup:\n  target: sftp\n  endpoint: bk@127.0.0.1\n  repo: /srv/bk/accounts-repo/\n");
    // The same password is handed to RekeyResticRepository below; the two have to agree or the
    // rewritten keys would not open the repository for kelvctl.
    b.WriteFile("/etc/kelvra/secrets/backup.env", "RESTIC_PASSWORD=correct horse\n", 0600);
    b.WriteFile("/etc/kelvra/accounts/carl.yaml", "username: carl\ntype: user\nstate: active\n");
    b.WriteFile("/etc/kelvra/accounts/dora.yaml", "username: dora\ntype: user\nstate: active\n");
    // What the preflight and the restores read: carl's archive in a file
    // and his snapshot in the repository, which gets cheap keys, written
    // from the host through the bed's root (testsupport/restic_key.hpp), so
    // the suite's later restic runs open it in milliseconds instead of half
    // a CPU-second.
    r = kelvctl({"backup", "account", "carl", "--output", "/root/carl.tar"});
    ASSERT_EQ(r.status, 0) << all(r);
    // This setup does not create the repository in a step of its own, so this upload has to come
    // before its keys are rewritten. It also leaves the snapshot that the preflight and the
    // restore by snapshot look for.
    r = kelvctl({"backup", "account", "carl"});
    ASSERT_EQ(r.status, 0) << all(r);
    base::Error rekeyed = kelvra::testing::RekeyResticRepository(b.HostPath("/srv/bk/accounts-repo"), "correct horse");
    ASSERT_FALSE(rekeyed) << rekeyed.Message();
  }
  // Takes away the records and the file blocking dora's staging place, since the bed is shared and
  // another suite would otherwise count these accounts. The system users stay, which is why the
  // setup adds them only when missing.
  static void TearDownTestSuite() {
    bed().Sh("rm -f /etc/kelvra/accounts/carl.yaml /etc/kelvra/accounts/dora.yaml /var/lib/kelvra/backup/accounts/dora");
  }
  static Bed& bed() { return Bed::Shared(); }
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  // Joins both streams, for failure messages and for checks that do not care on which stream a
  // line appears. Where the stream matters, the tests look at r.out or r.err directly.
  static std::string all(const BedResult& r) { return r.out + r.err; }
};

TEST_F(AccountBackupInBed, ToAFileAndIntoTheRepository) {
  BedResult r = kelvctl({"backup", "account", "carl", "--output", "/root/carl.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("wrote /root/carl.tar ("), std::string::npos) << all(r);
  EXPECT_EQ(bed().Sh("stat -c %a /root/carl.tar").out, "600\n");
  // The listing is compared whole, order included: the home first, meta.json last. carl has no
  // databases, mail or crontab, so no other directory may turn up.
  EXPECT_EQ(bed().Sh("tar -tf /root/carl.tar").out, "home/\nhome/index.html\nmeta.json\n");

  r = kelvctl({"backup", "account", "carl", "--keep-local"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("archive       /var/lib/kelvra/backup/accounts/carl/carl-"), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("snapshot      "), std::string::npos) << all(r);
  // Exactly one staged tar: the upload made in the suite's setup ran without --keep-local and left
  // none, so the one counted here comes from the command above.
  EXPECT_EQ(bed().Sh("ls /var/lib/kelvra/backup/accounts/carl | grep -c '^carl-.*Z.tar$'").out, "1\n");
  r = kelvctl({"backup", "list", "--account", "carl", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The match includes the line breaks and indentation of the JSON output. The account:carl tag is
  // the one by which the preflight tells one account's snapshots from another's.
  EXPECT_NE(r.out.find("\"tags\": [\n      \"kelvra\",\n      \"account\",\n      \"account:carl\"\n    ]"),
            std::string::npos)
      << r.out;

  // Without --keep-local the staged tar goes once uploaded.
  bed().Sh("rm -f /var/lib/kelvra/backup/accounts/carl/*.tar");
  r = kelvctl({"backup", "account", "carl", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The key is left out altogether when no tar is kept, not given as an empty string; a caller can
  // tell from its presence whether there is a local file.
  EXPECT_EQ(r.out.find("\"archive\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"snapshot_id\""), std::string::npos) << r.out;
  // grep -c prints 0 and exits with 1 when nothing matches, so the output is compared and the
  // status is left alone.
  EXPECT_EQ(bed().Sh("ls /var/lib/kelvra/backup/accounts/carl | grep -c tar").out, "0\n");

  // Every account: dora fails, carl is backed up, the run is recorded.
  r = kelvctl({"backup", "accounts"});
  // One failed account is enough for status 1, although carl's archive was uploaded: ExitCode()
  // looks only at whether Failed is empty. The table and the FAILED line on stdout tell the two
  // apart.
  EXPECT_EQ(r.status, 1) << all(r);
  EXPECT_NE(r.err.find("warning: backup of dora failed: "), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("\nACCOUNT          SNAPSHOT   SIZE         CONTENTS\ncarl             "), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\nFAILED: dora\n")) << r.out;
  EXPECT_NE(all(r).find("backed up 1 of 2 accounts"), std::string::npos) << all(r);
  const std::string status = bed().ReadFile("/var/lib/kelvra/backup.yaml");
  EXPECT_NE(status.find("accounts:"), std::string::npos) << status;
  // The failure is also kept in the node's own record of the run, so it can be seen later without
  // the command's output.
  EXPECT_NE(status.find("1 account(s) failed: dora"), std::string::npos) << status;
}

// What carl's objects hold (a comment and a string that would end the dump
// program's executable comments early for a client, an event whose body
// holds ";;", on which the dump program loops) ends neither his backup nor
// every account's: his database is archived whole, each object written by
// the node from the server's text.
TEST_F(AccountBackupInBed, HisObjectsHoldUpNoAccountBackup) {
  // The configuration is read before anything changes and captured by value in the Undo, which
  // writes it back for the tests after this one.
  const std::string node = bed().ReadFile("/etc/kelvra/node.yaml");
  Undo restored([node] {
    bed().WriteFile("/etc/kelvra/node.yaml", node);
    bed().Sh("rm -f /root/carl-db.tar; rm -rf /root/carl-db; mysql -e \"DROP DATABASE IF EXISTS carl_shop; "
             "DROP USER IF EXISTS carl_app@localhost\"");
  });
  // Adds the db role for this test. The 20 is the length of "roles: [web, backup]", so exactly
  // that text is replaced, in a copy that leaves node as it was. If the fixture's line is
  // reworded, find returns npos and replace throws std::out_of_range; change both together.
  bed().WriteFile("/etc/kelvra/node.yaml", std::string(node).replace(node.find("roles: [web, backup]"), 20,
                                                                      "roles: [web, db, backup]"));
  ASSERT_EQ(bed().Exec({"mysql", "-e",
                        "CREATE DATABASE carl_shop; CREATE TABLE carl_shop.kbct (id INT PRIMARY KEY, a INT);"
                        "CREATE USER carl_app@localhost IDENTIFIED BY 'carl-password-1';"
                        "GRANT ALL ON carl_shop.* TO carl_app@localhost;"})
                .status,
            0);
  // The objects are created as carl_app, who has rights on carl_shop only, so they are what an
  // account could make for itself. --comments has the client send comments on to the server
  // instead of dropping them; without that the comment texts might not reach the stored objects.
  BedResult made = bed().Exec({"env", "MYSQL_PWD=carl-password-1", "mysql", "-u", "carl_app", "--comments", "carl_shop"},
                              dbserver::commentBreakouts("kv_carl") + "INSERT INTO kbct (id) VALUES (1);\n");
  ASSERT_EQ(made.status, 0) << made.err;

  BedResult r = kelvctl({"backup", "account", "carl", "--output", "/root/carl-db.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  // An archive with a database left out would also exit 0, with a warning, so the absence of
  // warnings is what shows that the dump is there in full.
  EXPECT_EQ(all(r).find("warning:"), std::string::npos) << all(r);
  ASSERT_EQ(bed().Sh("mkdir -p /root/carl-db && tar -xf /root/carl-db.tar -C /root/carl-db db/carl_shop.sql").status, 0);
  const std::string dump = bed().ReadFile("/root/carl-db/db/carl_shop.sql");
  EXPECT_FALSE(dbserver::holdsWrappedObject(dump)) << dump;
  // The check before this one would also pass on a dump that simply left the objects out, so the
  // name of one of them is looked for as well.
  EXPECT_NE(dump.find("kbct_loop"), std::string::npos) << dump;

  r = kelvctl({"backup", "accounts"});
  // The status is 1 because of dora, as in every run over all accounts here. That carl's row shows
  // one database and the record has no partial entry is what proves his own backup whole.
  EXPECT_EQ(r.status, 1) << all(r);
  EXPECT_NE(all(r).find("backed up 1 of 2 accounts"), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("\ncarl             "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", 1 db, "), std::string::npos) << r.out;
  EXPECT_EQ(bed().ReadFile("/var/lib/kelvra/backup.yaml").find("partial:"), std::string::npos);
}

// Every account's backup never waits on one account: carl, whose staging
// lock another job of his holds, is passed over, ebba after him is backed
// up meanwhile, and carl comes at the end once his lock is free; held
// through the run's last wait for him, he is skipped, named with why.
TEST_F(AccountBackupInBed, EveryAccountsBackupPassesOverABusyAccount) {
  // Stopping kv-carl-busy matters even when all goes well: the last part of the test ends with the
  // lock still held, and later tests work on carl. reset-failed clears units that ended badly so
  // that their names can be used again.
  Undo gone([] {
    bed().Sh("systemctl stop kv-carl-busy.service kv-accounts.service 2>/dev/null; "
               "systemctl reset-failed kv-carl-busy.service kv-accounts.service 2>/dev/null; "
               "rm -rf /etc/kelvra/accounts/ebba.yaml /var/lib/kelvra/backup/accounts/ebba /root/kv-acc.*; "
               "userdel -r ebba 2>/dev/null; true");
  });
  ASSERT_EQ(bed().Sh("id ebba >/dev/null 2>&1 || useradd --create-home --shell /bin/bash ebba; "
                     "printf 'hers' >/home/ebba/index.html")
                .status,
            0);
  bed().WriteFile("/etc/kelvra/accounts/ebba.yaml", "username: ebba\ntype: user\nstate: active\n");
  // systemd-run returns before flock has the lock, so the script polls: as long as flock -n gets
  // the lock itself it is still free, and the first refusal means the unit holds it. That is tried
  // 300 times at 0.1 s, some 30 s. The sleep of 300 s is far longer than the 60 s of
  // kBusyAccountWait.
  const std::string hold =
      "systemd-run --unit=kv-carl-busy flock /var/lib/kelvra/backup/accounts/carl/.lock sleep 300 && "
      "for i in $(seq 300); do flock -n /var/lib/kelvra/backup/accounts/carl/.lock true || exit 0; sleep 0.1; done; "
      "exit 1";
  ASSERT_EQ(bed().Sh(hold).status, 0) << "carl's lock was never held";
  // The run gets a unit of its own with its streams in files, so that the test can read the output
  // while the command is still going. kv-acc.rc is written last and so marks the end.
  BedResult r = bed().Exec({"systemd-run", "--unit=kv-accounts", "sh", "-c",
                            bed().Kelvctl() + " backup accounts >/root/kv-acc.out 2>/root/kv-acc.err; "
                                              "echo $? >/root/kv-acc.rc"});
  ASSERT_EQ(r.status, 0) << all(r);
  // Waits up to about 120 s for ebba's upload. If the exit code appears first, the run is over
  // without that line and the loop fails at once instead of using up its time.
  r = bed().Sh("for i in $(seq 1200); do grep -q 'uploaded ebba-' /root/kv-acc.out && exit 0; "
               "test -e /root/kv-acc.rc && break; sleep 0.1; done; exit 1");
  const std::string early = bed().ReadFile("/root/kv-acc.out");
  ASSERT_EQ(r.status, 0) << "ebba waited for carl: " << early;
  EXPECT_NE(early.find("a backup, move or restore of account carl is running; it is backed up after the "
                       "other accounts\n"),
            std::string::npos)
      << early;
  // An empty read means the exit code is not there yet. This has to be checked before carl's lock
  // is released below, since the run can finish from then on.
  EXPECT_EQ(bed().ReadFile("/root/kv-acc.rc"), "") << "carl's turn at the end waits for his lock";
  ASSERT_EQ(bed().Exec({"systemctl", "stop", "kv-carl-busy.service"}).status, 0);
  // Tests for a file that is not empty, because the shell creates kv-acc.rc before echo has
  // written the number into it.
  r = bed().Sh("for i in $(seq 1200); do test -s /root/kv-acc.rc && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << bed().ReadFile("/root/kv-acc.err");
  EXPECT_EQ(bed().ReadFile("/root/kv-acc.rc"), "1\n") << "dora fails as ever: " << bed().ReadFile("/root/kv-acc.err");
  const std::string out = bed().ReadFile("/root/kv-acc.out");
  EXPECT_NE(out.find("\ncarl             "), std::string::npos) << out;
  // Two orders are checked and they differ: the table lists carl before ebba, by account, while
  // the upload lines below show that ebba was done first. carl's deferred result is therefore put
  // in its place, not appended.
  EXPECT_LT(out.find("\ncarl "), out.find("\nebba ")) << "the results stand in account order: " << out;
  EXPECT_TRUE(out.ends_with("\n\nFAILED: dora\n")) << out;
  EXPECT_LT(out.find("uploaded ebba-"), out.find("uploaded carl-")) << out;
  EXPECT_NE(out.find("backed up 2 of 3 accounts"), std::string::npos) << out;

  // Now the lock is held for longer than the run is ready to wait, so the next command takes about
  // a minute before it gives carl up.
  ASSERT_EQ(bed().Sh(hold).status, 0) << "carl's lock was never held again";
  r = kelvctl({"backup", "accounts"});
  EXPECT_EQ(r.status, 1) << all(r);
  // The "1m0s" is kBusyAccountWait, 60 * 1000 milliseconds, as it is printed; changing the
  // constant changes this text.
  EXPECT_NE(r.err.find("warning: backup of carl skipped: another backup, move or restore of the account was still "
                       "running after 1m0s\n"),
            std::string::npos)
      << all(r);
  EXPECT_NE(r.out.find("\nebba             "), std::string::npos) << r.out;
  // carl was given up last but is named first: the failed accounts too stand in account order.
  // ebba is in the table, so his skipping cost her nothing.
  EXPECT_TRUE(r.out.ends_with("\n\nFAILED: carl dora\n")) << r.out;
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/backup.yaml").find("2 account(s) failed: carl dora"), std::string::npos);
}

// carl has snapshots, nobody has none, the node none at all.
TEST_F(AccountBackupInBed, PreflightReportsRepositorySnapshotAndRoom) {
  BedResult r = kelvctl({"backup", "restore", "preflight", "--scope", "account", "--account", "carl", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"repository_ok\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"account_exists\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"target\": \"/var/lib/kelvra/backup\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("this is the compressed archive"), std::string::npos) << r.out;

  // A blocked restore is a finding, not a failure of the command: the preflight exits 0 and says
  // why in its text. A script has to read the report, not the status. Only a scope that does not
  // exist, tried at the end, makes the command itself fail.
  r = kelvctl({"backup", "restore", "preflight", "--scope", "account", "--account", "nobody"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("blocked: the repository holds no account:nobody snapshots yet"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(0 snapshot(s) in this scope)"), std::string::npos) << r.out;

  r = kelvctl({"backup", "restore", "preflight"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(r.out.starts_with("restore preflight (node)\n")) << r.out;
  // The repository does hold carl's snapshots by now, yet the node scope, used when none is given,
  // counts none of them: account archives are not node backups.
  EXPECT_NE(r.out.find("blocked: the repository holds no node snapshots yet"), std::string::npos) << r.out;

  r = kelvctl({"backup", "restore", "preflight", "--scope", "bogus"});
  EXPECT_NE(r.status, 0) << all(r);
}

// carl's archive restored from the file and from his newest snapshot, dry
// runs first; the fetched archive and the stage directory are gone
// afterwards.
TEST_F(AccountBackupInBed, RestoresTheAccountFromTheFileAndTheSnapshot) {
  // carl's home as the suite made it.
  Undo home([] { bed().Sh("rm -f /home/carl/own.txt; printf hello >/home/carl/index.html; chown carl: /home/carl/index.html"); });
  BedResult r = kelvctl({"backup", "restore", "account", "carl", "--file", "/root/carl.tar", "--dry-run"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(r.out.starts_with("restore carl from /root/carl.tar (dry run — nothing was written)\n"
                                "account carl already exists — the items marked overwritten replace live data\n"
                                "  account   carl"))
      << r.out;
  // The 5 bytes are the word "hello", written by printf without a line break, and the space line
  // below asks for the same 5. The row says overwritten because carl already has a home.
  EXPECT_NE(r.out.find("\n  home      /home/carl                         overwritten  1 files, 5 B\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nspace   5 B needed, "), std::string::npos) << r.out;
  // The name on the command line must match the account in the archive's metadata. The dry run
  // refuses a mismatch as well, so it shows up before anything is written.
  r = kelvctl({"backup", "restore", "account", "dora", "--file", "/root/carl.tar", "--dry-run"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(all(r).find("this archive holds account \"carl\", not \"dora\""), std::string::npos) << all(r);

  // Without --file the newest snapshot is fetched, even for a dry run, which is why the restore
  // directory is checked for leftovers afterwards.
  r = kelvctl({"backup", "restore", "account", "carl", "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"source\": \"snapshot "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"dry_run\": true"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("ls -A /var/lib/kelvra/restore").out, "") << "the fetched archive is removed";

  // One archived file is taken away and one unknown to the archive is added. The restore must
  // bring the first back and leave the second alone: it copies over the home and does not empty it
  // first.
  bed().Sh("rm -f /home/carl/index.html; printf mine >/home/carl/own.txt");
  r = kelvctl({"backup", "restore", "account", "carl", "--file", "/root/carl.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("restore of carl complete — "), std::string::npos) << all(r);
  EXPECT_EQ(bed().ReadFile("/home/carl/index.html"), "hello");
  EXPECT_EQ(bed().ReadFile("/home/carl/own.txt"), "mine");
  // Copied as carl; the reconcile afterwards keeps the home's mode in its own line.
  EXPECT_EQ(bed().Sh("stat -c '%U' /home/carl /home/carl/index.html").out, "carl\ncarl\n");
  EXPECT_EQ(bed().Sh("ls -A /var/lib/kelvra/restore").out, "") << "the stage directory is removed";
}

// An archive the node did not record, edited to make a new account a
// reseller on uid 500 (below the node's range, where the session hooks
// pass her by) with no limits and a shell: she gets a fresh uid of the
// node's range, the type, limits and shell account add gives, and the
// result names each claim left out. The node's own archive of an account
// keeps what it says, her uid and type among them: her removal kept the
// uid for her alone.
TEST_F(AccountBackupInBed, ANewAccountTakesOnlyTheNodesOwnArchivesWordOnItself) {
  // Registered ahead of any restore, so that the users, records and archives go even when an
  // assertion stops the test halfway; a leftover account would raise the counts in the tests that
  // back up all of them.
  Undo gone([] {
    ShellInBed("userdel -r nova 2>/dev/null; userdel -r vera 2>/dev/null; rm -f /etc/kelvra/accounts/nova.yaml "
               "/etc/kelvra/accounts/vera.yaml /var/tmp/nova.tar /root/vera.tar; true");
  });
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = kMetaSchemaVersion;
  // Each field differs from what a new account gets, so every one of them can be seen to be
  // dropped: a reseller type, a uid below the range, a login shell, and empty limits where the
  // node has defaults.
  m.Account = {.Username = "nova", .Type = "reseller", .State = "active", .Limits = {}, .UID = 500,
               .Shell = "/bin/bash"};
  kelvra::testing::TempDir tmp;
  kelvra::testing::WriteFile(tmp.path() + "/meta.json", metaJSON(m));
  // The second argument is Python source that adds the entries. This archive has meta.json alone,
  // with no home directory, and the account is still created with one of her own.
  makeTar(tmp.path() + "/nova.tar", "f('meta.json', open('" + tmp.path() + "/meta.json', 'rb').read())");
  bed().WriteFile("/var/tmp/nova.tar", kelvra::testing::ReadFile(tmp.path() + "/nova.tar"), 0600);
  BedResult r = kelvctl({"backup", "restore", "account", "nova", "--file", "/var/tmp/nova.tar", "--dry-run"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The dry run already shows the type and disk limit she will really get, not those the archive
  // claims, so an administrator sees the outcome before agreeing to it.
  EXPECT_NE(r.out.find("\n  account   nova                               created      user, 10240 MB disk\n"),
            std::string::npos)
      << r.out;
  r = kelvctl({"backup", "restore", "account", "nova", "--file", "/var/tmp/nova.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The bounds are read from the bed's login.defs and not written down here, so the check follows
  // whatever range the image sets.
  const int64_t first = std::stoll(bed().Sh("awk '$1 == \"UID_MIN\" {print $2}' /etc/login.defs").out);
  const int64_t last = std::stoll(bed().Sh("awk '$1 == \"UID_MAX\" {print $2}' /etc/login.defs").out);
  const int64_t uid = std::stoll(bed().Sh("id -u nova").out);
  EXPECT_GE(uid, first);
  EXPECT_LE(uid, last);
  EXPECT_EQ(bed().Sh("getent passwd nova | cut -d: -f7").out, "/usr/sbin/nologin\n");
  auto nova = bed().ReadFile("/etc/kelvra/accounts/nova.yaml");
  EXPECT_NE(nova.find("type: user\n"), std::string::npos) << nova;
  EXPECT_NE(nova.find("disk_mb: 10240\n"), std::string::npos) << nova;
  EXPECT_NE(nova.find("memory_mb: 1024\n"), std::string::npos) << nova;
  // Only the start of the limits warning is compared, as further limits follow the comma. The
  // archive's empty Limits read as cpu_percent 0, which is shown as no limit, against the node's
  // default of 100.
  for (const std::string& claim :
       {std::string("uid 500 is taken only from an archive this node wrote, nova gets a new one"),
        std::string("the archive's account type \"reseller\" was not applied; nova is a user account, as account add "
                    "makes one"),
        std::string("the archive's limits were not applied, nova has this node's defaults: cpu_percent 0 (no limit) "
                    "(default 100), "),
        std::string("the archive's login shell /bin/bash was not applied; nova has /usr/sbin/nologin, as a new account "
                    "has")})
    EXPECT_NE(r.out.find("warning: " + claim), std::string::npos) << claim << "\n" << r.out;
  EXPECT_EQ(bed().Sh("stat -c %U /home/nova").out, "nova\n");

  // The node's own archive of vera, a reseller on uid 4321, made again
  // after her removal: her uid, shell and type as it says.
  ASSERT_EQ(bed().Sh("useradd --create-home --uid 4321 --shell /bin/bash vera").status, 0);
  bed().WriteFile("/etc/kelvra/accounts/vera.yaml", "username: vera\ntype: reseller\nstate: active\n");
  r = kelvctl({"backup", "account", "vera", "--output", "/root/vera.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The account goes through kelvctl and not through userdel, because it is this removal that
  // keeps uid 4321 for her; the restore below relies on it.
  r = kelvctl({"account", "remove", "vera", "--force"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = kelvctl({"backup", "restore", "account", "vera", "--file", "/root/vera.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The counterpart to nova: the same kinds of claims, but from an archive this node wrote itself,
  // so none of them is set aside.
  EXPECT_EQ(r.out.find("warning: the archive's"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("getent passwd vera | cut -d: -f3,7").out, "4321:/bin/bash\n");
  EXPECT_NE(bed().ReadFile("/etc/kelvra/accounts/vera.yaml").find("type: reseller\n"), std::string::npos);
}

// carl's archive edited to attach the new account to a reseller, with the
// reseller's nameservers and an old date, restored by the administrator as
// a new account: she has no owner, the node's nameservers, the restore's
// date, each claim said; rita's file manager reaches her own customer and
// not the restored account.
TEST_F(AccountBackupInBed, AnArchiveNotTheNodesOwnAttachesANewAccountToNobody) {
  // The user service is stopped first, then the two customer accounts are removed and rita, named
  // as their owner, last.
  Undo gone([] {
    ShellInBed("systemctl stop kv-own-userd.service 2>/dev/null; for a in kbown kbrc rita; do " + bed().Kelvctl() +
               " account remove $a --force >/dev/null 2>&1; done; rm -f /var/tmp/kbown.tar; true");
  });
  // rita has to exist on the node. Otherwise the owner could be dropped merely because there is no
  // such account, and the test would not show that the archive's word is what is refused.
  ASSERT_EQ(kelvctl({"account", "add", "rita", "--type", "reseller"}).status, 0);
  ASSERT_EQ(kelvctl({"account", "add", "kbrc", "--owner", "rita"}).status, 0);
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = kMetaSchemaVersion;
  // Type and limits are those of an ordinary new account, so that owner, nameservers and creation
  // time are the claims under test.
  m.Account = {.Username = "kbown", .Type = "user", .Owner = "rita", .State = "active",
               .Limits = account::DefaultLimits(), .Nameservers = {"ns1.rita.test", "ns2.rita.test"},
               .CreatedAt = "2001-01-01T00:00:00Z"};
  kelvra::testing::TempDir tmp;
  kelvra::testing::WriteFile(tmp.path() + "/meta.json", metaJSON(m));
  makeTar(tmp.path() + "/kbown.tar", "f('meta.json', open('" + tmp.path() + "/meta.json', 'rb').read())");
  bed().WriteFile("/var/tmp/kbown.tar", kelvra::testing::ReadFile(tmp.path() + "/kbown.tar"), 0600);
  BedResult r = kelvctl({"backup", "restore", "account", "kbown", "--file", "/var/tmp/kbown.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* claim :
       {"the archive's owner \"rita\" was not applied; kbown has no owner",
        "the archive's nameservers ns1.rita.test, ns2.rita.test were not applied; kbown has this node's default ones",
        "the archive's creation time 2001-01-01T00:00:00Z was not applied; kbown dates from this restore"})
    EXPECT_NE(r.out.find(std::string("warning: ") + claim), std::string::npos) << claim << "\n" << r.out;
  const std::string record = bed().ReadFile("/etc/kelvra/accounts/kbown.yaml");
  EXPECT_EQ(record.find("owner:"), std::string::npos) << record;
  // One search covers two claims, since both the owner and the nameservers in the archive contain
  // "rita".
  EXPECT_EQ(record.find("rita"), std::string::npos) << record;
  EXPECT_EQ(record.find("2001-"), std::string::npos) << record;
  // awk splits on runs of blanks, so an empty owner column disappears and the next column's first
  // word, cpu, moves into fourth place. With an owner set, her name would stand there.
  EXPECT_EQ(bed().Sh(bed().Kelvctl() + " account list | awk '$1 == \"kbown\" {print $4}'").out, "cpu\n");

  // An old socket is removed first, so that the one the loop finds, within about 10 s, is the new
  // server's.
  r = bed().Sh("rm -f /run/kelvra/user.sock; systemd-run --unit=kv-own-userd " + bed().Kelvctl() +
               " user serve && for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; sleep 0.1; done; "
               "exit 1");
  ASSERT_EQ(r.status, 0) << bed().Diagnose("kv-own-userd.service");
  const auto asRita = [](const char* account) {
    return bed().Exec({"timeout", "120", "runuser", "-u", "rita", "--", bed().Kelvctl(), "files", "list",
                       "--account", account});
  };
  // rita's access to her own customer is tried first. It shows that the service answers her, so
  // the refusal for kbown that follows is about ownership and not about a server that is down.
  r = asRita("kbrc");
  EXPECT_EQ(r.status, 0) << all(r);
  r = asRita("kbown");
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("kbown"), std::string::npos) << all(r);
}

// Zones from the local PowerDNS (sqlite3 backend): a domain that is a zone
// of its own travels as its zone file, a name inside it names its holder.
TEST(ArchiveZones, AZoneFileAndANameInsideItsParent) {
  Bed& b = Bed::Shared();
  // The API key and port here have to match pdns-api.key and api_port in dns.yaml below, and the
  // address is the node's ipv4. kelvctl reaches the server only when they agree.
  b.WriteFile("/etc/pdns-ar/pdns.conf", zone::testing::pdnsConf("ar", "127.0.0.9", 8091, "archivebedkey0123456789"));
  BedResult r = b.Sh(zone::testing::pdnsPrepare("ar") + " && systemd-run --quiet --unit=pdns-ar " +
                     zone::testing::kPDNSRun + " --config-dir=/etc/pdns-ar");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Undo stop([&] {
    b.Sh("systemctl stop pdns-ar; rm -f /usr/local/sbin/pdnsutil /etc/kelvra/dns.yaml /etc/kelvra/accounts/zoey.yaml "
         "/etc/kelvra/domains/zoey.test.yaml /etc/kelvra/domains/blog.zoey.test.yaml");
  });
  b.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.bed.test\nroles: [dns]\nipv4: 127.0.0.9\n");
  b.WriteFile("/etc/kelvra/dns.yaml",
              "mode: primary\nnameservers: [ns1.bed.test, ns2.bed.test]\nsoa_contact: hostmaster@bed.test\n"
              "ttl: 600\napi_port: 8091\n");
  b.WriteFile("/etc/kelvra/secrets/pdns-api.key", "archivebedkey0123456789\n", 0600);
  // Puts a pdnsutil of the same name in /usr/local/sbin, which passes this instance's
  // configuration directory along. It calls the real program by its full path, as the bare name
  // could find the wrapper again.
  b.WriteFile("/usr/local/sbin/pdnsutil", "#!/bin/sh\nexec /usr/bin/pdnsutil --config-dir=/etc/pdns-ar \"$@\"\n", 0755);
  r = b.Sh("id zoey >/dev/null 2>&1 || useradd --create-home zoey");
  b.WriteFile("/etc/kelvra/accounts/zoey.yaml", "username: zoey\ntype: user\nstate: active\n");
  b.WriteFile("/etc/kelvra/domains/zoey.test.yaml", "name: zoey.test\naccount: zoey\n");
  b.WriteFile("/etc/kelvra/domains/blog.zoey.test.yaml", "name: blog.zoey.test\naccount: zoey\n");
  // systemd-run returns before the server answers, so adding the zone is tried up to 100 times
  // with 0.2 s between. Success ends the loop at once; the assertion after it reports the last
  // failure.
  for (int i = 0; i < 100; i++) {
    r = b.Exec({b.Kelvctl(), "dns", "zone", "add", "zoey.test"});
    if (r.status == 0) break;
    ::usleep(200000);
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("pdns-ar");
  r = b.Exec({b.Kelvctl(), "backup", "account", "zoey", "--output", "/root/zoey.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
  const std::string list = b.Sh("tar -tf /root/zoey.tar").out;
  EXPECT_NE(list.find("dns/zoey.test.zone\n"), std::string::npos) << list;
  // blog.zoey.test is a domain of the account but has no zone of its own. The metadata names
  // zoey.test as its holder instead, and the zone count is 1 for two domains.
  EXPECT_EQ(list.find("dns/blog.zoey.test.zone"), std::string::npos) << list;
  const std::string zoneFile = b.Sh("tar -xOf /root/zoey.tar dns/zoey.test.zone").out;
  EXPECT_NE(zoneFile.find("SOA"), std::string::npos) << zoneFile;
  const std::string meta = b.Sh("tar -xOf /root/zoey.tar meta.json").out;
  EXPECT_NE(meta.find("\"zone_file\": \"dns/zoey.test.zone\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"zone_in_parent\": \"zoey.test\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"zones\": 1"), std::string::npos) << meta;
}

// A whole-account restore on a dns node with its own PowerDNS (the dns
// role's server, on MariaDB, its API on 8085), brought up by a first
// reconcile; the bed is offline, so its package source is the main job's
// (Bed::UseOfflinePackages). The account's zone, gone with the account, is
// served again with its records after the restore and its reconcile; an
// archive naming a domain another account holds is refused.
TEST(ArchiveZones, AWholeAccountRestoreServesItsZoneAgain) {
  Bed& b = Bed::Shared();
  BedResult packages = b.UseOfflinePackages();
  ASSERT_EQ(packages.status, 0) << packages.out << packages.err;
  ASSERT_EQ(b.Sh("systemctl start mariadb").status, 0) << b.Diagnose("mariadb");
  // The key is also sent by the curl calls below, which talk to the server directly on port 8085,
  // the api_port of dns.yaml.
  b.WriteFile("/etc/kelvra/secrets/pdns-api.key", "archiverestorekey0123456789\n", 0600);
  b.WriteFile("/etc/kelvra/dns.yaml",
              "mode: primary\nnameservers: [ns1.bed.test, ns2.bed.test]\nsoa_contact: hostmaster@bed.test\n"
              "ttl: 600\napi_port: 8085\n");
  b.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.bed.test\nroles: [dns]\nipv4: 127.0.0.4\n"
                                       "updates:\n  repo:\n    url: " + std::string(Bed::kOfflineRepo) + "\n"
                                       "firewall:\n  watch:\n    disabled: [sshd]\n");
  BedResult r = b.Exec({"env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary(), "testbed", "web-reconcile"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("pdns");
  auto kelvctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), b.Kelvctl());
    return b.Exec(args);
  };
  auto dig = [&](const std::string& name, const std::string& type) {
    return zone::testing::digSorted("127.0.0.1", name, type);
  };
  // cleanUp is called at several points and once more by the Undo, and the flag makes every call
  // after the first do nothing. Both are declared before the Undo, so they are still alive when it
  // runs at the end of the scope.
  bool cleaned = false;
  auto cleanUp = [&] {
    if (std::exchange(cleaned, true)) return;
    b.Sh("systemctl stop pdns; rm -f /etc/kelvra/dns.yaml /etc/kelvra/domains/zara.test.yaml "
         "/etc/kelvra/accounts/zara.yaml /etc/kelvra/accounts/yuri.yaml; userdel -r zara 2>/dev/null; true");
    b.DropOfflinePackages();
  };
  Undo atTheEnd(cleanUp);

  ASSERT_EQ(b.Sh("id zara >/dev/null 2>&1 || useradd --create-home zara").status, 0);
  b.WriteFile("/etc/kelvra/accounts/zara.yaml", "username: zara\ntype: user\nstate: active\n");
  b.WriteFile("/etc/kelvra/domains/zara.test.yaml", "name: zara.test\naccount: zara\ndns: local\n");
  b.WriteFile("/root/zara.zone",
              "$ORIGIN zara.test.\n$TTL 600\n"
              "@ IN SOA ns1.bed.test. hostmaster.bed.test. 1 3600 600 604800 600\n@ IN NS ns1.bed.test.\n"
              "@ IN A 192.0.2.7\nwww IN CNAME zara.test.\n@ IN TXT \"restored-zone=yes\"\n");
  r = kelvctl({"dns", "zone", "add", "zara.test", "--import-file", "/root/zara.zone"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Shows that the zone is served before it is archived, so that the same answer after the restore
  // has something to be measured against.
  ASSERT_EQ(dig("zara.test", "A"), "192.0.2.7\n");
  r = kelvctl({"backup", "account", "zara", "--output", "/root/zara.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(b.Sh("tar -tf /root/zara.tar").out.find("dns/zara.test.zone\n"), std::string::npos);

  // The account goes, its zone with it.
  r = b.Exec({"curl", "-sS", "--fail-with-body", "-H", "X-API-Key: archiverestorekey0123456789", "-X", "DELETE",
              "http://127.0.0.1:8085/api/v1/servers/localhost/zones/zara.test."});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(b.Sh("rm /etc/kelvra/domains/zara.test.yaml /etc/kelvra/accounts/zara.yaml && userdel -r zara").status, 0);
  // Asked through the API: a query now would sit in the server's negative cache.
  ASSERT_NE(b.Exec({"curl", "-sS", "--fail", "-H", "X-API-Key: archiverestorekey0123456789",
                    "http://127.0.0.1:8085/api/v1/servers/localhost/zones/zara.test."}).status,
            0);

  r = kelvctl({"backup", "restore", "account", "zara", "--file", "/root/zara.tar", "--json"});
  // All answers are collected before the first check, because cleanUp stops the server and removes
  // the records. After a failed restore it runs before the assertion leaves the test.
  std::string served = dig("zara.test", "A") + dig("www.zara.test", "CNAME") + dig("zara.test", "TXT");
  std::string soa = dig("zara.test", "SOA");
  std::string zoneNow = b.Exec({b.Kelvctl(), "dns", "zone", "show", "zara.test"}).out;
  if (r.status != 0) cleanUp();
  ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("pdns");
  auto res = base::ParseJSON(r.out);
  ASSERT_TRUE(res) << r.out;
  std::vector<std::string> items;
  // Each item becomes "kind name action", and the list is compared in order: the account before
  // its domain, then the home, then the zone.
  if (const base::Node* list = res->Find("items"))
    for (const base::Node& it : list->items)
      items.push_back(it.Find("kind")->text + " " + it.Find("name")->text + " " + it.Find("action")->text);
  EXPECT_EQ(items, (std::vector<std::string>{"account zara created", "domain zara.test created",
                                             "home /home/zara created", "zone zara.test created"}))
      << r.out;
  // The domain was archived without PHP and comes back without, unwarned.
  if (const base::Node* w = res->Find("warnings")) {
    for (const base::Node& it : w->items) EXPECT_EQ(it.text.find("PHP"), std::string::npos) << it.text;
  }
  // The three answers are joined, each ending in its own line break: the A record, the CNAME of
  // www and the quoted TXT, the same values as in the imported zone file.
  EXPECT_EQ(served, "192.0.2.7\nzara.test.\n\"restored-zone=yes\"\n") << zoneNow;
  // Only the two names at the front are compared; the serial that follows may differ from the 1 in
  // the imported file.
  EXPECT_TRUE(soa.starts_with("ns1.bed.test. hostmaster.bed.test. ")) << soa;
  EXPECT_NE(b.ReadFile("/etc/kelvra/domains/zara.test.yaml").find("account: zara"), std::string::npos);

  // The domain now belongs to yuri: zara's archive is refused before any
  // step, and the zone is left as it is served.
  b.WriteFile("/etc/kelvra/accounts/yuri.yaml", "username: yuri\ntype: user\nstate: active\n");
  b.WriteFile("/etc/kelvra/domains/zara.test.yaml", "name: zara.test\naccount: yuri\ndns: local\n");
  r = b.Exec({"curl", "-sS", "--fail-with-body", "-H", "X-API-Key: archiverestorekey0123456789", "-X", "PATCH",
              "http://127.0.0.1:8085/api/v1/servers/localhost/zones/zara.test.", "--data-binary",
              R"({"rrsets": [{"name": "zara.test.", "type": "A", "ttl": 600, "changetype": "REPLACE",
                  "records": [{"content": "192.0.2.99", "disabled": false}]}]})"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  BedResult refused = kelvctl({"backup", "restore", "account", "zara", "--file", "/root/zara.tar"});
  const std::string after = dig("zara.test", "A");
  const std::string owner = b.ReadFile("/etc/kelvra/domains/zara.test.yaml");
  // The refusal, the DNS answer and the domain record are all in variables by now, so cleaning up
  // here takes nothing from the checks below.
  cleanUp();
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_NE((refused.out + refused.err)
                .find("zara.test already belongs to the account yuri on this node; remove it there first, or "
                      "import under that account with --account"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(after, "192.0.2.99\n");
  EXPECT_NE(owner.find("account: yuri"), std::string::npos) << owner;
}

}  // namespace
}  // namespace kelvra::archive
