// Account cron jobs: the managed block at the end of each account's own
// crontab, how a crontab splits into kept lines, managed jobs and foreign
// entries, how a job becomes an entry, and the schedule grammar with next
// start times. The crontab is the only store of the jobs; each managed job
// carries its whole definition in a meta comment line.
//
// Nothing here keeps state between calls; installations use a private
// temporary directory each.
#pragma once

#include <array>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::account {

struct CronJob {
  std::string ID;
  std::string Schedule;
  std::string Kind;
  std::string Command;
  std::string URL;
  std::string Script;
  std::string Domain;
  std::string PHP;
  std::string Mail;
  std::string MailTo;
  std::string Description;
  bool Enabled = false;
  std::string Line;
  bool Managed = false;
  std::vector<std::string> NextRuns;
  int64_t EveryMinutes = 0;
  std::vector<std::string> Warnings;
};
KV_RECORD(CronJob, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Schedule, R"(json:"schedule")"),
          KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Command, R"(json:"command,omitempty")"),
          KV_FIELD(URL, R"(json:"url,omitempty")"), KV_FIELD(Script, R"(json:"script,omitempty")"),
          KV_FIELD(Domain, R"(json:"domain,omitempty")"), KV_FIELD(PHP, R"(json:"php,omitempty")"),
          KV_FIELD(Mail, R"(json:"mail")"), KV_FIELD(MailTo, R"(json:"mail_to,omitempty")"),
          KV_FIELD(Description, R"(json:"description,omitempty")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(Line, R"(json:"line")"), KV_FIELD(Managed, R"(json:"managed")"),
          KV_FIELD(NextRuns, R"(json:"next_runs,omitempty")"),
          KV_FIELD(EveryMinutes, R"(json:"every_minutes,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// The definition a meta line stores: the first eleven fields of CronJob.
struct cronMeta {
  std::string ID, Schedule, Kind, Command, URL, Script, Domain, PHP, Mail, MailTo, Description;
};
KV_RECORD(cronMeta, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Schedule, R"(json:"schedule")"),
          KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Command, R"(json:"command,omitempty")"),
          KV_FIELD(URL, R"(json:"url,omitempty")"), KV_FIELD(Script, R"(json:"script,omitempty")"),
          KV_FIELD(Domain, R"(json:"domain,omitempty")"), KV_FIELD(PHP, R"(json:"php,omitempty")"),
          KV_FIELD(Mail, R"(json:"mail")"), KV_FIELD(MailTo, R"(json:"mail_to,omitempty")"),
          KV_FIELD(Description, R"(json:"description,omitempty")"));

// A crontab split up for editing. Preserved lines are kept exactly as read;
// Foreign is a view of the entries among them.
struct cronFile {
  std::vector<std::string> Preserved;
  std::vector<CronJob> Jobs;
  std::vector<CronJob> Foreign;
};

// The 57-byte marker line that opens the managed block.
inline constexpr std::string_view kCronMarker = "# --- Kelvra scheduled tasks — written by the panel ---";
inline constexpr std::string_view kCronPath = "/usr/local/bin:/usr/bin:/bin";
inline constexpr size_t kCronMaxLine = 1 << 20;
inline constexpr const char* kLineTooLong = "a line is longer than 1 MiB";

// A parsed schedule: minute, hour, day of month, month, day of week
// (Sunday 0), or the reboot flag with no sets.
struct CronSchedule {
  bool reboot = false;
  std::array<std::set<int>, 5> sets;
};

// file_too_large: "reading the crontab of <user>: <why>", for a crontab the
// account made past one of the bounds below (its own code, not a 500).
base::Error crontabOverBound(std::string_view user, std::string_view why);
bool cronAvailable();
// The most of an account's crontab that is read: a larger one is refused
// whole (listing it would hand the caller, and the account socket, what
// the account chose to write), never cut.
inline constexpr size_t kCrontabMaxBytes = 256 << 10;
// The crontab of the user ("" when there is none). One with a line over
// kCronMaxLine fails "reading the crontab of <user>: a line is longer than
// 1 MiB", one over kCrontabMaxBytes "reading the crontab of <user>: it holds
// more than 262144 bytes; shorten it with crontab -e".
base::Result<std::string> readCrontab(const std::string& user);
base::Error writeCrontab(opreg::Ctx& ctx, const state::Account& account, const std::string& text);
// Never fails. A line over 1 MiB is kept whole in Preserved; see
// crontabTooLong.
cronFile parseCrontab(std::string_view text);
// The reason a crontab cannot be rewritten without losing lines (a line
// longer than 1 MiB), or empty.
std::string crontabTooLong(std::string_view text);
std::string renderCrontab(const cronFile& file, const std::string& user);

bool cronScaffolding(std::string_view line);
std::optional<cronMeta> parseCronMeta(std::string_view line);
CronJob jobFromMeta(std::string_view entry, bool enabled, const cronMeta& meta);
std::optional<CronJob> foreignJob(std::string_view line);
// (schedule, command), or nullopt when the line is not an entry.
std::optional<std::pair<std::string, std::string>> splitCronEntry(std::string_view line);

std::string shortHash(std::string_view text);
std::string cronJobID(std::string_view schedule, std::string_view kind, std::string_view payload);
std::string cronPayload(const CronJob& job);
std::string renderCronCommand(const CronJob& job);
std::string cronPHPBinary(std::string_view version);
std::string escapeCronPercent(std::string_view text);
std::string cronCommentText(std::string_view text);
std::string encodeCronMeta(const CronJob& job);
// 'value' with inner single quotes written as '\''.
std::string shellQuote(std::string_view value);

base::Result<CronSchedule> parseSchedule(std::string_view expression);
base::Result<std::set<int>> parseCronField(std::string_view text, int position);
base::Result<int> cronValue(std::string_view text, int position);
void annotateSchedule(CronJob& job);
int64_t minGap(const CronSchedule& s);
// Up to count starts after now (within a year), in the node's local time.
std::vector<std::time_t> nextRuns(std::time_t now, int count, const CronSchedule& s);
bool cronMatches(const std::tm& local, const CronSchedule& s);

base::Error ensureAccountTmp(const std::string& user);
std::string accountTmpDir(const std::string& user);

// Nothing when crontab is on the search path; otherwise installs the cron
// package, enables and starts its unit (failures there ignored) and checks
// again. For nodes that have jobs to write or restore but no crontab.
base::Error ensureCron(opreg::Ctx& ctx);

}  // namespace kelvra::account
