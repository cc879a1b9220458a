// The isolation, SSH and pending updates rows. The isolation view and the
// apt, kernel and reboot facts are given as values; the SSH row reads the
// accounts and keys under a temporary root and runs the real OpenSSH 9.2
// sshd -T, put first on PATH with -f on a fixture configuration and a
// throwaway host key.
#include "health/access_rows.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/paths.hpp"
#include "health/rows_testing.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::health {
namespace {

using account::IsolationAccount;
using account::IsolationPool;
using account::IsolationView;

// Runs isolationRow over a table of made-up views, at least one for each branch, with several
// cases that hold two kinds of trouble to pin which one is reported.
TEST(Isolation, TheCageInForce) {
  IsolationPool fine{.Unit = "php-fpm@a.service", .DropIn = true, .Active = true, .Applied = true};
  IsolationPool stale1{.Unit = "php-fpm@b.service", .DropIn = true, .Active = true, .Applied = false};
  IsolationPool stale2{.Unit = "php-fpm@c.service", .DropIn = true, .Active = true, .Applied = false};
  // Neither active nor on demand, so the missing cage must not count; it sits in the passing case
  // for that reason.
  IsolationPool idle{.Unit = "php-fpm@d.service", .DropIn = true, .Active = false, .Applied = false};
  // Listening, and yet down: the missing drop-in is enough by itself.
  IsolationPool noDropIn{.Unit = "lsphp-e.service", .DropIn = false, .OnDemand = true, .Listening = true};
  // Not active, but started on demand, so the missing cage does count.
  IsolationPool onDemandStale{.Unit = "lsphp-f.service", .DropIn = true, .OnDemand = true, .Listening = true};
  // Has its drop-in and its cage, and is down only because nothing listens.
  IsolationPool deaf{.Unit = "lsphp-g.service", .DropIn = true, .Applied = true, .OnDemand = true, .Listening = false};
  // The view's mode is "basic" in all cases that use this. The "all caged" case sets "full" on the
  // node and still expects "basic" in the text, which shows that the sentence takes its mode from
  // the view.
  auto view = [](std::vector<IsolationAccount> accounts, std::vector<std::string> warnings = {}) {
    return IsolationView{.Mode = "basic", .PAMStacks = {"sshd", "login"}, .Accounts = std::move(accounts),
                         .Warnings = std::move(warnings)};
  };
  // The opening shared by the cases with two accounts that get past the warnings.
  const std::string summary2 = "basic \u2014 2 account(s), sessions caged through sshd, login";
  // The last column lists the message pieces by the end of their keys, with arguments in braces.
  // It is empty where the row carries only an error text.
  struct {
    std::string name, mode;
    base::Result<IsolationView> view;
    bool ok;
    std::string detail, pieces;
  } cases[] = {
      {"off", "", IsolationView{}, true,
       "off \u2014 accounts share one view of the filesystem (kelvctl isolation set basic)", "isolationOff "},
      {"an unknown mode is off", "strict", IsolationView{}, true,
       "off \u2014 accounts share one view of the filesystem (kelvctl isolation set basic)", "isolationOff "},
      {"the view failing", "basic", base::Fail(base::New("accounts: permission denied")), false,
       "accounts: permission denied", ""},
      {"warnings, nothing else looked at", "basic",
       view({{.Username = "a", .Shell = "bash", .Pools = {stale1}}}, {"one", "two"}), false, "basic \u2014 one; two",
       "isolationWarnings{mode=basic}{warnings=one; two} "},
      {"all caged", "full",
       view({{.Username = "a", .Shell = "bash", .Pools = {fine, idle}, .Caged = true}, {.Username = "b"}}), true,
       summary2, "isolationSummary{accounts=2}{mode=basic}{pam=sshd, login} "},
      {"PHP cannot start hides the rest", "basic",
       view({{.Username = "a", .Shell = "bash", .Pools = {stale1, noDropIn}}, {.Username = "b", .Pools = {deaf}}}),
       false,
       summary2 + " \u2014 but PHP cannot start for a (lsphp-e.service), b (lsphp-g.service): those sites answer 503 "
                  "(systemctl status <unit>, then kelvctl reconcile)",
       "isolationSummary{accounts=2}{mode=basic}{pam=sshd, login} "
       "isolationPHPDown{pools=a (lsphp-e.service), b (lsphp-g.service)} "},
      {"one pool without the cage hides the shells", "basic",
       view({{.Username = "a", .Shell = "bash", .Pools = {stale1, idle}}, {.Username = "b", .Pools = {fine}}}), false,
       summary2 + " \u2014 but php-fpm@b.service is running without the cage (kelvctl reconcile)",
       "isolationSummary{accounts=2}{mode=basic}{pam=sshd, login} isolationStaleOne{units=php-fpm@b.service} "},
      {"two pools without the cage", "basic",
       view({{.Username = "a", .Pools = {stale1}}, {.Username = "b", .Pools = {onDemandStale, stale2}}}), false,
       summary2 + " \u2014 but php-fpm@b.service, lsphp-f.service, php-fpm@c.service are running without the cage "
                  "(kelvctl reconcile)",
       "isolationSummary{accounts=2}{mode=basic}{pam=sshd, login} "
       "isolationStaleMany{units=php-fpm@b.service, lsphp-f.service, php-fpm@c.service} "},
      {"uncaged shells; an empty shell never counts", "basic",
       view({{.Username = "a", .Shell = "bash"}, {.Username = "b", .Shell = "", .Caged = false}}), false,
       summary2 + " \u2014 but the login shell of a is not kelvra-shell (kelvctl reconcile)",
       "isolationSummary{accounts=2}{mode=basic}{pam=sshd, login} isolationShell{accounts=a} "},
  };
  for (const auto& c : cases) {
    // Names the case in the output of any expectation below that fails.
    SCOPED_TRACE(c.name);
    state::NodeState node;
    node.Isolation = c.mode;
    advisor::check got = isolationRow(node, c.view);
    EXPECT_EQ(got.name, "isolation");
    EXPECT_EQ(got.ok, c.ok);
    // Text and pieces are checked separately, because a wrong key or argument name would leave the
    // English sentence unchanged.
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(pieces(got.msgs), c.pieces);
  }
}

// sshd first on PATH: the real daemon's test mode on the fixture
// configuration written to <dir>/sshd_config, in a mount namespace of its own
// whose /run is a tmpfs holding the privilege separation directory the
// daemon insists on.
class SSH : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = bins.dir();
    // sshd will not start without a host key, not even to print its settings, so one is made for
    // each test.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + dir + "/host_key' >/dev/null").c_str()), 0);
    // The private propagation keeps the tmpfs from showing up in the machine's own /run. The word
    // sshd after the quoted script becomes $0, so the caller's arguments, such as -T, arrive whole
    // in the inner "$@". The daemon is named by its full path because a search of PATH would find
    // this wrapper again.
    bins.Add("sshd", "exec unshare -m --propagation private sh -c 'mount -t tmpfs none /run && mkdir -m 0755 "
                     "/run/sshd && exec /usr/sbin/sshd -f " + dir + "/sshd_config -h " + dir +
                         "/host_key \"$@\"' sshd \"$@\"");
  }
  // Each run starts a new daemon, so a configuration written here holds from the next run() on.
  void config(const std::string& text) { testing::WriteFile(bins.dir() + "/sshd_config", text); }
  // Writes the account's file, with the lines that decide its access in extra, and one file for
  // each key, labelled k0, k1 and so on. The key contents are only filler, since the row counts
  // keys and does not use them.
  void account(const std::string& name, const std::string& extra, int keys) {
    testing::WriteFile(paths::Etc() + "/accounts/" + name + ".yaml",
                       "username: " + name + "\ntype: user\nstate: active\n" + extra);
    for (int i = 0; i < keys; i++)
      testing::WriteFile(paths::Etc() + "/accounts/" + name + "/sshkeys/k" + std::to_string(i) + ".yaml",
                         "fingerprint: SHA256:k" + std::to_string(i) + "\ntype: ssh-ed25519\nblob: AAAA\nlabel: k" +
                             std::to_string(i) + "\n");
  }
  // The node state can be a blank one, as checkSSH takes nothing from it.
  advisor::check run() { return checkSSH(state::NodeState{}); }

  testing::ScopedRoot root;
  sys::StandIns bins;
};

TEST_F(SSH, TheDaemonsOwnLowerCasedOutput) {
  // Both key files lie in the home, one as a relative path and one through %h, so neither may be
  // reported.
  const std::string renders =
      "AuthorizedKeysFile .ssh/authorized_keys %h/.ssh/authorized_keys2\nPubkeyAuthentication yes\n"
      "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  // Holds all three problems at once; of the two key files only the one under /etc is a problem.
  const std::string elsewhere =
      "AuthorizedKeysFile .ssh/authorized_keys /etc/ssh/keys/%u\nPubkeyAuthentication no\n"
      "Subsystem sftp internal-sftp\n";

  // No accounts: internal-sftp troubles nobody. The problems come in the
  // order the daemon prints its settings.
  config(elsewhere);
  advisor::check none = run();
  // The row fails even with no accounts, for the two problems that do not depend on anyone having
  // access.
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.detail,
            "0 key(s) over 0 account(s) with SSH access \u2014 PubkeyAuthentication is no; AuthorizedKeysFile names "
            "/etc/ssh/keys/%u, which is not the home kelvctl renders into");
  EXPECT_EQ(pieces(none.msgs), "sshKeys{accounts=0}{keys=0} sepDash sshPubkeyOff{value=no} sepSemi "
                               "sshKeysFileElsewhere{path=/etc/ssh/keys/%u} ");

  // Access by the setting, else by the shell; keys counted for everyone.
  account("alice", "ssh: sftp\n", 2);
  // Has no ssh line, so the shell alone gives access.
  account("bob", "shell: /bin/bash\n", 1);
  // Set to "off" in spite of the shell, so there is no access, but the keys still count: 2 + 1 + 3
  // = 6 keys, with access for alice and bob only.
  account("carol", "ssh: off\nshell: /bin/bash\n", 3);
  // Neither a setting nor a shell, so this account changes neither number.
  account("dave", "", 0);
  advisor::check three = run();
  // The configuration is the same as before; internal-sftp is reported now only because two
  // accounts have access.
  EXPECT_EQ(pieces(three.msgs), "sshKeys{accounts=2}{keys=6} sepDash sshPubkeyOff{value=no} sepSemi "
                                "sshKeysFileElsewhere{path=/etc/ssh/keys/%u} sepSemi sshInternalSftp ");
  EXPECT_TRUE(three.detail.ends_with("; the sftp subsystem is internal-sftp, so kelvra-shell never runs and an "
                                     "sftp-only account is not held to it"))
      << three.detail;

  // The accounts stay as they are and only the daemon's settings change, so the counts must be the
  // same while the verdict turns.
  config(renders);
  advisor::check fine = run();
  EXPECT_TRUE(fine.ok);
  EXPECT_EQ(fine.detail, "6 key(s) over 2 account(s) with SSH access, rendered into ~/.ssh/authorized_keys");
  EXPECT_EQ(pieces(fine.msgs), "sshKeys{accounts=2}{keys=6} sshRendered ");
}

TEST_F(SSH, ADaemonThatCannotBeAskedLeavesTheRowOk) {
  // sshd gives up on a keyword it does not know, which makes the query fail without removing the
  // daemon.
  config("NoSuchKeyword yes\n");
  advisor::check got = run();
  EXPECT_TRUE(got.ok);
  // Only the two ends of the text are fixed, as the error in between comes from running the
  // command.
  EXPECT_TRUE(got.detail.starts_with("0 key(s) over 0 account(s) with SSH access \u2014 sshd not queried (")) << got.detail;
  EXPECT_TRUE(got.detail.ends_with(")"));
  // The count comes first and is still given; the failed query is added as a second piece.
  ASSERT_EQ(got.msgs.size(), 2u);
  EXPECT_EQ(got.msgs[1].Key, "doctor.detail.sshdNotQueried");
  // The text is built again from the piece's own argument, which ties the two together without
  // fixing the error's wording.
  EXPECT_EQ(got.msgs[1].Text, " \u2014 sshd not queried (" + got.msgs[1].Args.at("error") + ")");

  // The account list unreadable: its error, no messages.
  testing::WriteFile(paths::Etc() + "/accounts/x.yaml", "username: [\n");
  // The open bracket is a YAML list that never ends, so reading the accounts fails and the row
  // returns before the daemon is asked.
  advisor::check broken = run();
  EXPECT_FALSE(broken.ok);
  EXPECT_FALSE(broken.detail.empty());
  EXPECT_TRUE(broken.msgs.empty());
}

// Covers how upgrades, old kernels and a needed reboot together decide the verdict, and how the
// policy shifts it.
TEST(PendingUpdates, Outcomes) {
  // Facts a case leaves out keep their defaults: no reboot needed, and a kernel number that is
  // unset, as when the packages cannot be listed. The first two cases differ only in the policy,
  // which turns "crit" into "ok"; neither warns, though 3 upgrades wait.
  struct {
    std::string name, policy;
    PendingFacts facts;
    bool ok, warn;
    std::string detail, pieces, severity;
  } cases[] = {
      {"upgrades, kernels, a reboot the policy puts off", "never",
       {.upgrades = size_t{3}, .removableKernels = 2, .reboot = {true, "linux-image-6.1.0-28-amd64 requires it"}}, true,
       false,
       "3 pending upgrade(s), 2 removable kernel(s), reboot required: linux-image-6.1.0-28-amd64 requires it (reboot "
       "policy: never)",
       "pendingCount{count=3} pendingKernels{count=2} rebootRequired{reason=linux-image-6.1.0-28-amd64 requires it} "
       "rebootPolicyNever ",
       "ok"},
      {"the same with no policy", "",
       {.upgrades = size_t{3}, .removableKernels = 2, .reboot = {true, "linux-image-6.1.0-28-amd64 requires it"}}, false,
       false,
       "3 pending upgrade(s), 2 removable kernel(s), reboot required: linux-image-6.1.0-28-amd64 requires it",
       "pendingCount{count=3} pendingKernels{count=2} rebootRequired{reason=linux-image-6.1.0-28-amd64 requires it} ",
       "crit"},
      {"a reboot, policy auto", "auto", {.upgrades = size_t{0}, .reboot = {true, "/run/reboot-required is present"}},
       false, false, "no pending upgrades, reboot required: /run/reboot-required is present",
       "pendingNone rebootRequired{reason=/run/reboot-required is present} ", "crit"},
      {"upgrades waiting", "", {.upgrades = size_t{1}, .removableKernels = 0}, true, true, "1 pending upgrade(s)",
       "pendingCount{count=1} ", "warn"},
      {"nothing waiting, one old kernel", "", {.upgrades = size_t{0}, .removableKernels = 1}, true, false,
       "no pending upgrades, 1 removable kernel(s)", "pendingNone pendingKernels{count=1} ", "ok"},
      {"apt failing counts as none", "", {.upgrades = base::Fail(base::New("apt-get: exit status 100"))}, true, false,
       "pending upgrades unknown: apt-get: exit status 100", "pendingUnknown{error=apt-get: exit status 100} ", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::NodeState node;
    // An empty policy stands for a node that sets none.
    node.Maintenance.Reboot = c.policy;
    advisor::NodeCheck got = pendingRow(node, c.facts);
    EXPECT_EQ(got.Name, "pending updates");
    EXPECT_EQ(got.OK, c.ok);
    EXPECT_EQ(got.Warn, c.warn);
    EXPECT_EQ(got.Detail, c.detail);
    EXPECT_EQ(pieces(got.DetailMsgs), c.pieces);
    // The severity is worked out from the finished row: "crit" when it is not OK, "warn" when Warn
    // is set, "ok" otherwise. This pins what a reader of the report gets to see.
    EXPECT_EQ(advisor::enrich("", got).Severity, c.severity);
  }
}

}  // namespace
}  // namespace kelvra::health
