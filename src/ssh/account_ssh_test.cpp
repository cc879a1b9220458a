// Account SSH access and keys through the command line's binding, its input
// hook and the invoker, as root in a private node (overlays over /etc, homes
// in a tmpfs, unix users made with useradd, keys made by ssh-keygen). The
// node-wide reconcile runs with a counting SSH step in its slot.
#include "ssh/account_ssh.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "cli/params.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "ssh/register.hpp"
#include "ssh/sshd_testing.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/privnode.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

int reconciles = 0;

struct Ran {
  base::Result<base::Any> result{base::Fail(base::New("not run"))};
  Strings logs, warns;
  std::string Error() const { return result ? "" : result.error().Message(); }
  std::string Code() const {
    if (result) return "";
    return failureCode(result.error()) + "/" + failureField(result.error());
  }
  const SSHView& View() const { return *result->Get<SSHView>(); }
};

// The words as the command line runs them: bound, through the input hook,
// then invoked as `actor`.
Ran run(const Strings& w, const std::string& actor = "cli") {
  Ran r;
  const opreg::Op* op = opreg::LookupCommand(w[0] + " " + w[1]);
  if (!op) {
    r.result = base::Fail(base::New("no operation " + w[0] + " " + w[1]));
    return r;
  }
  auto params = cli::ParseCLI(*op, Strings(w.begin() + 2, w.end()));
  if (params && op->CLIInput) params = op->CLIInput(*params);
  if (!params) {
    r.result = base::Fail(params.error());
    return r;
  }
  opreg::Ctx ctx;
  ctx.Actor = actor;
  ctx.Log = [&](const std::string& l) { r.logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { r.warns.push_back(l); };
  r.result = op->Invoke(ctx, *params);
  return r;
}

// Standard input comes from `text` for the life of the object.
class Stdin {
 public:
  explicit Stdin(const std::string& text) : saved_(::dup(0)) {
    int p[2];
    if (::pipe(p) != 0) return;
    (void)!::write(p[1], text.data(), text.size());
    ::close(p[1]);
    ::dup2(p[0], 0);
    ::close(p[0]);
  }
  ~Stdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

class AccountSSH : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::EnterPrivateNode({"/root", "/run/sshd"}, skip_)) return;
    paths::SetRootForTesting("");
    for (const char* u : {"carol", "resel", "cust", "other"}) {
      (void)sys::RunQ("userdel", {"-r", u});
      if (base::Error err = sys::RunQ("useradd", {"--create-home", "--shell", "/bin/sh", u})) {
        skip_ = err.Message();
        return;
      }
    }
    ::mkdir("/root/keys", 0700);
    for (const char* name : {"a", "b"}) {
      std::string path = std::string("/root/keys/") + name;
      std::filesystem::remove(path);
      std::filesystem::remove(path + ".pub");
      if (base::Error err =
              sys::RunQ("ssh-keygen", {"-q", "-N", "", "-t", "ed25519", "-C", std::string(name) + "@laptop", "-f", path})) {
        skip_ = err.Message();
        return;
      }
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    paths::SetRootForTesting("");
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    registerSSHKeys();
    lifecycle::SetStep(lifecycle::Step::SSH, [](lifecycle::ReconcileInput&) {
      reconciles++;
      return base::Error{};
    });
    testing::FillReconcileSteps();
    reconciles = 0;
    for (const auto& e : std::filesystem::directory_iterator("/etc/kelvra")) std::filesystem::remove_all(e.path());
    testing::WriteFile("/etc/kelvra/node.yaml", "hostname: n1.host.test\nroles: []\n");
    account("carol", "user", "", "shell");
    account("resel", "reseller", "", "");
    account("cust", "user", "resel", "sftp");
    account("other", "user", "", "");
  }
  void TearDown() override {
    lifecycle::SetStep(lifecycle::Step::SSH, nullptr);
    opreg::ResetRegistryForTesting();
  }
  static void account(const char* name, const char* type, const char* owner, const char* ssh) {
    state::Account a;
    a.Username = name;
    a.Type = type;
    a.Owner = owner;
    a.State = "active";
    a.SSH = ssh;
    ASSERT_TRUE(a.Save());
  }
  static std::string pub(const char* name) {
    return std::string(textfmt::TrimSpace(testing::ReadFile(std::string("/root/keys/") + name + ".pub")));
  }
  static std::string fingerprint(const char* name) {
    return ParseSSHPublicKey(pub(name)).value().Fingerprint;
  }
  state::Account load(const char* name) { return state::LoadAccount(name).value(); }

  static inline std::string skip_;
};

TEST_F(AccountSSH, AddTwiceUpdateAndRemove) {
  Ran r = run({"sshkey", "add", "--account", "carol", "--file", "/root/keys/a.pub"});
  ASSERT_TRUE(r.result) << r.Error();
  const std::string fp = fingerprint("a");
  EXPECT_THAT(r.logs, ElementsAre("key a@laptop (" + fp + ") added for carol"));
  EXPECT_EQ(reconciles, 1);
  ASSERT_EQ(r.View().Keys.size(), 1u);
  const std::string added = r.View().Keys[0].AddedAt;
  EXPECT_FALSE(added.empty());

  // The same key again, from standard input: nothing saved, no reconcile.
  {
    Stdin in(pub("a") + "\n");
    r = run({"sshkey", "add", "--account", "carol"});
  }
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_THAT(r.logs, ElementsAre("key " + fp + " is already present for carol as \"a@laptop\""));
  EXPECT_EQ(reconciles, 1);

  // A new restriction: updated in place, the time it was added kept.
  ::sleep(1);
  r = run({"sshkey", "add", "--account", "carol", "--file", "/root/keys/a.pub", "--from", "192.0.2.0/24",
           "--label", "desk"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_THAT(r.logs, ElementsAre("key " + fp + " is already present for carol; updating its label and restrictions",
                                  "key desk (" + fp + ") added for carol"));
  ASSERT_EQ(r.View().Keys.size(), 1u);
  EXPECT_EQ(r.View().Keys[0].AddedAt, added);
  EXPECT_EQ(r.View().Keys[0].From, "192.0.2.0/24");
  EXPECT_EQ(r.View().Keys[0].Label, "desk");
  // Without --label it takes its comment again.
  r = run({"sshkey", "add", "--account", "carol", "--file", "/root/keys/a.pub", "--from", "192.0.2.0/24"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.View().Keys[0].Label, "a@laptop");
  EXPECT_EQ(reconciles, 3);

  ASSERT_TRUE(run({"sshkey", "add", "--account", "carol", "--file", "/root/keys/b.pub"}).result);
  const std::string fpb = fingerprint("b");
  struct Case {
    Strings flags;
    std::string code, message;
  } refused[] = {
      {{}, "parameter_required/label", "name the key to remove: --label <name> or --fingerprint <SHA256:…>"},
      {{"--fingerprint", fp.substr(7)}, "not_found/label", "carol has no key matching that label or fingerprint"},
      {{"--label", "b@laptop", "--fingerprint", fp}, "conflict/label", "--label and --fingerprint name two different keys"},
  };
  for (const Case& c : refused) {
    Strings w = {"sshkey", "remove", "--account", "carol"};
    w.insert(w.end(), c.flags.begin(), c.flags.end());
    r = run(w);
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Error(), c.message);
  }
  std::string lower = fp;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  r = run({"sshkey", "remove", "--account", "carol", "--fingerprint", lower});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_THAT(r.logs, ElementsAre("key a@laptop (" + fp + ") removed from carol"));
  r = run({"sshkey", "remove", "--account", "carol", "--label", "b@laptop", "--fingerprint", fpb});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_TRUE(r.View().Keys.empty());
  EXPECT_EQ(reconciles, 6);
}

TEST_F(AccountSSH, Refusals) {
  const std::string badShell = "/bin/sh\nroot:shell:no:/bin/bash";
  struct Case {
    std::string name;
    Strings words;
    std::string actor = "cli";
    std::string code, message;
  } cases[] = {
      {"no account named", {"ssh", "show"}, "cli", "parameter_required/account", "name the account: --account <user>"},
      {"a file through the API", {"sshkey", "add", "--account", "nobody", "--file", "-"}, "cli", "", ""},
      {"a missing --file", {"sshkey", "add", "--account", "carol", "--file", "/nope.pub"}, "cli", "not_found/key_file",
       "open /nope.pub: no such file or directory"},
      {"an empty --file", {"sshkey", "add", "--account", "carol", "--file", "/root/keys/empty"}, "cli",
       "invalid_parameter/key", "no public key given"},
      {"a bad --from", {"sshkey", "add", "--account", "carol", "--file", "/root/keys/a.pub", "--from", "x/99"}, "cli",
       "invalid_parameter/from", ""},
      {"a relative shell", {"ssh", "enable", "--account", "carol", "--shell", "bin/bash"}, "cli",
       "invalid_parameter/shell", "--shell takes an absolute path, e.g. /bin/bash"},
      {"a shell with a line feed", {"ssh", "enable", "--account", "carol", "--shell", badShell}, "cli",
       "invalid_parameter/shell", "--shell takes an absolute path, e.g. /bin/bash"},
      {"a shell not installed", {"ssh", "enable", "--account", "carol", "--shell", "/bin/nosuchsh"}, "cli",
       "not_found/shell", "/bin/nosuchsh is not installed on this node"},
      {"an account user enables", {"ssh", "enable"}, "user:carol", "forbidden/",
       "only an administrator can change an account's SSH access"},
      {"an account user disables", {"ssh", "disable"}, "user:carol", "forbidden/",
       "only an administrator can change an account's SSH access"},
      {"another's keys", {"sshkey", "list", "--account", "other"}, "user:carol", "forbidden/account",
       "account \"other\" is not yours"},
      {"a bad account name", {"sshkey", "list", "--account", "Bad!"}, "cli", "invalid_parameter/account",
       "invalid account name \"Bad!\" (3-16 chars, a-z0-9, must start with a letter)"},
  };
  testing::WriteFile("/root/keys/empty", "");
  const std::string before = testing::ReadFile("/etc/kelvra/accounts/carol.yaml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r;
    if (c.name == "a file through the API") {
      // What the API hands over: key_file set, no hook in between.
      opreg::Ctx ctx;
      ctx.Actor = c.actor;
      r.result = opreg::Lookup("sshkey.add")->Invoke(ctx, base::Any::Of(SSHKeyAddParams{.Account = "nobody", .File = "/etc/shadow"}));
      EXPECT_EQ(r.Code(), "invalid_parameter/key_file");
      EXPECT_EQ(r.Error(), "key_file is a command-line convenience; send the key itself in \"key\"");
      continue;
    }
    r = run(c.words, c.actor);
    EXPECT_EQ(r.Code(), c.code);
    if (!c.message.empty()) { EXPECT_EQ(r.Error(), c.message); }
  }
  EXPECT_EQ(testing::ReadFile("/etc/kelvra/accounts/carol.yaml"), before);
  EXPECT_TRUE(ListSSHKeys("carol").value().empty());
  EXPECT_EQ(reconciles, 0);
  {
    Stdin in(" \n");
    Ran r = run({"sshkey", "add", "--account", "carol"});
    EXPECT_EQ(r.Code(), "parameter_required/key");
    EXPECT_EQ(r.Error(),
              "give the public key on stdin or with --file: kelvctl sshkey add --account <u> < ~/.ssh/id_ed25519.pub");
  }
}

TEST_F(AccountSSH, LevelsAndTheView) {
  // Without keys.
  Ran r = run({"ssh", "show", "--account", "other"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.View().Text(),
            "account       other\n"
            "ssh access    off\n"
            "login shell   /bin/sh\n"
            "keys in       /home/other/.ssh/authorized_keys\n"
            "\n"
            "no keys");
  EXPECT_THAT(base::ToJSON(r.View()), HasSubstr("\"keys\":[]"));
  EXPECT_FALSE(r.View().Caged);

  // A key for an account whose access is off: stored, and warned about.
  r = run({"sshkey", "add", "--account", "other", "--file", "/root/keys/a.pub", "--command", "/usr/bin/rsync"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_THAT(r.warns, ElementsAre("warning: SSH access for other is off, so this key does nothing until `kelvctl ssh "
                                   "enable --account other`"));
  r = run({"ssh", "show", "--account", "other"});
  const std::string fp = fingerprint("a");
  EXPECT_EQ(r.View().Text(),
            "account       other\n"
            "ssh access    off  (1 key(s) on file, all ignored)\n"
            "login shell   /bin/sh\n"
            "keys in       /home/other/.ssh/authorized_keys\n"
            "\n"
            "LABEL                FINGERPRINT                                          TYPE         RESTRICTIONS\n" +
                base::Sprintf("%-20s %-52s %-12s %s", "a@laptop", fp, "ed25519/256", "command /usr/bin/rsync"));

  // On, with no shell of its own: /bin/bash; sftp keeps the shell set.
  r = run({"ssh", "enable", "--account", "other"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_THAT(r.logs, ElementsAre("SSH access for other is now on, with shell /bin/bash"));
  EXPECT_TRUE(r.warns.empty());
  EXPECT_EQ(r.View().Access, "shell");
  EXPECT_EQ(r.View().Shell, "/bin/bash");
  r = run({"ssh", "enable", "--account", "carol", "--sftp-only", "--shell", "/bin/sh"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_THAT(r.logs, ElementsAre("SSH access for carol is now file transfer only"));
  EXPECT_THAT(r.warns, ElementsAre("warning: carol has no SSH key yet, so nothing can log in (kelvctl sshkey add "
                                   "--account carol < key.pub)"));
  EXPECT_EQ(load("carol").SSH, "sftp");
  EXPECT_EQ(load("carol").Shell, "/bin/sh");
  EXPECT_THAT(r.View().Text(), HasSubstr("ssh access    sftp  (file transfer only; an interactive shell is refused)\n"));
  EXPECT_EQ(r.View().Shell, "");  // shown only with a shell

  // Off again: the shell and the keys stay.
  r = run({"ssh", "disable", "--account", "other"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_THAT(r.logs, ElementsAre("SSH access for other is off; its keys stay on file"));
  EXPECT_EQ(load("other").Shell, "/bin/bash");
  EXPECT_EQ(r.View().Keys.size(), 1u);
  r = run({"ssh", "disable", "--account", "other", "--keep-sftp"});
  EXPECT_THAT(r.logs, ElementsAre("SSH access for other is now file transfer only; its keys stay on file"));
  EXPECT_EQ(reconciles, 5);

  // The cage follows the node's isolation mode.
  testing::WriteFile("/etc/kelvra/node.yaml", "hostname: n1.host.test\nroles: []\nisolation: basic\n");
  EXPECT_TRUE(run({"ssh", "show", "--account", "other"}).View().Caged);
  EXPECT_FALSE(run({"ssh", "show", "--account", "resel"}).View().Caged);  // off
}

TEST_F(AccountSSH, AccountUsersAndResellers) {
  // Own keys, without naming the account.
  Ran r = run({"sshkey", "add", "--file", "/root/keys/a.pub"}, "user:carol");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.View().Account, "carol");
  EXPECT_EQ(run({"sshkey", "list"}, "user:carol").View().Keys.size(), 1u);
  EXPECT_EQ(run({"ssh", "show", "--account", "carol"}, "user:carol").View().Access, "shell");
  r = run({"sshkey", "remove", "--label", "a@laptop"}, "user:carol");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_TRUE(r.View().Keys.empty());
  // A reseller on its customer's keys.
  r = run({"sshkey", "add", "--account", "cust", "--file", "/root/keys/b.pub"}, "user:resel");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(ListSSHKeys("cust").value().size(), 1u);
  EXPECT_EQ(run({"sshkey", "list", "--account", "carol"}, "user:resel").Code(), "forbidden/account");
  // Which operations the account socket offers.
  for (const char* name : {"sshkey.add", "sshkey.list", "sshkey.remove", "ssh.show"})
    EXPECT_TRUE(opreg::Lookup(name)->AllowsRole("user")) << name;
  for (const char* name : {"ssh.enable", "ssh.disable"}) EXPECT_FALSE(opreg::Lookup(name)->AllowsRole("user")) << name;
}

// The real command line: its input hook reads --file and standard input in
// the calling process. The first add runs through the invoker (its reconcile
// is the counting one); the binary's adds find the key present, so they run
// no reconcile of the machine.
TEST_F(AccountSSH, CommandLine) {
  const std::string kelvctl = testing::BuildDir() + "/src/app/kelvctl";
  if (::access(kelvctl.c_str(), X_OK) != 0) GTEST_SKIP() << "no kelvctl at " << kelvctl;
  ASSERT_TRUE(run({"sshkey", "add", "--account", "carol", "--file", "/root/keys/a.pub"}).result);
  const std::string fp = fingerprint("a");
  const std::string present = "[kelvra] key " + fp + " is already present for carol as \"a@laptop\"\n";
  auto byFile = sys::RunInput("", kelvctl, {"sshkey", "add", "--account", "carol", "--file", "/root/keys/a.pub"});
  ASSERT_TRUE(byFile) << byFile.error().Message();
  EXPECT_THAT(*byFile, HasSubstr(present));
  auto byStdin = sys::RunInput(pub("a") + "\n", kelvctl, {"sshkey", "add", "--account", "carol"});
  ASSERT_TRUE(byStdin) << byStdin.error().Message();
  EXPECT_THAT(*byStdin, HasSubstr(present));
  auto empty = sys::RunInput("  \n", kelvctl, {"sshkey", "add", "--account", "carol"});
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(),
              HasSubstr("give the public key on stdin or with --file: kelvctl sshkey add --account <u> < "
                        "~/.ssh/id_ed25519.pub"));
  auto missing = sys::RunInput("", kelvctl, {"sshkey", "add", "--account", "carol", "--file", "/root/keys/none"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("open /root/keys/none: no such file or directory"));
  auto show = sys::Output(kelvctl, {"ssh", "show", "--account", "carol"});
  ASSERT_EQ(show.err, nullptr) << show.text;
  EXPECT_EQ(show.text, run({"ssh", "show", "--account", "carol"}).View().Text());
}

// The account socket for real: `kelvctl user serve` as root, and the command
// line of the unix users carol and resel, whose key files only they can read.
// The server's reconcile is the machine's own; there is no systemd here, so a
// stand-in systemctl that answers success goes first on its PATH, and the
// server runs in a network namespace of its own. A stand-in virt-what finds
// no hypervisor: without one each reconcile would try to install it and
// wait out apt's lookups in the namespace, seconds a change.
TEST_F(AccountSSH, OverTheAccountSocket) {
  const std::string kelvctl = testing::BuildDir() + "/src/app/kelvctl";
  if (::access(kelvctl.c_str(), X_OK) != 0) GTEST_SKIP() << "no kelvctl at " << kelvctl;
  sys::StandIns bin;
  bin.Add("systemctl", "exit 0");
  bin.Add("virt-what", "exit 0");
  ASSERT_EQ(sys::RunQ("sh", {"-c", "mountpoint -q /run/kelvra || { mkdir -p /run/kelvra && mount -t tmpfs tmpfs "
                                   "/run/kelvra; }; rm -f /run/kelvra/user.sock"}),
            nullptr);
  // In a network namespace of its own, so nothing its reconcile runs reaches the machine's network.
  auto started = sys::Output("sh", {"-c", "unshare -n " + kelvctl + " user serve >/tmp/user-serve.log 2>&1 & echo $!"});
  ASSERT_EQ(started.err, nullptr);
  const pid_t server = std::atoi(started.text.c_str());
  ASSERT_GT(server, 0);
  struct stopper {
    pid_t pid;
    ~stopper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{server};
  for (int i = 0; i < 100 && ::access("/run/kelvra/user.sock", F_OK) != 0; i++) ::usleep(50'000);
  ASSERT_EQ(::access("/run/kelvra/user.sock", F_OK), 0) << testing::ReadFile("/tmp/user-serve.log");
  for (const char* u : {"carol", "resel"}) {
    const std::string file = std::string("/home/") + u + "/key.pub";
    testing::WriteFile(file, pub(u[0] == 'c' ? "a" : "b") + "\n");
    ASSERT_EQ(sys::RunQ("chown", {std::string(u) + ":", file}), nullptr);
    ::chmod(file.c_str(), 0600);
  }
  auto as = [&](const char* user, Strings words) {
    Strings args = {std::string("--reuid=") + user, std::string("--regid=") + user, "--init-groups", kelvctl};
    args.insert(args.end(), words.begin(), words.end());
    sys::Command cmd{.program = "setpriv", .args = args};
    cmd.out = sys::Stream::Capture;
    cmd.err = sys::Stream::Merge;
    sys::Completed c = sys::Execute(cmd);
    return sys::Captured{c.out, c.err};
  };
  auto r = as("carol", {"sshkey", "add", "--file", "/home/carol/key.pub"});
  EXPECT_EQ(r.err, nullptr) << r.text;
  EXPECT_THAT(r.text, HasSubstr("key a@laptop (" + fingerprint("a") + ") added for carol")) << r.text;
  ASSERT_EQ(ListSSHKeys("carol").value().size(), 1u);
  r = as("carol", {"sshkey", "list"});
  ASSERT_EQ(r.err, nullptr) << r.text;
  EXPECT_THAT(r.text, HasSubstr("a@laptop"));
  r = as("carol", {"ssh", "show"});
  ASSERT_EQ(r.err, nullptr) << r.text;
  EXPECT_THAT(r.text, HasSubstr("account       carol\nssh access    shell\n"));
  for (const char* word : {"enable", "disable"}) {
    r = as("carol", {"ssh", word});
    EXPECT_NE(r.err, nullptr) << word << ": " << r.text;
  }
  EXPECT_EQ(load("carol").SSH, "shell");
  r = as("resel", {"sshkey", "add", "--account", "cust", "--file", "/home/resel/key.pub"});
  EXPECT_EQ(r.err, nullptr) << r.text;
  EXPECT_THAT(r.text, HasSubstr("added for cust")) << r.text;
  EXPECT_EQ(ListSSHKeys("cust").value().size(), 1u);
  r = as("carol", {"sshkey", "remove", "--label", "a@laptop"});
  EXPECT_TRUE(ListSSHKeys("carol").value().empty()) << r.text;
}

}  // namespace
}  // namespace kelvra::ssh
