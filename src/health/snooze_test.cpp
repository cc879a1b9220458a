// Advisor snoozes against a fixed clock, and the advisor timer with a
// stand-in systemctl (health_bed runs it under the bed's systemd).
#include "health/snooze.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "advisor/cache.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "health/advisor_timer.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::health {
namespace snooze_test {

// Namespace-level because the clock is a plain function pointer, which cannot carry state. Tests
// move time forward by assigning to it.
base::Time gNow;
base::Time fixed() { return gNow; }

class Snooze : public ::testing::Test {
 protected:
  // The clock is process-wide, so the old one is saved before it is replaced and put back in
  // TearDown. The two environment variables settle who is recorded as the author: with SUDO_USER
  // gone and USER set, the entry reads "admin (shell)".
  void SetUp() override {
    gNow = base::ParseRFC3339("2026-05-01T12:00:00Z").value();
    saved_ = snoozeClock();
    snoozeClock() = fixed;
    ::unsetenv("SUDO_USER");
    ::setenv("USER", "admin", 1);
  }
  void TearDown() override { snoozeClock() = saved_; }
  base::Result<AdvisorSnoozeView> snooze(AdvisorSnoozeParams p) { return advisorSnooze(ctx, p); }
  struct refusal {
    std::string Code, Field, Message;
  };
  // The failure's code, field and message; nothing when it succeeded or
  // failed without a code.
  static std::optional<refusal> failure(const base::Result<AdvisorSnoozeView>& r) {
    if (r) return std::nullopt;
    const opreg::Failure* f = base::As<opreg::Failure>(r.error());
    if (!f) return std::nullopt;
    return refusal{f->Code, f->Field, f->Message};
  }

  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;

 private:
  base::Time (*saved_)() = nullptr;
};

// One story told in order: each step works on the store the earlier ones left behind, and time
// only moves forward.
TEST_F(Snooze, PutAwayListedAndBroughtBack) {
  // Blanks and capitals are there to be normalised. With no days given, 30 are added to May 1,
  // which gives 2026-05-31.
  auto v = snooze({.Subject = "  PHP:8.1 ", .Reason = "moving in June"});
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->Snoozes.size(), 1u);
  const AdvisorSnoozeEntry& e = v->Snoozes[0];
  EXPECT_EQ(e.Check, "node.software.eol-runtime");
  EXPECT_EQ(e.Subject, "php:8.1");
  EXPECT_EQ(e.Until, "2026-05-31");
  EXPECT_EQ(e.DaysLeft, 30);
  EXPECT_EQ(e.By, "admin (shell)");
  EXPECT_EQ(v->Text(),
            "check                          subject          until        days left\n"
            "node.software.eol-runtime      php:8.1          2026-05-31   30\n"
            "                                 moving in June");

  // A minute later 29 days are left; another check is stored untested.
  gNow = gNow.Add(base::Duration(base::Duration::Minute));
  // Uses the upper limit of 90 days, and a subject that is not in product:cycle form.
  v = snooze({.Subject = "x", .Check = "node.perf.opcache", .Days = 90});
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->Snoozes.size(), 2u);
  EXPECT_EQ(v->Snoozes[0].Check, "node.perf.opcache") << "sorted by check";
  EXPECT_EQ(v->Snoozes[1].DaysLeft, 29);

  // Clearing what is not there changes nothing; clearing php:8.1 brings it back.
  v = snooze({.Subject = "php:7.0", .Clear = true});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Snoozes.size(), 2u);
  // 500 would be refused for a new snooze, so success shows that clearing skips the range check.
  v = snooze({.Subject = "php:8.1", .Days = 500, .Clear = true});
  ASSERT_TRUE(v) << "days are not looked at when clearing";
  ASSERT_EQ(v->Snoozes.size(), 1u);

  // Expired snoozes are not listed.
  gNow = gNow.Add(base::Duration(91 * 24 * base::Duration::Hour));
  // The remaining entry runs for 90 days from the last clock change and the clock has moved 91, so
  // it ended a day ago.
  auto list = advisorSnoozeList(ctx, {});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Snoozes.empty());
  EXPECT_EQ(list->Text(), "nothing is put away \u2014 every finding this node has is on the row");
  EXPECT_EQ(base::ToJSON(*list), "{\"snoozes\":[]}");
}

TEST_F(Snooze, Refusals) {
  std::optional<refusal> f = failure(snooze({}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, "parameter_required");
  EXPECT_EQ(f->Field, "subject");
  EXPECT_EQ(f->Message, "which runtime is this about? --subject php:8.1 (kelvctl doctor names them)");
  // One value below the range and one just above it. Zero is left out because it selects the
  // default.
  for (int64_t days : {-5, 91}) {
    f = failure(snooze({.Subject = "php:8.1", .Days = days}));
    ASSERT_TRUE(f) << days;
    EXPECT_EQ(f->Code, "invalid_parameter");
    EXPECT_EQ(f->Field, "days");
    EXPECT_EQ(f->Message, "a finding is put away for between 1 and 90 days");
  }
  EXPECT_TRUE(snooze({.Subject = "php:8.1", .Days = 90}));
  auto blank = snooze({.Subject = "   "});
  ASSERT_FALSE(blank);
  // The call failed, yet no refusal is found: blanks pass the handler's own test for an empty
  // subject and are turned down further on.
  EXPECT_FALSE(failure(blank)) << "the store's own refusal carries no code";

  // An ended runtime without coverage stays on the row; with coverage it may go.
  advisor::AdvisorCache cache;
  // Two ended runtimes that differ in Coverage, so that field alone decides between refusal and
  // success.
  cache.EOL.Runtimes = {{.Product = "php", .Label = "PHP 7.4", .Cycle = "7.4", .Ended = true},
                        {.Product = "php", .Label = "PHP 8.0", .Cycle = "8.0", .Ended = true, .Coverage = "Freexian"}};
  // A returned error counts as true, so ASSERT_FALSE means the cache was saved.
  ASSERT_FALSE(advisor::SaveAdvisorCache(cache));
  f = failure(snooze({.Subject = "php:7.4"}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, "not_dismissible");
  EXPECT_EQ(f->Field, "subject");
  EXPECT_EQ(f->Message, "PHP 7.4 reached its end of life and receives no security fixes \u2014 that is not a setting, it "
                        "is what the machine is running. Move the sites on it to a supported series; the row stays "
                        "until they are");
  EXPECT_TRUE(snooze({.Subject = "php:8.0"}));
  // The same subject was refused a moment ago under the default check.
  EXPECT_TRUE(snooze({.Subject = "php:7.4", .Check = "node.other"})) << "only the runtime row is tested";
}

// The timer's units byte for byte; with the file there and the timer
// enabled nothing runs, otherwise the units are written, systemd reloaded
// and the timer enabled.
TEST(AdvisorTimer, InstalledWhenMissingOrDisabled) {
  kelvra::testing::ScopedRoot root;
  sys::StandIns bin;
  bin.Add("systemctl", R"(echo "systemctl $*" >> "$LOG"
case "$1" in
  is-enabled) [ -e "$(dirname "$0")/enabled" ] && exit 0; exit 1 ;;
  show) for u in "$@"; do case "$u" in kelvra-*) printf 'Id=%s\nUnitFileState=disabled\nActiveState=inactive\n\n' "$u" ;; esac; done ;;
esac
exit 0)");
  opreg::Ctx ctx;
  ensureAdvisorTimer(ctx);
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At(kAdvisorServicePath)),
            "[Unit]\nDescription=Kelvra node advisor measurements\n\n[Service]\nType=oneshot\nExecStart=/usr/bin/kelvctl "
            "advisor refresh\n");
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At(kAdvisorTimerPath)),
            "[Unit]\nDescription=Kelvra hourly node advisor refresh\n\n[Timer]\nOnCalendar=hourly\n"
            "RandomizedDelaySec=10m\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n");
  struct stat st{};
  ASSERT_EQ(::stat(paths::At(kAdvisorTimerPath).c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string calls = kelvra::testing::ReadFile(bin.Log());
  // The enable reloads systemd itself, so no daemon-reload of its own.
  EXPECT_EQ(calls.find("systemctl daemon-reload\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("enable --now kelvra-advisor.timer"), std::string::npos) << calls;

  // The unit files remain from the first call, so adding this marker meets both conditions for
  // doing nothing. The log is emptied so that it holds the second call's commands alone, which
  // must be a single query.
  kelvra::testing::WriteFile(bin.dir() + "/enabled", "");
  kelvra::testing::WriteFile(bin.Log(), "");
  ensureAdvisorTimer(ctx);
  EXPECT_EQ(kelvra::testing::ReadFile(bin.Log()), "systemctl is-enabled --quiet kelvra-advisor.timer\n");

  // A failing install is a warning.
  ::unlink((bin.dir() + "/enabled").c_str());
  // Every command now fails, the is-enabled query included, so the install is tried again although
  // the unit files exist.
  bin.Add("systemctl", "case \"$1\" in daemon-reload) echo refused >&2; exit 1 ;; esac; exit 1");
  std::vector<std::string> warnings;
  ctx.Warn = [&](const std::string& l) { warnings.push_back(l); };
  ensureAdvisorTimer(ctx);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared, since the rest depends on the underlying error.
  EXPECT_TRUE(warnings[0].starts_with("warning: the advisor refresh timer could not be installed: ")) << warnings[0];
}

}  // namespace snooze_test
}  // namespace kelvra::health
