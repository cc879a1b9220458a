// Test-only: a mail node inside the daemon test bed for the operations on a
// mailbox's rows (aliases, autoresponders, spam settings and sender rules).
// The mail database is the bed's MariaDB (wiped) or the node store on its
// PostgreSQL (emptied); the hosting account "bob" is a real unix user whose
// home lies below the test's root; the domain shop.test delivers here.
// Rows of mailboxes are inserted directly.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "mail/mail_store_bed_testing.hpp"
#include "mail/ops_testing.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/schema.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/process.hpp"

namespace kelvra::mail {

inline sys::Completed runInBed(const std::vector<std::string>& argv, const std::string& input = "") {
  sys::Command c{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  if (!input.empty()) c.input = input;
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  return sys::Execute(c);
}

// A statement or query of the test's own against the mail database; a
// failure fails the test.
inline void sqlExec(const std::string& sql) {
  base::Error err = mailbox::mailExec(sql);
  EXPECT_FALSE(err) << sql << ": " << err.Message();
}
inline std::string sqlQuery(const std::string& sql) {
  auto r = mailbox::mailQuery(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().Message();
  return r ? *r : "";
}

// The bed's MariaDB running, a mail node on the customer engine and a new,
// empty kelvra_mail there.
inline void freshMariaDBMail() {
  sys::Completed up = runInBed({"systemctl", "start", "mariadb.service"});
  EXPECT_FALSE(up.err) << up.errout;
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: mail.example.test\nroles: [mail, db]\n");
  runInBed({"mysql", "--protocol=socket", "-e", "DROP DATABASE IF EXISTS kelvra_mail"});
  base::Error err = mailbox::mailDBEnsure();
  EXPECT_FALSE(err) << err.Message();
}

enum class MailEngine { customer, store };

class MailboxRowsNode {
 public:
  // Registers the operations given (and the validators) into an empty
  // registry.
  MailboxRowsNode(MailEngine engine, const std::vector<void (*)()>& registrations) {
    ::chmod(root.path().c_str(), 0755);
    if (engine == MailEngine::store) {
      base::Error err = mailStoreInBed();
      EXPECT_FALSE(err) << err.Message();
      for (const char* t : {"aliases", "autoresponders", "sender_rules", "mailboxes", "domains"})
        Exec(base::Sprintf("DELETE FROM %s;", t));
    } else {
      freshMariaDBMail();
    }
    state::Account account;
    auto ids = mailAccountInBed("bob", account);
    EXPECT_TRUE(ids) << ids.error().Message();
    if (ids) bob = *ids;
    state::Domain shop;
    shop.Name = "shop.test";
    shop.Account = "bob";
    shop.Mail = "local";
    EXPECT_TRUE(shop.Save());
    Exec("INSERT INTO domains (domain, account) VALUES ('shop.test','bob');");
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    for (auto r : registrations) r();
  }

  void Mailbox(const std::string& local, bool active = true) {
    Exec(
        base::Sprintf("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, active) "
                      "VALUES ('%s@shop.test','%s','shop.test','bob','x','/home/bob/imap/shop.test/%s',%d,%d,%d);",
                      local, local, local, bob.uid, bob.gid, active ? 1 : 0));
  }
  // The mailbox home as the node sees it (below the test's root).
  std::string Home(const std::string& local) const { return paths::At("/home/bob/imap/shop.test/" + local); }

  void Exec(const std::string& sql) { sqlExec(sql); }
  std::string Q(const std::string& sql) { return sqlQuery(sql); }
  // The operation named by the first `words` words (two unless given).
  Ran Op(const std::vector<std::string>& w, const std::string& actor = "cli", size_t words = 2) {
    return runOp(w, words, actor);
  }

  testing::ScopedRoot root;
  sys::UnixIDs bob;
};

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kelvra::mail
