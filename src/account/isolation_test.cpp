// Account isolation: the byte rules of the PAM stacks, the pam_namespace
// configuration and the FPM drop-in in a temporary root; login shells and
// the postdrop group with the real usermod in the private node of
// account_testing.hpp; the view with a systemctl stand-in that answers
// is-active and show as systemd would for the units of the fixture (there
// is no systemd here; the daemon test bed has the real cage).
#include "account/isolation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/account_testing.hpp"
#include "account/loginrecords.hpp"
#include "account/passwd.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/standin_testing.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::account {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

const std::string kBlock = std::string("\n\n") + std::string(kIsolationBlockComment) + "\n" +
                           std::string(kIsolationLines[0]) + "\n" + std::string(kIsolationLines[1]) + "\n";

state::Account acct(std::string user, std::string ssh, std::string shell = "") {
  state::Account a;
  a.Username = std::move(user);
  a.Type = "user";
  a.State = "active";
  a.SSH = std::move(ssh);
  a.Shell = std::move(shell);
  return a;
}

using testing::Collected;

bool present(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(PAMStacks, AppendAndRemoveByteForByte) {
  const std::string l1(kIsolationLines[0]), l2(kIsolationLines[1]);
  struct Case {
    std::string before, ensured, removed;
  } cases[] = {
      {"@include common-session\n", "@include common-session" + kBlock, "@include common-session\n"},
      {"a\nb\n\n\n", "a\nb" + kBlock, "a\nb\n"},
      {"a", "a" + kBlock, "a\n"},
      // One line alone gets the whole block again; removal takes out both.
      {"a\n" + l2 + "\n", "a\n" + l2 + kBlock, "a\n"},
      {"a\n" + l1 + "\nb\n", "a\n" + l1 + "\nb" + kBlock, "a\nb\n"},
  };
  kelvra::testing::ScopedRoot root;
  const std::string path = root.path() + "/etc/pam.d/sshd";
  for (const Case& c : cases) {
    WriteFile(path, c.before);
    ASSERT_EQ(pamStackEnsure(path), nullptr);
    EXPECT_EQ(ReadFile(path), c.ensured) << c.before;
    EXPECT_TRUE(pamStackHas(path));
    ASSERT_EQ(pamStackEnsure(path), nullptr);
    EXPECT_EQ(ReadFile(path), c.ensured) << "a second pass changes nothing";
    ASSERT_EQ(pamStackRemove(path), nullptr);
    EXPECT_EQ(ReadFile(path), c.removed) << c.before;
    EXPECT_FALSE(pamStackHas(path));
  }
  // A clean stack is not rewritten (its inode stays).
  WriteFile(path, "a\n");
  struct stat before{}, after{};
  ::stat(path.c_str(), &before);
  ASSERT_EQ(pamStackRemove(path), nullptr);
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A missing stack is never created, and counts as carrying the cage.
  const std::string missing = root.path() + "/etc/pam.d/cron";
  EXPECT_EQ(pamStackEnsure(missing), nullptr);
  EXPECT_EQ(pamStackRemove(missing), nullptr);
  EXPECT_FALSE(present(missing));
  EXPECT_TRUE(pamStackHas(missing));
  // A stack only the vendor ships (systemd's systemd-user) is copied to
  // /etc/pam.d with the cage, and the copy goes again with it.
  const std::string vendor = "@include common-session-noninteractive\nsession optional pam_systemd.so\n";
  WriteFile(root.path() + "/usr/lib/pam.d/systemd-user", vendor);
  const std::string user = root.path() + "/etc/pam.d/systemd-user";
  EXPECT_FALSE(pamStackHas(user));
  ASSERT_EQ(pamStackEnsure(user), nullptr);
  EXPECT_EQ(ReadFile(user), "@include common-session-noninteractive\nsession optional pam_systemd.so" + kBlock);
  EXPECT_TRUE(pamStackHas(user));
  ASSERT_EQ(pamStackRemove(user), nullptr);
  EXPECT_FALSE(present(user));
  EXPECT_EQ(ReadFile(root.path() + "/usr/lib/pam.d/systemd-user"), vendor);
  ASSERT_EQ(pamStackRemove(user), nullptr);
}

TEST(NamespaceConf, SingleSpacesAndTheInvertedList) {
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    for (size_t p = 0, n; p < s.size(); p = n + 1) out.push_back(s.substr(p, (n = s.find('\n', p)) - p));
    return out;
  };
  struct Case {
    std::vector<state::Account> accounts;
    std::string last;
  } cases[] = {
      {{}, "/run/kelvra/cage tmpfs tmpfs:iscript=/etc/kelvra/rendered/isolation/namespace.init ~"},
      {{acct("bob", "off")}, "/run/kelvra/cage tmpfs tmpfs:iscript=/etc/kelvra/rendered/isolation/namespace.init ~bob"},
      {{acct("carol", "shell"), acct("alice", "sftp"), acct("bob", "off")},
       "/run/kelvra/cage tmpfs tmpfs:iscript=/etc/kelvra/rendered/isolation/namespace.init ~alice,bob,carol"},
  };
  for (const Case& c : cases) {
    std::string text = renderNamespaceConf(c.accounts);
    ASSERT_EQ(text.back(), '\n');
    auto ls = lines(text);
    ASSERT_EQ(ls.size(), 13u);
    EXPECT_EQ(ls[0], "# Kelvra — generated by kelvctl. Do not edit.");
    for (size_t i = 0; i < 12; i++) EXPECT_EQ(ls[i][0], '#') << ls[i];
    EXPECT_EQ(ls[12], c.last);
  }
}

TEST(DropIn, RenderedWithAndWithoutTheIniDirectoryAndRemoved) {
  kelvra::testing::ScopedRoot root;
  state::NodeState on;
  on.Isolation = "basic";
  const std::string unit = "kelvra-php83-fpm-alice.service";
  const std::string path = root.path() + "/etc/systemd/system/" + unit + ".d/10-kelvra-isolation.conf";
  sys::ChangeResult r = isolationDropIn(on, unit, "alice", "/etc/kelvra/php/83/alice.conf", "/etc/kelvra/php/83/alice.d");
  ASSERT_EQ(r.err, nullptr);
  EXPECT_TRUE(r.changed);
  std::string with = ReadFile(path);
  auto directives = [](const std::string& s) {
    std::string out;
    for (size_t p = 0, n; p < s.size(); p = n + 1) {
      n = s.find('\n', p);
      std::string l = s.substr(p, n - p);
      if (!l.empty() && l[0] != '#') out += l + "\n";
    }
    return out;
  };
  EXPECT_EQ(directives(with),
            "[Service]\nProtectHome=tmpfs\nBindPaths=/home/alice\nProtectProc=invisible\n"
            "TemporaryFileSystem=/etc/kelvra:ro\nBindReadOnlyPaths=/etc/kelvra/php/83/alice.conf\n"
            "BindReadOnlyPaths=/etc/kelvra/php/83/alice.d\nRestrictSUIDSGID=yes\nProtectControlGroups=yes\n"
            "PrivateDevices=yes\nInaccessiblePaths=-/run/dbus\n"
            "InaccessiblePaths=-/run/systemd/sessions -/run/systemd/users -/run/systemd/transient\n"
            "InaccessiblePaths=-/run/systemd/units -/etc/systemd/system\n"
            "InaccessiblePaths=-/run/utmp -/var/log/wtmp -/var/log/wtmp.1 -/var/log/btmp -/var/log/btmp.1\n"
            "InaccessiblePaths=-/var/log/lastlog -/var/log/faillog\n");
  EXPECT_EQ(with.substr(0, with.find('\n')), "# Kelvra — generated by kelvctl. Filesystem isolation for account alice.");
  EXPECT_FALSE(isolationDropIn(on, unit, "alice", "/etc/kelvra/php/83/alice.conf", "/etc/kelvra/php/83/alice.d").changed);

  r = isolationDropIn(on, unit, "alice", "/etc/kelvra/php/83/alice.conf", "");
  EXPECT_TRUE(r.changed);
  std::string without = ReadFile(path);
  EXPECT_EQ(directives(without).find("alice.d"), std::string::npos);
  EXPECT_NE(without.find("BindReadOnlyPaths=/etc/kelvra/php/83/alice.conf\n# No set-uid"), std::string::npos)
      << "the trimmed block leaves no blank line:\n" << without;

  // systemd itself accepts the drop-in on a unit that carries it.
  if (sys::Output("sh", {"-c", "command -v systemd-analyze"}).text.empty()) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  } else {
    kelvra::testing::TempDir units;
    WriteFile(units.path() + "/kelvra-dummy.service", "[Unit]\nDescription=dummy\n[Service]\nExecStart=/bin/true\n");
    WriteFile(units.path() + "/kelvra-dummy.service.d/10-kelvra-isolation.conf", with);
    sys::Completed v = sys::Execute({.program = "env",
                                     .args = {"SYSTEMD_UNIT_PATH=" + units.path() + ":", "systemd-analyze", "verify",
                                              "--man=no", units.path() + "/kelvra-dummy.service"},
                                     .out = sys::Stream::Capture,
                                     .err = sys::Stream::Capture});
    EXPECT_EQ(v.err, nullptr) << v.out << v.errout;
    EXPECT_EQ(v.errout.find("Unknown"), std::string::npos) << v.errout;
  }

  state::NodeState off;
  r = isolationDropIn(off, unit, "alice", "", "");
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(present(path));
  EXPECT_FALSE(present(root.path() + "/etc/systemd/system/" + unit + ".d"));
  EXPECT_FALSE(isolationDropIn(off, unit, "alice", "", "").changed);
}

// The pool's copies of the user databases hold the system's entries and
// hers alone: no other account's user, group or membership.
TEST(DropIn, ThePoolReadsUserDatabasesWithHerAlone) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\nwww-data:x:33:33::/var/www:/usr/sbin/nologin\n"
      "alice:x:1001:1001::/home/alice:/bin/sh\nbob:x:1002:1002::/home/bob:/bin/sh\n"
      "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
  const std::string group = "root:x:0:\nwww-data:x:33:alice,bob\nalice:x:1001:\nbob:x:1002:\nshared:x:2000:alice,bob\n"
                            "bobs:x:2001:bob\nnogroup:x:65534:\n";
  std::string groups;
  EXPECT_EQ(userDBCopies(passwd, group, "alice", &groups),
            "root:x:0:0:root:/root:/bin/bash\nwww-data:x:33:33::/var/www:/usr/sbin/nologin\n"
            "alice:x:1001:1001::/home/alice:/bin/sh\nnobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n");
  EXPECT_EQ(groups, "root:x:0:\nwww-data:x:33:alice\nalice:x:1001:\nshared:x:2000:alice\nnogroup:x:65534:\n");
  EXPECT_EQ(userDBCopies(passwd, group, "ali", &groups), "") << "a prefix of a name is not her entry";

  kelvra::testing::ScopedRoot root;
  WriteFile(root.path() + "/etc/passwd", passwd);
  WriteFile(root.path() + "/etc/group", group);
  state::NodeState on;
  on.Isolation = "basic";
  const std::string unit = "kelvra-php83-fpm-alice.service";
  ASSERT_EQ(isolationDropIn(on, unit, "alice", "/etc/kelvra/php/83/alice.conf", "").err, nullptr);
  EXPECT_NE(ReadFile(isolationDropInPath(unit))
                .find("\nBindReadOnlyPaths=/etc/kelvra/rendered/isolation/alice/passwd:/etc/passwd "
                      "/etc/kelvra/rendered/isolation/alice/group:/etc/group\n"),
            std::string::npos)
      << ReadFile(isolationDropInPath(unit));
  EXPECT_EQ(ReadFile(root.path() + "/etc/kelvra/rendered/isolation/alice/group"), groups.empty() ? "" :
            "root:x:0:\nwww-data:x:33:alice\nalice:x:1001:\nshared:x:2000:alice\nnogroup:x:65534:\n");
  EXPECT_EQ(ReadFile(root.path() + "/etc/kelvra/rendered/isolation/alice/passwd").find("bob"), std::string::npos);
}

TEST(ShellWrapper, ReplacesAFileOrAForeignLinkAndListsItOnce) {
  kelvra::testing::ScopedRoot root;
  const std::string link = root.path() + "/usr/sbin/kelvra-shell";
  WriteFile(root.path() + "/etc/shells", "/bin/sh\n/bin/bash\n");
  auto target = [&] {
    char buf[256];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("(not a link)") : std::string(buf, size_t(n));
  };
  WriteFile(link, "#!/bin/sh\n");
  ASSERT_EQ(ensureShellWrapper(), nullptr);
  EXPECT_EQ(target(), "/usr/bin/kelvctl");
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink("/bin/bash", link.c_str()), 0);
  ASSERT_EQ(ensureShellWrapper(), nullptr);
  EXPECT_EQ(target(), "/usr/bin/kelvctl");
  ASSERT_EQ(ensureShellWrapper(), nullptr);
  EXPECT_EQ(ReadFile(root.path() + "/etc/shells"), "/bin/sh\n/bin/bash\n/usr/sbin/kelvra-shell\n");
  // A line with surrounding blanks counts; a missing /etc/shells is not made.
  WriteFile(root.path() + "/etc/shells", " /usr/sbin/kelvra-shell \n");
  ASSERT_EQ(ensureShellWrapper(), nullptr);
  EXPECT_EQ(ReadFile(root.path() + "/etc/shells"), " /usr/sbin/kelvra-shell \n");
  ::unlink((root.path() + "/etc/shells").c_str());
  ASSERT_EQ(ensureShellWrapper(), nullptr);
  EXPECT_FALSE(present(root.path() + "/etc/shells"));
}

// A root whose /etc/passwd already gives every account its wanted shell, so
// the step never runs usermod on this machine.
struct CageRoot {
  kelvra::testing::ScopedRoot root;
  std::map<std::string, std::string> stacks{{"/etc/pam.d/sshd", "@include common-auth\n"},
                                            {"/etc/pam.d/su", "auth sufficient pam_rootok.so\n"},
                                            {"/etc/pam.d/runuser", "auth sufficient pam_rootok.so\n"}};
  CageRoot() {
    for (auto& [p, text] : stacks) WriteFile(root.path() + p, text);
    WriteFile(root.path() + "/etc/shells", "/bin/sh\n");
    ::mkdir((root.path() + "/usr").c_str(), 0755);
    ::mkdir((root.path() + "/usr/sbin").c_str(), 0755);
  }
  void passwd(const std::string& text) { WriteFile(root.path() + "/etc/passwd", text); }
  std::string at(std::string_view p) { return root.path() + std::string(p); }
};

TEST(ReconcileIsolation, OnRendersEverythingAndOffRestoresEveryFile) {
  CageRoot r;
  std::vector<state::Account> accounts{acct("alice", "shell", "/bin/bash"), acct("bob", "sftp"), acct("carol", "off")};
  r.passwd("alice:x:1001:1001::/home/alice:/usr/sbin/kelvra-shell\nbob:x:1002:1002::/home/bob:/usr/sbin/kelvra-shell\n"
           "carol:x:1003:1003::/home/carol:/usr/sbin/nologin\n");
  WriteFile(r.at(kOldIsolationShells), "old layout\n");
  state::NodeState node;
  node.Isolation = "full";  // handled exactly like basic
  Collected c;
  base::Error err = reconcileIsolation(c.ctx, node, accounts);
  ASSERT_EQ(err, nullptr) << err.Message();
  EXPECT_TRUE(c.logs.empty()) << c.logs[0];
  EXPECT_EQ(ReadFile(r.at(kNamespaceConf)), renderNamespaceConf(accounts));
  struct stat st{};
  ASSERT_EQ(::stat(r.at(kNamespaceConf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "it names every caged account";
  // A file left readable by all from before is closed again.
  ASSERT_EQ(::chmod(r.at(kNamespaceConf).c_str(), 0644), 0);
  ASSERT_EQ(reconcileIsolation(c.ctx, node, accounts), nullptr);
  ASSERT_EQ(::stat(r.at(kNamespaceConf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string init = ReadFile(r.at(kNamespaceInit));
  EXPECT_EQ(init.substr(0, 10), "#!/bin/sh\n");
  EXPECT_NE(init.find("grep -m1 \"^$user:\" /etc/kelvra/rendered/ssh/access"), std::string::npos);
  EXPECT_NE(init.find("kelvra-etc /etc/kelvra\n"), std::string::npos);
  EXPECT_NE(init.find("kelvra-bus /run/dbus\n"), std::string::npos);
  ASSERT_EQ(::stat(r.at(kNamespaceInit).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(r.at(kCageDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(present(r.at(kOldIsolationShells)));
  EXPECT_TRUE(present(r.at(kShellWrapper)));
  EXPECT_EQ(ReadFile(r.at(kEtcShells)), "/bin/sh\n/usr/sbin/kelvra-shell\n");
  for (auto& [p, text] : r.stacks) EXPECT_EQ(ReadFile(r.at(p)), text.substr(0, text.size() - 1) + kBlock);
  EXPECT_FALSE(present(r.at("/etc/pam.d/cron")));
  EXPECT_TRUE(present(r.at(kLoginRecordsTmpfiles)));

  // Without accounts the configuration goes, the rest stays.
  std::vector<state::Account> none;
  ASSERT_EQ(reconcileIsolation(c.ctx, node, none), nullptr);
  EXPECT_FALSE(present(r.at(kNamespaceConf)));
  EXPECT_TRUE(present(r.at(kNamespaceInit)));

  // Off: the stacks come back byte for byte; the wrapper and /etc/shells stay.
  r.passwd("alice:x:1001:1001::/home/alice:/bin/bash\nbob:x:1002:1002::/home/bob:/usr/sbin/kelvra-shell\n"
           "carol:x:1003:1003::/home/carol:/bin/false\n");
  ::unlink(r.at(kShellWrapper).c_str());
  node.Isolation = "";
  ASSERT_EQ(reconcileIsolation(c.ctx, node, accounts), nullptr);
  for (auto& [p, text] : r.stacks) EXPECT_EQ(ReadFile(r.at(p)), text);
  EXPECT_FALSE(present(r.at(kNamespaceConf)));
  EXPECT_FALSE(present(r.at(kNamespaceInit)));
  EXPECT_FALSE(present(r.at(kLoginRecordsTmpfiles)));
  EXPECT_TRUE(present(r.at(kShellWrapper))) << "bob's SFTP login shell needs the wrapper in every mode";
  EXPECT_EQ(ReadFile(r.at(kEtcShells)), "/bin/sh\n/usr/sbin/kelvra-shell\n");
  EXPECT_TRUE(c.logs.empty());
}

// The real usermod on the private node's copy of the user database.
class LoginShells : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::InPrivateNode()) GTEST_SKIP() << testing::SkipReason();
  }
  static void user(const std::string& name, const std::string& shell) {
    (void)sys::RunQ("userdel", {name});
    ASSERT_EQ(sys::RunQ("useradd", {"-M", "-s", shell, name}), nullptr);
  }
  void TearDown() override {
    // Other tests of this program list the accounts of the private node.
    for (const char* u : {"isoff", "isofalse", "issftp", "isshell", "isempty", "isgone"})
      ::unlink(("/etc/kelvra/accounts/" + std::string(u) + ".yaml").c_str());
  }
  static std::string shellOf(const std::string& name) { return userShell(name); }
};

TEST_F(LoginShells, FollowEachAccountsAccessInBothModes) {
  user("isoff", "/bin/bash");
  user("isofalse", "/bin/false");
  user("issftp", "/bin/bash");
  user("isshell", "/bin/zsh");
  user("isempty", "/usr/sbin/kelvra-shell");
  std::vector<state::Account> accounts{acct("isoff", "off"),        acct("isofalse", "off"),
                                       acct("issftp", "sftp"),      acct("isshell", "", ""),
                                       acct("isempty", "shell", ""), acct("isgone", "shell", "/bin/bash")};
  // isshell has no recorded shell and no ssh setting: adopting /bin/zsh
  // gives it shell access and keeps its real shell in the record.
  ASSERT_EQ(adoptShells(accounts), nullptr);
  EXPECT_EQ(accounts[3].Shell, "/bin/zsh");
  EXPECT_EQ(accounts[4].Shell, "") << "the wrapper is never adopted";
  EXPECT_EQ(accounts[0].Shell, "/bin/bash");
  auto saved = state::LoadAccount("isshell");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Shell, "/bin/zsh");
  accounts[0].Shell = "";  // keep isoff without shell access

  state::NodeState on;
  on.Isolation = "basic";
  Collected c;
  ASSERT_EQ(applyLoginShells(c.ctx, on, accounts), nullptr);
  EXPECT_EQ(shellOf("isoff"), "/usr/sbin/nologin");
  EXPECT_EQ(shellOf("isofalse"), "/bin/false");
  EXPECT_EQ(shellOf("issftp"), "/usr/sbin/kelvra-shell");
  EXPECT_EQ(shellOf("isshell"), "/usr/sbin/kelvra-shell");
  EXPECT_EQ(shellOf("isempty"), "/usr/sbin/kelvra-shell");
  EXPECT_EQ(c.logs, (std::vector<std::string>{"login shell of isoff is now /usr/sbin/nologin",
                                              "login shell of issftp is now /usr/sbin/kelvra-shell",
                                              "login shell of isshell is now /usr/sbin/kelvra-shell"}));
  c.logs.clear();
  ASSERT_EQ(applyLoginShells(c.ctx, on, accounts), nullptr);
  EXPECT_TRUE(c.logs.empty()) << "a second pass changes nothing";

  state::NodeState off;
  ASSERT_EQ(applyLoginShells(c.ctx, off, accounts), nullptr);
  EXPECT_EQ(shellOf("isshell"), "/bin/zsh") << "the recorded shell comes back";
  EXPECT_EQ(shellOf("isempty"), "/bin/bash") << "never usermod -s \"\"";
  EXPECT_EQ(shellOf("issftp"), "/usr/sbin/kelvra-shell");
  EXPECT_EQ(shellOf("isoff"), "/usr/sbin/nologin");

  // A refused usermod names the account.
  state::Account bad = acct("isoff", "sftp");
  sys::StandIns standins;
  standins.Add("usermod", "echo 'usermod: no' >&2; exit 6");
  base::Error err = applyLoginShells(c.ctx, on, {bad});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message().rfind("set login shell of isoff: usermod -s /usr/sbin/kelvra-shell isoff: exit status 6", 0),
            0u)
      << err.Message();
}

// An account in postdrop could read and write the maildrop past postdrop's
// own check: every account is taken out, on any node, once; other members
// stay.
TEST_F(LoginShells, AccountsAreTakenOutOfPostdrop) {
  (void)sys::RunQ("groupadd", {"-f", "postdrop"});
  user("ismaila", "/bin/sh");
  user("ismailb", "/bin/sh");
  user("ismailsvc", "/bin/sh");
  for (const char* name : {"ismailb", "ismailsvc"})
    ASSERT_EQ(sys::RunQ("usermod", {"-aG", "postdrop", name}), nullptr);
  std::vector<state::Account> accounts{acct("ismaila", "off"), acct("ismailb", "off"), acct("ismailgone", "off")};
  Collected c;
  ASSERT_EQ(ensureMailGroup(c.ctx, state::NodeState{}, accounts), nullptr);
  EXPECT_EQ(c.logs, (std::vector<std::string>{
                        "ismailb taken out of the postdrop group: her mail enters through Postfix's own check"}));
  c.logs.clear();
  ASSERT_EQ(ensureMailGroup(c.ctx, state::NodeState{}, accounts), nullptr);
  EXPECT_TRUE(c.logs.empty()) << "a second pass changes nothing";
  const std::string members = sys::Output("getent", {"group", "postdrop"}).text;
  EXPECT_EQ(members.substr(members.rfind(':') + 1), "ismailsvc") << members;
  EXPECT_EQ(sys::Output("id", {"-nG", "ismailb"}).text.find("postdrop"), std::string::npos);

  // A refused change names the account.
  ASSERT_EQ(sys::RunQ("usermod", {"-aG", "postdrop", "ismaila"}), nullptr);
  sys::StandIns standins;
  standins.Add("gpasswd", "echo 'gpasswd: no' >&2; exit 3");
  base::Error err = ensureMailGroup(c.ctx, state::NodeState{}, accounts);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message().rfind("take ismaila out of the postdrop group: gpasswd -d ismaila postdrop: exit status 3", 0),
            0u)
      << err.Message();
}

// ---- the view ----------------------------------------------------------------

std::vector<IsolationPool> onDemandPools(const std::string& user) {
  if (user != "alice") return {};
  auto p = [](std::string unit, bool dropIn, bool active, bool applied, bool listening, bool failed) {
    return IsolationPool{std::move(unit), dropIn, active, applied, true, listening, failed};
  };
  return {p("lsphp-a", false, false, false, true, false), p("lsphp-b", true, false, false, true, true),
          p("lsphp-c", true, false, false, false, false), p("lsphp-d", true, false, false, true, false),
          p("lsphp-e", true, true, true, true, false),   p("lsphp-f", true, false, true, true, false)};
}

class View : public ::testing::Test {
 protected:
  kelvra::testing::ScopedRoot root;
  sys::StandIns standins;
  void SetUp() override {
    standins.Add("systemctl",
                 "echo \"$*\" >>\"$LOG\"\n"
                 "case \"$1\" in\n"
                 "  is-active) case \"$3\" in kelvra-php83-fpm-alice.service|kelvra-php83-fpm-alice.shop.service) "
                 "exit 0;; esac; exit 3;;\n"
                 "  show) case \"$2\" in kelvra-php83-fpm-alice.service) echo tmpfs;; *) echo no;; esac;;\n"
                 "  *) exit 1;;\n"
                 "esac");
    WriteFile(at("/etc/passwd"), "alice:x:1001:1001::/home/alice:/usr/sbin/kelvra-shell\n"
                                 "bob:x:1002:1002::/home/bob:/bin/bash\ncarol:x:1003:1003::/home/carol:/usr/sbin/nologin\n");
    for (auto a : {acct("alice", "shell", "/bin/bash"), acct("bob", "sftp"), acct("carol", "")})
      ASSERT_TRUE(a.Save());
    const std::string units = at("/etc/systemd/system/");
    for (const char* u : {"kelvra-php83-fpm-alice.service", "kelvra-php83-fpm-alice.shop.service",
                          "kelvra-php82-fpm-alice.service", "kelvra-php83-fpm-bob.service",
                          "kelvra-php83-fpm-alicex.service"})
      WriteFile(units + u, "[Service]\n");
    for (const char* u : {"kelvra-php83-fpm-alice.service", "kelvra-php83-fpm-alice.shop.service",
                          "kelvra-php83-fpm-bob.service"})
      WriteFile(isolationDropInPath(u), "[Service]\n");
    WriteFile(at("/etc/pam.d/sshd"), pamStackAppended("x\n"));
    WriteFile(at("/etc/pam.d/su"), "x\n");
    WriteFile(at(std::string(kNamespaceConf)), "x\n");
    liteSpeedCageProbes().lsphpPoolStates = onDemandPools;
  }
  void TearDown() override { liteSpeedCageProbes().lsphpPoolStates = nullptr; }
  std::string at(std::string_view p) { return root.path() + std::string(p); }
  void node(const std::string& mode) {
    state::NodeState n;
    n.Hostname = "node.test";
    n.Isolation = mode;
    ASSERT_TRUE(n.Save());
  }
};

const std::string kAccountsText =
    "\nalice            /bin/bash\n"
    "  sessions       %s (login shell /usr/sbin/kelvra-shell)\n"
    "  kelvra-php82-fpm-alice.service no drop-in rendered\n"
    "  kelvra-php83-fpm-alice.service caged\n"
    "  kelvra-php83-fpm-alice.shop.service drop-in rendered but the running pool predates it (kelvctl reconcile)\n"
    "  lsphp-a        no cage drop-in — the service refuses to start, its sites answer 503 (kelvctl reconcile)\n"
    "  lsphp-b        FAILED — its sites answer 503 (systemctl status lsphp-b)\n"
    "  lsphp-c        socket not listening — its sites answer 503 (kelvctl reconcile)\n"
    "  lsphp-d        drop-in rendered but not loaded (kelvctl reconcile)\n"
    "  lsphp-e        caged, running\n"
    "  lsphp-f        caged, on demand (idle)\n"
    "\nbob              sftp only\n"
    "  sessions       NOT caged (login shell /bin/bash)\n"
    "  kelvra-php83-fpm-bob.service drop-in rendered, unit not running\n"
    "\ncarol            no SSH access";

TEST_F(View, BasicShowsEveryPoolRowAndTheGaps) {
  node("basic");
  auto v = nodeIsolationShow(nullptr, {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->PAMStacks, (std::vector<std::string>{"sshd", "cron", "runuser", "systemd-user"}))
      << "a missing stack counts";
  EXPECT_TRUE(v->NSConfig);
  EXPECT_FALSE(v->InitScript);
  ASSERT_EQ(v->Accounts.size(), 3u);
  EXPECT_TRUE(v->Accounts[0].Caged);
  EXPECT_FALSE(v->Accounts[1].Caged);
  std::vector<std::string> warnings{"not every PAM stack carries the cage — run kelvctl reconcile",
                                    "the cage is not fully rendered — run kelvctl reconcile"};
  if (std::string old = pamNamespaceTooOld(); !old.empty()) warnings.push_back(old);
  EXPECT_EQ(v->Warnings, warnings);
  std::string text = "isolation  basic (routes A+B: own home, own processes, no node state)\n"
                     "sessions   sshd, cron, runuser, systemd-user\n"
                     "rendered   namespace.conf yes, namespace.init MISSING, kelvra-shell MISSING\n" +
                     base::Sprintf(kAccountsText, "caged");
  for (const std::string& w : warnings) text += "\n\nwarning: " + w;
  EXPECT_EQ(v->Text(), text);
}

TEST_F(View, OffListsPoolsWithoutFlagsOrWarnings) {
  node("");
  auto v = nodeIsolationShow(nullptr, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Mode, "off");
  EXPECT_TRUE(v->PAMStacks.empty());
  EXPECT_FALSE(v->NSConfig || v->InitScript || v->ShellWrapper);
  EXPECT_TRUE(v->Warnings.empty());
  EXPECT_EQ(v->Text(),
            "isolation  off — accounts see every home, every site and every process\n"
            "           turn it on with: kelvctl isolation set basic\n" +
                base::Sprintf(kAccountsText, "NOT caged"));
}

TEST_F(View, FullIsRefusedAndNothingChanges) {
  node("");
  const std::string before = ReadFile(at("/etc/kelvra/node.yaml"));
  Collected c;
  auto v = nodeIsolationSet(c.ctx, {"full"});
  ASSERT_FALSE(v);
  auto* f = base::As<opreg::Failure>(v.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code + "/" + f->Field, "invalid_parameter/mode");
  EXPECT_EQ(f->Message.rfind("isolation: full is route C — the read-only skeleton", 0), 0u);
  EXPECT_EQ(ReadFile(at("/etc/kelvra/node.yaml")), before);
}

TEST(IsolationSet, BasicOnANodeWithoutAccountsAndBackOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  kelvra::testing::ScopedRoot root;
  registerIsolationSteps();
  kelvra::testing::FillReconcileSteps();
  ::mkdir((root.path() + "/usr").c_str(), 0755);
  ::mkdir((root.path() + "/usr/sbin").c_str(), 0755);
  state::NodeState n;
  n.Hostname = "node.test";
  ASSERT_TRUE(n.Save());
  Collected c;
  auto v = nodeIsolationSet(c.ctx, {"basic"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Mode, "basic");
  // The link's target is this machine's /usr/bin/kelvctl, which the view
  // follows; only the warning about it depends on that.
  EXPECT_EQ(v->Text().substr(0, v->Text().find(", kelvra-shell ")),
            "isolation  basic (routes A+B: own home, own processes, no node state)\n"
            "sessions   sshd, cron, su, runuser, systemd-user\n"
            "rendered   namespace.conf not needed yet (no hosting accounts), namespace.init yes");
  EXPECT_TRUE(present(root.path() + std::string(kShellWrapper)));
  EXPECT_EQ(v->Warnings.size(), (pamNamespaceTooOld().empty() ? 0u : 1u) + (v->ShellWrapper ? 0u : 1u));
  EXPECT_EQ(c.logs.back(), "isolation basic — accounts see their own home, their own processes and no node state");
  EXPECT_NE(ReadFile(root.path() + "/etc/kelvra/node.yaml").find("isolation: basic"), std::string::npos);

  v = nodeIsolationSet(c.ctx, {""});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Mode, "off");
  EXPECT_EQ(c.logs.back(), "isolation off — accounts see every home and every process again");
  EXPECT_FALSE(present(root.path() + std::string(kNamespaceInit)));
}

}  // namespace
}  // namespace kelvra::account
