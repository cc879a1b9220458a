// The account operations with the real useradd, usermod, userdel and chmod,
// in the private node of account_testing.hpp. This machine has no kernel
// quota support, so quotaon and setquota are stand-ins that record their
// calls (as is systemctl, which nothing here should need).
#include "account/account.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "account/account_testing.hpp"
#include "account/homes.hpp"
#include "account/leftovers.hpp"
#include "account/removal.hpp"
#include "account/site_work.hpp"
#include "account/staging.hpp"
#include "account/uids.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "cli/params.hpp"
#include "homedoor/door.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/domain.hpp"
#include "state/store.hpp"
#include "sys/account.hpp"
#include "sys/run.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/entry_exists.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/undo.hpp"
#include "apps/records.hpp"
#include "apps/register.hpp"
#include "git/register.hpp"
#include "mailbox/register.hpp"
#include "ssh/register.hpp"
#include "telemetry/register.hpp"
#include "userbackup/register.hpp"
#include "webapps/register.hpp"
#include "wpupdate/register.hpp"
#include "zone/register.hpp"

namespace kelvra::account {
namespace {

using kelvra::testing::EntryExists;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

struct Ran {
  base::Result<base::Any> result;
  std::vector<std::string> logs, warns;
  std::string Error() const { return result ? "" : result.error().Message(); }
  std::string Code() const {
    auto* f = result ? nullptr : base::As<opreg::Failure>(result.error());
    return f ? f->Code + "/" + f->Field : "";
  }
  const AccountView& View() const { return *result->Get<AccountView>(); }
};

// The command line's words, through the registry as the dispatcher binds
// them.
Ran run(const std::vector<std::string>& w) {
  const opreg::Op* op = opreg::LookupCommand(w[0] + " " + w[1]);
  if (!op) return {base::Fail(base::New("no operation " + w[0] + " " + w[1]))};
  Ran r{base::Fail(base::New("not run"))};
  auto params = cli::ParseCLI(*op, std::vector<std::string>(w.begin() + 2, w.end()));
  if (!params) {
    r.result = base::Fail(params.error());
    return r;
  }
  opreg::Ctx ctx;
  ctx.Actor = "cli";
  ctx.Log = [&](const std::string& l) { r.logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { r.warns.push_back(l); };
  r.result = op->Invoke(ctx, *params);
  return r;
}

// Words separated by blanks.
Ran run(const std::string& words) {
  std::vector<std::string> w;
  for (size_t i = 0; i < words.size();) {
    size_t j = words.find(' ', i);
    if (j == std::string::npos) j = words.size();
    if (j > i) w.push_back(words.substr(i, j - i));
    i = j + 1;
  }
  return run(w);
}

bool userExists(const std::string& name) { return sys::userIDs(name).has_value(); }

int& reconciles() {
  static int n = 0;
  return n;
}

using testing::modeOf;

class Accounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::InPrivateNode()) return;
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    registerAccounts();
    zone::registerAccountHooks();
    mailbox::registerAccountHooks();
    webapps::registerAccountHooks();
    userbackup::registerAccountHooks();
    telemetry::registerAccountHooks();
    git::registerAccountHooks();
    wpupdate::registerAccountHooks();
    apps::registerAccountHooks();
    ssh::registerAccountHooks();
    removalSteps().Databases = &recordDrop;
    standins_ = new sys::StandIns;
    standins_->Add("quotaon", "echo \"quotaon $*\" >>\"$LOG\"; echo 'user quota on / (/dev/vda1) is on'");
    standins_->Add("setquota", "echo \"setquota $*\" >>\"$LOG\"");
    standins_->Add("systemctl", "echo \"systemctl $*\" >>\"$LOG\"");
    standins_->Add("mysql", "echo \"mysql $*\" >>\"$LOG\"");
  }
  static void TearDownTestSuite() {
    delete standins_;
    standins_ = nullptr;
  }
  void SetUp() override {
    if (!testing::InPrivateNode()) GTEST_SKIP() << testing::SkipReason();
    kelvra::testing::FillReconcileSteps();
    node("web");
    ::truncate(standins_->Log().c_str(), 0);
    dropped().clear();
  }
  void TearDown() override {
    lifecycle::SetStep(lifecycle::Step::Network, nullptr);
    if (!testing::InPrivateNode()) return;
    // Every test leaves the node without accounts.
    for (const auto& n : state::ListYAMLNames(paths::Etc() + "/accounts").value_or(std::vector<std::string>{})) {
      (void)sys::RunQ("userdel", {"--remove", n});
      ::unlink((paths::Etc() + "/accounts/" + n + ".yaml").c_str());
    }
    std::filesystem::remove_all(paths::Etc() + "/domains");
  }
  static void node(const std::string& roles) {
    std::string yaml = "hostname: n1.host.test\nroles:\n";
    for (size_t i = 0; i < roles.size();) {
      size_t j = roles.find(',', i);
      if (j == std::string::npos) j = roles.size();
      yaml += "    - " + roles.substr(i, j - i) + "\n";
      i = j + 1;
    }
    WriteFile(paths::Etc() + "/node.yaml", yaml);
  }
  static std::vector<std::string>& dropped() {
    static std::vector<std::string> d;
    return d;
  }
  static base::Error recordDrop(std::string_view account) {
    dropped().emplace_back(account);
    return nullptr;
  }
  std::string calls() const { return standins_->Calls(); }
  // The password field of the user's shadow entry.
  static std::string passwordOf(const std::string& user) {
    std::string s = "\n" + ReadFile("/etc/shadow");
    size_t p = s.find("\n" + user + ":");
    if (p == std::string::npos) return "?";
    p += user.size() + 2;
    return s.substr(p, s.find(':', p) - p);
  }

  static sys::StandIns* standins_;
};
sys::StandIns* Accounts::standins_ = nullptr;

TEST_F(Accounts, AddMakesTheUserTheHomeTheQuotaAndTheRecord) {
  Ran r = run("account add alice1");
  ASSERT_TRUE(r.result) << r.Error();
  auto ids = sys::userIDs("alice1");
  ASSERT_TRUE(ids);
  // The home is the web server's to pass through and nobody else's.
  auto web = sys::groupID("www-data");
  ASSERT_TRUE(web);
  struct Want {
    std::string path;
    mode_t mode;
    int gid;
  };
  for (const Want& w : {Want{"/home/alice1", 0710, *web}, Want{"/home/alice1/domains", 0755, ids->gid},
                        Want{"/home/alice1/tmp", 0700, ids->gid}, Want{"/home/alice1/logs", 0755, ids->gid}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid) << w.path;
    EXPECT_EQ(static_cast<int>(st.st_gid), w.gid) << w.path;
  }
  EXPECT_NE(ReadFile("/etc/passwd").find("alice1:x:" + std::to_string(ids->uid) + ":" + std::to_string(ids->gid) +
                                         "::/home/alice1:/usr/sbin/nologin\n"),
            std::string::npos);
  EXPECT_EQ(calls(), "quotaon -up /\nsetquota -u alice1 9961472 10485760 972800 1024000 /\n");
  auto a = state::LoadAccount("alice1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Type, "user");
  EXPECT_EQ(a->State, "active");
  EXPECT_EQ(a->Limits.CPUPercent, 100);
  EXPECT_EQ(a->Limits.MemoryMB, 1024);
  EXPECT_EQ(a->Limits.TasksMax, 100);
  EXPECT_EQ(a->Limits.IOWeight, 100);
  EXPECT_EQ(a->Limits.DiskMB, 10240);
  EXPECT_EQ(a->Limits.Inodes, 1024000);
  EXPECT_EQ(a->Limits.PHPWorkers, 10);
  auto created = base::ParseRFC3339(a->CreatedAt);
  ASSERT_TRUE(created) << a->CreatedAt;
  EXPECT_EQ(created->OffsetSeconds(), base::Time::Now().OffsetSeconds());
  EXPECT_EQ(r.logs, std::vector<std::string>{"account alice1 created (type user, cpu 100%, mem 1024 MB, disk 10240 MB)"});
  EXPECT_EQ(base::ToJSON(r.View()),
            R"({"username":"alice1","type":"user","state":"active","owner":"","cpu_percent":100,"memory_mb":1024,)"
            R"("disk_mb":10240,"inodes":1024000,"php_workers":10,"brand":"default"})");
}

TEST_F(Accounts, RefusalsChangeNothing) {
  ASSERT_TRUE(run("account add bob1").result);
  ASSERT_TRUE(run("account add res1 --type user").result);
  WriteFile(paths::Etc() + "/domains/bob.test.yaml", "name: bob.test\naccount: bob1\nphp: \"83\"\n");
  const std::string passwd = ReadFile("/etc/passwd"), record = ReadFile(paths::Etc() + "/accounts/bob1.yaml");
  ::truncate(standins_->Log().c_str(), 0);
  struct Refusal {
    std::string words, code, message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"account add bob1", "account_exists/account", "account \"bob1\" already exists"},
           {"account add carl1 --owner nobody1", "not_found/", "account \"nobody1\" does not exist"},
           {"account add carl1 --owner res1", "invalid_owner/owner", "owner \"res1\" is not a reseller or admin"},
           {"account add carl1 --disk 9223372036854775807", "invalid_parameter/disk_mb",
            "disk limit 9223372036854775807 MB is too large for a disk quota"},
           {"account limits bob1", "parameter_required/cpu_percent", "name at least one limit to change"},
           {"account limits bob1 --disk 9007199254740993", "invalid_parameter/disk_mb",
            "disk limit 9007199254740993 MB is too large for a disk quota"},
           {"account limits nobody1 --cpu 5", "not_found/", "account \"nobody1\" does not exist"},
           {"account suspend nobody1", "not_found/", "account \"nobody1\" does not exist"},
           {"account remove bob1 --force", "account_has_domains/",
            "account still has domain bob.test — remove all domains first"},
           {"account remove res1", "force_required/force",
            "use --force to permanently remove account res1 including its home directory"},
       }) {
    SCOPED_TRACE(c.words);
    Ran r = run(c.words);
    EXPECT_EQ(r.Error(), c.message);
    if (c.code != "not_found/") { EXPECT_EQ(r.Code(), c.code); }
    EXPECT_TRUE(r.warns.empty());
  }
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
  EXPECT_EQ(ReadFile(paths::Etc() + "/accounts/bob1.yaml"), record);
  EXPECT_FALSE(userExists("carl1"));
  EXPECT_FALSE(state::LoadAccount("carl1"));
  EXPECT_EQ(modeOf("/home/bob1"), 0710u);
  EXPECT_EQ(modeOf("/home/res1"), 0710u);
  EXPECT_EQ(calls(), "");
}

// A home left open by an older node is closed by the next reconcile, under
// the group of whichever web server the node runs; a home the administrator
// gave to someone else is left alone.
TEST_F(Accounts, TheReconcileClosesEveryHome) {
  ASSERT_TRUE(run("account add open1").result);
  ASSERT_TRUE(run("account add root1").result);
  auto ids = sys::userIDs("open1");
  ASSERT_TRUE(ids);
  ASSERT_EQ(::chown("/home/open1", static_cast<uid_t>(ids->uid), static_cast<gid_t>(ids->gid)), 0);
  ASSERT_EQ(::chmod("/home/open1", 0711), 0);
  ASSERT_EQ(::chown("/home/root1", 0, 0), 0);
  ASSERT_EQ(::chmod("/home/root1", 0755), 0);
  auto accounts = state::ListAccounts();
  ASSERT_TRUE(accounts);
  std::vector<std::string> warned;
  opreg::Ctx ctx;
  ctx.Warn = [&warned](const std::string& line) { warned.push_back(line); };
  struct stat st {};
  for (const char* webserver : {"nginx", "litespeed"}) {
    SCOPED_TRACE(webserver);
    state::NodeState node;
    node.Webserver = webserver;
    reconcileHomes(ctx, node, *accounts);
    EXPECT_TRUE(warned.empty());
    ASSERT_EQ(::lstat("/home/open1", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0710u);
    EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);
    EXPECT_EQ(static_cast<int>(st.st_gid), *sys::groupID(webServerGroupFor(webserver)));
    EXPECT_EQ(modeOf("/home/root1"), 0755u);
  }
}

TEST_F(Accounts, LimitsDeriveInodesFromTheDisk) {
  ASSERT_TRUE(run("account add lim1 --cpu 150 --mem 512 --disk 2048 --php-workers 4").result);
  auto stored = [] { return state::LoadAccount("lim1")->Limits; };
  EXPECT_EQ(stored().Inodes, 204800);
  ASSERT_TRUE(run("account add lim2 --disk 100 --inodes 7").result);
  EXPECT_EQ(state::LoadAccount("lim2")->Limits.Inodes, 7);
  struct Row {
    std::string flags;
    int64_t cpu, mem, disk, inodes, php;
    std::string setquota, log;
  };
  for (const Row& row : std::vector<Row>{
           {"--cpu 200", 200, 512, 2048, 204800, 4, "setquota -u lim1 1991680 2097152 194560 204800 /",
            "limits of lim1 set to cpu 200%, mem 512 MB, disk 2048 MB, 204800 inodes, 4 php workers"},
           {"--disk 1", 200, 512, 1, 100, 4, "setquota -u lim1 0 1024 95 100 /",
            "limits of lim1 set to cpu 200%, mem 512 MB, disk 1 MB, 100 inodes (derived from the disk, 100 per MB), "
            "4 php workers"},
           {"--disk 10240 --inodes 1024000 --mem 0", 200, 512, 10240, 1024000, 4,
            "setquota -u lim1 9961472 10485760 972800 1024000 /",
            "limits of lim1 set to cpu 200%, mem 512 MB, disk 10240 MB, 1024000 inodes, 4 php workers"},
           {"--inodes 33 --php-workers 9", 200, 512, 10240, 33, 9, "setquota -u lim1 9961472 10485760 31 33 /",
            "limits of lim1 set to cpu 200%, mem 512 MB, disk 10240 MB, 33 inodes, 9 php workers"},
       }) {
    SCOPED_TRACE(row.flags);
    ::truncate(standins_->Log().c_str(), 0);
    Ran r = run("account limits lim1 " + row.flags);
    ASSERT_TRUE(r.result) << r.Error();
    state::Limits l = stored();
    EXPECT_EQ((std::vector<int64_t>{l.CPUPercent, l.MemoryMB, l.DiskMB, l.Inodes, l.PHPWorkers}),
              (std::vector<int64_t>{row.cpu, row.mem, row.disk, row.inodes, row.php}));
    EXPECT_EQ(calls(), "quotaon -up /\n" + row.setquota + "\n");
    EXPECT_EQ(r.logs, std::vector<std::string>{row.log});
  }
}

TEST(QuotaFigures, Table) {
  struct Row {
    int64_t disk, inodes;
    std::array<int64_t, 4> want;
  };
  for (const Row& r : {Row{10240, 1024000, {9961472, 10485760, 972800, 1024000}}, Row{1, 100, {0, 1024, 95, 100}},
                       Row{99, 1, {96256, 101376, 0, 1}},
                       Row{1, INT64_MAX, {0, 1024, INT64_MAX / 100 * 95 + INT64_MAX % 100 * 95 / 100, INT64_MAX}}}) {
    state::Limits l{};
    l.DiskMB = r.disk;
    l.Inodes = r.inodes;
    auto f = quotaFigures(l);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, r.want) << r.disk << " " << r.inodes;
  }
  state::Limits big{};
  big.DiskMB = INT64_MAX / 1024 + 1;
  EXPECT_FALSE(quotaFigures(big));
}

TEST_F(Accounts, QuotaIsLeftAloneWhileQuotasAreOff) {
  sys::StandIns off;
  off.Add("quotaon", "echo 'quotaon: Cannot find mountpoint'; exit 1");
  off.Add("setquota", "echo \"setquota $*\" >>\"$LOG\"");
  ASSERT_TRUE(run("account add noq1").result);
  EXPECT_EQ(off.Calls(), "");
  EXPECT_FALSE(QuotaActive());
}

// The node write lock never waits for an application's update of one of her
// sites: suspending or unsuspending her refuses while it runs, and changes
// nothing.
TEST_F(Accounts, HerStateStaysWhileAnApplicationOfHersChanges) {
  ASSERT_TRUE(run("account add sus2").result);
  ASSERT_FALSE(apps::appRegistryUpdate([](apps::AppRegistry& reg) -> base::Result<bool> {
    reg.Attach({.ID = "phpbb:s2.example", .App = "phpbb", .Domain = "s2.example", .Account = "sus2"},
               base::Time::Unix(1765000000, 0));
    return true;
  }));
  const SiteWorkFn saved = siteWorkCheck();
  siteWorkCheck() = &apps::appRefuseWhileChanging;
  {
    auto held = apps::appLockInstallation("phpbb:s2.example");
    ASSERT_TRUE(held);
    Ran r = run("account suspend sus2");
    EXPECT_EQ(r.Error(), "an install, update or restore of phpbb:s2.example is running; suspend the account once it "
                         "is done");
    EXPECT_EQ(state::LoadAccount("sus2")->State, "active");
  }
  Ran r = run("account suspend sus2");
  EXPECT_TRUE(r.result) << r.Error();
  siteWorkCheck() = saved;
}

TEST_F(Accounts, SuspendTwiceAndUnsuspendAnActiveAccount) {
  ASSERT_TRUE(run("account add sus1").result);
  node("web,mail");
  Ran r = run({"account", "suspend", "sus1", "--reason", "abuse", "--note", " late twice ", "--actor", " ops "});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.logs, (std::vector<std::string>{
                        "account sus1 → suspended (abuse)",
                        "mail is suspended too: mailboxes stop authenticating and incoming mail is rejected"}));
  EXPECT_EQ(passwordOf("sus1"), "!");  // locked (useradd gives no password at all)
  auto first = state::LoadAccount("sus1");
  ASSERT_TRUE(first && first->Suspend);
  EXPECT_EQ(first->State, "suspended");
  EXPECT_EQ(first->Suspend->Actor, "ops");
  EXPECT_EQ(first->Suspend->Note, "late twice");

  r = run("account suspend sus1 --reason payment");
  ASSERT_TRUE(r.result) << r.Error();
  auto second = state::LoadAccount("sus1");
  EXPECT_EQ(second->Suspend->Reason, "payment");
  EXPECT_EQ(second->Suspend->Actor, suspendActor(""));
  EXPECT_TRUE(base::ParseRFC3339(second->Suspend->At));
  EXPECT_EQ(r.View().SuspendReason, "payment");
  EXPECT_EQ(r.View().SuspendedBy, second->Suspend->Actor);

  node("web");
  r = run("account unsuspend sus1 --reason abuse");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.logs, std::vector<std::string>{"account sus1 → active"});
  auto third = state::LoadAccount("sus1");
  EXPECT_EQ(third->State, "active");
  EXPECT_FALSE(third->Suspend);
  EXPECT_EQ(ReadFile(paths::Etc() + "/accounts/sus1.yaml").find("suspend:"), std::string::npos);
  // usermod refuses to unlock an account without a password; that failure is
  // ignored and the account stays without a usable password.
  EXPECT_EQ(passwordOf("sus1"), "!");

  r = run("account unsuspend sus1");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.View().State, "active");
  EXPECT_EQ(run("account suspend sus1 --reason late").Error(),
            "reason: \"late\" is not one of payment, abuse, policy, customer_request, maintenance, other");
}

TEST(SuspendActor, FromTheParameterOrTheShell) {
  const char* sudo = std::getenv("SUDO_USER");
  const char* user = std::getenv("USER");
  std::string keepSudo = sudo ? sudo : "", keepUser = user ? user : "";
  EXPECT_EQ(suspendActor("  ops  "), "ops");
  setenv("SUDO_USER", "ann", 1);
  setenv("USER", "root", 1);
  EXPECT_EQ(suspendActor(" "), "ann (shell)");
  setenv("SUDO_USER", "", 1);
  EXPECT_EQ(suspendActor(""), "root (shell)");
  unsetenv("USER");
  EXPECT_EQ(suspendActor(""), "shell");
  sudo ? setenv("SUDO_USER", keepSudo.c_str(), 1) : unsetenv("SUDO_USER");
  user ? setenv("USER", keepUser.c_str(), 1) : unsetenv("USER");
}

TEST(BrandInForce, OwnerChains) {
  auto acct = [](std::string name, std::string owner, std::string brand) {
    state::Account a;
    a.Username = std::move(name);
    a.Owner = std::move(owner);
    a.Brand = std::move(brand);
    return a;
  };
  AccountTable t;
  for (auto a : {acct("own1", "", "mine"), acct("user1", "res1", ""), acct("res1", "res2", ""),
                 acct("res2", "", "acme"), acct("loopa", "loopb", ""), acct("loopb", "loopa", ""),
                 acct("selfy", "selfy", ""), acct("orph1", "gone1", ""), acct("deep1", "loopa", "")})
    t.emplace(a.Username, a);
  struct Row {
    std::string account, want;
  };
  for (const Row& r : {Row{"own1", "mine"}, Row{"user1", "acme"}, Row{"res1", "acme"}, Row{"loopa", "default"},
                       Row{"selfy", "default"}, Row{"orph1", "default"}, Row{"deep1", ""}}) {
    const state::Account& a = t.at(r.account);
    EXPECT_EQ(brandInForce(a, &t), r.want.empty() ? "default" : r.want) << r.account;
  }
  // An account not in the table still walks it.
  EXPECT_EQ(brandInForce(acct("new1", "user1", ""), &t), "acme");
}

TEST(AccountListText, ByteForByte) {
  AccountList none;
  EXPECT_EQ(none.Text(), "no accounts");
  EXPECT_EQ(base::ToJSON(none), "[]");
  AccountList two{{AccountView{.Username = "alice", .Type = "reseller", .State = "active", .Owner = "",
                               .CPUPercent = 100, .MemoryMB = 1024, .DiskMB = 10240, .Brand = "default"},
                   AccountView{.Username = "bob", .Type = "user", .State = "suspended", .Owner = "alice",
                               .CPUPercent = 50, .MemoryMB = 256, .DiskMB = 1, .Inodes = 100,
                               .SuspendReason = "payment"}}};
  EXPECT_EQ(two.Text(),
            "ACCOUNT          TYPE      STATE      OWNER     LIMITS\n"
            "alice            reseller  active               cpu 100% · mem 1024M · disk 10240M\n"
            "bob              user      suspended  alice     cpu 50% · mem 256M · disk 1M");
  EXPECT_EQ(base::ToJSON(two),
            R"([{"username":"alice","type":"reseller","state":"active","owner":"","cpu_percent":100,)"
            R"("memory_mb":1024,"disk_mb":10240,"brand":"default"},{"username":"bob","type":"user",)"
            R"("state":"suspended","owner":"alice","cpu_percent":50,"memory_mb":256,"disk_mb":1,"inodes":100,)"
            R"("suspend_reason":"payment"}])");
}

TEST_F(Accounts, ListShowsBrandsFromOneTable) {
  ASSERT_TRUE(run("account add res7 --type reseller").result);
  ASSERT_TRUE(run("account add cus7 --owner res7").result);
  auto res = state::LoadAccount("res7");
  res->Brand = "acme";
  ASSERT_TRUE(res->Save());
  Ran r = run("account list");
  ASSERT_TRUE(r.result) << r.Error();
  // The suite's node keeps the accounts of the tests before this one: only
  // this test's two are looked at, in the list's order.
  std::vector<AccountView> mine;
  for (const AccountView& v : r.result->Get<AccountList>()->Views)
    if (v.Username == "res7" || v.Username == "cus7") mine.push_back(v);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Username, "cus7");
  EXPECT_EQ(mine[0].Brand, "acme");
  EXPECT_EQ(mine[1].Brand, "acme");
  EXPECT_EQ(viewOf(*state::LoadAccount("cus7")).Brand, "acme");
}

// ---- account.remove --------------------------------------------------------

// What a removal must clear, planted for one account.
void plant(const std::string& user) {
  const std::string e = paths::Etc(), v = paths::VarLib();
  WriteFile(v + "/backup/accounts/" + user + "/db/dump.sql", "x");
  WriteFile(e + "/accounts/" + user + "/sshkeys/k1.yaml", "x");
  WriteFile(e + "/accounts/" + user + "/backup-dests/d1.yaml", "x");
  WriteFile(v + "/userbackup/" + user + ".yaml", "x");
  WriteFile(paths::At("/var/cache/kelvra/usage/" + user + ".json"), "{}");
  WriteFile(paths::Secrets() + "/webapps/pma-" + user + ".pass", "secret");
  WriteFile(paths::At("/var/spool/cron/crontabs/" + user), "* * * * * true\n");
  const std::string wp = v + "/wp/snapshots/" + user + "-20260101T000000Z-abc123";
  WriteFile(wp + "/snapshot.json", R"({"id":")" + user + R"(-20260101T000000Z-abc123","account":")" + user +
                                       R"(","root":")" + wp + R"(","created_at":"2026-01-01T00:00:00Z"})");
}

std::vector<std::string> planted(const std::string& user) {
  const std::string e = paths::Etc(), v = paths::VarLib();
  return {v + "/backup/accounts/" + user,
          e + "/accounts/" + user,
          v + "/userbackup/" + user + ".yaml",
          paths::At("/var/cache/kelvra/usage/" + user + ".json"),
          paths::Secrets() + "/webapps/pma-" + user + ".pass",
          paths::At("/var/spool/cron/crontabs/" + user),
          v + "/wp/snapshots/" + user + "-20260101T000000Z-abc123",
          "/home/" + user};
}

TEST_F(Accounts, RemoveClearsWhatTheAccountLeft) {
  node("web,db,mail");
  ASSERT_TRUE(run("account add gone2").result);
  ASSERT_TRUE(run("account add keep2").result);
  const int uid = sys::userIDs("gone2")->uid;
  for (const char* f : {"/var/log/journal/m1/user-%d.journal", "/var/log/journal/m1/user-%d@01.journal",
                        "/var/log/journal/m2/user-%d@02.journal~"})
    WriteFile(base::Sprintf(f, uid), "j");
  WriteFile(base::Sprintf("/var/log/journal/m1/user-%d0.journal", uid), "other");
  plant("gone2");
  plant("keep2");
  // A link in the staging directory to another account's files: the link
  // goes, its target stays.
  ASSERT_EQ(::symlink("/home/keep2", (paths::VarLib() + "/backup/accounts/gone2/db/escape").c_str()), 0);
  ::truncate(standins_->Log().c_str(), 0);

  Ran r = run("account remove gone2 --force");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.View().State, "removed");
  EXPECT_EQ(r.View().Type, "user");
  EXPECT_EQ(r.View().DiskMB, 10240);
  EXPECT_EQ(r.View().Brand, "default");
  EXPECT_TRUE(r.warns.empty()) << r.warns[0];
  EXPECT_EQ(r.logs, (std::vector<std::string>{
                        base::Sprintf("removed 3 journal file(s) of uid %d", uid),
                        "removed 1 restore point(s) of the account's websites and applications",
                        "account gone2 (user) removed"}));
  // The mail database's rows of the account, one statement per table, then
  // the search for its temporary sign-on logins, then the account's sign-on login.
  std::string mail;
  for (int i = 0; i < 7; i++)
    mail += "mysql --protocol=socket --default-character-set=utf8mb4 --init-command=SET SESSION "
            "lock_wait_timeout=10, innodb_lock_wait_timeout=10 kelvra_mail\n";
  EXPECT_EQ(calls(), mail +
                         "mysql --protocol=socket --default-character-set=utf8mb4 --init-command=SET SESSION "
                         "lock_wait_timeout=10, innodb_lock_wait_timeout=10 -N -B -e SELECT DISTINCT user, db FROM mysql.db "
                         "WHERE user LIKE "
                         "'kvr_sso!_%' ESCAPE '!'\n"
                         "mysql --protocol=socket --default-character-set=utf8mb4 --init-command=SET SESSION "
                         "lock_wait_timeout=10, innodb_lock_wait_timeout=10 -e DROP USER IF EXISTS 'gone2_pma'@'localhost'; "
                         "FLUSH PRIVILEGES;\n");
  EXPECT_EQ(dropped(), std::vector<std::string>{"gone2"});
  EXPECT_FALSE(userExists("gone2"));
  EXPECT_FALSE(state::LoadAccount("gone2"));
  for (const auto& p : planted("gone2")) EXPECT_FALSE(EntryExists(p)) << p;
  for (const auto& p : planted("keep2")) EXPECT_TRUE(EntryExists(p)) << p;
  EXPECT_TRUE(EntryExists(base::Sprintf("/var/log/journal/m1/user-%d0.journal", uid)));
  EXPECT_TRUE(EntryExists("/home/keep2/domains"));
}

TEST_F(Accounts, RemoveTouchesNoDatabaseOrMailWithoutTheRoles) {
  ASSERT_TRUE(run("account add plain3").result);
  ::truncate(standins_->Log().c_str(), 0);
  Ran r = run("account remove plain3 --force");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(dropped().empty());
  EXPECT_TRUE(r.warns.empty());
}

TEST_F(Accounts, RemoveOfAnAccountWhoseUserIsGone) {
  ASSERT_TRUE(run("account add lost4").result);
  ASSERT_EQ(sys::RunQ("userdel", {"lost4"}), nullptr);
  Ran r = run("account remove lost4 --force");
  ASSERT_TRUE(r.result) << r.Error();
  ASSERT_EQ(r.warns.size(), 1u);
  EXPECT_EQ(r.warns[0].rfind("warning: userdel: userdel --remove lost4: exit status 6\n", 0), 0u) << r.warns[0];
  EXPECT_FALSE(state::LoadAccount("lost4"));
}

base::Error countReconcile(lifecycle::ReconcileInput&) {
  reconciles()++;
  return nullptr;
}

TEST_F(Accounts, AFailingRecordDeletionSkipsTheReconcileAndARerunFinishes) {
  ASSERT_TRUE(run("account add ro5").result);
  lifecycle::SetStep(lifecycle::Step::Network, &countReconcile);
  reconciles() = 0;
  const std::string dir = paths::Etc() + "/accounts";
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  Ran r = run("account remove ro5 --force");
  ::umount2(dir.c_str(), MNT_DETACH);
  EXPECT_EQ(r.Error(), "remove " + dir + "/ro5.yaml: read-only file system");
  EXPECT_EQ(reconciles(), 0);
  EXPECT_TRUE(state::LoadAccount("ro5"));
  EXPECT_FALSE(userExists("ro5"));

  r = run("account remove ro5 --force");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(reconciles(), 1);
  EXPECT_FALSE(state::LoadAccount("ro5"));
}

TEST_F(Accounts, AUserdelRefusedByALiveProcessKeepsTheRecord) {
  ASSERT_TRUE(run("account add busy6").result);
  const int uid = sys::userIDs("busy6")->uid;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) == 0 && ::setuid(uid) == 0) ::execlp("sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the child runs as the user (bounded).
  for (int i = 0; i < 200; i++) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && static_cast<int>(st.st_uid) == uid) break;
    ::usleep(10000);
  }
  Ran r = run("account remove busy6 --force");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(r.Error().find("userdel --remove busy6: exit status 8"), std::string::npos) << r.Error();
  EXPECT_TRUE(r.warns.empty());
  EXPECT_TRUE(state::LoadAccount("busy6"));
  EXPECT_TRUE(userExists("busy6"));

  r = run("account remove busy6 --force");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_FALSE(userExists("busy6"));
  EXPECT_FALSE(state::LoadAccount("busy6"));
  EXPECT_FALSE(EntryExists("/home/busy6"));
}

// A chain of directories `depth` deep below dir, made by descriptor.
void makeChain(const std::string& dir, int depth) {
  int cur = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && cur >= 0; i++) {
    ASSERT_EQ(::mkdirat(cur, "d", 0755), 0);
    const int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    cur = next;
  }
  ::close(cur);
}

// A file of uid's at path.
void plantAs(const std::string& path, int uid) {
  WriteFile(path, "the account's own");
  ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0) << path;
}

// The home goes through the door however deep it is (under a descriptor
// limit far below its depth), and with it what the uid left in the places
// every user can write to; nobody else's files there are touched.
TEST_F(Accounts, RemovalTakesADeepHomeAndWhatTheUidLeftInSharedPlaces) {
  ASSERT_TRUE(run("account add deep7").result);
  const int uid = sys::userIDs("deep7")->uid;
  makeChain("/home/deep7", 3000);
  plantAs("/var/tmp/deep7-left", uid);
  plantAs("/var/mail/deep7", uid);
  plantAs("/var/tmp/someone-elses", uid + 1);
  // Wherever any user can write, not only the usual places: /run/lock, and
  // a directory someone else opened to all below a private one of theirs.
  std::filesystem::create_directories("/run/lock");
  ::chmod("/run/lock", 01777);
  plantAs("/run/lock/deep7-lock", uid);
  std::filesystem::create_directories("/var/tmp/others7/open");
  ASSERT_EQ(::chown("/var/tmp/others7", uid + 1, uid + 1), 0);
  ASSERT_EQ(::chown("/var/tmp/others7/open", uid + 1, uid + 1), 0);
  ::chmod("/var/tmp/others7/open", 0777);
  plantAs("/var/tmp/others7/open/deep7-file", uid);
  struct rlimit old {};
  ::getrlimit(RLIMIT_NOFILE, &old);
  struct rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Ran r = run("account remove deep7 --force");
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_FALSE(EntryExists("/home/deep7"));
  EXPECT_FALSE(EntryExists("/var/tmp/deep7-left"));
  EXPECT_FALSE(EntryExists("/var/mail/deep7"));
  EXPECT_TRUE(EntryExists("/var/tmp/someone-elses"));
  EXPECT_FALSE(EntryExists("/run/lock/deep7-lock"));
  EXPECT_FALSE(EntryExists("/var/tmp/others7/open/deep7-file"));
  EXPECT_TRUE(EntryExists("/var/tmp/others7/open"));
  EXPECT_FALSE(userExists("deep7"));
  ::unlink("/var/tmp/someone-elses");
  std::filesystem::remove_all("/var/tmp/others7");
}

// The opens of one file, from the watch's start on.
class OpensOf {
 public:
  explicit OpensOf(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Opens and closes alternate, so no two events in a row are the same
    // and none is folded into the one before.
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE), 0) << path;
  }
  ~OpensOf() { ::close(fd_); }
  // Those made so far.
  int Count() {
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->mask & IN_OPEN) opens_++;
        at += static_cast<ssize_t>(sizeof *e + e->len);
      }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

// A backup, move or restore of the account holds her staging lock while it
// reads or writes her files beside the node write lock, and a customer
// backup of hers its run lock while it dumps her databases and its worker
// runs as her: removal, which holds the node's, refuses at once and takes
// nothing meanwhile, and finishes once the lock is let go. The lock file
// stays, for whoever waits on it.
TEST_F(Accounts, RemovalRefusesWhileHerStagingLockIsHeld) {
  node("web,db,mail");
  struct Row {
    std::string user, lock, said;
  };
  for (const Row& row : std::vector<Row>{
           {"held10", stagingLock("held10"),
            "a backup, move or restore of account held10 is running; remove the account once it is done"},
           {"held11", paths::VarLib() + "/userbackup/held11.run",
            "a customer backup of account held11 is running; remove the account once it is done"},
       }) {
    SCOPED_TRACE(row.user);
    ASSERT_TRUE(run("account add " + row.user).result);
    plant(row.user);
    ::truncate(standins_->Log().c_str(), 0);
    dropped().clear();
    const int fd = ::open(row.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Each look at the lock opens its file: a removal that asks once opens
    // it once, one that waits for it (trying again and again, or blocked
    // until it is let go) again or not at all before it is let go.
    OpensOf opens(row.lock);
    auto removing = std::async(std::launch::async, [&] { return run("account remove " + row.user + " --force"); });
    const bool ownWay = removing.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    const int asked = opens.Count();
    ::close(fd);
    Ran r = removing.get();
    EXPECT_TRUE(ownWay) << "the removal waited for the lock";
    EXPECT_EQ(asked, 1) << "the removal looked at the lock " << asked << " times";
    EXPECT_EQ(r.Code(), "conflict/");
    EXPECT_EQ(r.Error(), row.said);
    EXPECT_TRUE(state::LoadAccount(row.user));
    EXPECT_TRUE(userExists(row.user));
    for (const auto& p : planted(row.user)) EXPECT_TRUE(EntryExists(p)) << p;
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(dropped().empty());

    r = run("account remove " + row.user + " --force");
    ASSERT_TRUE(r.result) << r.Error();
    EXPECT_FALSE(userExists(row.user));
    EXPECT_EQ(dropped(), std::vector<std::string>{row.user});
    for (const auto& p : planted(row.user)) {
      if (p != stagingDir(row.user)) {
        EXPECT_FALSE(EntryExists(p)) << p;
      }
    }
    EXPECT_FALSE(EntryExists(stagingDir(row.user) + "/db"));
    EXPECT_TRUE(EntryExists(row.lock));
  }
}

// A job of hers that takes her staging lock once her removal found it free
// (an archive, or an application install with its install lock) holds it
// while she is removed. What the staging directory held goes, its lock files
// stay: a later account of her name locks the very file the job still holds
// and is kept out until it lets go, never handed one made beside it.
TEST_F(Accounts, RemovalKeepsTheStagingLocksAJobOfHersHolds) {
  node("web,db");
  struct Row {
    std::string user;
    // What the job takes, and what the later account is refused while it holds it.
    std::function<base::Error(const std::string&)> take;
    std::string said;
  };
  static std::function<base::Error(const std::string&)> job;
  static std::optional<base::Result<InstallHold>> installing;
  static std::optional<base::Result<base::FileLock>> archiving;
  removalSteps().Databases = [](std::string_view account) {
    if (base::Error err = job(std::string(account))) return err;
    return recordDrop(account);
  };
  kelvra::testing::Undo steps([] {
    removalSteps().Databases = &recordDrop;
    job = nullptr;
    installing.reset();
    archiving.reset();
  });
  for (const Row& row : std::vector<Row>{
           {"late10",
            [](const std::string& a) {
              archiving.emplace(lockStaging(a));
              return *archiving ? base::Error() : archiving->error();
            },
            "a backup, move or restore of account late10 is running; back it up once it is done"},
           {"late11",
            [](const std::string& a) {
              installing.emplace(holdForInstall(a, "install the application"));
              return *installing ? base::Error() : installing->error();
            },
            "an application install into account late11 is running; back it up once it is done"},
       }) {
    SCOPED_TRACE(row.user);
    ASSERT_TRUE(run("account add " + row.user).result);
    job = [&](const std::string& a) {
      if (base::Error err = row.take(a)) return err;
      WriteFile(stagingDir(a) + "/" + a + ".tar", "half an archive");
      return base::Error();
    };
    Ran r = run("account remove " + row.user + " --force");
    ASSERT_TRUE(r.result) << r.Error();
    EXPECT_EQ(dropped(), std::vector<std::string>{row.user});
    EXPECT_FALSE(EntryExists(stagingDir(row.user) + "/" + row.user + ".tar"));

    ASSERT_TRUE(run("account add " + row.user).result);
    auto beside = tryLockStaging(row.user, "back it up");
    ASSERT_FALSE(beside) << "the later account locked a file beside the one the job holds";
    EXPECT_EQ(beside.error().Message(), row.said);
    installing.reset();
    archiving.reset();
    EXPECT_TRUE(tryLockStaging(row.user, "back it up"));
    dropped().clear();
  }
}

// A job of hers that waits for her staging lock behind one that took it once
// her removal found it free gets it only once she is gone: it finds her
// removed, fails as loading her does and lets the lock go, rather than
// archiving or restoring into a removed account's staging.
TEST_F(Accounts, AJobThatWaitedForHerStagingLockFindsHerRemoved) {
  node("web,db");
  static std::optional<base::Result<base::FileLock>> beside;
  static std::future<base::Result<base::FileLock>> waiting;
  removalSteps().Databases = [](std::string_view account) {
    const std::string a(account);
    beside.emplace(lockStaging(a));
    if (!*beside) return beside->error();
    waiting = std::async(std::launch::async, [a] { return lockPresentStaging(a); });
    return recordDrop(account);
  };
  kelvra::testing::Undo steps([] {
    removalSteps().Databases = &recordDrop;
    beside.reset();
    waiting = {};
  });
  ASSERT_TRUE(run("account add gone12").result);
  Ran r = run("account remove gone12 --force");
  ASSERT_TRUE(r.result) << r.Error();
  ASSERT_FALSE(state::LoadAccount("gone12"));
  ASSERT_TRUE(waiting.valid());
  beside.reset();
  auto waited = waiting.get();
  ASSERT_FALSE(waited) << "the waiting job took the lock of a removed account";
  EXPECT_EQ(waited.error().Message(), state::LoadAccount("gone12").error().Message());
  EXPECT_TRUE(tryLockStaging("gone12", "back it up")) << "the waiting job kept the lock";
}

// A home that cannot be removed keeps the account, its user and its uid, and
// the failure names what remains; once it can go, the removal finishes.
TEST_F(Accounts, ARemovalThatLeavesFilesFailsAndKeepsTheUser) {
  ASSERT_TRUE(run("account add stuck8").result);
  const std::string busy = "/home/stuck8/busy";
  std::filesystem::create_directories(busy);
  ASSERT_EQ(::mount("tmpfs", busy.c_str(), "tmpfs", 0, "size=1m"), 0);
  Ran r = run("account remove stuck8 --force");
  ::umount2(busy.c_str(), MNT_DETACH);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.Code(), "remove_failed/account");
  EXPECT_TRUE(r.Error().starts_with("account stuck8 is kept, with its user and uid, because files of it remain: "))
      << r.Error();
  EXPECT_NE(r.Error().find("/home/stuck8"), std::string::npos) << r.Error();
  EXPECT_TRUE(state::LoadAccount("stuck8"));
  EXPECT_TRUE(userExists("stuck8"));
  r = run("account remove stuck8 --force");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_FALSE(EntryExists("/home/stuck8"));
  EXPECT_FALSE(userExists("stuck8"));
}

// Each uid has a share of its own of the leftover search, inodes counted
// once: another account's many hard links to one file (more names than the
// whole share) leave an empty account's removal working, and an account
// whose own files pass her share is refused, her files named, until a
// later run takes the rest.
TEST_F(Accounts, ALeftoverSearchCutCostsOnlyTheAccountWhoseFilesCausedIt) {
  const size_t saved = leftoverShare();
  leftoverShare() = 200;
  kelvra::testing::Undo share([&] { leftoverShare() = saved; });
  ASSERT_TRUE(run("account add links1").result);
  ASSERT_TRUE(run("account add empty1").result);
  const int uid = sys::userIDs("links1")->uid;
  const std::string dir = "/var/tmp/links1";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::lchown(dir.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0);
  kelvra::testing::Undo gone([&] { std::filesystem::remove_all(dir); });
  plantAs(dir + "/one", uid);
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(::link((dir + "/one").c_str(), (dir + "/link" + std::to_string(i)).c_str()), 0) << i;
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(::link((dir + "/one").c_str(), ("/var/tmp/links1-" + std::to_string(i)).c_str()), 0) << i;

  // And her own files, past her share.
  for (int i = 0; i < 300; i++) plantAs("/var/tmp/links1-own" + std::to_string(i), uid);

  Ran r = run("account remove empty1 --force");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_FALSE(userExists("empty1"));

  // Hers is refused, naming what she left.
  r = run("account remove links1 --force");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.Code(), "remove_failed/account");
  EXPECT_NE(r.Error().find(base::Sprintf("the search of the places every user can write to took the first 200 of "
                                         "uid %d's files and left the rest, beginning with /var/tmp/links1",
                                         uid)),
            std::string::npos)
      << r.Error();
  EXPECT_TRUE(userExists("links1"));
  // Each run takes her next share.
  for (int i = 0; i < 3 && !r.result; i++) r = run("account remove links1 --force");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_FALSE(userExists("links1"));
  EXPECT_FALSE(EntryExists(dir));
  EXPECT_FALSE(EntryExists("/var/tmp/links1-0"));
  EXPECT_FALSE(EntryExists("/var/tmp/links1-own299"));
}

// Runs `fn` in a child on `uid` (raw system calls only); its exit status.
int onUid(uid_t uid, int (*fn)()) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

long keyctl(int op, long a = 0, long b = 0, long c = 0) { return ::syscall(SYS_keyctl, op, a, b, c); }

// Her keys: one in her persistent keyring, one in her user keyring.
int putKeys() {
  const long persistent = keyctl(KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_PROCESS_KEYRING);
  if (persistent < 0) return 1;
  if (::syscall(SYS_add_key, "user", "kyla-persistent", "s3cret", 6, persistent) < 0) return 2;
  if (::syscall(SYS_add_key, "user", "kyla-user", "s3cret", 6, KEY_SPEC_USER_KEYRING) < 0) return 3;
  return 0;
}

// 0 when the uid's persistent and user keyrings hold nothing.
int keyringsEmpty() {
  const long persistent = keyctl(KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_PROCESS_KEYRING);
  if (persistent < 0) return 1;
  if (keyctl(KEYCTL_READ, persistent, 0, 0) != 0) return 2;
  const long user = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0);
  if (user >= 0 && keyctl(KEYCTL_READ, user, 0, 0) != 0) return 3;
  return 0;
}

// The kernel keyrings that outlive a uid's processes are emptied with the
// account: what kyla kept there is gone for kyla2 on her uid.
TEST_F(Accounts, ARemovedAccountsKeyringsAreGoneForTheNextOnHerUid) {
  if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0) < 0)
    GTEST_SKIP() << "this kernel (or its filter) offers no keyrings: " << base::ErrnoText(errno);
  ASSERT_TRUE(run("account add kyla").result);
  const uid_t uid = static_cast<uid_t>(sys::userIDs("kyla")->uid);
  ASSERT_EQ(onUid(uid, putKeys), 0);
  ASSERT_NE(onUid(uid, keyringsEmpty), 0) << "her keys are there before the removal";
  Ran r = run("account remove kyla --force");
  ASSERT_TRUE(r.result) << r.Error();
  // No account gets her uid again, and the uid keeps nothing of hers.
  ASSERT_TRUE(run("account add kyla2").result);
  EXPECT_NE(static_cast<uid_t>(sys::userIDs("kyla2")->uid), uid);
  EXPECT_EQ(onUid(uid, keyringsEmpty), 0);
}

// The uids the node has given, as the file keeps them.
std::map<int64_t, std::string> givenUIDs() { return parseGivenUIDs(ReadFile(paths::At(kGivenUIDsFile))).byUID; }

// Every new account gets a uid above every one given before: across a
// removal, and where the count is missing (made again from the users there
// are, also by a removal before any add).
TEST_F(Accounts, AUidIsGivenOnceAcrossRemovalsAndAMissingCount) {
  ASSERT_TRUE(run("account add once1").result);
  const int first = sys::userIDs("once1")->uid;
  ASSERT_TRUE(run("account remove once1 --force").result);
  ASSERT_TRUE(run("account add once2").result);
  const int second = sys::userIDs("once2")->uid;
  EXPECT_GT(second, first);
  EXPECT_EQ(givenUIDs().at(first), "once1");
  EXPECT_EQ(givenUIDs().at(second), "once2");

  // The count lost while once2 stands: it starts again from the users.
  ASSERT_EQ(::unlink(paths::At(kGivenUIDsFile).c_str()), 0);
  ASSERT_TRUE(run("account add once3").result);
  const int third = sys::userIDs("once3")->uid;
  EXPECT_GT(third, second);
  EXPECT_EQ(givenUIDs().at(second), "once2");

  // Lost again, and the highest account removed first: the removal counts
  // its uid before it goes.
  ASSERT_EQ(::unlink(paths::At(kGivenUIDsFile).c_str()), 0);
  ASSERT_TRUE(run("account remove once3 --force").result);
  EXPECT_EQ(givenUIDs().at(third), "once3");
  ASSERT_TRUE(run("account add once4").result);
  EXPECT_GT(sys::userIDs("once4")->uid, third);
}

// A uid asked for (a restore's) comes back only to the user the node gave
// it to, while nobody has it; any other request gets a fresh uid, and why.
TEST_F(Accounts, AnAskedForUidIsTakenOnlyByItsOwnUser) {
  ASSERT_TRUE(run("account add ask1").result);
  ASSERT_TRUE(run("account add ask2").result);
  const int own = sys::userIDs("ask1")->uid, live = sys::userIDs("ask2")->uid;
  ASSERT_TRUE(run("account remove ask1 --force").result);
  const int unseen = live + 50;
  const struct {
    const char* name;
    int64_t wanted;
    bool taken;
    std::string why;
  } cases[] = {
      {"ask3", own, false, "was another account's on this node"},
      {"ask4", live, false, "is already in use"},
      {"ask5", unseen, false, "was never given to ask5 on this node"},
      {"ask1", own, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Collected col;
    std::string why;
    const int64_t before = parseGivenUIDs(ReadFile(paths::At(kGivenUIDsFile))).High();
    auto ids = addUnixUser(col.ctx, c.name, homeOf(c.name), c.wanted, kNewShell, &why);
    ASSERT_TRUE(ids) << ids.error().Message();
    EXPECT_EQ(why, c.why);
    if (c.taken) {
      EXPECT_EQ(ids->uid, c.wanted);
    } else {
      EXPECT_GT(ids->uid, before);
      EXPECT_EQ(givenUIDs().at(ids->uid), c.name);
    }
    ASSERT_EQ(sys::RunQ("userdel", {"--remove", c.name}), nullptr);
  }
}

// The range spent, account add fails before anything is made; it never
// wraps around to a uid given before.
TEST_F(Accounts, ASpentRangeFailsTheAdd) {
  const std::string defs = ReadFile("/etc/login.defs");
  kelvra::testing::Undo back([&] { WriteFile("/etc/login.defs", defs); });
  ASSERT_TRUE(run("account add spent1").result);
  const int last = sys::userIDs("spent1")->uid + 1;
  WriteFile("/etc/login.defs", base::Sprintf("UID_MIN %d\nUID_MAX %d\n", last, last));
  ASSERT_TRUE(run("account add spent2").result);
  EXPECT_EQ(sys::userIDs("spent2")->uid, last);
  ASSERT_TRUE(run("account remove spent2 --force").result);
  Ran r = run("account add spent3");
  EXPECT_EQ(r.Code(), "limit_reached/account");
  EXPECT_EQ(r.Error(), base::Sprintf("no uid is left for a new account: every uid from %d to %d (UID_MIN and UID_MAX "
                                     "of /etc/login.defs) up to %d has been given, and a uid is never given twice — "
                                     "widen the range",
                                     last, last, last));
  EXPECT_FALSE(userExists("spent3"));
  EXPECT_FALSE(state::LoadAccount("spent3"));
}

// A uid above the node's count that still owns files (a user made and
// removed by hand, its file left in a shared place) is passed over, said.
TEST_F(Accounts, ANewAccountNeverGetsAUidThatOwnsFiles) {
  ASSERT_TRUE(run("account add old9").result);
  const int uid = sys::userIDs("old9")->uid + 1;
  ASSERT_EQ(sys::RunQ("useradd", {"--uid", std::to_string(uid), "hand9"}), nullptr);
  ASSERT_EQ(sys::RunQ("userdel", {"hand9"}), nullptr);
  plantAs("/var/tmp/hand9-secret", uid);
  kelvra::testing::Undo gone([] { ::unlink("/var/tmp/hand9-secret"); });
  Ran r = run("account add new9");
  ASSERT_TRUE(r.result) << r.Error();
  const int got = sys::userIDs("new9")->uid;
  EXPECT_GT(got, uid);
  EXPECT_EQ(r.warns, std::vector<std::string>{base::Sprintf(
                         "warning: uid %d still owns files on this node (/var/tmp/hand9-secret) and is passed over",
                         uid)});
}

// What the removal's search could not look into is said: a chain deeper
// than it goes, a directory an access list opens. What lies there keeps
// the departed uid, which no account is given again.
TEST_F(Accounts, TheRemovalSaysWhereItCouldNotLook) {
  ASSERT_TRUE(run("account add gone5").result);
  const int uid = sys::userIDs("gone5")->uid;
  std::string deep = "/var/tmp/chain5";
  kelvra::testing::Undo clean([] { std::filesystem::remove_all("/var/tmp/chain5"); });
  for (int i = 0; i < kScanDepth + 2; i++) {
    deep += "/d";
    std::filesystem::create_directories(deep);
    ::chmod(deep.c_str(), 0777);
  }
  ::chmod("/var/tmp/chain5", 0777);
  plantAs(deep + "/copy", uid);
  Ran r = run("account remove gone5 --force");
  ASSERT_TRUE(r.result) << r.Error();
  ASSERT_EQ(r.warns.size(), 1u);
  EXPECT_TRUE(r.warns[0].starts_with(base::Sprintf("warning: the search for files of uid %d could not look "
                                                   "everywhere: /var/tmp/chain5/d",
                                                   uid)))
      << r.warns[0];
  EXPECT_NE(r.warns[0].find(base::Sprintf("(more than %d levels below its mount point)", kScanDepth)),
            std::string::npos)
      << r.warns[0];
  EXPECT_TRUE(EntryExists(deep + "/copy"));
  ASSERT_TRUE(run("account add gone6").result);
  EXPECT_NE(sys::userIDs("gone6")->uid, uid);
}

}  // namespace
}  // namespace kelvra::account
