// An unchanged applyMailFilter over 2,000 active mailboxes of one account,
// the mail database in the real PostgreSQL 15 of the daemon test bed (the
// node store backend), Redis as the key-value store.
//   KELVRA_BUILD_DIR=build build/bench/mail_filter_bench
// Runs itself inside the bed. Prints the programs started per run (every
// program on PATH is wrapped to count its starts) and the time of a
// repeated run (best of 5) after a first one that wrote everything.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "in_bed_run.hpp"
#include "base/paths.hpp"
#include "mail/mail_filter.hpp"
#include "mail/mail_store_bed_testing.hpp"
#include "mailbox/maildb.hpp"
#include "state/account.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

int main() {
  using namespace kelvra;
  using bench::fail;
  using bench::ms;
  using bench::sh;
  if (int status = mail::runSelfInBed(); status >= 0) return status;

  testing::ScopedRoot root;
  ::chmod(root.path().c_str(), 0755);
  if (sh(mail::storeRedisCommand("--daemonize yes"))) return 1;
  base::Error err = mail::mailStoreInBed();
  if (err) return fail("ensure", err);
  mailbox::mailExec("DELETE FROM mailboxes; DELETE FROM sender_rules;");

  // Every program the run starts goes through a counting wrapper.
  std::string bin = root.path() + "/bin", log = root.path() + "/starts";
  for (const char* p : {"psql", "runuser", "mysql", "valkey-cli", "chown", "systemctl", "sievec", "postmap"}) {
    std::string real = std::string(p) == "valkey-cli" ? "redis-cli" : p;
    testing::WriteFile(bin + "/" + p, base::Sprintf("#!/bin/sh\necho %s >> %s\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec %s \"$@\"\n",
                                                    p, log, real));
    ::chmod((bin + "/" + p).c_str(), 0755);
  }
  ::setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);

  state::Account a;
  auto ids = mail::mailAccountInBed("benchacct", a);
  if (!ids) return fail("user", ids.error());
  std::string rows;
  for (int i = 0; i < 2000; i++) {
    std::string local = base::Sprintf("u%04d", i);
    rows += base::Sprintf("%s('%s@bench.test','%s','bench.test','benchacct','x','/home/benchacct/imap/bench.test/%s',%d,%d,1,1,%d,'%s')",
                          i ? "," : "", local, local, local, ids->uid, ids->gid, 5 + i % 3, i % 2 ? "junk" : "delete");
  }
  if (base::Error e = mailbox::mailExec(
          "INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, active, spam_enabled, "
          "spam_threshold, spam_action) VALUES " + rows + ";"))
    return fail("insert", e);
  mailbox::mailExec("INSERT INTO sender_rules (email, domain, account, kind, pattern) VALUES "
                    "('u0001@bench.test','bench.test','benchacct','block','spam.test');");

  state::NodeState node;
  node.Hostname = "m.example.test";
  node.Roles = {"mail"};
  // The first run writes everything and reloads Rspamd: its reload is not
  // what is measured, so the bed's systemctl is left out of it.
  auto first = mail::reconcileMailFilter(opreg::Ctx{}, node, {"benchacct"});
  if (!first) return fail("first run", first.error());
  auto count = [&] {
    auto text = base::ReadFile(log);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  auto apply = [&] {
    if (base::Error e = mail::applyMailFilter(opreg::Ctx{}, node)) {
      std::fprintf(stderr, "apply: %s\n", e.Message().c_str());
      std::exit(1);
    }
  };
  long before = count();
  apply();
  long procs = count() - before;
  // Timed without the counting wrappers (each costs a shell): valkey-cli is
  // then a plain link to redis-cli.
  std::string plain = root.path() + "/plain-bin";
  base::MkdirAll(plain, 0755);
  (void)!::symlink("/usr/bin/redis-cli", (plain + "/valkey-cli").c_str());
  ::setenv("PATH", (plain + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  double best = 1e18;
  for (int i = 0; i < 5; i++) best = std::min(best, ms(apply));
  std::vector<mail::mailboxFilter> filters;
  double load = ms([&] { filters = *mail::loadMailboxFilters(); });
  double senders = ms([&] { (void)mail::publishSenderRules(); });
  double sieve = 1e18;
  for (int i = 0; i < 3; i++) sieve = std::min(sieve, ms([&] { (void)mail::reconcileSpamSieve(opreg::Ctx{}, filters); }));
  double query = ms([&] { (void)mailbox::mailRows("SELECT home, account FROM mailboxes;"); });
  double trivial = 1e18;
  for (int i = 0; i < 3; i++) trivial = std::min(trivial, ms([&] { (void)mailbox::mailRows("SELECT 1;"); }));
  std::printf("applyMailFilter, unchanged, 2,000 active mailboxes of one account (PostgreSQL 15):\n");
  std::printf("  %ld programs started per run, best of 5: %.0f ms\n", procs, best);
  std::printf("  of which: loading the mailboxes %.0f ms, the sender rules %.0f ms, the Sieve scripts %.0f ms (best of 3)\n", load,
              senders, sieve);
  std::printf("  one query of every home %.0f ms, SELECT 1 %.0f ms (best of 3)\n", query, trivial);
  return 0;
}
