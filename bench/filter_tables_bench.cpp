// What an account's or a domain's addition costs the mail node's spam
// filter: the filter's step of `account add` and `domain add` (applyMailFilter
// after the record is saved, as their mail reconcile runs it) on a node of
// 200 accounts, each with a domain and a mailbox, the mail database in the
// real PostgreSQL 15 of the daemon test bed and Redis as the key-value
// store; and one Rspamd reload as kelvctl makes it (reload-or-restart, the
// wait for the old workers, two answers of the filter) against the bed's real
// Rspamd under its systemd, the filter's answer taken as given (the bed's
// Rspamd has the distribution's sockets, not the node's).
//   KELVRA_BUILD_DIR=build build/bench/filter_tables_bench
// Runs itself inside the bed. The reloads of the timed steps are recorded,
// not run; each step's cost with them is its time plus that many reloads
// (each without the filter's two answers, which the step's time holds).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "in_bed_run.hpp"
#include "mail/mail_filter.hpp"
#include "mail/mail_store_bed_testing.hpp"
#include "mailbox/maildb.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/process.hpp"
#include "sys/rspamd.hpp"
#include "testsupport/testsupport.hpp"

namespace {

using namespace kelvra;

// Rspamd's main process's CPU so far, its reaped workers' included, in ms.
double rspamdCPU() {
  sys::Command c{.program = "systemctl", .args = {"show", "-p", "MainPID", "--value", "rspamd"}};
  c.out = sys::Stream::Capture;
  std::string pid(base::ascii::TrimSpace(sys::Execute(c).out));
  auto stat = base::ReadFile("/proc/" + pid + "/stat");
  if (!stat || stat->rfind(')') == std::string::npos) return 0;
  auto f = base::ascii::Fields(std::string_view(*stat).substr(stat->rfind(')') + 1));
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int i = 11; i <= 14; i++) ticks += std::stod(std::string(f[i]));  // utime stime cutime cstime
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figure {
  double best = 1e18, sum = 0;
  int n = 0;
  void add(double v) { best = std::min(best, v), sum += v, n++; }
  double mean() const { return n ? sum / n : 0; }
};

}  // namespace

int main() {
  using bench::fail;
  using bench::sh;
  if (int status = mail::runSelfInBed(); status >= 0) return status;

  // One real reload, the filter's answer taken as given.
  sys::rspamdHooks().probe = [] { return base::Error(); };
  if (sh("systemctl start rspamd")) return 1;
  for (int i = 0; i < 300 && sys::rspamdWorkers().empty(); i++) ::usleep(100000);
  Figure reload, reloadCPU;
  for (int i = 0; i < 5; i++) {
    double cpu = rspamdCPU();
    base::Error err;
    reload.add(bench::ms([&] { err = sys::ReloadRspamd(); }));
    if (err) return fail("reload", err);
    reloadCPU.add(rspamdCPU() - cpu);
  }
  // The two answers it ends with, which a settle without a reload waits for
  // too: the step's own figure below holds them.
  Figure answers;
  for (int i = 0; i < 3; i++) answers.add(bench::ms([] { (void)sys::EnsureRspamdFilters(); }));
  const double reloadOwn = reload.mean() - answers.mean();

  testing::ScopedRoot root;
  ::chmod(root.path().c_str(), 0755);
  if (base::Error err = mail::emptyMailStoreInBed()) return fail("ensure", err);
  // From here on the reloads are only counted: no worker to wait for.
  int reloads = 0;
  sys::rspamdHooks().workers = nullptr;
  sys::rspamdHooks().systemctl = [&](const sys::Args& args) {
    if (!args.empty() && args[0] != "start") reloads++;
    return base::Error();
  };
  std::string plain = root.path() + "/plain-bin";
  base::MkdirAll(plain, 0755);
  (void)!::symlink("/usr/bin/redis-cli", (plain + "/valkey-cli").c_str());
  ::setenv("PATH", (plain + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);

  state::NodeState node;
  node.Hostname = "mail.bench.test";
  node.Roles = {"mail"};
  auto account = [&](const std::string& name) -> int {
    state::Account a;
    auto ids = mail::mailAccountInBed(name, a);
    if (!ids) return fail("user", ids.error());
    return 0;
  };
  auto domain = [&](const std::string& name, const std::string& owner) -> int {
    state::Domain d;
    d.Name = name;
    d.Account = owner;
    d.Mail = "local";
    return d.Save() ? 0 : fail("domain", base::New(name));
  };
  std::string rows;
  for (int i = 0; i < 200; i++) {
    std::string name = base::Sprintf("acct%03d", i);
    if (account(name) || domain(name + ".test", name)) return 1;
    rows += base::Sprintf("%s('box@%s.test','box','%s.test','%s','x','/home/%s/imap/%s.test/box',1000,1000,1)",
                          i ? "," : "", name, name, name, name, name);
  }
  if (base::Error e = mailbox::mailExec("INSERT INTO mailboxes (email, local_part, domain, account, password, home, "
                                        "uid, gid, active) VALUES " + rows + ";"))
    return fail("insert", e);
  opreg::Ctx ctx;
  if (base::Error err = mail::applyMailFilter(ctx, node)) return fail("filter", err);

  Figure accountAdd, domainAdd;
  int accountReloads = 0, domainReloads = 0;
  for (int i = 0; i < 5; i++) {
    std::string name = base::Sprintf("new%d", i);
    if (account(name)) return 1;
    int before = reloads;
    base::Error err;
    accountAdd.add(bench::ms([&] { err = mail::applyMailFilter(ctx, node); }));
    if (err) return fail("filter", err);
    accountReloads += reloads - before;
    if (domain(name + ".test", name)) return 1;
    before = reloads;
    domainAdd.add(bench::ms([&] { err = mail::applyMailFilter(ctx, node); }));
    if (err) return fail("filter", err);
    domainReloads += reloads - before;
  }

  std::printf("one Rspamd reload as kelvctl makes it, real Rspamd 3.4 (5 runs):\n");
  std::printf("  wall best %.0f ms, mean %.0f ms (of which the filter's two answers %.0f ms); Rspamd's CPU mean %.0f ms\n",
              reload.best, reload.mean(), answers.mean(), reloadCPU.mean());
  std::printf("the spam filter's step on a node of 200 accounts, domains and mailboxes (5 of each):\n");
  std::printf("  account add: filter step best %.1f ms, mean %.1f ms; reloads %.1f per add\n", accountAdd.best,
              accountAdd.mean(), accountReloads / 5.0);
  std::printf("  domain add:  filter step best %.1f ms, mean %.1f ms; reloads %.1f per add\n", domainAdd.best,
              domainAdd.mean(), domainReloads / 5.0);
  std::printf("  account add with its reloads: %.0f ms\n", accountAdd.mean() + accountReloads / 5.0 * reloadOwn);
  std::printf("  domain add with its reloads:  %.0f ms\n", domainAdd.mean() + domainReloads / 5.0 * reloadOwn);
  return 0;
}
