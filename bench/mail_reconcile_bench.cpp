// An unchanged mail reconcile on a node with 500 mail domains, 2,000
// mailboxes and 50 mailing lists, the mail database in the real PostgreSQL 15
// of the daemon test bed (the node store backend), Redis as the key-value
// store. The daemons are recording stand-ins: systemctl, postfix check and
// doveconf only log their call, the milter and Dovecot probes answer at once.
//   KELVRA_BUILD_DIR=build build/bench/mail_reconcile_bench
// Runs itself inside the bed. Prints the programs started per unchanged run
// for a tenth of the node and for the whole (every program on PATH is
// wrapped to count its starts), and the time of an unchanged run (best of 5).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "mail/mail_reconcile.hpp"
#include "in_bed_run.hpp"
#include "mail/mail_store_bed_testing.hpp"
#include "mailbox/maildb.hpp"
#include "mailsec/report_addresses.hpp"
#include "state/account.hpp"
#include "sys/account.hpp"
#include "sys/dovecot.hpp"
#include "sys/process.hpp"
#include "sys/rspamd.hpp"
#include "testsupport/testsupport.hpp"

namespace {

using namespace kelvra;

using bench::ms;
using bench::sh;

void must(const std::string& what, const base::Error& err) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

// The node's domains, mailboxes and lists: `domains` domains of one
// account, four mailboxes each, one list on every tenth domain.
std::vector<state::Domain> populate(int domains, const sys::UnixIDs& ids) {
  must("clear", mailbox::mailExec("DELETE FROM mailboxes; DELETE FROM mailinglists;"));
  std::vector<state::Domain> out;
  std::string boxes, lists;
  for (int i = 0; i < domains; i++) {
    state::Domain d;
    d.Name = base::Sprintf("d%03d.test", i);
    d.Account = "benchacct";
    d.Mail = "local";
    out.push_back(d);
    for (int j = 0; j < 4; j++)
      boxes += base::Sprintf("%s('u%d@%s','u%d','%s','benchacct','x','/home/benchacct/imap/%s/u%d',%d,%d,1,1,6,'junk')",
                             boxes.empty() ? "" : ",", j, d.Name, j, d.Name, d.Name, j, ids.uid, ids.gid);
    if (i % 10 == 0)
      lists += base::Sprintf("%s('news@%s','news','%s','benchacct','members','','',0,86400,1)", lists.empty() ? "" : ",",
                             d.Name, d.Name);
  }
  must("mailboxes", mailbox::mailExec("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, "
                                      "gid, active, spam_enabled, spam_threshold, spam_action) VALUES " +
                                      boxes + ";"));
  must("lists", mailbox::mailExec("INSERT INTO mailinglists (address, local_part, domain, account, policy, prefix, "
                                  "moderators, digest, digest_interval, active) VALUES " +
                                  lists + ";"));
  return out;
}

}  // namespace

int main() {
  if (int status = mail::runSelfInBed(); status >= 0) return status;

  testing::ScopedRoot root;
  ::chmod(root.path().c_str(), 0755);
  if (sh(mail::storeRedisCommand("--daemonize yes"))) return 1;
  base::Error err = mail::mailStoreInBed();
  must("ensure", err);

  // Every program the run starts goes through a counting wrapper; the
  // daemons' own programs only log.
  std::string bin = root.path() + "/bin", log = root.path() + "/starts";
  for (const char* p : {"psql", "runuser", "mysql", "valkey-cli", "chown", "chmod", "sievec", "postmap", "id",
                        "useradd", "systemd-analyze"}) {
    std::string real = std::string(p) == "valkey-cli" ? "redis-cli" : p;
    testing::WriteFile(bin + "/" + p, base::Sprintf("#!/bin/sh\necho %s >> %s\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec %s \"$@\"\n",
                                                    p, log, real));
    ::chmod((bin + "/" + p).c_str(), 0755);
  }
  for (const char* p : {"systemctl", "postfix", "doveconf"}) {
    testing::WriteFile(bin + "/" + p, base::Sprintf("#!/bin/sh\necho \"%s $*\" >> %s\n[ \"$1\" = cat ] && exit 1\nexit 0\n",
                                                    p, log));
    ::chmod((bin + "/" + p).c_str(), 0755);
  }
  ::setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  sys::rspamdHooks().probe = [] { return base::Error{}; };
  sys::rspamdHooks().sleep = [](std::chrono::steady_clock::duration) {};
  sys::dovecotHooks().serves = [] { return true; };

  state::Account a;
  auto ids = mail::mailAccountInBed("benchacct", a);
  if (!ids) return 1;
  mail::AccountMap accounts{{"benchacct", &a}};
  state::NodeState node;
  node.Hostname = "m.example.test";
  node.Roles = {"mail"};
  node.Store.Backend = "postgres";

  auto count = [&] {
    auto text = base::ReadFile(log);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  auto reconcile = [&](const std::vector<state::Domain>& domains) {
    mail::mailReconcileSteps().reports = mailsec::reconcileMailSec;  // as the program sets it
    must("reconcile", mail::reconcileMail(opreg::Ctx{}, node, domains, accounts));
  };
  std::map<int, long> procs;
  std::vector<state::Domain> domains;
  for (int size : {50, 500}) {
    domains = populate(size, *ids);
    reconcile(domains);
    long before = count();
    reconcile(domains);
    procs[size] = count() - before;
  }
  // Timed without the counting wrappers of the real programs (each costs a
  // shell): valkey-cli is then a plain link to redis-cli.
  std::string plain = root.path() + "/plain-bin";
  base::MkdirAll(plain, 0755);
  (void)!::symlink("/usr/bin/redis-cli", (plain + "/valkey-cli").c_str());
  for (const char* p : {"systemctl", "postfix", "doveconf"})
    (void)!::symlink((bin + "/" + p).c_str(), (plain + "/" + p).c_str());
  ::setenv("PATH", (plain + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  // The time spent in each Part the reconcile calls, summed over the runs.
  std::map<std::string, double> spent;
  mail::MailReconcileSteps& steps = mail::mailReconcileSteps();
  auto timed = [&](const char* name, auto& hook) {
    hook = [name, inner = hook, &spent](auto&&... args) {
      auto start = std::chrono::steady_clock::now();
      auto out = inner(args...);
      spent[name] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      return out;
    };
  };
  timed("database ensure", steps.ensureDB);
  timed("sync", steps.sync);
  timed("mailing lists", steps.lists);
  timed("report addresses", steps.reports);
  timed("spam filter", steps.filter);
  timed("spam learning", steps.learning);
  double best = 1e18, total = 0;
  for (int i = 0; i < 5; i++) {
    double t = ms([&] { reconcile(domains); });
    best = std::min(best, t);
    total += t;
  }
  std::printf("reconcileMail, unchanged, mail database on PostgreSQL 15, daemons recorded:\n");
  std::printf("  50 domains, 200 mailboxes, 5 lists: %ld programs started per run\n", procs[50]);
  std::printf("  500 domains, 2,000 mailboxes, 50 lists: %ld programs started per run (45 more lists: 45 more chown -R)\n",
              procs[500]);
  std::printf("  500 domains: best of 5 %.0f ms; of the mean %.0f ms:", best, total / 5);
  for (const auto& [name, t] : spent) std::printf(" %s %.0f ms,", name.c_str(), t / 5);
  std::printf(" the rest (files, checks, starts) %.0f ms\n", total / 5 - [&] {
    double sum = 0;
    for (const auto& entry : spent) sum += entry.second / 5;
    return sum;
  }());
  return 0;
}
