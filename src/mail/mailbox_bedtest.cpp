// The mailbox operations against the bed's real mail database, once on each
// engine (MariaDB as the customer engine, PostgreSQL as the node store), for
// hosting accounts that exist only in private copies of passwd and group
// (a mount namespace of the test's own, the homes on a tmpfs). The spam
// filter's reload is recorded, and the cache client reads nothing.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "mail/mail_store_bed_testing.hpp"
#include "mail/mailbox.hpp"
#include "mail/ops_testing.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/schema.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/process.hpp"
#include "sys/rspamd.hpp"
#include "testsupport/inbed_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

using testing::InBed;

// Passes each word of argv as its own argument and captures both streams, so that a caller can
// print errout when err is set. argv needs at least one element, since argv[0] and begin() + 1 are
// used unchecked.
sys::Completed run(const std::vector<std::string>& argv) {
  sys::Command c{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  return sys::Execute(c);
}

// A hosting account and the one domain it owns. The id serves as both uid and gid, in the passwd
// and group lines and in the chown of the home, which is why olga's mailbox row shows 3101 twice.
struct Owner {
  const char* user;
  int id;
  const char* state;
  const char* domain;
};
// olga carries most of the lifecycle, pia gives the inactive row of a suspended account, and
// quinn's home holds the symbolic link. The entries are appended unchecked, so a name or id here
// must not repeat one the bed already has.
constexpr Owner kOwners[] = {{"olga", 3101, "active", "shop.test"},
                             {"pia", 3102, "suspended", "sus.test"},
                             {"quinn", 3103, "active", "quinn.test"}};

// Builds the node in its constructor, in an order that matters: mount namespace, database, unix
// users, homes, state records, then registry and hooks. The hooks, the registry and PATH belong to
// the process, so two of these must not be alive at once.
class MailboxNode {
 public:
  // EXPECT is used throughout because the fatal ASSERT macros cannot return from a constructor. A
  // failed step is therefore reported and the steps after it still run.
  explicit MailboxNode(bool pg) {
    // Needs root, and has to come before the mounts below; otherwise they would cover the bed's
    // own /etc/passwd and /etc/group for every process there.
    EXPECT_EQ(::unshare(CLONE_NEWNS), 0);
    // A new namespace keeps the propagation type of the mounts it copies. Where "/" is shared, a
    // later mount would travel back to the bed unless the whole tree is first made private.
    EXPECT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ::chmod(root.path().c_str(), 0755);
    if (pg) {
      base::Error err = mailStoreInBed();
      EXPECT_FALSE(err) << err.Message();
      // The store's tables outlive a test run. Rows left in them would upset checks such as the
      // three views expected from the list.
      Exec("DELETE FROM mailboxes; DELETE FROM aliases; DELETE FROM autoresponders; DELETE FROM sender_rules;");
    } else {
      sys::Completed up = run({"systemctl", "start", "mariadb.service"});
      EXPECT_FALSE(up.err) << up.errout;
      testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: mail.example.test\nroles: [mail, db]\n");
      // The result is ignored. The server has to be running by now, and mailDBEnsure then creates
      // the database again, so this branch needs no DELETE.
      run({"mysql", "--protocol=socket", "-e", "DROP DATABASE IF EXISTS kelvra_mail"});
      base::Error err = mailbox::mailDBEnsure();
      EXPECT_FALSE(err) << err.Message();
    }
    // The owners' unix users, in private copies of passwd and group.
    std::string passwd = testing::ReadFile("/etc/passwd"), group = testing::ReadFile("/etc/group");
    // The lines are added to what the bed's files already hold, so its own users still resolve.
    // For olga the passwd line is "olga:x:3101:3101::/home/olga:/usr/sbin/nologin", with the home
    // as the account sees it, not below the test's root.
    for (const Owner& o : kOwners) {
      passwd += base::Sprintf("%s:x:%d:%d::/home/%s:/usr/sbin/nologin\n", o.user, o.id, o.id, o.user);
      group += base::Sprintf("%s:x:%d:\n", o.user, o.id);
    }
    testing::WriteFile(root.path() + "/passwd", passwd);
    testing::WriteFile(root.path() + "/group", group);
    // A bind mount needs an existing source, so the copies are written first. From here on, a
    // lookup that reads /etc/passwd by its path finds the three owners, while the file underneath
    // stays unchanged.
    for (const char* f : {"passwd", "group"})
      EXPECT_EQ(::mount((root.path() + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND,
                        nullptr),
                0);
    EXPECT_FALSE(base::MkdirAll(paths::At("/home"), 0755));
    // Mounted before the homes are made, since a mount placed over them afterwards would hide
    // them.
    EXPECT_EQ(::mount("tmpfs", paths::At("/home").c_str(), "tmpfs", 0, "mode=0755"), 0);
    for (const Owner& o : kOwners) {
      std::string home = paths::At(std::string("/home/") + o.user);
      EXPECT_FALSE(base::MkdirAll(home, 0711));
      EXPECT_EQ(::chown(home.c_str(), o.id, o.id), 0);
      state::Account a;
      a.Username = o.user;
      a.Type = "user";
      a.State = o.state;
      // Comes back as AccountQuotaMB when a mailbox is added without a quota of its own.
      a.Limits.DiskMB = 500;
      EXPECT_TRUE(a.Save());
      state::Domain d;
      d.Name = o.domain;
      d.Account = o.user;
      d.Mail = "local";
      EXPECT_TRUE(d.Save());
    }
    // The registry is shared by the process, so it is emptied before this node's operations go in.
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    registerMailboxes();
    // The spam filter's reload recorded, its cache client answering nothing.
    saved = sys::rspamdHooks();
    // Keeps the first argument of the call, or an empty string if there is none, and reports
    // success. The lambda holds this, so it must be gone from the hooks before the object is.
    sys::rspamdHooks().systemctl = [this](const sys::Args& a) {
      reloads.push_back(a.empty() ? "" : a[0]);
      return base::Error();
    };
    sys::rspamdHooks().probe = [] { return base::Error(); };
    // Reading its input to the end keeps a caller that writes to the pipe from meeting a closed
    // one. It prints nothing and exits with cat's status.
    testing::WriteFile(bin.path() + "/valkey-cli", "#!/bin/sh\ncat >/dev/null\n");
    ::chmod((bin.path() + "/valkey-cli").c_str(), 0755);
    // Copied into a string because setenv may invalidate the pointer getenv returned, with a
    // default because a string cannot be built from null. The test's directory then goes first, so
    // its valkey-cli is found before an installed one.
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  }
  ~MailboxNode() {
    sys::rspamdHooks() = saved;
    ::setenv("PATH", oldPath.c_str(), 1);
  }
  void Exec(const std::string& sql) {
    base::Error err = mailbox::mailExec(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
  }
  // Columns come back separated by tabs. Trimming drops the last newline, so one value compares
  // directly with a literal; a failed query fails the test and yields an empty string.
  std::string Q(const std::string& sql) {
    auto r = mailbox::mailQuery(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? std::string(base::ascii::TrimSpace(*r)) : "";
  }
  Ran Op(const std::vector<std::string>& w) { return runOp(w, 2); }
  std::string Hash(const std::string& email) { return Q("SELECT password FROM mailboxes WHERE email='" + email + "'"); }

  testing::ScopedRoot root;
  testing::TempDir bin;
  sys::RspamdHooks saved;
  std::vector<std::string> reloads;
  std::string oldPath;
};

// The defaults stand for a path that could not be read. Since uid 0 is also root's, look at exists
// before reading anything into uid.
struct Node {
  bool exists = false;
  uid_t uid = 0;
  mode_t mode = 0;
};
// lstat reports a symbolic link itself rather than its target. The mask drops the file type, so a
// directory's 040700 becomes 0700, but keeps the setuid, setgid and sticky bits.
Node statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_uid, st.st_mode & 07777};
}

// Hashes the password again with the stored hash as the setting, from which crypt_r takes the
// method and the salt. The right password then reproduces the whole string. The 14 characters of
// the scheme prefix are cut off first, as crypt_r does not know them.
bool verifies(const std::string& password, const std::string& stored) {
  const std::string prefix = "{SHA512-CRYPT}";
  if (!stored.starts_with(prefix + "$6$")) return false;
  std::string hash = stored.substr(prefix.size());
  // crypt_r wants this zeroed before its first use. Its result may point into it, so the
  // comparison has to happen before the function returns.
  struct crypt_data data {};
  const char* out = ::crypt_r(password.c_str(), hash.c_str(), &data);
  return out && hash == out;
}

// The cast matters because isalnum is undefined for a negative char.
bool generated(const std::string& p) {
  if (p.size() != 24) return false;
  for (char c : p)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// One story for both engines, so they must give the same texts and rows. The steps build on each
// other: ann is added, changed, removed, added again and purged, and a failed ASSERT ends the
// story there.
void mailboxLifecycle(bool pg) {
  MailboxNode n(pg);

  // Capitals and blanks normalised; a generated password shown once; the
  // home made 0700 and handed to the account.
  Ran made = n.Op({"mailbox", "add", " Ann@Shop.TEST "});
  ASSERT_TRUE(made.result) << made.Error();
  const MailboxCreated& ann = made.As<MailboxCreated>();
  EXPECT_EQ(ann.Address, "ann@shop.test");
  EXPECT_EQ(ann.Maildir, "/home/olga/imap/shop.test/ann");
  // No quota was given, so this is olga's disk limit, while the row below stores quota_bytes 0.
  EXPECT_EQ(ann.AccountQuotaMB, 500);
  EXPECT_TRUE(generated(ann.Password)) << ann.Password;
  EXPECT_NE(ann.Text().find("  password: " + ann.Password + "\n"), std::string::npos) << ann.Text();
  EXPECT_EQ(n.Q("SELECT email, local_part, domain, account, home, uid, gid, quota_bytes, active FROM mailboxes"),
            "ann@shop.test\tann\tshop.test\tolga\t/home/olga/imap/shop.test/ann\t3101\t3101\t0\t1");
  EXPECT_TRUE(verifies(ann.Password, n.Hash("ann@shop.test")));
  for (const char* dir : {"/home/olga/imap", "/home/olga/imap/shop.test", "/home/olga/imap/shop.test/ann"}) {
    // Each level is checked because the add had to create all three below a home that was empty.
    Node d = statOf(paths::At(dir));
    EXPECT_TRUE(d.exists && d.uid == 3101 && d.mode == 0700) << dir << " " << d.uid << " " << std::oct << d.mode;
  }
  EXPECT_FALSE(n.reloads.empty()) << "the spam filter's files list the new mailbox";
  EXPECT_EQ(n.Op({"mailbox", "add", "ann@shop.test"}).Code(), "mailbox_exists/address");

  // A given password is not echoed; the quota is stored in bytes.
  Ran bea = n.Op({"mailbox", "add", "bea@shop.test", "--password", "Given-Pass 1", "--quota", "1"});
  ASSERT_TRUE(bea.result) << bea.Error();
  EXPECT_EQ(bea.As<MailboxCreated>().Password, "");
  EXPECT_EQ(bea.As<MailboxCreated>().Text().find("password"), std::string::npos);
  EXPECT_TRUE(verifies("Given-Pass 1", n.Hash("bea@shop.test")));
  // 1 MB is 1 * 1024 * 1024 = 1048576 bytes.
  EXPECT_EQ(n.Q("SELECT quota_bytes FROM mailboxes WHERE email='bea@shop.test'"), "1048576");
  EXPECT_EQ(n.Op({"mailbox", "add", "cy@shop.test", "--password", "two\nlines"}).Code(),
            "invalid_parameter/password");

  // A suspended account: an inactive row and the note.
  Ran pia = n.Op({"mailbox", "add", "max@sus.test"});
  ASSERT_TRUE(pia.result) << pia.Error();
  EXPECT_TRUE(pia.As<MailboxCreated>().Suspended);
  EXPECT_TRUE(pia.As<MailboxCreated>().Text().ends_with(
      "\n[kelvra] note: account pia is suspended, so this mailbox is inactive"));
  EXPECT_EQ(n.Q("SELECT active FROM mailboxes WHERE email='max@sus.test'"), "0");

  // The list: quota texts, states, du's word or "-" for a missing home.
  ASSERT_EQ(run({"rm", "-rf", paths::At("/home/olga/imap/shop.test/bea")}).err, nullptr);
  Ran listed = n.Op({"mailbox", "list"});
  ASSERT_TRUE(listed.result) << listed.Error();
  const auto& views = listed.As<MailboxList>().Views;
  // ann, bea and max; the refused cy left no row.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].Address, "ann@shop.test");
  EXPECT_EQ(views[0].Quota, "account");
  // The figure depends on the filesystem, so the check asks just for something other than a dash
  // or nothing.
  EXPECT_NE(views[0].Used, "-");
  EXPECT_FALSE(views[0].Used.empty());
  EXPECT_EQ(views[1].Address, "bea@shop.test");
  EXPECT_EQ(views[1].Quota, "1 MB");
  EXPECT_EQ(views[1].Used, "-");
  EXPECT_EQ(views[2].State, "inactive");
  Ran one = n.Op({"mailbox", "list", "SUS.test"});
  ASSERT_TRUE(one.result) << one.Error();
  ASSERT_EQ(one.As<MailboxList>().Views.size(), 1u);
  EXPECT_EQ(n.Op({"mailbox", "list", "none.test"}).As<MailboxList>().Text(), "no mailboxes");

  // Quota: 1 MB and back to the account's.
  struct QuotaCase {
    const char* mb;
    const char* bytes;
    const char* text;
  } quotas[] = {{"1", "1048576", "1 MB"}, {"0", "0", "account"}};
  for (const QuotaCase& q : quotas) {
    Ran set = n.Op({"mailbox", "quota", "ann@shop.test", q.mb});
    ASSERT_TRUE(set.result) << set.Error();
    EXPECT_EQ(set.As<MailboxView>().Quota, q.text);
    EXPECT_EQ(set.As<MailboxView>().Account, "olga");
    EXPECT_EQ(set.As<MailboxView>().State, "active");
    EXPECT_EQ(set.logs, (std::vector<std::string>{std::string("quota of ann@shop.test set to ") + q.text}));
    EXPECT_EQ(n.Q("SELECT quota_bytes FROM mailboxes WHERE email='ann@shop.test'"), q.bytes);
  }

  // Passwords: generated, then given; unknown addresses refused.
  Ran fresh = n.Op({"mailbox", "passwd", "ann@shop.test"});
  ASSERT_TRUE(fresh.result) << fresh.Error();
  EXPECT_TRUE(generated(fresh.As<MailboxPassword>().Password));
  EXPECT_TRUE(verifies(fresh.As<MailboxPassword>().Password, n.Hash("ann@shop.test")));
  Ran given = n.Op({"mailbox", "password", "ann@shop.test", "--password", "Chosen-2"});
  ASSERT_TRUE(given.result) << given.Error();
  EXPECT_EQ(given.As<MailboxPassword>().Text(), "[kelvra] password changed for ann@shop.test");
  EXPECT_TRUE(verifies("Chosen-2", n.Hash("ann@shop.test")));
  // The first element spells out its type because the element type of the braced list is deduced
  // from it; the bare braces after it then convert.
  for (std::vector<std::string> w : {std::vector<std::string>{"mailbox", "passwd", "nobody@shop.test"},
                                     {"mailbox", "quota", "nobody@shop.test", "1"},
                                     {"mailbox", "remove", "nobody@shop.test"}}) {
    Ran r = n.Op(w);
    EXPECT_EQ(r.Code(), "not_found/address") << w[1];
    EXPECT_EQ(r.Error(), "mailbox nobody@shop.test does not exist");
  }

  // Removal: the aliases that deliver to it and its sender rules go, an
  // alias's other destination and the autoresponder stay, and so do the
  // messages.
  n.Exec("INSERT INTO aliases (source, destination, domain, account) VALUES "
         "('info@shop.test','ann@shop.test','shop.test','olga'),('info@shop.test','cy@else.test','shop.test','olga');");
  n.Exec("INSERT INTO autoresponders (email, domain, account, subject, message) VALUES "
         "('ann@shop.test','shop.test','olga','away','back soon');");
  n.Exec("INSERT INTO sender_rules (email, domain, account, kind, pattern) VALUES "
         "('ann@shop.test','shop.test','olga','allow','friend@else.test');");
  Ran removed = n.Op({"mailbox", "remove", "ann@shop.test"});
  ASSERT_TRUE(removed.result) << removed.Error();
  EXPECT_EQ(removed.As<MailboxView>().State, "removed");
  EXPECT_EQ(removed.logs,
            (std::vector<std::string>{"mailbox ann@shop.test removed; messages kept in /home/olga/imap/shop.test/ann"}));
  // A single remaining row proves both halves: the destination ann is gone and cy's is still there
  // under the same source.
  EXPECT_EQ(n.Q("SELECT source, destination FROM aliases"), "info@shop.test\tcy@else.test");
  EXPECT_EQ(n.Q("SELECT email FROM autoresponders"), "ann@shop.test");
  EXPECT_EQ(n.Q("SELECT COUNT(*) FROM sender_rules"), "0");
  EXPECT_TRUE(statOf(paths::At("/home/olga/imap/shop.test/ann")).exists);

  // Made again over the kept home, then purged.
  testing::WriteFile(paths::At("/home/olga/imap/shop.test/ann/Maildir/cur/1.eml"), "kept\n");
  ASSERT_TRUE(n.Op({"mailbox", "add", "ann@shop.test"}).result);
  Ran purged = n.Op({"mailbox", "remove", "ann@shop.test", "--purge"});
  ASSERT_TRUE(purged.result) << purged.Error();
  EXPECT_EQ(purged.logs, (std::vector<std::string>{"mailbox ann@shop.test removed, messages deleted"}));
  EXPECT_FALSE(statOf(paths::At("/home/olga/imap/shop.test/ann")).exists);
  // The purge stops at the mailbox's own directory, since the domain's directory is shared by its
  // mailboxes.
  EXPECT_TRUE(statOf(paths::At("/home/olga/imap/shop.test")).exists);

  // A link the account planted at its imap directory is never followed.
  std::string outside = n.root.path() + "/outside";
  ASSERT_FALSE(base::MkdirAll(outside, 0755));
  // Works because quinn has no mailbox yet, so the name imap is still free in that home.
  ASSERT_EQ(::symlink(outside.c_str(), paths::At("/home/quinn/imap").c_str()), 0);
  Ran planted = n.Op({"mailbox", "add", "x@quinn.test"});
  EXPECT_NE(planted.Error().find("is a symbolic link; refusing to follow it out of the home directory"),
            std::string::npos)
      << planted.Error();
  // Nothing was created through the link, its target kept its owner, and the refused add left no
  // row behind.
  EXPECT_FALSE(statOf(outside + "/quinn.test").exists);
  EXPECT_EQ(statOf(outside).uid, 0u);
  EXPECT_EQ(n.Q("SELECT COUNT(*) FROM mailboxes WHERE domain='quinn.test'"), "0");
}

TEST(Mailboxes, OnMariaDB) {
  // Returning here, before a node is built, keeps the mounts and the DROP DATABASE away from a
  // machine that is not the bed.
  if (!InBed()) return;
  mailboxLifecycle(false);
}

TEST(Mailboxes, OnPostgreSQL) {
  if (!InBed()) return;
  mailboxLifecycle(true);
}

}  // namespace
}  // namespace kelvra::mail
