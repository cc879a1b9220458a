#include "sys/systemd.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

#include "sys/dovecot.hpp"
#include "sys/standin_testing.hpp"

namespace kelvra::sys {
namespace {

// A systemctl that logs its calls, answers `show` from states.txt, and fails
// any call that names the unit "ghost".
class Systemd : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.Add("systemctl", R"(
case "$1" in
  show) cat "$(dirname "$0")/states.txt" || exit 1 ;;
  *) echo "systemctl $*" >> "$LOG"
     for a in "$@"; do [ "$a" = ghost ] && { echo "Unit ghost.service not found."; exit 5; }; done ;;
esac
exit 0)");
  }
  void States(const std::string& text) { testing::WriteFile(bin.dir() + "/states.txt", text); }
  StandIns bin;
};

constexpr const char* kStates =
    "Id=dovecot.service\nUnitFileState=disabled\nActiveState=inactive\n\n"
    "Id=nginx.service\nUnitFileState=enabled\nActiveState=failed\n\n"
    "Id=php.service\nUnitFileState=enabled-runtime\nActiveState=active\n\n"
    "Id=redis.service\nUnitFileState=enabled\nActiveState=activating\n";

TEST_F(Systemd, EnableNowPlansEnableAndStart) {
  States(kStates);
  EXPECT_FALSE(EnableNow({"dovecot", "nginx.service", "php", "redis"}));
  EXPECT_EQ(bin.Calls(), "systemctl enable --now dovecot\nsystemctl start nginx.service\n");
}

// After a write systemd reads the files once before anything starts: through
// the reload enable --now runs where a unit is still to be enabled (the
// enabled ones start after it), else through daemon-reload first; a refused
// enable still leaves them read.
TEST_F(Systemd, ReloadAndEnableNowReloadsOnceBeforeAnyStart) {
  States(kStates);
  struct Case {
    Args units;
    const char* calls;
    bool fails;
  } cases[] = {
      {{"dovecot"}, "systemctl enable --now dovecot\n", false},
      {{"php"}, "systemctl daemon-reload\n", false},
      {{"nginx.service", "dovecot", "php"}, "systemctl enable --now dovecot\nsystemctl start nginx.service\n", false},
      {{"ghost"}, "systemctl enable --now ghost\nsystemctl daemon-reload\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    testing::WriteFile(bin.Log(), "");
    EXPECT_EQ(static_cast<bool>(ReloadAndEnableNow(c.units)), c.fails);
    EXPECT_EQ(bin.Calls(), c.calls);
  }
  // It reports the units it started as EnableNow does, on either path.
  for (const Args& units : {Args{"nginx.service", "dovecot", "php"}, Args{"nginx.service", "php"}}) {
    Args started;
    EXPECT_FALSE(ReloadAndEnableNow(units, &started));
    EXPECT_EQ(started, (units.size() == 3 ? Args{"nginx.service", "dovecot"} : Args{"nginx.service"}));
  }
}

// The units EnableNow reports started: those systemd reported stopped
// (inactive or failed), not those running or starting already, and none
// when the query failed.
TEST_F(Systemd, EnableNowReportsTheUnitsItStarted) {
  States(kStates + std::string("\nId=mariadb.service\nUnitFileState=disabled\nActiveState=active\n"));
  Args started;
  EXPECT_FALSE(EnableNow({"dovecot", "nginx.service", "php", "redis", "mariadb"}, &started));
  EXPECT_EQ(started, (Args{"dovecot", "nginx.service"}));
  EXPECT_EQ(bin.Calls(), "systemctl enable --now dovecot mariadb\nsystemctl start nginx.service\n");

  std::filesystem::remove(bin.dir() + "/states.txt");
  started = {"stale"};
  EXPECT_FALSE(EnableNow({"dovecot"}, &started));
  EXPECT_EQ(started, Args{});
}

TEST_F(Systemd, EnableLeavesEnabledUnitsAlone) {
  States(kStates);
  EXPECT_FALSE(Enable({"nginx", "dovecot", "php"}));
  EXPECT_FALSE(Enable({}));
  EXPECT_EQ(bin.Calls(), "systemctl enable dovecot\n");
}

TEST_F(Systemd, DisableNowLeavesStoppedUnitsAlone) {
  States(kStates + std::string("\nId=apache2.service\nUnitFileState=disabled\nActiveState=active\n"));
  // nginx: enabled though failed; apache2: disabled but still running; ghost:
  // not in the answer, so disabled anyway.
  EXPECT_FALSE(DisableNow({"dovecot.service", "nginx.service", "apache2.service"}));
  EXPECT_FALSE(DisableNow({"dovecot.service"}));
  EXPECT_FALSE(DisableNow({}));
  EXPECT_EQ(bin.Calls(), "systemctl disable --now nginx.service apache2.service\n");
  EXPECT_TRUE(DisableNow({"ghost"}));
}

TEST_F(Systemd, FailedQueryEnablesEverything) {
  // No states.txt: the query fails.
  EXPECT_FALSE(Enable({"a", "b"}));
  EXPECT_EQ(bin.Calls(), "systemctl enable a b\n");
}

TEST_F(Systemd, BatchFallbackNamesTheUnitToBlame) {
  States("");
  base::Error err = EnableNow({"nginx", "ghost", "later"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "systemctl enable --now ghost: exit status 5\nUnit ghost.service not found.\n");
  EXPECT_EQ(bin.Calls(),
            "systemctl enable --now nginx ghost later\n"
            "systemctl enable --now nginx\n"
            "systemctl enable --now ghost\n");
}

TEST_F(Systemd, TransientTimerArmAndDisarm) {
  bin.Add("systemd-run", "echo \"systemd-run $*\" >> \"$LOG\"");
  EXPECT_FALSE(ArmTransientTimer("kelvra-x-rollback", 90, {"/usr/bin/kelvctl", "sshd", "port", "rollback", "--expired-only"}));
  DisarmTransientTimer("kelvra-x-rollback");
  EXPECT_EQ(bin.Calls(),
            "systemd-run --collect --unit kelvra-x-rollback --on-active=90 --timer-property=AccuracySec=1s "
            "/usr/bin/kelvctl sshd port rollback --expired-only\n"
            "systemctl stop kelvra-x-rollback.timer\n"
            "systemctl reset-failed kelvra-x-rollback.timer kelvra-x-rollback.service\n");
  // A failing systemd-run is the arm's error; a failing disarm is ignored.
  bin.Add("systemd-run", "echo 'Failed to start transient timer unit' >&2; exit 1");
  base::Error err = ArmTransientTimer("ghost", 60, {"/bin/true"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Failed to start transient timer unit"), std::string::npos) << err.Message();
  DisarmTransientTimer("ghost");
  auto self = SelfExecutable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->starts_with("/"));
  EXPECT_TRUE(self->ends_with("sys_tests")) << *self;
}

TEST(UnitStates, Parse) {
  auto t = parseUnitStates(
      "Id=a.service\n  UnitFileState=enabled  \nActiveState=active\nnoise\nOther=x\n\n"
      "UnitFileState=enabled\n\nId=b.socket\nActiveState=failed\n\nId=a.service\nUnitFileState=masked\n");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t["a"].file, "masked");
  EXPECT_EQ(t["a.service"].active, "");
  EXPECT_EQ(t["b.socket"].active, "failed");
  EXPECT_EQ(t.count("b"), 0u);
}

TEST_F(Systemd, UnitExistsAndDaemonReload) {
  bin.Add("systemctl", R"([ "$1" = cat ] && [ "$2" = known ] && { echo "# unit"; exit 0; }; echo "systemctl $*" >> "$LOG"; exit 1)");
  EXPECT_TRUE(UnitExists("known"));
  EXPECT_FALSE(UnitExists("unknown"));
  EXPECT_EQ(DaemonReload().Message(), "systemctl daemon-reload: exit status 1\n");
}

// Where the unit's own file in the search path shows systemd knows it, no
// systemctl runs; wherever the files could say otherwise, systemd answers.
TEST_F(Systemd, UnitExistsFromTheSearchPathOnlyWhereTheFileSettlesIt) {
  testing::ScopedRoot root;
  bin.Add("systemctl", R"(echo "systemctl $*" >> "$LOG"; [ "$1" = cat ] && [ "$2" = masked.service ] && exit 1; exit 0)");
  testing::WriteFile(paths::At("/lib/systemd/system/nginx.service"), "[Service]\n");
  testing::WriteFile(paths::At("/run/systemd/generator.late/sysv.service"), "[Service]\n");
  testing::WriteFile(paths::At("/lib/systemd/system/empty.service"), "");
  testing::WriteFile(paths::At("/lib/systemd/system/masked.service"), "[Service]\n");
  testing::WriteFile(paths::At("/lib/systemd/system/mariadb.service"), "[Service]\n");
  testing::WriteFile(paths::At("/lib/systemd/system/tmpl@.service"), "[Service]\n");
  std::filesystem::create_directories(paths::At("/etc/systemd/system"));
  std::filesystem::create_symlink("/dev/null", paths::At("/etc/systemd/system/masked.service"));
  std::filesystem::create_symlink(paths::At("/lib/systemd/system/mariadb.service"), paths::At("/etc/systemd/system/mysql.service"));
  std::filesystem::create_symlink(paths::At("/nowhere"), paths::At("/etc/systemd/system/dangling.service"));
  // A plain name is its service's, as systemctl cat reads it.
  for (const char* unit : {"nginx.service", "sysv.service", "mysql.service", "nginx", "mysql", "sysv"})
    EXPECT_TRUE(UnitExists(unit)) << unit;
  EXPECT_EQ(bin.Calls(), "");
  EXPECT_FALSE(UnitExists("masked.service"));
  for (const char* unit : {"empty.service", "tmpl@x.service", "dangling.service", "-.slice", "../x.service", ""})
    EXPECT_TRUE(UnitExists(unit)) << unit;
  EXPECT_EQ(bin.Calls(),
            "systemctl cat masked.service\nsystemctl cat empty.service\nsystemctl cat tmpl@x.service\n"
            "systemctl cat dangling.service\nsystemctl cat -.slice\nsystemctl cat ../x.service\nsystemctl cat \n");
}

// A service, socket, timer or path unit with neither a file nor drop-ins of
// its name anywhere on the search path is one systemctl cat finds nothing
// for: no systemctl runs. Every other kind of name without a file is still
// systemd's to answer.
TEST_F(Systemd, UnitExistsAnswersAbsentUnitsFromTheSearchPath) {
  testing::ScopedRoot root;
  bin.Add("systemctl", R"(echo "systemctl $*" >> "$LOG"; exit 0)");
  testing::WriteFile(paths::At("/run/systemd/system/dropin.service.d/10-x.conf"), "[Service]\n");
  testing::WriteFile(paths::At("/lib/systemd/system/user-.slice.d/10-defaults.conf"), "[Slice]\n");
  for (const char* unit : {"nowhere.service", "nowhere.socket", "nowhere.timer", "nowhere.path"})
    EXPECT_FALSE(UnitExists(unit)) << unit;
  EXPECT_EQ(bin.Calls(), "");
  for (const char* unit : {"dropin.service", "user-1000.slice", "gone@x.service", "nowhere", "nowhere*.service",
                           "nowhere.target", "init.scope"})
    EXPECT_TRUE(UnitExists(unit)) << unit;
  EXPECT_EQ(bin.Calls(),
            "systemctl cat dropin.service\nsystemctl cat user-1000.slice\nsystemctl cat gone@x.service\n"
            "systemctl cat nowhere\nsystemctl cat nowhere*.service\nsystemctl cat nowhere.target\n"
            "systemctl cat init.scope\n");
}

// A unit whose first entry on the search path is /dev/null or an empty file
// is masked, for this boot where that entry is under /run; one with a file of
// its own, or nothing there at all, is not; no systemctl runs for either.
// Every other shape is systemd's to answer, and what is-enabled prints stands.
TEST_F(Systemd, UnitMaskedFromTheSearchPathOnlyWhereTheFileSettlesIt) {
  testing::ScopedRoot root;
  bin.Add("systemctl", R"(echo "systemctl $*" >> "$LOG"; case "$2" in tmpl@x.service) echo masked-runtime ;;
    *) echo enabled ;; esac; exit 1)");
  const std::string etc = paths::At("/etc/systemd/system"), lib = paths::At("/lib/systemd/system");
  for (const char* unit : {"fstrim.timer", "empty.service", "vendor.service", "linked.service", "own.timer"})
    testing::WriteFile(lib + "/" + unit, "[Unit]\n");
  testing::WriteFile(etc + "/empty.service", "");
  testing::WriteFile(lib + "/tmpl@.service", "[Unit]\n");
  std::filesystem::create_symlink("/dev/null", etc + "/fstrim.timer");
  std::filesystem::create_directories(paths::At("/run/systemd/system"));
  std::filesystem::create_symlink("/dev/null", paths::At("/run/systemd/system/runtime.service"));
  std::filesystem::remove(lib + "/vendor.service");
  std::filesystem::create_symlink("/dev/null", lib + "/vendor.service");
  std::filesystem::create_symlink(etc + "/fstrim.timer", etc + "/linked.service");
  std::filesystem::create_symlink(paths::At("/nowhere"), etc + "/dangling.service");
  for (const char* unit : {"fstrim.timer", "empty.service", "runtime.service", "vendor.service", "linked.service"})
    EXPECT_TRUE(UnitMasked(unit)) << unit;
  for (const char* unit : {"own.timer", "nowhere.timer"}) EXPECT_FALSE(UnitMasked(unit)) << unit;
  EXPECT_EQ(bin.Calls(), "");
  EXPECT_FALSE(UnitMasked("dangling.service"));
  EXPECT_TRUE(UnitMasked("tmpl@x.service"));
  EXPECT_EQ(bin.Calls(), "systemctl is-enabled dangling.service\nsystemctl is-enabled tmpl@x.service\n");
}

// A unit whose own file is linked from a dependency directory of the
// configuration is enabled without systemctl, and one with nothing on the
// search path is not; every other shape of the files is systemd's to answer,
// and its answer stands.
TEST_F(Systemd, UnitEnabledFromTheLinksOnlyWhereTheyLeadToTheUnitsFile) {
  testing::ScopedRoot root;
  bin.Add("systemctl", R"(echo "systemctl $*" >> "$LOG"; [ "$3" = other.timer ] && exit 0; exit 1)");
  const std::string etc = paths::At("/etc/systemd/system"), run = paths::At("/run/systemd/system");
  for (const char* unit : {"a.timer", "b.timer", "c.timer", "d.timer", "e.timer", "other.timer"})
    testing::WriteFile(etc + "/" + unit, "[Timer]\n");
  testing::WriteFile(paths::At("/lib/systemd/system/lib.timer"), "[Timer]\n");
  testing::WriteFile(paths::At("/lib/systemd/system/e.timer"), "[Timer]\n");
  for (const char* dir : {"/timers.target.wants", "/x.target.requires", "/y.target.upholds", "/z.target.d",
                          "/timers.target.wants"})
    std::filesystem::create_directories(etc + dir);
  std::filesystem::create_directories(run + "/timers.target.wants");
  std::filesystem::create_symlink(etc + "/a.timer", etc + "/timers.target.wants/a.timer");
  std::filesystem::create_symlink(etc + "/b.timer", etc + "/x.target.requires/b.timer");
  std::filesystem::create_symlink(etc + "/c.timer", run + "/timers.target.wants/c.timer");
  std::filesystem::create_symlink(paths::At("/lib/systemd/system/lib.timer"), etc + "/y.target.upholds/lib.timer");
  // A link to another file of the name, one outside a dependency directory,
  // and a unit with no link at all.
  std::filesystem::create_symlink(paths::At("/lib/systemd/system/e.timer"), etc + "/timers.target.wants/e.timer");
  std::filesystem::create_symlink(etc + "/d.timer", etc + "/z.target.d/d.timer");
  for (const char* unit : {"a.timer", "b.timer", "c.timer", "lib.timer"}) EXPECT_TRUE(UnitEnabled(unit)) << unit;
  EXPECT_EQ(bin.Calls(), "");
  for (const char* unit : {"d.timer", "e.timer", "gone.timer", "../a.timer"}) EXPECT_FALSE(UnitEnabled(unit)) << unit;
  EXPECT_TRUE(UnitEnabled("other.timer"));
  EXPECT_EQ(bin.Calls(),
            "systemctl is-enabled --quiet d.timer\nsystemctl is-enabled --quiet e.timer\n"
            "systemctl is-enabled --quiet ../a.timer\nsystemctl is-enabled --quiet other.timer\n");
  // A timer is in place where its file is and it is enabled.
  EXPECT_TRUE(TimerInPlace(etc + "/a.timer", "a.timer"));
  EXPECT_FALSE(TimerInPlace(etc + "/none.timer", "a.timer"));
  EXPECT_FALSE(TimerInPlace(etc + "/d.timer", "d.timer"));
}

// Enable tells which units systemd reported not running, so a caller need
// not run is-active after it.
TEST_F(Systemd, EnableReportsTheUnitsNotRunning) {
  States(kStates);
  Args inactive = {"stale"};
  EXPECT_FALSE(Enable({"dovecot", "nginx.service", "php", "redis", "unknown"}, &inactive));
  EXPECT_EQ(inactive, (Args{"dovecot", "nginx.service", "redis", "unknown"}));
  EXPECT_EQ(bin.Calls(), "systemctl enable dovecot unknown\n");
  inactive = {"stale"};
  EXPECT_FALSE(Enable({}, &inactive));
  EXPECT_TRUE(inactive.empty());
}

// Dovecot against stand-ins: doveadm answers from a script of exit statuses.
class Dovecot : public Systemd {
 protected:
  void Doveadm(const std::string& statuses) {
    testing::WriteFile(bin.dir() + "/answers", statuses);
    bin.Add("doveadm", R"(
echo "doveadm $*" >> "$LOG"
f="$(dirname "$0")/answers"; s=$(head -n1 "$f"); tail -n +2 "$f" > "$f.n"; mv "$f.n" "$f"
exit ${s:-0})");
  }
};

TEST_F(Dovecot, TwoProbesInARow) {
  Doveadm("0\n0\n");
  EXPECT_FALSE(ReloadDovecot());
  EXPECT_EQ(bin.Calls(),
            "systemctl reload-or-restart dovecot\ndoveadm service status\ndoveadm service status\n");
}

TEST_F(Dovecot, RestartsOnceWhenAProbeFails) {
  Doveadm("0\n1\n0\n");
  EXPECT_FALSE(EnsureDovecotServes());
  EXPECT_EQ(bin.Calls(), "doveadm service status\ndoveadm service status\nsystemctl restart dovecot\n");
}

TEST_F(Dovecot, NoDoveadmMeansServing) {
  std::string old = std::getenv("PATH");
  setenv("PATH", bin.dir().c_str(), 1);  // only the stand-ins, and no doveadm among them
  base::Error err = ReloadDovecot();
  setenv("PATH", old.c_str(), 1);
  EXPECT_FALSE(err);
  EXPECT_EQ(bin.Calls(), "systemctl reload-or-restart dovecot\n");
}

TEST(DovecotHooksTest, RestartResultIsReturned) {
  DovecotHooks saved = dovecotHooks();
  std::vector<std::string> calls;
  dovecotHooks().systemctl = [&](const Args& a) {
    calls.push_back(a[0]);
    return a[0] == "restart" ? base::New("restart failed") : base::Error();
  };
  dovecotHooks().serves = [] { return false; };
  base::Error err = ReloadDovecot();
  dovecotHooks() = saved;
  EXPECT_EQ(err.Message(), "restart failed");
  EXPECT_EQ(calls, (std::vector<std::string>{"reload-or-restart", "restart"}));
}

}  // namespace
}  // namespace kelvra::sys
