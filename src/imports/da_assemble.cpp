#include "imports/da_assemble.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "foreign/plesk_read.hpp"
#include "foreign/staging.hpp"
#include "homedoor/door.hpp"
#include "homedoor/weigh.hpp"
#include "imports/da_mysql.hpp"
#include "imports/da_source.hpp"
#include "imports/frames.hpp"
#include "imports/probe.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

std::string trimmedFirstLine(std::string_view text) {
  return std::string(base::ascii::TrimSpace(textfmt::firstLine(text)));
}

// Sends exactly the measured number of bytes, so a file that changes while
// it is read cannot shift the frames after it.
constexpr const char* kSendExactly = "{ head -c \"$s\" \"$p\"; cat /dev/zero 2>/dev/null; } | head -c \"$s\"";

}  // namespace

std::vector<daMember> daAccountMembers(std::string_view user) {
  const std::string u = std::string(kDAUsersDir) + "/" + std::string(user);
  return {
      {"backup/user.conf", {u + "/user.conf"}, false},
      {"backup/user_limit", {u + "/user_limit"}, true},
      {"backup/backup_options.list", {u + "/backup_options.list"}, true},
      {"backup/crontab.conf",
       {"/var/spool/cron/crontabs/" + std::string(user), "/var/spool/cron/" + std::string(user)}, true},
  };
}

std::vector<daMember> daDomainMembers(std::string_view user, std::string_view domain) {
  const std::string u = std::string(kDAUsersDir) + "/" + std::string(user);
  const std::string dom(domain);
  const std::string d = u + "/domains/" + dom;
  const std::string v = "/etc/virtual/" + dom;
  const std::string b = "backup/" + dom + "/";
  std::vector<daMember> out = {
      {b + "domain.conf", {d + ".conf"}, false},
      {b + "subdomain.list", {d + ".subdomains"}, true},
      {b + "domain.pointers", {d + ".pointers"}, true},
      {b + "domain.key", {d + ".key"}, true},
      {b + "domain.cert", {d + ".cert"}, true},
      {b + "domain.cacert", {d + ".cacert"}, true},
      {b + dom + ".db",
       {"/var/named/" + dom + ".db", "/etc/bind/" + dom + ".db", "/var/named/chroot/var/named/" + dom + ".db"},
       true},
      {b + "ftp.passwd", {d + ".ftp.passwd", u + "/ftp.passwd"}, true},
  };
  for (const char* f : {"passwd", "quota", "aliases", "email.conf", "autoresponder.conf", "vacation.conf",
                        "dkim.private.key", "dkim.public.key"}) {
    out.push_back({b + "email/" + f, {v + "/" + f}, true});
  }
  return out;
}

std::string emitScript(const std::vector<daMember>& members, std::string_view user, bool check) {
  std::string script = "LC_ALL=C\n";
  if (check) {
    script +=
        "emit() { n=$1; shift; for p in \"$@\"; do if [ -f \"$p\" ]; then "
        "printf '%s\\t%s\\t%s\\n' \"$n\" \"$(wc -c < \"$p\" | tr -d ' ')\" \"$p\"; return 0; fi; done; "
        "printf '%s\\t-1\\t%s\\n' \"$n\" \"$*\"; }\n"
        "emitstr() { printf '%s\\t%s\\t-\\n' \"$1\" \"$(printf '%s' \"$2\" | wc -c | tr -d ' ')\"; }\n";
  } else {
    script += std::string("emit() { n=$1; shift; for p in \"$@\"; do if [ -f \"$p\" ]; then "
                          "s=$(wc -c < \"$p\" | tr -d ' '); printf '%s\\n%s\\n' \"$n\" \"$s\"; ") +
              kSendExactly +
              "; return 0; fi; done; printf '%s\\n-1\\n' \"$n\"; }\n"
              "emitstr() { printf '%s\\n%s\\n' \"$1\" \"$(printf '%s' \"$2\" | wc -c | tr -d ' ')\"; "
              "printf '%s' \"$2\"; }\n";
  }
  if (!user.empty()) {
    script += "s=$(getent shadow " + shellQuote(user) + " 2>/dev/null || true)\n";
    script += "[ -z \"$s\" ] || emitstr backup/.shadow \"$s\"\n";
  }
  for (const daMember& m : members) {
    script += "emit " + shellQuote(m.Name);
    for (const std::string& c : m.Candidates) script += " " + shellQuote(c);
    script += "\n";
  }
  return script;
}

std::string replyScript(const std::vector<std::string>& domains) {
  std::string script = std::string("LC_ALL=C\n"
                                   "emit() { p=$2; s=$(wc -c < \"$p\" | tr -d ' '); printf '%s\\n%s\\n' \"$1\" \"$s\"; ") +
                       kSendExactly + "; }\n";
  for (const std::string& d : domains) {
    // A name with a line feed would read as frames of its own.
    script += "for f in " + shellQuote("/etc/virtual/" + d + "/reply") +
              "/*.msg; do [ -f \"$f\" ] || continue; b=${f##*/}; case $b in *'\n'*) continue ;; esac; emit " +
              shellQuote("backup/" + d + "/email/reply/") + "\"$b\" \"$f\"; done\n";
  }
  return script;
}

base::Error rsyncTolerant(const std::vector<std::string>& args,
                          std::optional<std::chrono::steady_clock::time_point> endsBy, std::string_view stopped) {
  sys::Command cmd;
  cmd.program = "rsync";
  cmd.args = args;
  cmd.err = sys::Stream::Capture;
  // Its ssh goes with it.
  cmd.new_group = true;
  cmd.deadline = endsBy;
  const sys::Completed done = sys::Execute(cmd);
  if (done.timed_out)
    return base::New(stopped.empty() ? std::string("it did not end by its deadline and was stopped")
                                     : std::string(stopped));
  if (!done.err) return nullptr;
  if (const auto* exit = base::As<sys::ExitError>(done.err); exit && exit->ExitCode() == 24) return nullptr;
  const std::string first = trimmedFirstLine(base::ascii::TrimSpace(done.errout));
  if (!first.empty()) return base::New(first);
  return done.err;
}

daStaged countStaged(const std::string& stage) {
  const foreign::StagedCount home = foreign::stagedFileCount(stage + "/home");
  const foreign::StagedCount mail = foreign::stagedFileCount(stage + "/mail");
  return {.HomeFiles = home.files, .MailFiles = mail.files, .HomeBytes = home.bytes, .MailBytes = mail.bytes};
}

// ---- the source ------------------------------------------------------------------------

base::Result<std::vector<importSourceAccount>> daAssembleSource::List(const opreg::Ctx*) const {
  return daListAccounts(SSH);
}

base::Result<std::vector<std::string>> daAssembleSource::daDomainsOf(std::string_view user) const {
  const std::string dir = std::string(kDAUsersDir) + "/" + std::string(user) + "/domains";
  auto listed = SSH.Output("LC_ALL=C; d=" + shellQuote(dir) +
                           "\n[ -d \"$d\" ] || exit 0\n"
                           "for f in \"$d\"/*.conf; do [ -f \"$f\" ] || continue; b=${f##*/}; "
                           "printf '%s\\n' \"${b%.conf}\"; done\n");
  if (listed.err) return base::Fail(listed.err);
  std::vector<std::string> out;
  for (const std::string& line : splitLines(listed.out)) {
    const std::string_view d = base::ascii::TrimSpace(line);
    if (!d.empty()) out.emplace_back(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string daAssembleSource::homeOf(std::string_view user) const {
  auto got = SSH.Output("getent passwd " + shellQuote(user) + " 2>/dev/null | cut -d: -f6");
  if (!got.err) {
    const std::string home = trimmedFirstLine(got.out);
    if (home.starts_with("/")) return home;
  }
  return "/home/" + std::string(user);
}

std::vector<ImportCheck> daAssembleSource::checkPayload(std::string_view user) const {
  const std::string home = homeOf(user);
  auto probed = SSH.Output("LC_ALL=C; h=" + shellQuote(home) + "\n" + usedProbe("home", "\"$h/domains\"") +
                           usedProbe("mail", "\"$h/imap\"") + probeLine("rsync", "command -v rsync >/dev/null 2>&1"));
  const std::string name(user);
  if (probed.err) {
    return {{.Resource = "payload", .Name = name, .Status = "FAIL", .Detail = textfmt::firstLine(probed.err.Message())}};
  }
  const Probe p = Probe::of(probed.out);
  const int64_t homeKB = p.kilobytes("home"), mailKB = p.kilobytes("mail");
  std::vector<ImportCheck> rows{p.yes("rsync", name, "rsync", "rsync on the source")};
  if (homeKB == 0) {
    rows.push_back({.Resource = "payload", .Name = name, .Status = "WARN",
                    .Detail = home + "/domains is empty or unreadable"});
  } else {
    rows.push_back({.Resource = "payload", .Name = name, .Status = "OK",
                    .Detail = base::Sprintf("%s: websites %s, mail %s", home, textfmt::humanBytes(homeKB * 1024),
                                            textfmt::humanBytes(mailKB * 1024))});
  }
  return rows;
}

base::Result<std::vector<ImportCheck>> daAssembleSource::Check(const opreg::Ctx*, const importSourceAccount& a) const {
  auto domains = daDomainsOf(a.User);
  if (!domains) return base::Fail(domains.error());
  std::vector<daMember> members = daAccountMembers(a.User);
  for (const std::string& d : *domains) {
    for (daMember& m : daDomainMembers(a.User, d)) members.push_back(std::move(m));
  }
  auto probed = SSH.Output(emitScript(members, a.User, true));
  if (probed.err) return base::Fail(probed.err);
  std::vector<ImportCheck> rows;
  for (const std::string& line : splitLines(probed.out)) {
    const std::vector<std::string> f = splitTabs(line);
    if (f.size() < 3 || f[0].empty()) continue;
    if (f[1] != "-1") {
      rows.push_back({.Resource = "source", .Name = f[0], .Status = "OK", .Detail = f[2]});
      continue;
    }
    const auto m = std::find_if(members.begin(), members.end(), [&](const daMember& x) { return x.Name == f[0]; });
    if (m != members.end() && !m->Optional) {
      rows.push_back({.Resource = "source", .Name = f[0], .Status = "FAIL", .Detail = "not found; looked at " + f[2]});
    }
  }
  for (ImportCheck& r : checkPayload(a.User)) rows.push_back(std::move(r));
  auto dbs = databases(a.User, SSH);
  if (!dbs) {
    rows.push_back({.Resource = "database", .Name = a.User, .Status = "WARN",
                    .Detail = "the source's MySQL could not be reached: " + textfmt::firstLine(dbs.error().Message())});
  } else {
    rows.push_back({.Resource = "database", .Name = a.User, .Status = "OK",
                    .Detail = base::Sprintf("%d database(s) readable", static_cast<int64_t>(dbs->size()))});
  }
  return rows;
}

std::vector<std::string> daAssembleSource::rsyncArgs(const std::string& remote, const std::string& local) const {
  // The copy becomes the account's files: device nodes, FIFOs, set-id bits
  // and every attribute but user.* (file capabilities among them) stay on
  // the source.
  // --sparse: a file of holes on the source stays one here, taking what it
  // holds rather than its size.
  return {"-aHAX",        "--numeric-ids",  "--sparse", "--delete",  "--timeout=600",
          "--no-devices", "--no-specials", "--chmod=ug-s", "--filter=-x! user.*", "-e",
          SSH.rsyncShell(), SSH.Target + ":" + remote, local};
}

base::Result<int64_t> daAssembleSource::roomFor(std::string_view user, const std::string& home,
                                                const std::string& stage) const {
  auto probed = SSH.Output("LC_ALL=C; h=" + shellQuote(home) + "\n" + usedProbe("home", "\"$h/domains\"") +
                           usedProbe("mail", "\"$h/imap\""));
  // A probe that fails leaves the judgement to the copy, which says why.
  if (probed.err) return int64_t{0};
  const Probe p = Probe::of(probed.out);
  // What the source's trees hold in blocks (du -sk), less what an earlier
  // pass staged here already (weighed the same way).
  int64_t need = (p.kilobytes("home") + p.kilobytes("mail")) * 1024;
  if (auto door = homedoor::Door::Open(stage, homedoor::kAnyOwner))
    for (const char* tree : {"home", "mail"})
      if (auto w = homedoor::Weigh(*door, tree)) need -= w->bytes;
  need = std::max<int64_t>(need, 0);
  const foreign::FreeBytes free = foreign::freeBytes(stage);
  const int64_t floor = foreign::GuardLimits{}.minFreeBytes;
  if (!free.known || static_cast<uint64_t>(need + floor) <= free.bytes) return need;
  return base::Fail(opreg::Fail("no_space", "source",
                     base::Sprintf("the websites and mail of %s hold %s on %s, and %s is free under %s (%s of it is "
                                   "kept free); free space on this node first",
                                   user, textfmt::humanBytes(need), SSH.Target,
                                   textfmt::humanBytes(static_cast<int64_t>(free.bytes)), stage,
                                   textfmt::humanBytes(floor))));
}

base::Result<daStaged> daAssembleSource::syncPayload(const opreg::Ctx* ctx, const std::string& stage,
                                                     std::string_view user) const {
  const std::string home = homeOf(user);
  struct Job {
    const char* label;
    std::string remote, local;
  };
  const Job jobs[] = {{"websites", home + "/domains/", stage + "/home/domains/"},
                      {"mail", home + "/imap/", stage + "/mail/"}};
  auto need = roomFor(user, home, stage);
  if (!need) return base::Fail(need.error());
  // Both trees by one deadline: what the source said they hold at the floor
  // rate, or the longest a stream may run when it said nothing.
  const base::Duration within = *need > 0 ? SSH.StreamDeadline(*need) : kSSHStreamLongest;
  const auto endsBy = std::chrono::steady_clock::now() + within.Chrono();
  const std::string stopped =
      base::Sprintf("%s: the copy did not end within %s; it was stopped", SSH.Target, within.String());
  for (const Job& j : jobs) {
    if (base::Error err = base::MkdirAll(j.local, 0700)) return base::Fail(err);
    opreg::Logf(ctx, "syncing %s of %s from %s", j.label, user, SSH.Target);
    if (base::Error err = rsyncTolerant(rsyncArgs(j.remote, j.local), endsBy, stopped)) {
      return base::Fail(opreg::Fail("sync_failed", "source",
                                    base::Sprintf("rsync of the %s of %s failed: %v", j.label, user, err)));
    }
  }
  return countStaged(stage);
}

base::Result<int64_t> daAssembleSource::Presync(const opreg::Ctx* ctx, const importSourceAccount& a,
                                                const std::string& stage) const {
  auto synced = syncPayload(ctx, stage, a.User);
  if (!synced) return base::Fail(synced.error());
  return synced->HomeBytes + synced->MailBytes;
}

base::Result<importFetch> daAssembleSource::Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                                  const std::string& stage) const {
  auto domains = daDomainsOf(a.User);
  if (!domains) return base::Fail(domains.error());
  if (domains->empty()) {
    return base::Fail(sourceFail("empty_account", base::Sprintf("%s has no domains on %s (%s/%s/domains is empty)",
                                                                a.User, SSH.Target, kDAUsersDir, a.User)));
  }
  std::vector<daMember> members = daAccountMembers(a.User);
  for (const std::string& d : *domains) {
    for (daMember& m : daDomainMembers(a.User, d)) members.push_back(std::move(m));
  }
  importFetch f;
  daStaged staged;
  if (NoPayload) {
    staged = countStaged(stage);
  } else {
    auto synced = syncPayload(ctx, stage, a.User);
    if (!synced) return base::Fail(synced.error());
    staged = *synced;
    f.Bytes = staged.HomeBytes + staged.MailBytes;
  }
  importPrepared prepared{.HomeFiles = staged.HomeFiles, .MailFiles = staged.MailFiles,
                          .HomeBytes = staged.HomeBytes, .MailBytes = staged.MailBytes};
  const auto warn = [&](opreg::Message m, const std::string& text) {
    m.Text = a.User + ": " + text;
    f.Warnings.push_back(text);
    f.WarningMsgs.push_back(std::move(m));
  };
  auto dbs = databases(a.User, SSH);
  if (!dbs) {
    const std::string why = textfmt::firstLine(dbs.error().Message());
    warn({.Key = "import.warn.noDatabases",
          .Args = {{"conf", std::string(kDAMySQLConf)}, {"user", a.User}, {"source", SSH.Target}, {"error", why}}},
         base::Sprintf("no databases were read from %s: %s — the account is imported without them; check %s on the "
                       "source",
                       SSH.Target, why, kDAMySQLConf));
  } else {
    for (const std::string& db : *dbs) {
      if (base::Error err = dumpDatabase(ctx, db, stage + "/db/" + db + ".sql", SSH)) {
        const std::string why = textfmt::firstLine(err.Message());
        warn({.Key = "import.warn.dbNotDumped", .Args = {{"user", a.User}, {"database", db}, {"error", why}}},
             base::Sprintf("database %s was not dumped: %s", db, why));
        continue;
      }
      prepared.Databases.push_back(db);
    }
  }
  f.Label = a.User + " (read-only pull from " + SSH.Target + ")";
  f.Source = SSH.Target + ":" + a.User;
  f.Prepared = std::move(prepared);
  const importSSH ssh = SSH;
  const std::string script = emitScript(members, a.User, false) + replyScript(*domains);
  f.Open = [ssh, script]() -> base::Result<std::unique_ptr<foreign::BackupStream>> {
    // The account's settings files, no payload: the command limit bounds it.
    auto s = ssh.Stream(script, ssh.Deadline);
    if (!s) return base::Fail(s.error());
    return framesAsTar(std::move(*s));
  };
  return f;
}

}  // namespace kelvra::imports
