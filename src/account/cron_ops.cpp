// The cron operations and the run now of a job.
#include "account/cron_ops.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "account/account.hpp"
#include "account/homefs.hpp"
#include "account/isolation.hpp"
#include "sys/runas.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "ca/files.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/domain.hpp"
#include "state/errors.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"

namespace kelvra::account {

namespace {

// For a value that was given but cannot be used; a value that was left out goes through required
// below, which carries its own error code. In both, field names the request parameter the message
// is about.
base::Error invalid(std::string field, std::string message) {
  return opreg::Fail("invalid_parameter", std::move(field), std::move(message));
}
base::Error required(std::string field, std::string message) {
  return opreg::Fail("parameter_required", std::move(field), std::move(message));
}

// True when at least one character of chars occurs in s, so an empty s gives false. A set that
// includes NUL must be passed with its explicit length, since a plain literal would end at the NUL
// and drop it from the set.
bool holdsAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// "02-01 15:04" of an RFC 3339 start, or the dash.
std::string nextColumn(const CronJob& j) {
  // Only the first start is shown, so NextRuns has to hold the soonest one first. An empty list
  // and a start that does not parse both give the dash, so a bad value cannot break the table.
  if (j.NextRuns.empty()) return "\u2014";
  auto t = base::ParseRFC3339(j.NextRuns.front());
  if (!t) return "\u2014";
  return t->Format("02-01 15:04");
}

// One account's crontab changes one at a time.
base::Result<ca::FileLock> lockCrontab(const std::string& user) {
  // The lock is one file per account, so changes to different accounts do not wait for each other.
  // The caller has to keep the returned lock from before loadCrontab until after install;
  // otherwise two changes could read the same crontab and the later write would undo the earlier
  // one.
  const std::string dir = paths::Run() + "/cron";
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  return ca::FileLock::Acquire(dir + "/" + user + ".lock");
}

// The crontab of the account, refused whole when it could not be written
// back without losing lines.
base::Result<cronFile> loadCrontab(const state::Account& account) {
  auto text = readCrontab(account.Username);
  if (!text) return base::Fail(text.error());
  // This check has to come before parsing, because parseCrontab never fails and would not report
  // an overlong line. Since listing and running a stored job also load through here, they are
  // refused for such a crontab just as a change is.
  if (std::string why = crontabTooLong(*text); !why.empty())
    return base::Fail(crontabOverBound(account.Username, why));
  return parseCrontab(*text);
}

// Looks at managed jobs only, so the id of a foreign entry gives nullptr, and cronNotFound then
// tells the two cases apart. The pointer goes into f.Jobs: it is valid only while f lives and no
// job is added or erased. With duplicate ids the first one wins.
CronJob* findManaged(cronFile& f, std::string_view id) {
  for (CronJob& j : f.Jobs)
    if (j.ID == id) return &j;
  return nullptr;
}

// Writes the whole crontab, not just one job, so f must have been loaded under the lock that is
// still held. Anything missing from f is missing from the crontab afterwards.
base::Error install(opreg::Ctx& ctx, const state::Account& account, const cronFile& f) {
  return writeCrontab(ctx, account, renderCrontab(f, account.Username));
}

}  // namespace

// ---- texts ----------------------------------------------------------------------------

std::string CronList::Text() const {
  std::string out;
  // Tested before the empty lists: readCronList leaves both lists empty when there is no cron, and
  // the next line would then wrongly say that the account has nothing scheduled.
  if (!Available) return "this node has no cron installed, so nothing can be scheduled yet";
  if (Jobs.empty() && Foreign.empty()) return base::Sprintf("%s has nothing scheduled", Account);
  out += "ID            ON   SCHEDULE        NEXT              WHAT\n";
  auto row = [&](const CronJob& j, std::string_view prefix) {
    out += base::Sprintf("%-13s %-4s %-15s %-17s %s\n", j.ID, j.Enabled ? "yes" : "no", j.Schedule, nextColumn(j),
                         std::string(prefix) + j.Line);
  };
  for (const CronJob& j : Jobs) row(j, "");
  for (const CronJob& j : Foreign) row(j, "(not written by Kelvra) ");
  // Warnings follow the table as lines of their own, each with its job's ID, so they do not break
  // up the columns. Foreign entries get none here.
  for (const CronJob& j : Jobs)
    for (const std::string& w : j.Warnings) out += base::Sprintf("  warning %s: %s\n", j.ID, w);
  out += base::Sprintf("\nevery job runs with PATH=%s and TMPDIR=%s, in %s", Environment.Path, Environment.TMPDir,
                       Timezone);
  return out;
}

std::string CronMutation::Text() const {
  // Job is the task that was added, changed or removed, and List is the schedule afterwards. After
  // a removal the first line therefore names a task that the table below no longer has.
  return base::Sprintf("%s %s\n\n", Job.ID, Job.Schedule) + List.Text();
}

std::string CronRunResult::Text() const {
  std::string out = base::Sprintf("$ %s\n", Command);
  out += Output;
  // Keeps the lines that follow from being glued to the output. Output "ab" gets a newline, "ab\n"
  // is left alone, and empty output adds no blank line.
  if (!Output.empty() && !Output.ends_with('\n')) out += "\n";
  if (Truncated) out += "\u2026 output truncated\n";
  // The limit is read when the text is made, not taken from the result, so it matches the run only
  // if cronRunLimit has not been changed in between.
  if (TimedOut)
    out += base::Sprintf("stopped after %s \u2014 a scheduled run would have kept going\n", cronRunLimit().String());
  out += base::Sprintf("exit %d in %dms", ExitCode, DurationMS);
  return out;
}

// ---- the output collector ----------------------------------------------------------------

size_t cappedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // The remaining room, with the comparison guarding the unsigned subtraction from wrapping
  // around. With a cap of 65536 and 65000 bytes held, the room is 536: a chunk of 1000 bytes adds
  // its first 536 and sets truncated_. A chunk of exactly 536 fills the buffer without counting as
  // truncated.
  const size_t room = max_ > buf_.size() ? max_ - buf_.size() : 0;
  if (data.size() > room) {
    truncated_ = true;
    buf_.append(data.substr(0, room));
  } else {
    buf_.append(data);
  }
  // Reports the whole chunk as taken even when part of it was dropped, so that reaching the cap
  // does not look like a failed write to the caller.
  return data.size();
}

std::string cappedBuffer::String() const {
  // The copy is made under the same mutex as Write, so it cannot catch the buffer halfway through
  // an append.
  std::lock_guard lock(mu_);
  return buf_;
}

bool cappedBuffer::Truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

base::Duration& cronRunLimit() {
  // One value for the whole process, returned by reference: assigning to it changes the limit of
  // every later run.
  static base::Duration limit = base::Duration(30 * base::Duration::Second);
  return limit;
}

// ---- shared steps ------------------------------------------------------------------------

std::string nodeTimezone() {
  // The zone name in the file is preferred. A missing, unreadable or blank file falls through to
  // the C library's idea of local time.
  if (auto text = base::ReadFile(paths::At("/etc/timezone"))) {
    std::string tz = base::ascii::Trimmed(*text);
    if (!tz.empty()) return tz;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  // Gives abbreviation and offset without a space, such as "CET+0100". strftime returns 0 if the
  // text does not fit, which makes the result an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%Z%z", &local);
  return std::string(buf, n);
}

base::Result<CronList> readCronList(const state::Account& account) {
  CronList list;
  list.Account = account.Username;
  list.Available = cronAvailable();
  list.Timezone = nodeTimezone();
  // runAsAccount sets the same PATH, TMPDIR, shell and home for a run now. Change the two
  // together, or the list will describe an environment that such a run does not have.
  list.Environment = CronEnvironment{.Path = std::string(kCronPath),
                                     .TMPDir = accountTmpDir(account.Username),
                                     .Shell = "/bin/sh",
                                     .Home = "/home/" + account.Username,
                                     .Caged = pamStackHas(paths::At("/etc/pam.d/cron"))};
  // Returns only after the timezone and environment are filled in, so a node without cron still
  // reports those. No crontab is read in that case.
  if (!list.Available) return list;
  // With --quiet the answer lies in the exit status alone: an active unit exits 0, which leaves
  // err empty and Running true.
  list.Running = !sys::Execute({.program = "systemctl", .args = {"is-active", "--quiet", "cron"}}).err;
  auto f = loadCrontab(account);
  if (!f) return base::Fail(f.error());
  list.Jobs = std::move(f->Jobs);
  list.Foreign = std::move(f->Foreign);
  return list;
}

// Turns the script path of a php job into the cleaned path that gets stored, or fails with an
// error on the script parameter. Relative paths are refused rather than resolved against the home
// directory.
base::Result<std::string> accountPath(const state::Account& account, std::string_view path) {
  const std::string p = base::ascii::Trimmed(path);
  const std::string home = "/home/" + account.Username;
  if (p.empty()) return base::Fail(required("script", "name the PHP file to run"));
  if (!p.starts_with("/"))
    return base::Fail(invalid(
        "script", "name the file with its whole path, e.g. " + home + "/domains/example.com/public_html/cron.php"));
  std::string clean = cleanPath(p);
  // The slash added to home matters: for carol, /home/carol2/x.php starts with "/home/carol" but
  // not with "/home/carol/", so it is refused. The test uses the cleaned path, which is also the
  // one returned, so what was checked is what is stored.
  if (clean != home && !clean.starts_with(home + "/"))
    return base::Fail(invalid("script", base::Sprintf("%s is not inside %s", clean, home)));
  return clean;
}

base::Result<WebsitePHP> accountDomainPHP(const state::Account& account, std::string_view name) {
  const std::string d = base::ascii::ToLower(base::ascii::Trimmed(name));
  if (d.empty()) return base::Fail(required("domain", "name the website whose PHP version runs this script"));
  auto rec = state::LoadDomain(d);
  // A domain that cannot be loaded and one that belongs to another account give the same answer,
  // so the caller does not learn which of the two it was.
  if (!rec || rec->Account != account.Username)
    return base::Fail(
        opreg::Fail("not_found", "domain", base::Sprintf("%s is not a website of %s", d, account.Username)));
  return WebsitePHP{rec->Name, rec->PHP};
}

// The shared gate for adding, changing and running an unsaved job: it fills in defaults, checks
// the values and empties the fields that belong to other kinds. It assigns no ID and writes
// nothing. Schedule is not trimmed here; the callers do that.
base::Result<CronJob> jobFromRequest(const state::Account& account, CronJob job) {
  job.Managed = true;
  job.Kind = base::ascii::Trimmed(job.Kind);
  if (job.Kind.empty()) job.Kind = "command";
  if (job.Kind != "command" && job.Kind != "url" && job.Kind != "php")
    return base::Fail(invalid("kind", base::Sprintf("%q is not a kind of job (%s)", job.Kind, "command, url, php")));
  job.Mail = base::ascii::Trimmed(job.Mail);
  if (job.Mail.empty()) job.Mail = "errors";
  if (job.Mail != "off" && job.Mail != "errors" && job.Mail != "always")
    return base::Fail(invalid("mail", base::Sprintf("%q is not a mail setting (%s)", job.Mail, "off, errors, always")));
  // Only the validity counts; the parsed sets are thrown away and the job keeps the schedule as
  // text.
  if (auto s = parseSchedule(job.Schedule); !s) return base::Fail(invalid("schedule", s.error().Message()));
  job.MailTo = base::ascii::Trimmed(job.MailTo);
  if (!job.MailTo.empty()) {
    if (job.MailTo.find('@') == std::string::npos)
      return base::Fail(invalid("mail_to", base::Sprintf("%q is not an email address", job.MailTo)));
    // The length is given because the set contains a NUL, which would otherwise end it early. An
    // empty address never gets this far, as mail_to is optional.
    if (holdsAny(job.MailTo, std::string_view("\"'\\ \t\n\r\0", 9)))
      return base::Fail(
          invalid("mail_to", "an email address here may not contain quotes, spaces or control characters"));
  }
  if (job.Kind == "php") {
    auto script = accountPath(account, job.Script);
    if (!script) return base::Fail(script.error());
    auto site = accountDomainPHP(account, job.Domain);
    if (!site) return base::Fail(site.error());
    job.Script = *script;
    job.Domain = site->Domain;
    // The version is copied from the website's record at this moment, whatever PHP the incoming
    // job carried. Any cronSet on a php job passes through here and so refreshes it.
    job.PHP = site->PHP;
    job.Command.clear();
    job.URL.clear();
  } else if (job.Kind == "url") {
    job.URL = base::ascii::Trimmed(job.URL);
    if (!job.URL.starts_with("http://") && !job.URL.starts_with("https://"))
      return base::Fail(invalid("url", "name the address to fetch, starting with http:// or https://"));
    if (holdsAny(job.URL, " \n\r\t")) return base::Fail(invalid("url", "an address has no spaces in it"));
    job.Command.clear();
    job.Script.clear();
    job.Domain.clear();
    job.PHP.clear();
  } else {
    job.Command = base::ascii::Trimmed(job.Command);
    if (job.Command.empty()) return base::Fail(required("command", "name the command this job runs"));
    // A NUL would cut the command where it is run, like a line break splits
    // the entry.
    if (holdsAny(job.Command, std::string_view("\n\r\0", 3)))
      return base::Fail(invalid("command", "a cron job is one line; put a script in a file and run that"));
    // Leftovers of another kind must not survive into the stored definition. When cronSet is given
    // a URL for a command job, for example, the URL is first set on the copy and then dropped
    // here.
    job.URL.clear();
    job.Script.clear();
    job.Domain.clear();
    job.PHP.clear();
  }
  return job;
}

base::Error cronNotFound(const cronFile& file, std::string_view id) {
  // An entry that is listed but foreign exists, so "no scheduled task" would mislead; it gets a
  // forbidden error that says where to edit it instead.
  for (const CronJob& j : file.Foreign)
    if (j.ID == id)
      return opreg::Fail("forbidden", "id",
                         "this entry was not written by Kelvra, so it is not changed here; edit it with `crontab -e`");
  return state::NotFound("no scheduled task %q", std::string(id));
}

// Reads the crontab again instead of reusing the caller's cronFile, so the answer shows what was
// really installed. The callers have left their lock scope by then: a change by someone else in
// between shows up in the list, and if it removed this id, Job stays empty.
base::Result<CronMutation> afterCronChange(const state::Account& account, const std::string& id) {
  auto list = readCronList(account);
  if (!list) return base::Fail(list.error());
  CronMutation m;
  for (const CronJob& j : list->Jobs)
    if (j.ID == id) m.Job = j;
  m.List = std::move(*list);
  return m;
}

base::Result<CronRunResult> runAsAccount(const state::Account& account, const std::string& payload) {
  // The payload comes last, after the exports it relies on. The process starts in "/", so without
  // the "exit 1" a failed cd would let the command run there instead of in the home directory.
  const std::string script = "export TMPDIR=" + shellQuote(accountTmpDir(account.Username)) + "; export PATH=" +
                             shellQuote(kCronPath) + "; cd \"$HOME\" || exit 1; " + payload;
  // Has to succeed before the shell starts, because TMPDIR in the script already names this
  // directory.
  if (base::Error err = ensureAccountTmp(account.Username)) return base::Fail(err);
  auto ids = sys::userIDs(account.Username);
  if (!ids) return base::Fail(ids.error());
  cappedBuffer out(kCronRunCap);
  // The deadline and the reported duration both count from here, so preparing the temporary
  // directory and looking up the ids use up none of the limit.
  const auto begin = std::chrono::steady_clock::now();
  // The shell runs as she starts every program of hers: in her cage when the
  // node isolates accounts, in her slice, and in no logind session (which
  // would move it out of her slice into user-<uid>.slice). It leads a
  // session of its own, so everything it starts stays in that session's
  // process group, which the deadline kills as a whole.
  const std::string& user = account.Username;
  // The callbacks hold references to out and user, so both must outlive the call that runs cmd.
  // Standard error is merged into standard output, which means that both streams share one cap and
  // appear in one text.
  sys::Command cmd{.program = "/bin/sh",
                   .args = {"-c", script},
                   .env = std::vector<std::string>{"HOME=/home/" + user, "USER=" + user, "LOGNAME=" + user,
                                                   "SHELL=/bin/sh", "PATH=" + std::string(kCronPath), "LANG=C.UTF-8"},
                   .out = sys::Stream::Capture,
                   .err = sys::Stream::Merge,
                   .new_session = true,
                   .uid = ids->uid,
                   .gid = ids->gid,
                   .supplementary_gid = ids->gid,
                   .dir = "/",
                   .started = [&](pid_t pid) { sys::placeInAccountSlice(pid, user); },
                   .out_sink = [&](std::string_view data) { out.Write(data); },
                   .deadline = begin + cronRunLimit().Chrono(),
                   .pipe_grace = base::Duration(2 * base::Duration::Second)};
  sys::Completed done = sys::runAsAccountUser(user, cmd);
  const auto end = std::chrono::steady_clock::now();
  CronRunResult r;
  r.Account = account.Username;
  r.Command = payload;
  // A command that ends with a non-zero status is still a result: "exit 3" comes back as ExitCode
  // 3 and not as a failed operation. Any other error means that the run itself failed and is
  // passed on.
  if (done.err) {
    auto* exit = base::As<sys::ExitError>(done.err);
    if (!exit) return base::Fail(done.err);
    r.ExitCode = exit->ExitCode();
  }
  r.TimedOut = done.timed_out;
  r.Output = out.String();
  r.Truncated = out.Truncated();
  // Taken from the steady clock, so setting the system time during a run does not distort it.
  // Fractions of a millisecond are cut off.
  r.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(end - begin).count();
  return r;
}

// ---- the handlers ------------------------------------------------------------------------

namespace {

base::Result<CronList> cronList(opreg::Ctx& ctx, const CronListParams& p) {
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  return readCronList(scope->Account);
}

base::Result<CronMutation> cronAdd(opreg::Ctx& ctx, const CronAddParams& p) {
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& a = scope->Account;
  // Any value of Enabled other than "off" switches the job on, including an empty one. PHP is not
  // taken from the request, since jobFromRequest finds it through the domain.
  CronJob req{.Schedule = base::ascii::Trimmed(p.Schedule), .Kind = p.Kind, .Command = p.Command, .URL = p.URL,
              .Script = p.Script, .Domain = p.Domain, .Mail = p.Mail, .MailTo = p.MailTo,
              .Description = p.Note, .Enabled = p.Enabled != "off"};
  auto job = jobFromRequest(a, std::move(req));
  if (!job) return base::Fail(job.error());
  // The ID comes from the checked job, not from the raw request, so an omitted kind and an
  // explicit "command" give the same ID for the same schedule and command.
  job->ID = cronJobID(job->Schedule, job->Kind, cronPayload(*job));
  {
    auto lock = lockCrontab(a.Username);
    if (!lock) return base::Fail(lock.error());
    auto f = loadCrontab(a);
    if (!f) return base::Fail(f.error());
    // Adding the same schedule, kind and payload again finds the earlier job by its ID and
    // replaces it, so the request can be repeated without a duplicate entry. Mail, note and on/off
    // state are then those of the latest request.
    if (CronJob* old = findManaged(*f, job->ID))
      *old = *job;
    else
      f->Jobs.push_back(*job);
    if (base::Error err = install(ctx, a, *f)) return base::Fail(err);
  }
  ctx.Logf("scheduled %s for %s: %s", job->ID, a.Username, job->Schedule);
  return afterCronChange(a, job->ID);
}

// A parameter that replaces the job's value when given; "-" clears those
// that may be cleared.
void apply(std::string& field, std::string_view param, bool clearable) {
  std::string v = base::ascii::Trimmed(param);
  // A blank parameter means "leave as it is", so it cannot be used to empty a field. "-" empties
  // mail_to or the note, but for other fields it is taken literally: a mail setting of "-" is
  // stored in the copy and then refused by jobFromRequest.
  if (v.empty()) return;
  if (clearable && v == "-")
    field.clear();
  else
    field = v;
}

base::Result<CronMutation> cronSet(opreg::Ctx& ctx, const CronSetParams& p) {
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& a = scope->Account;
  const std::string id = base::ascii::Trimmed(p.ID);
  {
    auto lock = lockCrontab(a.Username);
    if (!lock) return base::Fail(lock.error());
    auto f = loadCrontab(a);
    if (!f) return base::Fail(f.error());
    CronJob* old = findManaged(*f, id);
    if (!old) return base::Fail(cronNotFound(*f, p.ID));
    // Working on a copy keeps every field that the request does not mention and leaves old intact,
    // whose ID is still needed below.
    CronJob copy = *old;
    apply(copy.Schedule, p.Schedule, false);
    apply(copy.Command, p.Command, false);
    apply(copy.URL, p.URL, false);
    apply(copy.Script, p.Script, false);
    apply(copy.Domain, p.Domain, false);
    apply(copy.Mail, p.Mail, false);
    apply(copy.MailTo, p.MailTo, true);
    apply(copy.Description, p.Note, true);
    // Unlike in cronAdd, only "on" and "off" have an effect here; any other value leaves the job's
    // state unchanged.
    if (std::string e = base::ascii::Trimmed(p.Enabled); e == "on" || e == "off") copy.Enabled = e == "on";
    // The merged job is checked as a whole, not just the changed fields. A php job whose website
    // no longer belongs to the account cannot even get a new note until its domain is corrected.
    auto job = jobFromRequest(a, std::move(copy));
    if (!job) return base::Fail(job.error());
    // The ID stays the same even when the schedule or command changes, so a caller can go on using
    // the one it has. It is therefore not recomputed with cronJobID.
    job->ID = old->ID;
    // Warnings and next starts were read along with the previous schedule and may not fit the new
    // one. The answer takes them from the fresh read in afterCronChange.
    job->Warnings.clear();
    job->NextRuns.clear();
    *old = std::move(*job);
    if (base::Error err = install(ctx, a, *f)) return base::Fail(err);
  }
  ctx.Logf("changed %s for %s", id, a.Username);
  return afterCronChange(a, id);
}

base::Result<CronMutation> cronRemove(opreg::Ctx& ctx, const CronRemoveParams& p) {
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& a = scope->Account;
  const std::string id = base::ascii::Trimmed(p.ID);
  CronMutation m;
  {
    auto lock = lockCrontab(a.Username);
    if (!lock) return base::Fail(lock.error());
    auto f = loadCrontab(a);
    if (!f) return base::Fail(f.error());
    CronJob* old = findManaged(*f, id);
    if (!old) return base::Fail(cronNotFound(*f, p.ID));
    // Copied before the erase, because old points into the vector and no longer refers to this job
    // afterwards.
    m.Job = *old;
    // The distance from the start of the array turns the pointer into an index: for the third job
    // it is 2, so begin() + 2 is erased.
    f->Jobs.erase(f->Jobs.begin() + (old - f->Jobs.data()));
    if (base::Error err = install(ctx, a, *f)) return base::Fail(err);
  }
  ctx.Logf("removed %s from %s's schedule", id, a.Username);
  // afterCronChange would look the job up by its id, which is gone by now, so only the list is
  // read again and Job keeps the copy made above.
  auto list = readCronList(a);
  if (!list) return base::Fail(list.error());
  m.List = std::move(*list);
  return m;
}

base::Result<CronRunResult> cronRun(opreg::Ctx& ctx, const CronRunParams& p) {
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& a = scope->Account;
  // A suspended account's sessions are refused; so is running its jobs.
  if (a.State == "suspended")
    return base::Fail(opreg::Fail("account_suspended", "account", base::Sprintf("account %s is suspended", a.Username)));
  CronJob job;
  const std::string id = base::ascii::Trimmed(p.ID);
  // A given id wins, and the kind, command and other job parameters of the request are then
  // ignored. The on/off state is not looked at, so a job that is switched off can still be run by
  // hand.
  if (!id.empty()) {
    auto f = loadCrontab(a);
    if (!f) return base::Fail(f.error());
    CronJob* found = findManaged(*f, id);
    if (!found) return base::Fail(cronNotFound(*f, id));
    job = *found;
  } else {
    // Nothing is installed from this job. The schedule is there only because jobFromRequest
    // refuses a job without a valid one, and the mail setting is "off" because the output goes
    // back to the caller.
    auto built = jobFromRequest(a, CronJob{.Schedule = "0 0 * * *", .Kind = p.Kind, .Command = p.Command,
                                           .URL = p.URL, .Script = p.Script, .Domain = p.Domain, .Mail = "off",
                                           .Enabled = true});
    if (!built) return base::Fail(built.error());
    job = std::move(*built);
  }
  auto r = runAsAccount(a, cronPayload(job));
  if (!r) return base::Fail(r.error());
  // Reached for a non-zero exit code too, as that is a completed run. A job built from the request
  // has no ID, so that part of the log line is empty.
  ctx.Logf("ran %s as %s: exit %d", job.ID, a.Username, r->ExitCode);
  return r;
}

}  // namespace

void registerCron() {
  // All five operations are registered for this one role; which account a call may act on is
  // settled in each handler by scopeAccount.
  const std::vector<std::string> user = {"user"};
  opreg::Register<CronListParams, CronList>({.Name = "cron.list",
                                             .Summary = "The scheduled tasks of a hosting account",
                                             .Method = "GET",
                                             .Path = "/v1/cron",
                                             .CLI = "cron list",
                                             .Roles = user},
                                            cronList);
  opreg::Register<CronAddParams, CronMutation>({.Name = "cron.add",
                                                .Summary = "Schedule a task for a hosting account",
                                                .Method = "POST",
                                                .Path = "/v1/cron",
                                                .CLI = "cron add",
                                                .Mutates = true,
                                                .Roles = user,
                                                .Unlocked = true,
                                                .Billable = true},
                                               cronAdd);
  opreg::Register<CronSetParams, CronMutation>({.Name = "cron.set",
                                                .Summary = "Change a scheduled task, or switch it off",
                                                .Method = "PUT",
                                                .Path = "/v1/cron/{id}",
                                                .CLI = "cron set",
                                                .Mutates = true,
                                                .Roles = user,
                                                .Unlocked = true},
                                               cronSet);
  opreg::Register<CronRemoveParams, CronMutation>({.Name = "cron.remove",
                                                   .Summary = "Delete a scheduled task",
                                                   .Method = "DELETE",
                                                   .Path = "/v1/cron/{id}",
                                                   .CLI = "cron remove",
                                                   .Mutates = true,
                                                   .Roles = user,
                                                   .Unlocked = true,
                                                   .Destructive = true},
                                                  cronRemove);
  // The fixed path does not collide with /v1/cron/{id}, which is registered for PUT and DELETE
  // only. The id of a stored job is not part of the path here, as a run may also be given a
  // command, address or script directly.
  opreg::Register<CronRunParams, CronRunResult>({.Name = "cron.run",
                                                 .Summary = "Run a scheduled task now, without changing the schedule",
                                                 .Method = "POST",
                                                 .Path = "/v1/cron/run",
                                                 .CLI = "cron run",
                                                 .Mutates = true,
                                                 .Roles = user,
                                                 .Unlocked = true},
                                                cronRun);
}

}  // namespace kelvra::account
