#include "telemetry/tail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <re2/re2.h>

#include "account/homefs.hpp"
#include "addons/cpguard_lfd.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "firewall/fail2ban.hpp"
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

const RE2& accountRE() {
  static const RE2 re("^[a-z][a-z0-9]{2,15}$");
  return re;
}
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

bool exists(std::string_view absolute) {
  struct stat st{};
  return ::stat(paths::At(absolute).c_str(), &st) == 0;
}

std::string homeOf(std::string_view user) { return paths::At("/home/" + std::string(user)); }

// /home/<user>/logs, reached without following a link; -1 when it is not
// there (or is not a real directory).
int openLogsDir(std::string_view user) {
  auto fd = account::openDirStrict(homeOf(user), "logs", false, 0);
  return fd ? *fd : -1;
}

// Opens one of the account's PHP logs: the directory without links, the
// file without following a link or waiting on a FIFO, read only when it is a
// regular file of the account (uid) or of root. Anything else reads as a
// file that may not be read.
logtail::OpenFunc accountLogOpener(std::string user, int uid) {
  return [user = std::move(user), uid](const std::string& path) {
    logtail::OpenedLog f;
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    const int dir = openLogsDir(user);
    if (dir < 0) {
      f.skip = true;
      f.err = base::PathError("open", path, ENOENT);
      return f;
    }
    f.fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int e = errno;
    ::close(dir);
    if (f.fd < 0) {
      f.skip = true;
      f.err = base::PathError("open", path, e);
      return f;
    }
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) {
      f.err = base::PathError("stat", path, errno);
      return f;
    }
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && static_cast<int>(st.st_uid) != uid)) {
      f.skip = true;
      f.err = base::PathError("open", path, EACCES);
      return f;
    }
    f.size = st.st_size;
    return f;
  };
}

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
};

base::Result<Target> targetOf(const opreg::Ctx& ctx, const std::string& source, const LogTailParams& p,
                              const state::NodeState& node) {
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
    auto reader = std::make_shared<logtail::Files>();
    reader->Paths = std::move(*paths);
    reader->Parse = logtail::ParsePHP;
    reader->Glance = logtail::GlancePHP;
    reader->Open = accountLogOpener(user, ids ? ids->uid : -1);
    return Target{user, [reader] { return reader; }};
  }
  if (source == "waf") {
    auto domain = logtail::scopedDomain(ctx, p.Account, p.Domain);
    if (!domain) return base::Fail(domain.error());
    auto modes = waf::wafDomainModes(node);
    if (!modes) return base::Fail(modes.error());
    auto mode = modes->find(*domain);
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
  // The match runs on the directory reached without links, never on a path
  // the account could bend.
  if (const int fd = openLogsDir(user); fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      while (const dirent* ent = ::readdir(d))
        if (::fnmatch("php-*.error.log", ent->d_name, FNM_PERIOD) == 0) found.push_back(dir + "/" + ent->d_name);
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  std::sort(found.begin(), found.end());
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
  out.Truncated = static_cast<int64_t>(out.Lines.size()) >= plan->query.Lines;
  out.At = base::Time::Now().UTC();
  return out;
}

std::string LogTailView::Text() const {
  if (Lines.empty()) return base::Sprintf("no lines in %s (%s)", Source, Retention.empty() ? std::string("-") : Retention);
  std::string out;
  for (const logtail::LogEntry& e : Lines) {
    const std::string when = e.At.IsZero() ? std::string(20, ' ') : e.At.UTC().Format("2006-01-02 15:04:05") + "Z";
    out += base::Sprintf("%s %-7s %s\n", when, e.Level, e.Text);
  }
  if (Truncated) out += "(truncated \xE2\x80\x94 raise --lines or narrow the filters)\n";
  out.pop_back();
  return out;
}

}  // namespace kelvra::telemetry
