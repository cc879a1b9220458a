// mailbox.add on a domain that already holds 2,000 mailboxes, the mail
// database in the real PostgreSQL 15 of the daemon test bed (the node store
// backend), Redis as the key-value store, Rspamd's reload and milter probe
// recorded instead of run.
//   KELVRA_BUILD_DIR=build build/bench/mailbox_add_bench
// Runs itself inside the bed. Prints the programs one add starts on an empty
// domain and on the full one (every program on PATH is wrapped to count its
// starts), and the time of one add (best of 5) without the wrappers.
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
#include "mail/mailbox.hpp"
#include "mailbox/maildb.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/process.hpp"
#include "sys/rspamd.hpp"
#include "testsupport/testsupport.hpp"

int main() {
  using namespace kelvra;
  using bench::fail;
  using bench::sh;
  if (int status = mail::runSelfInBed(); status >= 0) return status;

  testing::ScopedRoot root;
  ::chmod(root.path().c_str(), 0755);
  if (base::Error err = mail::emptyMailStoreInBed()) return fail("ensure", err);
  int reloads = 0;
  sys::rspamdHooks().systemctl = [&](const sys::Args&) {
    reloads++;
    return base::Error();
  };
  sys::rspamdHooks().probe = [] { return base::Error(); };

  // Every program the add starts goes through a counting wrapper.
  std::string bin = root.path() + "/bin", log = root.path() + "/starts";
  for (const char* p : {"psql", "runuser", "mysql", "valkey-cli", "chown", "chmod", "systemctl", "sievec", "du"}) {
    std::string real = std::string(p) == "valkey-cli" ? "redis-cli" : p;
    testing::WriteFile(bin + "/" + p, base::Sprintf("#!/bin/sh\necho %s >> %s\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec %s \"$@\"\n",
                                                    p, log, real));
    ::chmod((bin + "/" + p).c_str(), 0755);
  }
  std::string plain = root.path() + "/plain-bin";
  base::MkdirAll(plain, 0755);
  (void)!::symlink("/usr/bin/redis-cli", (plain + "/valkey-cli").c_str());

  state::Account a;
  auto ids = mail::mailAccountInBed("benchacct", a);
  if (!ids) return fail("user", ids.error());
  for (const char* name : {"bench.test", "empty.test"}) {
    state::Domain d;
    d.Name = name;
    d.Account = "benchacct";
    d.Mail = "local";
    if (!d.Save()) return fail("domain", base::New(name));
  }
  std::string rows;
  for (int i = 0; i < 2000; i++) {
    std::string local = base::Sprintf("u%04d", i);
    rows += base::Sprintf("%s('%s@bench.test','%s','bench.test','benchacct','x','/home/benchacct/imap/bench.test/%s',%d,%d,1)",
                          i ? "," : "", local, local, local, ids->uid, ids->gid);
  }

  opreg::Ctx ctx;
  int n = 0;
  auto add = [&](const std::string& domain) {
    mail::MailboxAddParams p{.Address = base::Sprintf("new%d@%s", n++, domain), .Password = "bench-pass-1"};
    if (auto r = mail::mailboxAdd(ctx, p); !r) {
      std::fprintf(stderr, "add: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
  };
  auto starts = [&](const std::string& domain) {
    ::setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    ::unlink(log.c_str());
    add(domain);
    auto text = base::ReadFile(log);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  add("empty.test");  // the spam filter's files written once
  long onEmpty = starts("empty.test");
  if (base::Error e = mailbox::mailExec("INSERT INTO mailboxes (email, local_part, domain, account, password, home, "
                                        "uid, gid, active) VALUES " + rows + ";"))
    return fail("insert", e);
  long onFull = starts("bench.test");

  ::setenv("PATH", (plain + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  double best = 1e18;
  for (int i = 0; i < 5; i++) best = std::min(best, bench::ms([&] { add("bench.test"); }));
  // Its last step on its own, with nothing left to change.
  auto node = state::LoadNode();
  if (!node) return fail("node", node.error());
  base::Error filtered;
  double filter = bench::ms([&] { filtered = mail::applyMailFilter(ctx, *node); });
  if (filtered) return fail("filter", filtered);
  std::printf("mailbox.add, PostgreSQL 15, Rspamd's reload recorded:\n");
  std::printf("  programs started: %ld on an empty domain, %ld on a domain of 2,000 mailboxes\n", onEmpty, onFull);
  std::printf("  one add on the full domain, best of 5: %.0f ms (%d reloads recorded)\n", best, reloads);
  std::printf("  of which the spam filter's files: an unchanged applyMailFilter takes %.0f ms\n", filter);
  return 0;
}
