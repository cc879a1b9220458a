// Test-only: the mail database on the node store inside the daemon test bed
// (its PostgreSQL 15), for the mail bed tests and benchmarks that run there.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/pgclient_testing.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/schema.hpp"
#include "resp/users.hpp"
#include "state/account.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {

// The shell command that starts a plain Redis, without persistence, where
// the node's clients look for the store (its socket) and on 127.0.0.1:6379;
// `tail` ends it ("--daemonize yes", or a redirection and "&").
inline std::string storeRedisCommand(const std::string& tail) {
  return std::string("mkdir -p /run/kelvra-store; redis-server --port 6379 --bind 127.0.0.1 --unixsocket ") +
         resp::kStoreSocket + " --unixsocketperm 666 --save '' --appendonly no " + tail;
}

// Outside the bed: runs this program again inside it (KELVRA_IN_BED set),
// passes its output through and gives its exit status. Inside: -1.
inline int runSelfInBed() {
  if (std::getenv("KELVRA_IN_BED")) return -1;
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  testing::BedResult r = testing::Bed::Shared().Exec({"env", "KELVRA_IN_BED=1", testing::Bed::Shared().PathInBed(self)});
  std::fputs(r.out.c_str(), stdout);
  std::fputs(r.err.c_str(), stderr);
  return r.status;
}

// With the paths module rooted in a test directory: node.yaml naming the
// node store, the files its backend check looks for, the bed's client
// programs where the node store finds them, the cluster's settings as the
// node store renders them, the cluster restarted and the mail database
// ensured (retried while the cluster comes up).
inline base::Error mailStoreInBed() {
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                     "hostname: mail.example.test\nroles: [mail]\nstore:\n  backend: postgres\n  major: \"15\"\n");
  for (const char* f : {"/usr/lib/postgresql/15/bin/postgres", "/etc/postgresql/15/main/postgresql.conf",
                        "/usr/lib/postfix/postfix-pgsql.so"})
    testing::WriteFile(paths::At(f), "");
  dbserver::linkPgClientsBelowRoot();
  const std::string conf = "/etc/postgresql/15/main/conf.d/kelvra.conf";
  const std::string hba = "/etc/postgresql/15/main/kelvra-hba.conf";
  // An earlier test of the same bed left the cluster running with these
  // settings: it needs no restart of its own then.
  const bool same = testing::ReadFile(conf) == dbserver::storeConfText("15") &&
                    testing::ReadFile(hba) == dbserver::storeHBAText() &&
                    !sys::Execute(sys::Command{.program = "systemctl",
                                               .args = {"is-active", "--quiet", "postgresql@15-main.service"}})
                         .err;
  testing::WriteFile(conf, dbserver::storeConfText("15"));
  testing::WriteFile(hba, dbserver::storeHBAText());
  ::chmod(hba.c_str(), 0600);
  std::vector<sys::Args> steps = {{"chown", "postgres:postgres", hba}};
  if (!same) steps.push_back({"systemctl", "restart", "postgresql@15-main.service"});
  for (const sys::Args& argv : steps) {
    sys::Command c{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
    c.out = sys::Stream::Capture;
    c.err = sys::Stream::Capture;
    if (sys::Completed done = sys::Execute(c); done.err) return base::Errorf("%w: %s", done.err, done.errout);
  }
  base::Error err;
  for (int i = 0; i < 100 && (err = mailbox::mailDBEnsure()); i++) ::usleep(200000);
  return err;
}

// For a benchmark under a ScopedRoot: Redis on the store's socket (started
// unless it answers), mailStoreInBed, and the mail database's rows emptied.
inline base::Error emptyMailStoreInBed() {
  sys::Command redis{.program = "sh",
                     .args = {"-c", "redis-cli -s " + std::string(resp::kStoreSocket) + " ping >/dev/null 2>&1 || { " +
                                        storeRedisCommand("--daemonize yes; }")}};
  redis.out = sys::Stream::Capture;
  redis.err = sys::Stream::Capture;
  if (sys::Completed done = sys::Execute(redis); done.err) return base::Errorf("redis: %w: %s", done.err, done.errout);
  if (base::Error err = mailStoreInBed()) return err;
  return mailbox::mailExec("DELETE FROM mailboxes; DELETE FROM sender_rules; DELETE FROM aliases;");
}

// A hosting account `name` for the mailboxes: a unix user whose home is
// below the paths module's root (0711, its own), and its saved record.
inline base::Result<sys::UnixIDs> mailAccountInBed(const std::string& name, state::Account& account) {
  std::string home = paths::At("/home/" + name);
  sys::Command c{.program = "sh",
                 .args = {"-c", "id " + name + " >/dev/null 2>&1 || useradd -M -d " + home +
                                    " -s /usr/sbin/nologin " + name}};
  if (sys::Completed done = sys::Execute(c); done.err) return base::Fail(done.err);
  auto ids = sys::userIDs(name);
  if (!ids) return base::Fail(ids.error());
  if (base::Error err = base::MkdirAll(home, 0711)) return base::Fail(err);
  if (::chown(home.c_str(), ids->uid, ids->gid) != 0) return base::Fail(base::Errorf("chown %s failed", home));
  account.Username = name;
  account.Type = "user";
  account.State = "active";
  if (!account.Save()) return base::Fail(base::Errorf("saving the account %s failed", name));
  return *ids;
}

}  // namespace kelvra::mail
