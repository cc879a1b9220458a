// The system users' keys in a private node (an overlay over /etc, a tmpfs
// over /root): the real sshd -T decides whether passwords are accepted, and
// the three operations run through the handlers and through the real
// command line.
#include "ssh/system_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "sys/run.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssh {
namespace {

using Strings = std::vector<std::string>;

std::string failure(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + " " + f->Field + ": " + f->Message : "plain: " + err.Message();
}

class SystemKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::EnterPrivateNode({"/root", "/run/sshd"}, skip_)) return;
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
      skip_ = "no sshd";
      return;
    }
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (path.find("/usr/sbin") == std::string::npos) setenv("PATH", (path + ":/usr/sbin").c_str(), 1);
    sys::RunQ("useradd", {"--create-home", "--home-dir", "/home/deploy", "deploy"});
    ::mkdir("/root/syskeys", 0700);
    for (const char* name : {"a", "b"}) {
      std::string p = std::string("/root/syskeys/") + name;
      if (base::Error err = sys::RunQ("ssh-keygen", {"-q", "-N", "", "-t", "ed25519", "-C",
                                                      std::string("ops-") + name, "-f", p})) {
        skip_ = err.Message();
        return;
      }
      (*keys_)[name] = std::string(textfmt::TrimSpace(testing::ReadFile(p + ".pub")));
    }
  }
  // The drop-in goes with the suite: later suites of this process read the
  // same private node's sshd configuration.
  static void TearDownTestSuite() {
    if (skip_.empty()) std::filesystem::remove("/etc/ssh/sshd_config.d/00-test.conf");
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    paths::SetRootForTesting("");
    std::filesystem::remove_all("/etc/kelvra/system");
    std::filesystem::remove_all("/etc/kelvra/accounts");
    std::filesystem::remove_all("/root/.ssh");
    passwords("no", "prohibit-password");
    ctx_.Actor = "cli";
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
    ctx_.Warn = [this](const std::string& l) { warns_.push_back(l); };
  }
  // What sshd says, through a drop-in that sorts first.
  void passwords(const std::string& auth, const std::string& root) {
    testing::WriteFile("/etc/ssh/sshd_config.d/00-test.conf",
                       "PasswordAuthentication " + auth + "\nPermitRootLogin " + root + "\n");
  }
  static const std::string& key(const std::string& n) { return (*keys_)[n]; }
  base::Result<NodeSSHKeysView> add(NodeSSHKeyAddParams p) { return nodeSSHKeyAdd(ctx_, p); }
  base::Result<NodeSSHKeysView> remove(NodeSSHKeyRemoveParams p) { return nodeSSHKeyRemove(ctx_, p); }

  static inline std::string skip_;
  static inline auto* keys_ = new std::map<std::string, std::string>;
  opreg::Ctx ctx_;
  Strings logs_, warns_;
};

TEST_F(SystemKeys, PasswordLoginAsSSHDReportsIt) {
  struct Case {
    const char* auth;
    const char* root;
    bool forRoot, forOthers;
  } cases[] = {
      {"yes", "yes", true, true},
      {"yes", "prohibit-password", false, true},
      {"yes", "no", false, true},
      {"no", "yes", false, false},
  };
  for (const Case& c : cases) {
    passwords(c.auth, c.root);
    EXPECT_EQ(sshPasswordLogin("root"), c.forRoot) << c.auth << " " << c.root;
    EXPECT_EQ(sshPasswordLogin("deploy"), c.forOthers) << c.auth << " " << c.root;
  }
}

TEST_F(SystemKeys, StoresAndRefusals) {
  auto root = systemKeyStore("  ");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->user, "root");
  EXPECT_EQ(root->dir, "/etc/kelvra/system/sshkeys/root");
  EXPECT_EQ(root->home, "/root");
  EXPECT_EQ(root->manage, "kelvctl node sshkey add|remove");
  auto deploy = systemKeyStore("deploy");
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->manage, "kelvctl node sshkey add|remove --user deploy");
  testing::WriteFile("/etc/kelvra/accounts/webby.yaml", "username: webby\n");
  struct Case {
    const char* user;
    std::string want;
  } cases[] = {
      {"a/b", "invalid_parameter user: \"a/b\" is not a user name"},
      {" .hidden", "invalid_parameter user: \" .hidden\" is not a user name"},
      {"two words", "invalid_parameter user: \"two words\" is not a user name"},
      {"webby", "invalid_parameter user: webby is a hosting account; its keys are managed with `kelvctl sshkey add "
                "--account webby`, which respects its SSH access level"},
      {"ghost", "not_found user: this node has no system user called \"ghost\""},
      {"nobody", ""},
  };
  for (const Case& c : cases) {
    auto s = systemKeyStore(c.user);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.user;
    } else {
      ASSERT_FALSE(s) << c.user;
      EXPECT_EQ(failure(s.error()), c.want);
    }
  }
}

TEST_F(SystemKeys, AddListRemoveWithTheLastKeyGuard) {
  auto empty = nodeSSHKeyList(ctx_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Keys.empty());
  EXPECT_EQ(empty->Text(),
            "system user   root\nkeys in       /root/.ssh/authorized_keys\n"
            "password      refused by sshd (these keys are the only way in)\n\nno keys\n\n"
            "warning: root has no key on file and sshd refuses passwords: nothing can open a session as root over SSH");

  auto first = add({.Key = key("a") + "\n", .From = " 10.0.0.0/8 "});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Keys.size(), 1u);
  const SSHKeyView a = first->Keys[0];
  EXPECT_EQ(a.Label, "ops-a");
  EXPECT_EQ(a.From, "10.0.0.0/8");
  EXPECT_EQ(a.Restrictions, "from 10.0.0.0/8");
  EXPECT_EQ(first->Text(),
            "system user   root\nkeys in       /root/.ssh/authorized_keys\n"
            "password      refused by sshd (these keys are the only way in)\n\n" +
                base::Sprintf("%-20s %-52s %-12s %s\n", "LABEL", "FINGERPRINT", "TYPE", "RESTRICTIONS") +
                base::Sprintf("%-20s %-52s %-12s %s", "ops-a", a.Fingerprint, "ed25519/256", "from 10.0.0.0/8"));
  EXPECT_NE(testing::ReadFile("/root/.ssh/authorized_keys").find("from=\"10.0.0.0/8\" " + key("a")),
            std::string::npos);
  EXPECT_EQ(logs_.back(), "key ops-a (" + a.Fingerprint + ") may now open a session as root");

  // The same again writes nothing; another restriction keeps the first time.
  logs_.clear();
  ASSERT_TRUE(add({.Key = key("a"), .From = "10.0.0.0/8"}));
  EXPECT_EQ(logs_, Strings{"key " + a.Fingerprint + " is already there for root as \"ops-a\""});
  auto changed = add({.Key = key("a"), .From = "192.0.2.0/24"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Keys[0].AddedAt, a.AddedAt);
  EXPECT_EQ(changed->Keys[0].From, "192.0.2.0/24");

  struct Bad {
    NodeSSHKeyAddParams p;
    std::string want;
  } bad[] = {
      {{.Key = key("a"), .KeyFile = "/tmp/k.pub"},
       "invalid_parameter key_file: key_file is a command-line convenience; send the key itself in \"key\""},
      {{.Key = "ssh-dss AAAA"},
       "invalid_parameter key: unsupported key type \"ssh-dss\": this node accepts ssh-ed25519 and ssh-rsa"},
      {{.Key = key("b"), .From = "example.com"},
       "invalid_parameter from: --from: \"example.com\" is not an IP address or CIDR range (host name patterns are not "
       "accepted: they depend on reverse DNS)"},
      {{.Key = key("b"), .Command = "echo \"x\""},
       "invalid_parameter command: --command cannot contain a quote or a backslash; put a command that needs them in "
       "a script and name the script"},
      {{.Key = key("b"), .Label = "ops-a"},
       "conflict label: this account already has a different key labelled \"ops-a\" (" + a.Fingerprint + ")"},
  };
  for (const Bad& b : bad) {
    auto r = add(b.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(failure(r.error()), b.want);
  }

  // The guard: the only key, passwords refused.
  auto guarded = remove({.Label = "ops-a"});
  ASSERT_FALSE(guarded);
  EXPECT_EQ(failure(guarded.error()),
            "conflict force: ops-a is the only key that can open a session as root and this node's sshd refuses "
            "passwords, so removing it leaves no way in over SSH. Add the replacement first, or repeat with --force if "
            "that is what you mean");
  ASSERT_TRUE(add({.Key = key("b")}));
  EXPECT_EQ(failure(remove({.Label = "ops-a", .Fingerprint = nodeSSHKeyList(ctx_, {})->Keys[1].Fingerprint}).error()),
            "conflict label: --label and --fingerprint name two different keys");
  EXPECT_EQ(failure(remove({}).error()),
            "parameter_required label: name the key to remove: --label <name> or --fingerprint <SHA256:…>");
  EXPECT_EQ(failure(remove({.Label = "nope"}).error()),
            "not_found label: root has no key matching that label or fingerprint");
  std::string lower = a.Fingerprint;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto one = remove({.Label = "ops-a", .Fingerprint = lower});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Keys.size(), 1u);
  warns_.clear();
  auto forced = remove({.Label = "ops-b", .Force = true});
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(warns_, Strings{"warning: root now has no SSH key on file"});
  EXPECT_EQ(testing::ReadFile("/root/.ssh/authorized_keys"),
            "# Kelvra — generated by kelvctl. Do not edit by hand.\n"
            "# Add and remove keys with `kelvctl node sshkey add|remove`.\n");

  // With passwords accepted the last key goes without --force.
  passwords("yes", "yes");
  ASSERT_TRUE(add({.User = "deploy", .Key = key("a")}));
  warns_.clear();
  ASSERT_TRUE(remove({.User = "deploy", .Label = "ops-a"}));
  EXPECT_EQ(warns_, Strings{"warning: deploy now has no SSH key on file"});
  EXPECT_EQ(systemKeyOwners(), (Strings{"root", "deploy"}));
}

// The real command line: the key from --file and from standard input.
TEST_F(SystemKeys, CommandLine) {
  const std::string kelvctl = testing::BuildDir() + "/src/app/kelvctl";
  if (::access(kelvctl.c_str(), X_OK) != 0) GTEST_SKIP() << "no kelvctl at " << kelvctl;
  testing::WriteFile("/root/syskeys/a.line", key("a") + "\n");
  auto byFile = sys::RunInput("", kelvctl, {"node", "sshkey", "add", "--file", "/root/syskeys/a.line", "--label", "laptop"});
  ASSERT_TRUE(byFile) << byFile.error().Message();
  EXPECT_NE(byFile->find("laptop"), std::string::npos) << *byFile;
  auto byStdin = sys::RunInput(key("b") + "\n", kelvctl, {"node", "sshkey", "add"});
  ASSERT_TRUE(byStdin) << byStdin.error().Message();
  auto empty = sys::RunInput("  \n", kelvctl, {"node", "sshkey", "add"});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find(
                "give the public key on stdin or with --file: kelvctl node sshkey add < ~/.ssh/id_ed25519.pub"),
            std::string::npos)
      << empty.error().Message();
  auto missing = sys::Output(kelvctl, {"node", "sshkey", "add", "--file", "/root/syskeys/none"});
  EXPECT_NE(missing.err, nullptr);
  auto list = sys::Output(kelvctl, {"node", "sshkey", "list"});
  ASSERT_EQ(list.err, nullptr) << list.text;
  EXPECT_NE(list.text.find("ops-b"), std::string::npos) << list.text;
  auto rm = sys::Output(kelvctl, {"node", "sshkey", "remove", "--label", "laptop"});
  ASSERT_EQ(rm.err, nullptr) << rm.text;
  EXPECT_EQ(nodeSSHKeyList(ctx_, {})->Keys.size(), 1u);
}

}  // namespace
}  // namespace kelvra::ssh
