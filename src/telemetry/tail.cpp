/*
 * Turns a log request into a plan and, for a single read, carries it out. planLogRead checks the
 * request, then targetOf picks the reader: log files, the systemd journal, several readers
 * together, or one task's log. The plan carries that reader with its query, label and retention;
 * logsTail reads it once and LogTailView::Text prints the result. Sources whose reader folds raw
 * lines into entries hand over a maker that builds anew on each call, because a follow must start
 * with fold state of its own.
 */
#include "telemetry/tail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <re2/re2.h>

#include "addons/cpguard_lfd.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "firewall/fail2ban.hpp"
#include "homedoor/door.hpp"
#include "logtail/files.hpp"
#include "logtail/journal.hpp"
#include "logtail/moment.hpp"
#include "logtail/parse.hpp"
#include "logtail/scope.hpp"
#include "logtail/slowfold.hpp"
#include "logtail/tasklog.hpp"
#include "logtail/waffold.hpp"
#include "opreg/failure.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "telemetry/logs.hpp"
#include "waf/ops.hpp"

namespace kelvra::telemetry {
namespace {

constexpr std::string_view kWebLogDir = "/var/log/kelvra/domains";
constexpr std::string_view kAuditLog = "/var/log/kelvra/waf/modsec_audit.log";
constexpr std::string_view kFail2banLog = "/var/log/fail2ban.log";
constexpr std::string_view kCPGuardLog = "/opt/cpguard/logs/cpglfd.log";

// One lower-case letter, then 2 to 15 letters or digits: bob passes, Bob and bo do not. No slash
// or dot can match, which matters because the name becomes part of a path under /home.
const RE2& accountRE() {
  static const RE2 re("^[a-z][a-z0-9]{2,15}$");
  return re;
}
// A star is accepted only as the last character: php8.3-* passes, php*-fpm does not. Slashes and
// spaces are refused; the backslash is in the class, as systemd's escaped unit names contain it.
const RE2& unitRE() {
  static const RE2 re(R"(^[A-Za-z0-9@:_.\\-]+\*?$)");
  return re;
}
const RE2& taskRE() {
  static const RE2 re("^t-[0-9]+-[0-9a-f]{6}$");
  return re;
}

base::Error notAnAccount(std::string_view name) {
  return opreg::Fail("invalid_parameter", "account", base::Sprintf("%q is not an account name", name));
}

// Follows links and answers false for every stat failure, not just a missing file, so a log that
// cannot be examined counts as absent.
bool exists(std::string_view absolute) {
  struct stat st{};
  return ::stat(paths::At(absolute).c_str(), &st) == 0;
}

std::string homeOf(std::string_view user) { return paths::At("/home/" + std::string(user)); }

// What a read left out and why, each said once (a follow reading the same
// reader again adds nothing new), and a bounded number of them.
class logNotes {
 public:
  // Search and append share one lock, or two threads could both miss a note and add it twice. From
  // the 33rd distinct note on, nothing is added.
  void add(const std::string& note) {
    std::lock_guard lock(mu_);
    if (said_.size() < 32 && std::find(said_.begin(), said_.end(), note) == said_.end()) said_.push_back(note);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return said_;
  }

 private:
  mutable std::mutex mu_;  // guards said_
  std::vector<std::string> said_;
};

// Opens one of the account's PHP logs through the home's door: no link on
// the way (logs/ included) or at the file, no waiting on a FIFO, a regular
// file of the account's (uid) or a single-named one of root's. A refusal is
// passed over with its reason as the note; a missing file is not said.
logtail::OpenFunc accountLogOpener(std::string user, int uid) {
  return [user = std::move(user), uid](const std::string& path) {
    logtail::OpenedLog f;
    // Only the file name is kept; the file is then looked up under logs/ in a home opened anew on
    // each call. A path without a slash is used whole, since npos + 1 wraps to 0.
    const std::string name = path.substr(path.rfind('/') + 1);
    // Set first so that each early return below leaves the file out; it is cleared only once a
    // descriptor is held.
    f.skip = true;
    auto door = homedoor::Door::Open(homeOf(user), uid >= 0 ? uid : homedoor::kTopOwner);
    if (!door) {
      f.err = door.error();
      return f;
    }
    struct stat st {};
    auto fd = door->OpenFile("logs/" + name, &st);
    if (!fd) {
      f.err = fd.error();
      if (base::Is(fd.error(), homedoor::ErrRefused())) f.note = base::Sprintf("left out %s", fd.error().Message());
      return f;
    }
    f.skip = false;
    // release() gives up ownership, so the descriptor stays open after fd is destroyed and passes
    // on with the OpenedLog.
    f.fd = fd->release();
    f.size = st.st_size;
    return f;
  };
}

// Maps each path through paths::At, so callers pass plain absolute paths. An empty parse goes with
// a folder attached through FoldWith, as waf and db-slow do.
std::shared_ptr<logtail::Files> filesOf(std::vector<std::string> paths, logtail::ParseFunc parse,
                                        logtail::GlanceFunc glance = {}) {
  auto f = std::make_shared<logtail::Files>();
  for (std::string& p : paths) f->Paths.push_back(paths::At(p));
  f->Parse = std::move(parse);
  f->Glance = std::move(glance);
  return f;
}

// A reader maker: each call builds one from scratch.
using Maker = std::function<std::shared_ptr<const logtail::Reader>()>;

// What a source is read for and the maker of its reader.
struct Target {
  std::string label;
  Maker make;
  bool folds = false;  // the reader keeps fold state: a follow needs its own
  std::function<std::vector<std::string>()> notes;  // what its reads left out, when it says
};

// Expects a source that planLogRead has trimmed, lowered and found in the catalogue. Whatever no
// branch matches is handled as task at the end, so a source added to the catalogue needs its own
// branch before that point.
base::Result<Target> targetOf(const opreg::Ctx& ctx, const std::string& source, const LogTailParams& p,
                              const state::NodeState& node) {
  // An account user is always scoped, an administrator only after naming an account; db-slow and
  // cron then narrow to that account's lines.
  const bool scoped = state::IsUserActor(ctx.Actor) || !p.Account.empty();
  if (source == "web-access" || source == "web-error") {
    auto domain = logtail::scopedDomain(ctx, p.Account, p.Domain);
    if (!domain) return base::Fail(domain.error());
    const bool access = source == "web-access";
    std::vector<std::string> paths = webLogPaths(node, *domain, access ? "access" : "error");
    auto reader = access ? filesOf(std::move(paths), logtail::ParseAccess, logtail::GlanceAccess)
                         : filesOf(std::move(paths), logtail::ParseWebError, logtail::GlanceWebError);
    return Target{*domain, [reader] { return reader; }};
  }
  if (source == "php") {
    auto scope = state::scopeAccount(ctx, p.Account);
    if (!scope) return base::Fail(scope.error());
    const std::string user = scope->Account.Username;
    auto paths = phpErrorLogPaths(user);
    if (!paths) return base::Fail(paths.error());
    auto ids = sys::userIDs(user);
    // Not built with filesOf: phpErrorLogPaths returns paths already mapped by paths::At, and
    // filesOf would map them a second time.
    auto reader = std::make_shared<logtail::Files>();
    reader->Paths = std::move(*paths);
    reader->Parse = logtail::ParsePHP;
    reader->Glance = logtail::GlancePHP;
    reader->Open = accountLogOpener(user, ids ? ids->uid : -1);
    // Shared by the reader, which adds notes while reading, and the plan, which lists them
    // afterwards; it lives as long as either holds it.
    auto notes = std::make_shared<logNotes>();
    reader->Note = [notes](const std::string& note) { notes->add(note); };
    return Target{user, [reader] { return reader; }, false, [notes] { return notes->all(); }};
  }
  if (source == "waf") {
    auto domain = logtail::scopedDomain(ctx, p.Account, p.Domain);
    if (!domain) return base::Fail(domain.error());
    auto modes = waf::wafDomainModes(node);
    if (!modes) return base::Fail(modes.error());
    auto mode = modes->find(*domain);
    // A website missing from the map counts as not detecting. The answer is fixed at planning, so
    // readers made later from this plan keep it even if the mode changes.
    const bool detecting = mode != modes->end() && mode->second == "detect";
    return Target{*domain,
                  [host = *domain, detecting] {
                    auto folder = std::make_shared<logtail::WAFFolder>();
                    folder->Host = host;
                    folder->Detecting = detecting;
                    auto reader = filesOf({std::string(kAuditLog)}, {});
                    reader->FoldWith(folder);
                    return std::shared_ptr<const logtail::Reader>(reader);
                  },
                  true};
  }
  if (source == "mail") {
    auto j = std::make_shared<logtail::Journal>();
    j->Units = {"postfix@*", "postfix", "dovecot", "rspamd"};
    return Target{node.Hostname, [j] { return j; }};
  }
  if (source == "security") {
    auto multi = std::make_shared<logtail::Multi>();
    auto j = std::make_shared<logtail::Journal>();
    j->Units = {"fail2ban", "ssh", "sshd"};
    j->Identifiers = {"sudo", "sshd", "kelvra-firewall"};
    multi->Readers.push_back(j);
    // Presence is tested while planning, so a log file that appears later is read only by a later
    // plan.
    if (exists(kFail2banLog)) multi->Readers.push_back(filesOf({std::string(kFail2banLog)}, firewall::parseFail2banLine));
    if (exists(kCPGuardLog)) multi->Readers.push_back(filesOf({std::string(kCPGuardLog)}, addons::parseCPGuardLFDLine));
    return Target{node.Hostname, [multi] { return multi; }};
  }
  if (source == "db-slow") {
    std::string label = node.Hostname, prefix;
    if (scoped) {
      auto scope = state::scopeAccount(ctx, p.Account);
      if (!scope) return base::Fail(scope.error());
      label = scope->Account.Username;
      // The underscore ends the name: bob_ is a prefix of bob_wp but not of bobby_x. Unscoped, the
      // prefix stays empty and queries of every user are kept.
      prefix = label + "_";
    }
    return Target{label,
                  [prefix] {
                    auto folder = std::make_shared<logtail::SlowFolder>();
                    folder->UserPrefix = prefix;
                    auto reader = filesOf(
                        {"/var/log/mysql/mariadb-slow.log", "/var/log/mysql/mysql-slow.log", "/var/log/mysql/slow.log"},
                        {});
                    reader->FoldWith(folder);
                    return std::shared_ptr<const logtail::Reader>(reader);
                  },
                  true};
  }
  if (source == "cron") {
    auto j = std::make_shared<logtail::Journal>();
    j->Units = {"cron"};
    j->Identifiers = {"CRON", "cron"};
    std::string label = node.Hostname;
    if (scoped) {
      auto scope = state::scopeAccount(ctx, p.Account);
      if (!scope) return base::Fail(scope.error());
      label = scope->Account.Username;
      // Cron logs the user in parentheses, as in (bob) CMD; searching with them keeps bob from
      // matching (bobby).
      j->Contains = {"(" + label + ")"};
    }
    return Target{label, [j] { return j; }};
  }
  if (source == "journald") {
    const std::string unit(base::ascii::TrimSpace(p.Unit));
    if (unit.empty()) return base::Fail(opreg::Fail("parameter_required", "unit", "name the unit: --unit kelvra-agent"));
    if (!RE2::FullMatch(unit, unitRE()))
      return base::Fail(opreg::Fail("invalid_parameter", "unit", base::Sprintf("%q is not a unit name", unit)));
    auto j = std::make_shared<logtail::Journal>();
    j->Units = {unit};
    return Target{unit, [j] { return j; }};
  }
  // task
  const std::string id(base::ascii::TrimSpace(p.Task));
  if (id.empty()) return base::Fail(opreg::Fail("parameter_required", "task", "name the task: --task t-\xE2\x80\xA6"));
  if (!RE2::FullMatch(id, taskRE()))
    return base::Fail(opreg::Fail("invalid_parameter", "task", base::Sprintf("%q is not a task id", id)));
  auto reader = std::make_shared<logtail::taskLogReader>(id);
  return Target{id, [reader] { return reader; }};
}

}  // namespace

// Every setting other than apache and litespeed gives nginx, nginx_apache included. There,
// shop.test with kind error yields shop.test.nginx.error.log and then shop.test.apache.error.log,
// while access yields the nginx file alone. The domain enters the path as given, so the caller
// checks it first, as targetOf does through scopedDomain.
std::vector<std::string> webLogPaths(const state::NodeState& node, std::string_view domain, std::string_view kind) {
  const std::string server =
      node.Webserver == "apache" ? "apache" : node.Webserver == "litespeed" ? "litespeed" : "nginx";
  std::vector<std::string> out = {std::string(kWebLogDir) + "/" + base::Sprintf("%s.%s.%s.log", domain, server, kind)};
  if (node.Webserver == "nginx_apache" && kind == "error")
    out.push_back(std::string(kWebLogDir) + "/" + base::Sprintf("%s.%s.%s.log", domain, "apache", kind));
  return out;
}

base::Result<std::vector<std::string>> phpErrorLogPaths(std::string_view user) {
  if (!RE2::FullMatch(user, accountRE())) return base::Fail(notAnAccount(user));
  const std::string dir = homeOf(user) + "/logs";
  std::vector<std::string> found;
  // The match runs on the directory reached through the home's door, never
  // on a path the account could bend.
  if (auto door = homedoor::Door::Open(homeOf(user)))
    if (auto names = door->List("logs"))
      for (const base::DirEntry& ent : *names)
        if (::fnmatch("php-*.error.log", ent.name.c_str(), FNM_PERIOD) == 0) found.push_back(dir + "/" + ent.name);
  std::sort(found.begin(), found.end());
  // Reached when nothing matched, but also when the home or logs/ could not be opened. The pattern
  // wants a dot before error, so php-error.log is not found by the listing and is named here,
  // whether it exists or not.
  if (found.empty()) found.push_back(dir + "/php-error.log");
  return found;
}

base::Result<logPlan> planLogRead(const opreg::Ctx& ctx, const LogTailParams& p) {
  logPlan plan;
  plan.source = base::ascii::ToLower(base::ascii::TrimSpace(p.Source));
  auto spec = logSources().find(plan.source);
  if (spec == logSources().end())
    return base::Fail(opreg::Fail("invalid_parameter", "source",
                                  base::Sprintf("%q is not a log source; the sources are %s", p.Source,
                                                logSourceNames())));
  if (state::IsUserActor(ctx.Actor) && spec->second.NodeWide)
    return base::Fail(opreg::Fail(
        "forbidden", "source",
        base::Sprintf("the %s log describes the whole machine, so it is not a hosting account's to read", plan.source)));
  if (!p.Account.empty() && !RE2::FullMatch(p.Account, accountRE())) return base::Fail(notAnAccount(p.Account));
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto query = logtail::logQuery(p.Lines, p.Since, p.Until, p.Level, p.Grep);
  if (!query) return base::Fail(query.error());
  plan.query = *query;
  const auto [logrotate, journald] = readLogRotation();
  plan.retention = retentionOf(plan.source, logrotate, journald);
  auto target = targetOf(ctx, plan.source, p, *node);
  if (!target) return base::Fail(target.error());
  plan.label = target->label;
  plan.reader = target->make();
  plan.notes = target->notes;
  // Calling make again gives a folding source a new reader with an empty fold. The other sources
  // get plan.reader back, which the lambda keeps alive by holding its own reference.
  if (target->folds) {
    plan.fresh = target->make;
  } else {
    plan.fresh = [reader = plan.reader] { return reader; };
  }
  return plan;
}

base::Result<LogTailView> logsTail(opreg::Ctx& ctx, const LogTailParams& p) {
  auto plan = planLogRead(ctx, p);
  if (!plan) return base::Fail(plan.error());
  auto entries = plan->reader->Tail(base::Context::Background(), plan->query);
  if (!entries)
    return base::Fail(opreg::Fail("log_unreadable", "source",
                                  base::Sprintf("reading the %s log failed: %s", p.Source, entries.error().Message())));
  LogTailView out{.Source = plan->source, .Label = plan->label, .Lines = std::move(*entries),
                  .Retention = plan->retention};
  // A full count is taken as truncated: 300 lines returned for a limit of 300 sets it even if the
  // log held no more, since the count cannot tell.
  out.Truncated = static_cast<int64_t>(out.Lines.size()) >= plan->query.Lines;
  // Asked only after Tail, because the notes are gathered during the read. Sources other than php
  // leave the function empty, and calling an empty std::function throws.
  if (plan->notes) out.Warnings = plan->notes();
  out.At = base::Time::Now().UTC();
  return out;
}

std::string LogTailView::Text() const {
  std::string said;
  for (const std::string& w : Warnings) said += "\nwarning: " + w;
  if (Lines.empty())
    return base::Sprintf("no lines in %s (%s)", Source, Retention.empty() ? std::string("-") : Retention) + said;
  std::string out;
  for (const logtail::LogEntry& e : Lines) {
    // The time takes 19 characters and Z makes 20, so an undated entry gets 20 blanks and its
    // level stays in the same column.
    const std::string when = e.At.IsZero() ? std::string(20, ' ') : e.At.UTC().Format("2006-01-02 15:04:05") + "Z";
    out += base::Sprintf("%s %-7s %s\n", when, e.Level, e.Text);
  }
  if (Truncated) out += "(truncated \xE2\x80\x94 raise --lines or narrow the filters)\n";
  // Drops the final newline; out cannot be empty, as empty Lines returned above. Each warning
  // brings its own leading newline, so said is simply appended.
  out.pop_back();
  return out + said;
}

}  // namespace kelvra::telemetry
