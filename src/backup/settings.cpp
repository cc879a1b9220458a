/*
 * Turns the stored backup section into schedules, restic arguments and display texts. Each
 * schedule goes through calendarOr, which asks IsClockSpec whether to expand a clock time. For
 * retention, a count of 0 means unset and a negative one means off: Keep fills in the unset ones,
 * while the checks and argument builders do not call it, so callers that want the defaults apply
 * Keep first.
 */
#include "backup/settings.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"

namespace kelvra::backup {

bool IsREST(const state::BackupConfig& b) { return b.Target == "rest" || b.Target == "rest-append-only"; }
bool SupportsAppendOnly(const state::BackupConfig& b) { return IsREST(b); }
bool RequiresAppendOnly(const state::BackupConfig& b) { return b.Target == "rest-append-only"; }
bool PrunesOnTarget(const state::BackupConfig& b) { return RequiresAppendOnly(b); }
bool Configured(const state::BackupConfig& b) { return !b.Target.empty() && !b.Repo.empty(); }
// An unset option counts as on, so only a stored false turns accounts off; RestoreTestEnabled
// works the same way.
bool AccountsEnabled(const state::BackupConfig& b) { return b.Accounts.value_or(true); }
bool RestoreTestEnabled(const state::BackupConfig& b) { return b.RestoreTest.value_or(true); }

std::string NodeSchedule(const state::BackupConfig& b) { return calendarOr(b.Schedule.Node, "01:00"); }
std::string AccountSchedule(const state::BackupConfig& b) { return calendarOr(b.Schedule.Account, "02:30"); }
std::string PruneSchedule(const state::BackupConfig& b) { return calendarOr(b.Schedule.Prune, "Sun 04:00"); }
std::string RestoreTestSchedule(const state::BackupConfig& b) {
  return calendarOr(b.Schedule.RestoreTest, "Sun 05:00");
}

std::string calendarOr(std::string_view value, std::string_view fallback) {
  std::string_view v = base::ascii::TrimSpace(value);
  // The fallback takes the same path as a stored value, so the default "01:00" also ends up as
  // "*-*-* 01:00:00" while "Sun 04:00" stays as it is.
  if (v.empty()) v = base::ascii::TrimSpace(fallback);
  if (IsClockSpec(v)) return "*-*-* " + std::string(v) + ":00";
  return std::string(v);
}

bool IsClockSpec(std::string_view s) {
  // The length is checked first, which keeps the index and both substr calls in range; "4:05" has
  // four characters and is therefore no clock time.
  if (s.size() != 5 || s[2] != ':') return false;
  auto h = parseTwoDigits(s.substr(0, 2));
  auto m = parseTwoDigits(s.substr(3, 2));
  return h && m && *h <= 23 && *m <= 59;
}

base::Result<int> parseTwoDigits(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Checking each character by hand shuts out signs and spaces, so the result is always 0 to 99
  // and IsClockSpec needs only upper bounds.
  if (s.size() != 2 || !digit(s[0]) || !digit(s[1]))
    return base::Fail(base::Errorf("not two digits: %q", std::string(s)));
  return (s[0] - '0') * 10 + (s[1] - '0');
}

state::BackupRetention Keep(const state::BackupRetention& r) {
  state::BackupRetention k = r;
  // Only an exact 0 is replaced: {0, -1, 0, 0} becomes {7, -1, 6, 0}, so a bucket switched off
  // stays off and KeepLast gets no default.
  if (k.KeepDaily == 0) k.KeepDaily = 7;
  if (k.KeepWeekly == 0) k.KeepWeekly = 4;
  if (k.KeepMonthly == 0) k.KeepMonthly = 6;
  return k;
}

bool KeepsNothing(const state::BackupRetention& r) {
  return r.KeepDaily < 0 && r.KeepWeekly < 0 && r.KeepMonthly < 0 && r.KeepLast <= 0;
}

std::pair<std::string, std::string> Validate(const state::BackupRetention& r) {
  const std::pair<const char*, int64_t> counts[] = {
      {"keep_daily", r.KeepDaily}, {"keep_weekly", r.KeepWeekly}, {"keep_monthly", r.KeepMonthly}, {"keep_last", r.KeepLast}};
  for (const auto& [key, v] : counts)
    if (v < -1 || v > 3650)
      return {key, base::Sprintf("%s is between %d (keep none of this bucket) and %d, and %d is neither", key, -1, 3650, v)};
  if (KeepsNothing(r))
    return {"keep_daily",
            "daily, weekly and monthly are all set to keep none and there is no keep_last floor under them, so this "
            "policy asks restic to keep nothing at all. restic refuses such a policy and the retention pass would fail "
            "every week without removing anything: set one of the buckets, or set keep_last"};
  return {};
}

base::Result<std::vector<std::string>> ForgetArgs(const state::BackupRetention& r) {
  std::vector<std::string> args;
  const std::pair<const char*, int64_t> pairs[] = {{"--keep-last", r.KeepLast},
                                                   {"--keep-daily", r.KeepDaily},
                                                   {"--keep-weekly", r.KeepWeekly},
                                                   {"--keep-monthly", r.KeepMonthly}};
  // Both 0 and negative counts leave their flag out: {3, -1, 2, 9} gives --keep-last 9,
  // --keep-daily 3, --keep-monthly 2.
  for (const auto& [flag, v] : pairs)
    if (v > 0) args.insert(args.end(), {flag, std::to_string(v)});
  if (args.empty())
    return base::Fail(base::New(
        "this retention policy keeps nothing at all: daily, weekly and monthly are all off and there is no keep_last "
        "floor. Set one of them with `kelvctl backup configure`"));
  return args;
}

base::Result<std::vector<std::string>> ForgetWithinArgs(const state::BackupRetention& r) {
  std::vector<std::string> args;
  if (r.KeepDaily > 0) args.insert(args.end(), {"--keep-within-daily", std::to_string(r.KeepDaily) + "d"});
  // restic's durations have no unit for weeks, so weeks are given as days: 4 becomes 28d.
  if (r.KeepWeekly > 0) args.insert(args.end(), {"--keep-within-weekly", std::to_string(r.KeepWeekly * 7) + "d"});
  if (r.KeepMonthly > 0) args.insert(args.end(), {"--keep-within-monthly", std::to_string(r.KeepMonthly) + "m"});
  // Tested before keep_last is added, so that count alone does not pass: {-1, -1, -1, 5} is
  // refused here but accepted by ForgetArgs.
  if (args.empty())
    return base::Fail(base::New(
        "an append-only repository is pruned by time windows, and this policy has none: daily, weekly and monthly are "
        "all off. Set one of them"));
  if (r.KeepLast > 0) args.insert(args.end(), {"--keep-last", std::to_string(r.KeepLast)});
  return args;
}

bool ResticLockedMessage(std::string_view text) {
  // A case-sensitive substring search; one marker anywhere in the text is enough.
  for (std::string_view marker : {"unable to create lock in backend", "repository is already locked", "exit status 11"})
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

std::string retentionText(const state::BackupRetention& r) {
  auto part = [](int64_t n, const char* what) {
    return n < 0 ? base::Sprintf("no %s", what) : base::Sprintf("%d %s", n, what);
  };
  std::string s = part(r.KeepDaily, "daily") + ", " + part(r.KeepWeekly, "weekly") + ", " + part(r.KeepMonthly, "monthly");
  if (r.KeepLast > 0) s += base::Sprintf(", %d most recent", r.KeepLast);
  return s;
}

std::string backupAge(base::Duration d) {
  if (d.ns < base::Duration::Minute) return "just now";
  if (d.ns < base::Duration::Hour) return base::Sprintf("%d minutes ago", d.ns / base::Duration::Minute);
  // Division drops the remainder: 47 h 59 min reads "47 hours ago", and days start at 48 hours, so
  // 71 hours is still "2 days ago".
  const int64_t hours = d.ns / base::Duration::Hour;
  if (hours < 48) return base::Sprintf("%d hours ago", hours);
  return base::Sprintf("%d days ago", hours / 24);
}

}  // namespace kelvra::backup
