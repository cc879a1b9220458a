// The doctor's backup row under the bed's real systemd (run in-process
// inside the bed): missing, disabled and refused timers in table order,
// then the bed's sshd as an sftp target for the repository's answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/health.hpp"
#include "backup/restic.hpp"
#include "backup/secrets.hpp"
#include "backup/timers.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::backup {
namespace {

using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;

std::vector<std::string> keysOf(const advisor::check& c) {
  std::vector<std::string> out;
  for (const opreg::Message& m : c.msgs) out.push_back(m.Key);
  return out;
}

TEST(CheckBackupInBed, TimersFirstThenTheRepository) {
  if (!InBed()) return;
  sys::Completed setup = ShellInBed(
      "set -e; systemctl start ssh.service\n"
      "id bkh >/dev/null 2>&1 || useradd --create-home --home-dir /srv/bkh --shell /bin/sh bkh\n"
      "install -d -m 0700 /etc/kelvra/secrets\n"
      "rm -f /etc/kelvra/secrets/backup-sftp.key* /var/lib/kelvra/backup.yaml; rm -rf /srv/bkh/repo\n"
      "ssh-keygen -q -t ed25519 -N '' -C kelvra-backup@bed -f /etc/kelvra/secrets/backup-sftp.key\n"
      "install -d -m 0700 -o bkh -g bkh /srv/bkh/.ssh\n"
      "install -m 0600 -o bkh -g bkh /etc/kelvra/secrets/backup-sftp.key.pub /srv/bkh/.ssh/authorized_keys\n");
  ASSERT_FALSE(setup.err) << setup.out << setup.errout;
  ASSERT_FALSE(writeBackupEnv({{"RESTIC_PASSWORD", "correct horse"}}, true));
  state::NodeState node{.Hostname = "web1.bed.test", .Roles = {"backup"}};
  node.Backup = {.Target = "sftp", .Endpoint = "bkh@127.0.0.1", .Repo = "/srv/bkh/repo"};
  opreg::Ctx ctx;
  ASSERT_FALSE(reconcileBackup(ctx, node));

  // The node timer gone and the prune timer disabled: only the first counts.
  ASSERT_FALSE(ShellInBed("systemctl disable --now kelvra-backup-node.timer kelvra-backup-prune.timer && rm "
                          "/etc/systemd/system/kelvra-backup-node.timer && systemctl daemon-reload")
                   .err);
  advisor::check c = checkBackup(node);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.detail, "kelvra-backup-node.timer is missing (kelvctl reconcile)");
  EXPECT_EQ(c.msgs.at(0).Key, "check.detail.backup-timer-missing");
  EXPECT_EQ(c.msgs.at(0).Args.at("timer"), "kelvra-backup-node.timer");
  ASSERT_FALSE(reconcileBackup(ctx, node));
  ASSERT_FALSE(ShellInBed("systemctl disable --now kelvra-backup-prune.timer").err);
  c = checkBackup(node);
  EXPECT_EQ(c.detail, "kelvra-backup-prune.timer is not enabled (kelvctl reconcile)");
  EXPECT_EQ(keysOf(c), std::vector<std::string>{"check.detail.backup-timer-disabled"});

  // Account backups off: that timer goes and is not looked for.
  node.Backup.Accounts = false;
  ASSERT_FALSE(reconcileBackup(ctx, node));
  ASSERT_FALSE(ShellInBed("test ! -e /etc/systemd/system/kelvra-backup-accounts.timer").err);

  // A schedule systemd will not read: the unit is written, and refused.
  state::NodeState refused = node;
  refused.Backup.Schedule.Node = "every tuesday";
  (void)reconcileBackup(ctx, refused);
  c = checkBackup(refused);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(keysOf(c), (std::vector<std::string>{"check.detail.backup-timer-unloaded",
                                                 "check.detail.backup-timer-fix"}))
      << c.detail;
  EXPECT_TRUE(c.detail.starts_with("kelvra-backup-node.timer cannot run: systemd will not load it (")) << c.detail;
  EXPECT_TRUE(c.detail.ends_with(
      " (kelvctl backup configure --node-at/--account-at/--prune-at with a schedule systemd can read)"))
      << c.detail;
  EXPECT_EQ(c.msgs[1].Args.at("command"), "kelvctl backup configure --node-at/--account-at/--prune-at");

  // Timers fine; the repository is not there yet.
  ASSERT_FALSE(reconcileBackup(ctx, node));
  c = checkBackup(node);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(keysOf(c), std::vector<std::string>{"check.detail.backup-unreachable"}) << c.detail;
  EXPECT_TRUE(c.detail.starts_with("sftp:bkh@127.0.0.1:/srv/bkh/repo unreachable: restic snapshots: ")) << c.detail;

  ASSERT_TRUE(ensureRepo(ctx, node.Backup));
  c = checkBackup(node);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.detail, "sftp:bkh@127.0.0.1:/srv/bkh/repo, 0 node + 0 account snapshot(s) — nothing backed up yet "
                      "(kelvctl backup node)");

  resticSummary s;
  ASSERT_FALSE(resticBackup(ctx, node.Backup, {"/etc/kelvra"}, {"kelvra", "node"}, {}, false, s));
  c = checkBackup(node);
  EXPECT_TRUE(c.ok) << c.detail;
  EXPECT_TRUE(c.detail.starts_with("sftp:bkh@127.0.0.1:/srv/bkh/repo, 1 node + 0 account snapshot(s), newest "))
      << c.detail;
  EXPECT_TRUE(c.detail.ends_with(" (just now)")) << c.detail;

  // Leave the bed's units as they were.
  ASSERT_FALSE(reconcileBackup(ctx, state::NodeState{.Hostname = "web1.bed.test"}));
}

}  // namespace
}  // namespace kelvra::backup
