/*
 * Puts the staged contents of an account archive back onto the node: account, domains, home, mail,
 * databases, certificates, zones and cron. The steps share the archive's metadata, its staging
 * directory and one AccountRestoreResult, to which they append items and warnings. Steps that
 * return an error stop at it, while the void ones record the trouble as a warning and go on. Order
 * matters: the account step makes the unix user whose ids the home and mail steps look up, and
 * readyHome reads the account item left in the result. Choices that mark an archive as untrusted
 * narrow what is taken from it.
 */
#include "archive/restore_steps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "account/account.hpp"
#include "account/cron.hpp"
#include "account/homefs.hpp"
#include "account/homes.hpp"
#include "account/passwd.hpp"
#include "archive/bounds.hpp"
#include "archive/extract.hpp"
#include "archive/fdclose.hpp"
#include "archive/safeguards.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "db/client.hpp"
#include "homedoor/ascopy.hpp"
#include "homedoor/door.hpp"
#include "dbserver/dbload.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/schema.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "ssl/ssl.hpp"
#include "ssl/store.hpp"
#include "state/node.hpp"
#include "state/sitename.hpp"
#include "state/php.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::archive {

namespace {

// Cuts an error to its first line, so that the many lines a failing tool may print still make one
// warning.
std::string first(const base::Error& err) { return textfmt::firstLine(err.Message()); }

std::string nowRFC3339() { return base::Time::Now().UTC().RFC3339(); }

// Whitespace alone counts as absent, so an archived shell of " " gets the default just as an empty
// one does.
bool blank(std::string_view s) { return base::ascii::TrimSpace(s).empty(); }

// The entries of an open directory (closed here), "." and ".." left out.
std::vector<std::string> entriesOf(int fd) {
  std::vector<std::string> out;
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours,
  // hence the explicit close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    // A directory that cannot be read looks the same as an empty one to the caller.
    return out;
  }
  while (dirent* e = ::readdir(d))
    if (std::string_view n = e->d_name; n != "." && n != "..") out.emplace_back(n);
  ::closedir(d);
  return out;
}

// The staged directory `name` beneath `dir` when it is a real directory
// holding at least one entry.
std::optional<int> stagedNonEmpty(const std::string& dir, std::string_view name) {
  auto fd = openStagedDir(dir, name);
  if (!fd) return std::nullopt;
  // entriesOf closes the descriptor it is handed, so a duplicate is taken first. On success the
  // duplicate goes to the caller, who must close it.
  const int keep = ::dup(*fd);
  if (entriesOf(*fd).empty()) {
    ::close(keep);
    return std::nullopt;
  }
  return keep;
}

}  // namespace

// Feeds the open file to `crontab -u user -` as its standard input. The descriptor is only
// borrowed: restoreCron keeps it in a closer of its own.
base::Error installCrontab(const std::string& user, int fd) {
  // crontab copies its input whole before it judges it: a sparse member of
  // gigabytes would become as many bytes of root's disk.
  struct stat st{};
  // The size is asked of the open descriptor, not of a path, so the file measured is the very one
  // that crontab then reads.
  if (::fstat(fd, &st) != 0) return base::Errorf("the crontab in the archive: %s", base::ErrnoText(errno));
  // st_size counts the holes of a sparse file too, which is what crontab would write out. A file
  // of exactly kCrontabCap still passes.
  if (st.st_size > kCrontabCap)
    return base::Errorf("the crontab in the archive is %s, more than the %s a crontab may hold",
                        textfmt::humanBytes(st.st_size), textfmt::humanBytes(kCrontabCap));
  sys::Command c{.program = "crontab",
                 .args = {"-u", user, "-"},
                 .input_fd = fd,
                 .out = sys::Stream::Capture,
                 .err = sys::Stream::Capture};
  sys::Completed done = sys::Execute(c);
  // The trimmed error output of crontab follows the run error, because that is where it says which
  // entry it refused.
  if (done.err) return base::Errorf("%v: %s", done.err, base::ascii::TrimSpace(done.errout));
  return {};
}

// If no validator is registered under "domain", no name counts as valid, so callers refuse or skip
// rather than let a name through unchecked.
bool validDomainName(std::string_view name) {
  const opreg::Validator* v = opreg::LookupValidator("domain");
  return v && v->Matches(name);
}

// True when the text can stand as a single directory name: "alice" passes, while "", ".", ".." and
// "a/b" do not. A NUL is refused as well, since a system call would take the path as ending there.
bool onePathComponent(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// False covers a path that is missing, cannot be opened or cannot be listed as well as an empty
// one. In this code the answer only picks the word "overwritten" or "created", so nothing may be
// deleted or replaced on the strength of it.
bool listedNotEmpty(const std::string& path) {
  auto door = homedoor::Door::Open(path, homedoor::kAnyOwner);
  if (!door) return false;
  auto names = door->List("");
  return names && !names->empty();
}

// ---- domains owned elsewhere ---------------------------------------------------------

base::Error domainOwnerConflict(const state::Domain& d, const std::string& account) {
  // A record without an owner can be claimed, and one of the same account is no conflict, so an
  // archive can be restored again over its own domains.
  if (!d.Account.empty() && d.Account != account)
    return opreg::Fail("conflict", "domain",
                       base::Sprintf("%s already belongs to the account %s on this node; remove it there first, or "
                                     "import under that account with --account",
                                     d.Name, d.Account));
  return {};
}

// Checks all domains of the archive and writes nothing, so it can refuse a restore before any step
// has changed the node. The names are judged in a loop of their own first, so a malformed or
// overlong name never reaches the record lookup of the second loop.
base::Error refuseForeignDomains(const AccountMeta& m) {
  for (const AccountMetaDomain& d : m.Domains) {
    if (!validDomainName(d.Name))
      return opreg::Fail("invalid_archive", "domain",
                         base::Sprintf("the archive names the domain %q, which is not a domain name", d.Name));
    // The bound domain add keeps holds for a website that arrives in an
    // archive, an import or a move just the same.
    if (d.Name.size() > state::kMaxSiteName)
      return opreg::Fail("invalid_archive", "domain",
                         base::Sprintf("the archive names the website %q of %d octets; a website's name is at most %d, "
                                       "so that every file named after it fits the file system's 255",
                                       d.Name, int64_t(d.Name.size()), int64_t{state::kMaxSiteName}));
  }
  // A domain without a record on this node is free to take; one with a record must pass
  // domainOwnerConflict, and the first conflict ends the check.
  for (const AccountMetaDomain& d : m.Domains)
    if (auto rec = state::LoadDomain(d.Name))
      if (base::Error err = domainOwnerConflict(*rec, m.Account.Username)) return err;
  return {};
}

// ---- step 1: the account -----------------------------------------------------------------

std::string uidNotFromArchive(int64_t uid, const std::string& account) {
  // Shared by judgedNewAccount and restoreAccountRecord, the two places that drop an archived uid,
  // so both say it alike.
  return base::Sprintf("uid %d is taken only from an archive this node wrote, %s gets a new one", uid, account);
}

// Lists the limits in which the archive differs from what is kept, or returns an empty string when
// none does, which callers read as nothing to report. With `as` "default", a claimed disk_mb of 0
// against a kept 5000 gives "disk_mb 0 (no limit) (default 5000)".
std::string limitsNotApplied(const state::Limits& kept, const state::Limits& claimed, std::string_view as) {
  // Pairs each printed name with a pointer to its member, so one loop compares them all. A limit
  // that has no row here can differ without being reported.
  static constexpr std::pair<const char*, int64_t state::Limits::*> fields[] = {
      {"cpu_percent", &state::Limits::CPUPercent},
      {"memory_mb", &state::Limits::MemoryMB},
      {"tasks_max", &state::Limits::TasksMax},
      {"io_weight", &state::Limits::IOWeight},
      {"disk_mb", &state::Limits::DiskMB},
      {"inodes", &state::Limits::Inodes},
      {"php_workers", &state::Limits::PHPWorkers},
      {"db_max_user_connections", &state::Limits::DBMaxUserConnections},
      {"db_max_queries_per_hour", &state::Limits::DBMaxQueriesPerHour},
  };
  std::vector<std::string> out;
  for (const auto& [key, field] : fields)
    if (claimed.*field != kept.*field)
      out.push_back(base::Sprintf("%s %d%s (%s %d%s)", key, claimed.*field, claimed.*field == 0 ? " (no limit)" : "",
                                  as, kept.*field, kept.*field == 0 ? " (no limit)" : ""));
  return textfmt::Join(out, ", ");
}

// Returns the account data a new account may take from the archive. A trusted archive comes back
// unchanged; otherwise claims are replaced by this node's values, and each one that differed
// leaves a sentence in `dropped`, which the caller turns into warnings. The password hash is not
// touched here, because restoreAccountRecord checks its form itself.
AccountMetaAccount judgedNewAccount(const AccountMetaAccount& archived, const restoreChoices& choices,
                                    std::vector<std::string>& dropped) {
  AccountMetaAccount a = archived;
  if (!choices.untrusted()) return a;
  const std::string& name = archived.Username;
  // Zero asks for no particular uid. Clearing it here also keeps restoreAccountRecord from warning
  // about the same uid a second time.
  if (a.UID > 0) {
    dropped.push_back(uidNotFromArchive(a.UID, name));
    a.UID = 0;
  }
  // An import loses only its uid. The rest of its account data, including owner, state and
  // nameservers, stays as the manifest has it.
  if (choices.AccountMapped) return a;
  // A claim is reported only when it is present and differs from the node's value. A blank or
  // equal one is replaced in silence, and the fields below follow the same pattern.
  if (!blank(a.Type) && a.Type != account::kNewType) {
    dropped.push_back(base::Sprintf("the archive's account type %q was not applied; %s is a %s account, as account "
                                    "add makes one",
                                    a.Type, name, account::kNewType));
  }
  a.Type = account::kNewType;
  // The comparison has to come before a.Limits is overwritten; afterwards there would be no
  // difference left to report.
  const state::Limits defaults = account::DefaultLimits();
  if (std::string claimed = limitsNotApplied(defaults, a.Limits, "default"); !claimed.empty())
    dropped.push_back(base::Sprintf("the archive's limits were not applied, %s has this node's defaults: %s", name,
                                    claimed));
  a.Limits = defaults;
  if (!blank(a.Shell) && a.Shell != account::kNewShell)
    dropped.push_back(base::Sprintf("the archive's login shell %s was not applied; %s has %s, as a new account has",
                                    a.Shell, name, account::kNewShell));
  a.Shell = account::kNewShell;
  if (!a.Owner.empty())
    dropped.push_back(base::Sprintf("the archive's owner %q was not applied; %s has no owner", a.Owner, name));
  a.Owner.clear();
  // An archived state such as "suspended" is reported and dropped, so the new account starts as
  // active.
  if (!blank(a.State) && a.State != "active")
    dropped.push_back(
        base::Sprintf("the archive's state %q was not applied; %s is active, as a new account is", a.State, name));
  a.State = "active";
  if (!a.Nameservers.empty())
    dropped.push_back(base::Sprintf("the archive's nameservers %s were not applied; %s has this node's default ones",
                                    textfmt::Join(a.Nameservers, ", "), name));
  a.Nameservers.clear();
  if (!blank(a.CreatedAt))
    dropped.push_back(base::Sprintf("the archive's creation time %s was not applied; %s dates from this restore",
                                    a.CreatedAt, name));
  a.CreatedAt = nowRFC3339();
  return a;
}

// Has three outcomes. A self-service restore returns the standing record at once. An untrusted
// archive over a standing account may add a missing unix user and set the password, but the record
// is kept. In the other cases a record is built from the archive and saved. The returned account
// is the one now in force, which later steps such as restoreMailRows rely on for its state.
base::Result<state::Account> restoreAccountRecord(opreg::Ctx& ctx, const AccountMeta& m, const std::string&,
                                                  AccountRestoreResult& res, const std::string& account,
                                                  const restoreChoices& choices) {
  auto existing = state::LoadAccount(account);
  // This branch needs an existing record and fails without one. It returns before the unix user,
  // password, record and quota are reached, so none of them changes.
  if (choices.SelfService) {
    if (!existing) return base::Fail(existing.error());
    ctx.Logf("account record and limits left as they are (a self-service restore does not change them)");
    res.Items.push_back({.Kind = "account", .Name = account, .Action = "unchanged",
                         .Detail = base::Sprintf("%s, %d MB disk — set by your provider", existing->Type,
                                                 existing->Limits.DiskMB)});
    return *existing;
  }
  // An archive the account could have written into an account that stands:
  // her record (type, owner, state, limits, nameservers) stays as the node
  // keeps it, and what the archive claimed otherwise is said.
  const bool keepRecord = choices.Untrusted && existing;
  // A new account takes of such an archive's word on the account itself
  // only what the node would give it, each claim left out said.
  std::vector<std::string> dropped;
  // With a record standing, the archive's data goes on unjudged: for an untrusted archive
  // keepRecord returns before it could be saved, and the uid is dealt with separately below.
  const AccountMetaAccount a =
      existing ? m.Account : judgedNewAccount(m.Account, choices, dropped);
  for (std::string& w : dropped) res.Warnings.push_back(std::move(w));
  // Only an account missing from passwd gets a unix user made. One that is there keeps its uid,
  // shell and home entry, whatever the archive says.
  if (!account::passwdLine(account)) {
    const std::string home = paths::At("/home/" + account);
    int64_t wanted = a.UID;
    if (wanted > 0 && choices.untrusted()) {
      // A record standing without its user: judgedNewAccount has not seen it.
      res.Warnings.push_back(uidNotFromArchive(wanted, account));
      wanted = 0;
    }
    const std::string shell = blank(a.Shell) ? std::string(account::kNewShell) : a.Shell;
    // Holds the reason when the wanted uid could not be had. That is no failure: the account goes
    // on with the ids that were returned, and the reason lands in a warning.
    std::string notTaken;
    auto ids = account::addUnixUser(ctx, account, home, wanted, shell, &notTaken);
    if (!ids) return base::Fail(ids.error());
    if (!notTaken.empty())
      res.Warnings.push_back(base::Sprintf("uid %d %s, %s gets a new one", wanted, notTaken, account));
    // useradd's home mode is its own; the account's is set before anything lands.
    if (base::Error err = secureRestoredHome(account, *ids)) return base::Fail(err);
  }
  if (!a.PasswordHash.empty()) {
    // The pattern is anchored at both ends and admits neither colon nor newline, so an archived
    // hash cannot add another "user:hash" line to the input of chpasswd. "$6$ab$Xy.1" matches; "!"
    // or plain text does not.
    static const re2::RE2 cryptHash(R"(^\$[0-9a-zA-Z]+\$[A-Za-z0-9./$=,+-]+$)");
    if (re2::RE2::PartialMatch(a.PasswordHash, cryptHash)) {
      // The hash goes in on standard input, which keeps it out of the process list, and -e tells
      // chpasswd that it is already encrypted. A failure costs the password only, not the restore.
      if (auto r = sys::RunInput(account + ":" + a.PasswordHash + "\n", "chpasswd", {"-e"}); !r)
        res.Warnings.push_back("could not restore the unix password: " + first(r.error()));
    } else {
      res.Warnings.push_back(
          "the unix password hash in the archive is not a crypt hash and was not applied; set a password for " +
          account);
    }
  }
  // Placed after the user and password steps on purpose: those still run for a standing account,
  // and only the record and quota below are passed over.
  if (keepRecord) {
    if (std::string claimed = limitsNotApplied(existing->Limits, a.Limits); !claimed.empty())
      res.Warnings.push_back(base::Sprintf("the archive's limits were not applied, %s keeps its own: %s", account,
                                           claimed));
    ctx.Logf("account record and limits of %s left as they are", account);
    res.Items.push_back({.Kind = "account", .Name = account, .Action = "unchanged",
                         .Detail = base::Sprintf("%s, %d MB disk — kept as this node has it", existing->Type,
                                                 existing->Limits.DiskMB)});
    return *existing;
  }
  state::Account rec;
  rec.Username = account;
  rec.Type = a.Type;
  rec.Owner = a.Owner;
  rec.State = blank(a.State) ? std::string("active") : a.State;
  rec.Limits = a.Limits;
  rec.Nameservers = a.Nameservers;
  rec.CreatedAt = blank(a.CreatedAt) ? nowRFC3339() : a.CreatedAt;
  // rec starts empty and takes the place of the saved record, so the DNS settings of a standing
  // account must be carried over by hand or the save would drop them.
  if (existing) {
    rec.DNSProvider = existing->DNSProvider;
    rec.DNSCredential = existing->DNSCredential;
  }
  if (auto saved = rec.Save(); !saved) return base::Fail(saved.error());
  // A DiskMB of 0 means no limit, so there is no figure to set. setquota reads its four numbers as
  // soft and hard blocks, then soft and hard inodes. The record is already saved by now, so a
  // failure is only a warning.
  if (account::QuotaActive() && rec.Limits.DiskMB > 0) {
    auto q = account::quotaFigures(rec.Limits);
    base::Error err = q ? sys::RunQ("setquota", {"-u", account, std::to_string((*q)[0]), std::to_string((*q)[1]),
                                                 std::to_string((*q)[2]), std::to_string((*q)[3]), "/"})
                        : q.error();
    if (err) res.Warnings.push_back("quota not set: " + first(err));
  }
  const std::string action = existing ? "overwritten" : "created";
  ctx.Logf("account %s %s", account, action);
  res.Items.push_back({.Kind = "account", .Name = account, .Action = action,
                       .Detail = base::Sprintf("%s, %d MB disk", rec.Type, rec.Limits.DiskMB)});
  return rec;
}

// ---- step 2: domains -----------------------------------------------------------------------

state::Domain restoredDomain(const std::optional<state::Domain>& existing, const std::string& account,
                             const std::string& php, const AccountMetaDomain& d) {
  state::Domain r;
  // Starting from the account's own record keeps fields that the lines below do not set. A record
  // of a different account is not used as a base, so none of its settings carry over.
  if (existing && existing->Account == account) r = *existing;
  r.Name = d.Name;
  r.Account = account;
  // This is the version restoreDomains settled on, which can differ from d.PHP when that one is
  // not installed.
  r.PHP = php;
  r.Aliases = d.Aliases;
  r.SSL = d.SSL;
  r.Mail = d.Mail;
  r.DNS = d.DNS;
  r.Nameservers = d.Nameservers;
  r.Wildcard = d.Wildcard;
  r.Parent = d.Parent;
  r.DocrootStyle = d.DocrootStyle;
  // The creation time already on record wins, then the archive's, then the present moment.
  if (r.CreatedAt.empty()) r.CreatedAt = blank(d.CreatedAt) ? nowRFC3339() : d.CreatedAt;
  return r;
}

// Edits `d` in place and returns a warning for what it dropped. A parent "Example.com" for
// "blog.example.com" is kept and stored as "example.com", provided the account has that domain in
// the archive or on this node.
std::vector<std::string> keepOwnParent(AccountMetaDomain& d, const std::string& account,
                                       const std::vector<AccountMetaDomain>& archived) {
  std::vector<std::string> warnings;
  if (!d.Parent.empty()) {
    const std::string parent = base::ascii::ToLower(d.Parent), name = base::ascii::ToLower(d.Name);
    bool hers = std::any_of(archived.begin(), archived.end(),
                            [&](const AccountMetaDomain& o) { return base::ascii::ToLower(o.Name) == parent; });
    // A parent left out of the archive may still be a domain this account has on the node. The
    // name is validated before it is used to look up a record.
    if (!hers && validDomainName(parent))
      if (auto rec = state::LoadDomain(parent)) hers = rec->Account == account;
    // The dot is what makes this a test for a subdomain: "blog.example.com" ends with
    // ".example.com", while "notexample.com" does not.
    if (!hers || !validDomainName(parent) || !name.ends_with("." + parent)) {
      warnings.push_back(base::Sprintf("the parent %q of %s in the archive is not a website of %s that holds it, and "
                                       "was not restored: %s is served from a document root of its own",
                                       d.Parent, d.Name, account, d.Name));
      d.Parent.clear();
    } else {
      d.Parent = parent;
    }
  }
  // Judged after the parent, because "da" is kept only if a parent survived the check above.
  // "own", an empty style and "da" without a parent all end up empty without a warning; an unknown
  // style is named in one.
  const std::string style = base::ascii::ToLower(d.DocrootStyle);
  if (style == "da" && !d.Parent.empty()) {
    d.DocrootStyle = "da";
  } else {
    if (!style.empty() && style != "own" && style != "da")
      warnings.push_back(base::Sprintf("the document root style %q of %s in the archive is neither own nor da, and "
                                       "was not restored",
                                       d.DocrootStyle, d.Name));
    d.DocrootStyle.clear();
  }
  return warnings;
}

// Saves one record after another, so when a save fails the domains before it stay saved. Ownership
// is not checked here, and each record is written under this account, so refuseForeignDomains has
// to have passed first.
base::Error restoreDomains(opreg::Ctx& ctx, const AccountMeta& m, const std::string&, AccountRestoreResult& res) {
  const auto installed = state::PHPRegistryFor("fpm");
  // Used only when the node record cannot be loaded or names no default PHP.
  std::string fallback = "85";
  if (auto node = state::LoadNode(); node && !node->DefaultPHP.empty()) fallback = node->DefaultPHP;
  // Taken by value because keepOwnParent edits it. m.Domains stays as archived, and the parent
  // check reads that same list.
  for (AccountMetaDomain d : m.Domains) {
    // Where its files are served from is the node's to say: a parent that
    // is another website of hers above it, a style of those domain add knows.
    for (std::string& w : keepOwnParent(d, m.Account.Username, m.Domains)) res.Warnings.push_back(std::move(w));
    std::optional<state::Domain> existing;
    if (auto rec = state::LoadDomain(d.Name)) existing = *rec;
    // The registry is looked up by version without its dot, so "8.3" becomes "83". The record
    // itself keeps the version as the archive wrote it.
    std::string key = d.PHP;
    std::erase(key, '.');
    // A domain archived without PHP (a zone-only domain) is restored without.
    std::string php = d.PHP, detail = d.PHP.empty() ? "" : "php " + d.PHP;
    // A missing version does not stop the restore: the domain takes the fallback, and both the
    // warning and the item name the version the archive asked for.
    if (!d.PHP.empty() && !installed.contains(key)) {
      php = fallback;
      res.Warnings.push_back(base::Sprintf(
          "PHP %s is not installed on this node; %s is set to %s — install it with `kelvctl php add %s` and re-run "
          "`kelvctl php set %s %s`",
          d.PHP, d.Name, fallback, d.PHP, d.Name, d.PHP));
      detail = base::Sprintf("php %s (archive asked for %s)", fallback, d.PHP);
    }
    const state::Domain rec = restoredDomain(existing, m.Account.Username, php, d);
    if (auto saved = rec.Save(); !saved) return saved.error();
    const std::string action = existing ? "overwritten" : "created";
    ctx.Logf("domain %s %s", d.Name, action);
    res.Items.push_back({.Kind = "domain", .Name = d.Name, .Action = action, .Detail = detail});
  }
  return {};
}

// ---- step 3: the home directory ---------------------------------------------------------------

base::Error secureRestoredHome(const std::string& account, const sys::UnixIDs& ids) {
  // Without a node record the web server's name is passed as empty, and the home is secured all
  // the same. This runs when the user is made, before the copy and again after it.
  auto node = state::LoadNode();
  return account::secureHome(account, ids, node ? node->Webserver : std::string());
}

namespace {

// The hook and its mutex live in functions as local statics, so they are built on first use and do
// not depend on initialization order. placementHook() is to be touched only with this mutex held.
std::mutex& placementHookMu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& placementHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

// Passing an empty function removes the hook, since placeHome tests it before the call.
void setHomePlacementHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(placementHookMu());
  placementHook() = std::move(hook);
}

// First half of the home step: opens the staged home and prepares the target directory, leaving
// the copy to placeHome. An empty optional inside a successful result means the archive has no
// home files, which is not an error.
base::Result<std::optional<readiedHome>> readyHome(opreg::Ctx&, const AccountMeta& m, const std::string& dir,
                                                   const AccountRestoreResult& res) {
  auto staged = stagedNonEmpty(dir, "home");
  if (!staged) return std::optional<readiedHome>();
  // The deleter closes the descriptor when the last copy of the readiedHome goes away, so the
  // error returns below need no close of their own.
  readiedHome h{.staged = std::shared_ptr<const int>(new int(*staged), [](const int* fd) {
    ::close(*fd);
    delete fd;
  })};
  const std::string& account = m.Account.Username;
  const std::string home = paths::At("/home/" + account);
  // A home the account step has just made holds only the skeleton files.
  const bool made = std::any_of(res.Items.begin(), res.Items.end(), [&](const RestoreItem& it) {
    return it.Kind == "account" && it.Action == "created";
  });
  // The listing alone would find the skeleton files of a fresh account and call its home
  // overwritten. This reads the item restoreAccountRecord added, so that step must have run with
  // the same result.
  h.existed = !made && listedNotEmpty(home);
  auto ids = sys::userIDs(account);
  if (!ids) return base::Fail(ids.error());
  h.ids = *ids;
  // The home itself is root's to make, owned by the account, refused when a
  // link stands in its place, and closed to every other account from the
  // start: the copy gives it the staged directory's mode, so that is the
  // home's mode too, and then the web server's group and mode come back.
  if (base::Error err = account::ensureDirBeneath(paths::At("/home"), account, ids->uid, ids->gid,
                                                  account::kHomeMode, account::OwnScope::ownNewOnly))
    return base::Fail(base::Errorf("%s: %w", home, err));
  if (base::Error err = secureRestoredHome(account, *ids)) return base::Fail(err);
  if (::fchmod(*h.staged, account::kHomeMode) != 0)
    return base::Fail(base::Errorf("%s: %w", home, base::PathError("chmod", "the staged home", errno)));
  return std::optional<readiedHome>(std::move(h));
}

// Second half of the home step: copies the staged tree that readyHome opened, using the ids it
// looked up. The home item is added only once the copy and the securing after it have both
// succeeded.
base::Error placeHome(opreg::Ctx& ctx, const AccountMeta& m, const readiedHome& h, AccountRestoreResult& res) {
  const std::string& account = m.Account.Username;
  const std::string home = paths::At("/home/" + account);
  std::function<void()> hook;
  {
    // The hook is copied under the lock and called outside it, so a hook that calls
    // setHomePlacementHookForTesting does not deadlock.
    std::lock_guard lock(placementHookMu());
    hook = placementHook();
  }
  if (hook) hook();
  ctx.Logf("restoring %d home files into %s", m.Contents.HomeFiles, home);
  // The home is secured again even when the copy fails, because a partial copy may already have
  // changed its mode. The copy's error takes precedence; an error from securing is returned only
  // if the copy went well.
  base::Error copied = homedoor::CopyAsAccount(*h.staged, home, account, h.ids);
  if (base::Error err = secureRestoredHome(account, h.ids); !copied) copied = err;
  if (copied) return copied;
  res.Items.push_back({.Kind = "home", .Name = home, .Action = h.existed ? "overwritten" : "created",
                       .Detail = base::Sprintf("%d files, %s", m.Contents.HomeFiles,
                                               textfmt::humanBytes(m.Contents.HomeBytes))});
  return {};
}

// Runs both halves one after the other. When nothing was staged it succeeds without adding an
// item.
base::Error restoreHome(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res) {
  auto ready = readyHome(ctx, m, dir, res);
  if (!ready) return ready.error();
  return *ready ? placeHome(ctx, m, **ready, res) : base::Error{};
}

// ---- step 4: mail ----------------------------------------------------------------------------

void restoreMailFiles(opreg::Ctx&, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res) {
  const std::string& account = m.Account.Username;
  const std::string home = paths::At("/home/" + account);
  // No mail directory, or an empty one, means there are no maildirs to restore, and the step ends
  // without a word.
  auto staged = stagedNonEmpty(dir, "mail");
  if (!staged) return;
  fdCloser closeStaged{*staged};
  const std::string imap = home + "/imap";
  auto ids = sys::userIDs(account);
  // Each branch of this chain runs only if the one before it succeeded: ids, then the imap
  // directory, then the copy made as the account. The first failure leaves one warning, and the
  // mail item appears only when all three went through.
  if (!ids) {
    res.Warnings.push_back(ids.error().Message());
  } else if (base::Error err =
                 account::ensureDirBeneath(home, "imap", ids->uid, ids->gid, 0700, account::OwnScope::ownNewOnly)) {
    res.Warnings.push_back(base::Sprintf("maildirs not restored: %s: %v", imap, err));
  } else if (base::Error cp = homedoor::CopyAsAccount(*staged, imap, account, *ids)) {
    res.Warnings.push_back("maildirs not restored: " + first(cp));
  } else {
    res.Items.push_back({.Kind = "mail", .Name = imap, .Action = "overwritten",
                         .Detail = base::Sprintf("%d files, %s", m.Contents.MailFiles,
                                                 textfmt::humanBytes(m.Contents.MailBytes))});
  }
}

// Files come first and rows second, but neither depends on the other's success: after a failed
// copy the mailboxes are still entered, and restoreMailRows makes sure of their directories.
void restoreMail(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res,
                 const state::Account& acct) {
  restoreMailFiles(ctx, m, dir, res);
  restoreMailRows(m, res, acct);
}

// Writes mailboxes, aliases and autoresponders into the mail database. The database and the unix
// ids are settled first, since mailbox rows store uid and gid; if either is unavailable, one
// warning stands for the whole step. After that a failing row costs only itself.
void restoreMailRows(const AccountMeta& m, AccountRestoreResult& res, const state::Account& acct) {
  const std::string& account = m.Account.Username;
  const std::string home = paths::At("/home/" + account);
  if (base::Error err = mailbox::mailDBEnsure()) {
    res.Warnings.push_back("mail database unavailable: " + first(err));
    return;
  }
  auto ids = sys::userIDs(account);
  if (!ids) {
    res.Warnings.push_back("mail rows skipped: " + first(ids.error()));
    return;
  }
  // Mailboxes and aliases follow the account: in any state other than "active" they are stored
  // switched off. Autoresponders carry a flag of their own.
  const std::string active = acct.State == "active" ? "1" : "0";
  // Archive text goes into the statements below through this quoting; numbers are formatted with
  // to_string. A new column has to do the same.
  auto q = [](std::string_view v) { return mailbox::mailStr(v); };
  for (const AccountMetaMailbox& mb : m.Mailboxes) {
    // Both parts are joined into a path under the home, as in imap/example.com/alice. A local part
    // of ".." or one with a slash would lead elsewhere, so the mailbox is skipped before any SQL
    // is run.
    if (!validDomainName(mb.Domain) || !onePathComponent(mb.LocalPart)) {
      res.Warnings.push_back(base::Sprintf("mailbox %s skipped: its domain or local part cannot name a directory",
                                           mb.Address));
      continue;
    }
    // Asked before the upsert, because afterwards the row would be there in either case. If the
    // query fails, the mailbox is reported as created.
    auto rows = mailbox::mailRows("SELECT email FROM mailboxes WHERE email=" + q(mb.Address) + ";");
    const bool existed = rows && !rows->empty();
    const std::string rel = "imap/" + mb.Domain + "/" + mb.LocalPart;
    const std::string mhome = home + "/" + rel;
    const std::string sql = mailbox::mailUpsert(
        "mailboxes",
        {"email", "local_part", "domain", "account", "password", "home", "uid", "gid", "quota_bytes", "active"},
        {q(mb.Address), q(mb.LocalPart), q(mb.Domain), q(account), q(mb.PasswordHash), q(mhome),
         std::to_string(ids->uid), std::to_string(ids->gid), std::to_string(mb.QuotaBytes), active},
        {"email"}, {"local_part", "domain", "account", "password", "home", "uid", "gid", "quota_bytes", "active"});
    // Without its row a mailbox gets neither a directory nor an item, and the loop moves on to the
    // next.
    if (base::Error err = mailbox::mailExec(sql)) {
      res.Warnings.push_back("mailbox " + mb.Address + ": " + first(err));
      continue;
    }
    // The row already stands at this point, so a directory that cannot be made is only warned
    // about and the mailbox is still listed as restored.
    if (base::Error err =
            account::ensureDirBeneath(home, rel, ids->uid, ids->gid, 0700, account::OwnScope::ownNewOnly))
      res.Warnings.push_back(base::Sprintf("mailbox %s: %s was not made: %v", mb.Address, mhome, err));
    res.Items.push_back({.Kind = "mailbox", .Name = mb.Address, .Action = existed ? "overwritten" : "created",
                         .Detail = "password hash preserved"});
  }
  for (const AccountMetaAlias& a : m.Aliases) {
    const std::string kind = blank(a.Kind) ? std::string("alias") : a.Kind;
    // Keyed on source and destination together, so one source address can have several
    // destinations, each in a row of its own.
    const std::string sql = mailbox::mailUpsert(
        "aliases", {"source", "destination", "domain", "account", "kind", "active"},
        {q(a.Source), q(a.Destination), q(a.Domain), q(account), q(kind), active}, {"source", "destination"},
        {"domain", "account", "kind", "active"});
    if (base::Error err = mailbox::mailExec(sql)) {
      res.Warnings.push_back("alias " + a.Source + ": " + first(err));
      continue;
    }
    res.Items.push_back({.Kind = "alias", .Name = a.Source + " → " + a.Destination, .Action = "restored"});
  }
  for (const AccountMetaAutoresponder& a : m.Autoresponders) {
    // An empty start or end becomes SQL NULL, unquoted, rather than an empty string. The interval
    // is raised to at least one day: 0 and -3 both become 1, while 7 stays 7.
    const std::string sql = mailbox::mailUpsert(
        "autoresponders",
        {"email", "domain", "account", "subject", "message", "starts", "ends", "interval_days", "active"},
        {q(a.Address), q(a.Domain), q(account), q(a.Subject), q(a.Message), a.Starts.empty() ? "NULL" : q(a.Starts),
         a.Ends.empty() ? "NULL" : q(a.Ends), std::to_string(std::max<int64_t>(a.Interval, 1)),
         a.Active ? "1" : "0"},
        {"email"}, {"domain", "account", "subject", "message", "starts", "ends", "interval_days", "active"});
    if (base::Error err = mailbox::mailExec(sql)) {
      res.Warnings.push_back("autoresponder " + a.Address + ": " + first(err));
      continue;
    }
    res.Items.push_back({.Kind = "vacation", .Name = a.Address, .Action = "restored"});
  }
}

// ---- step 5: databases --------------------------------------------------------------------------

void restoreDBUser(const std::string& user, const std::string& host, const std::string& createUser,
                   const std::vector<std::string>& grants, const std::string& account, const restoreChoices& choices,
                   AccountRestoreResult& res) {
  // With neither a creation statement nor grants there is nothing to apply, and returning here
  // leaves a login of that name as it is.
  if (createUser.empty() && grants.empty()) return;
  // A login of an archive she could have written is hers only by its name.
  if (choices.untrusted() && (!user.starts_with(account + "_") || db::reservedDBUser(user))) {
    res.Warnings.push_back(base::Sprintf(
        "the database user %s@%s in the archive is not one of %s's (they are named %s_…) and was not restored", user,
        host, account, account));
    return;
  }
  // Brings archived statements to one form, so "GRANT ..." and "GRANT ...;" both end in a single
  // semicolon when they are joined into the script.
  auto statement = [](std::string_view s) {
    s = base::ascii::TrimSpace(s);
    if (s.ends_with(';')) s.remove_suffix(1);
    return std::string(s) + ";";
  };
  std::vector<std::string> sql;
  // If the creation is refused, neither DROP nor CREATE is queued, so a login that is there stays.
  // The grants are still judged one by one.
  if (!createUser.empty()) {
    if (choices.untrusted() && !singleCreateUser(createUser, user, host)) {
      res.Warnings.push_back(base::Sprintf(
          "the account creation of the database user %s@%s in the archive is not one CREATE USER for that user and "
          "was not run",
          user, host));
    } else {
      // CREATE USER fails for a login that exists, so the old one is dropped first. That also
      // takes away its former password and privileges, leaving what the archive brings.
      sql.push_back("DROP USER IF EXISTS " + dbserver::sqlStr(user) + "@" + dbserver::sqlStr(host) + ";");
      sql.push_back(statement(createUser));
    }
  }
  // One grant that reaches outside the account's databases is left out with a warning, and the
  // others are still applied.
  for (const std::string& g : grants) {
    if (choices.untrusted() && !grantIsOwnedBy(g, account)) {
      res.Warnings.push_back(
          base::Sprintf("a grant in the archive reaches outside %s's own databases and was not applied: %s", account,
                        textfmt::firstLine(g)));
      continue;
    }
    sql.push_back(statement(g));
  }
  sql.push_back("FLUSH PRIVILEGES;");
  std::string script;
  for (const std::string& s : sql) script += s + "\n";
  // The statements may carry another panel's password: standard input only,
  // and the archive's text read with the client's own commands off.
  if (base::Error err = dbserver::engineGuardedExec(script))
    res.Warnings.push_back(base::Sprintf("database user %s@%s not restored: %s", user, host, first(err)));
}

// A query that fails is answered as false, the same as a database that is not there.
bool databaseExists(const std::string& name) {
  auto found = db::mysqlQuery("SELECT schema_name FROM information_schema.schemata WHERE schema_name=" +
                              dbserver::sqlStr(name) + ";");
  return found && !blank(*found);
}

// Loads one dump and returns true only if it went in; on false a warning has been added. Logins
// and the database item are not handled here but in finishDatabase.
bool loadDatabase(opreg::Ctx& ctx, const AccountMetaDatabase& d, const std::string& dir, AccountRestoreResult& res,
                  const std::string& account, const restoreChoices& choices, bool made) {
  auto fd = openStaged(dir, d.Dump);
  if (!fd) {
    // Tells a dump that is not in the archive from one that could not be opened for another
    // reason, so the warning names the right cause.
    if (base::Is(fd.error(), base::Errno(ENOENT)))
      res.Warnings.push_back(base::Sprintf("database %s: %s is missing from the archive", d.Name, d.Dump));
    else
      res.Warnings.push_back("database " + d.Name + ": " + first(fd.error()));
    return false;
  }
  struct stat st{};
  // The size only feeds the log line, so a failing fstat gives 0 instead of ending the load.
  const int64_t size = ::fstat(*fd, &st) == 0 ? st.st_size : 0;
  // `made` says the database has already been created, in which case the loader must not create it
  // again.
  const bool create = !made;
  // Has to be set up before the load, since After reports against what was there at this point. If
  // it cannot be, nothing is loaded, and the descriptor is closed here because no loader will
  // receive it.
  auto watch = dbserver::outsideWatch::Before(d.Name);
  if (!watch) {
    ::close(*fd);
    res.Warnings.push_back("database " + d.Name + ": " + first(watch.error()));
    return false;
  }
  // Handed to the loader by pointer and asked to report only after a successful load.
  loadedDefiners definers{.owners = archivedLogins(d)};
  // The choice of loader rests on the archive's trust: an untrusted dump goes through the one that
  // is given the account, others through the one bound to the database name alone.
  base::Error err = choices.untrusted() ? loadDumpAsOwner(d.Name, account, *fd, create, &definers)
                                        : loadDumpRestricted(d.Name, *fd, create, &definers);
  // Runs before the error is looked at, because a dump that failed halfway may already have had
  // effects.
  watch->After(ctx, res.Warnings);
  if (err) {
    res.Warnings.push_back("database " + d.Name + ": " + first(err));
    return false;
  }
  ctx.Logf("database %s loaded (%s)", d.Name, textfmt::humanBytes(size));
  definers.tell(ctx, res.Warnings);
  return true;
}

// Follows a load with the database's logins and its item. A login that could not be restored is a
// warning only, so the item is added regardless, and its figure counts the logins in the archive.
void finishDatabase(const AccountMetaDatabase& d, bool existed, AccountRestoreResult& res, const std::string& account,
                    const restoreChoices& choices) {
  for (const AccountMetaDBUser& u : d.Users)
    restoreDBUser(u.User, u.Host, u.CreateUser, u.Grants, account, choices, res);
  res.Items.push_back({.Kind = "database", .Name = d.Name, .Action = existed ? "overwritten" : "created",
                       .Detail = base::Sprintf("%d user(s)", static_cast<int64_t>(d.Users.size()))});
}

// ---- step 6: certificates -------------------------------------------------------------------------

namespace {

// The files a certificate directory of this node holds (ssl::writeCertFiles).
constexpr std::string_view kCertChain = "fullchain.pem", kCertKey = "privkey.pem";

// "a, b, c" of at most ten names, "and N more" after them.
std::string someNames(const std::vector<std::string>& names) {
  constexpr size_t kShown = 10;
  // Taking the smaller of the two counts keeps the end iterator inside short lists. Twelve names
  // give ten and " and 2 more"; exactly ten give no tail.
  std::vector<std::string> shown(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(kShown, names.size())));
  std::string out = textfmt::Join(shown, ", ");
  if (names.size() > kShown) out += base::Sprintf(" and %d more", static_cast<int64_t>(names.size() - kShown));
  return out;
}

// One file of a staged certificate directory, a plain file under its cap
// and within what the restore has left of its total; empty with its
// warning otherwise.
std::optional<std::string> stagedCertFile(const std::string& dir, const AccountMetaDomain& d, std::string_view name,
                                          int64_t& left, AccountRestoreResult& res) {
  // `left` belongs to restoreSSL and runs on across its domains, so each file read here leaves
  // less for those after it.
  const std::string entry = d.SSLDir + "/" + std::string(name);
  auto fd = openStaged(dir, entry);
  if (!fd) {
    res.Warnings.push_back(base::Is(fd.error(), base::Errno(ENOENT))
                               ? base::Sprintf("the certificate of %s was not restored: the archive holds no %s for it",
                                               d.Name, name)
                               : base::Sprintf("certificate file %s is not a plain file and was not restored", entry));
    return std::nullopt;
  }
  // Read within the bound of its kind: a tampered archive's sparse key of
  // gigabytes never reaches memory, nor /etc.
  fdCloser closeFd{*fd};
  // The bound is the smaller of the cap for one file and what remains of the total, and never
  // below 0.
  auto content = homedoor::ReadOpened(*fd, entry, std::min(kCertFileCap, std::max<int64_t>(left, 0)));
  if (!content) {
    // Too large can mean either bound. If less than one file's cap remained, the total was the
    // limit that was hit; otherwise the file itself is over its cap.
    if (!base::Is(content.error(), homedoor::ErrTooLarge()))
      res.Warnings.push_back("certificate for " + d.Name + ": " + first(content.error()));
    else if (left < kCertFileCap)
      res.Warnings.push_back(base::Sprintf("the certificate of %s was not restored: the certificates of this archive "
                                           "come to more than the %s a restore brings back",
                                           d.Name, textfmt::humanBytes(kCertRestoreCap)));
    else
      res.Warnings.push_back(base::Sprintf("certificate file %s is larger than %s, more than a certificate or key "
                                           "holds, and was not restored",
                                           entry, textfmt::humanBytes(kCertFileCap)));
    return std::nullopt;
  }
  // Charged as soon as the file is read, so a pair that is refused later still counts towards the
  // total.
  left -= static_cast<int64_t>(content->size());
  return std::move(*content);
}

}  // namespace

// Reads and checks both files of a domain before the store is touched, so an archive with a bad
// certificate leaves the current pair standing. Trouble with one domain moves on to the next.
void restoreSSL(opreg::Ctx&, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res) {
  const std::string store = paths::At("/etc/kelvra/ssl");
  int64_t left = kCertRestoreCap;
  for (const AccountMetaDomain& d : m.Domains) {
    if (d.SSLDir.empty()) continue;
    auto staged = openStagedDir(dir, d.SSLDir);
    if (!staged) continue;
    // entriesOf takes over the descriptor and closes it. The files are opened again by name in
    // stagedCertFile, which goes through openStaged.
    const std::vector<std::string> names = entriesOf(*staged);
    if (names.empty()) continue;
    // Only what a certificate directory of this node holds comes back.
    std::vector<std::string> others;
    for (const std::string& n : names)
      if (n != kCertChain && n != kCertKey) others.push_back(n);
    // Directory order is arbitrary; sorting makes the warning read the same each time and settles
    // which ten names are shown.
    std::sort(others.begin(), others.end());
    if (!others.empty())
      res.Warnings.push_back(base::Sprintf("%s in the archive holds %d file(s) a certificate directory does not, which "
                                           "were not restored: %s",
                                           d.SSLDir, static_cast<int64_t>(others.size()), someNames(others)));
    // Nothing but foreign files: these have been reported, and going on would add a second warning
    // about the missing chain.
    if (others.size() == names.size()) continue;
    // The key is read only if the chain was, so a domain lacking both gets one warning, not two.
    auto chain = stagedCertFile(dir, d, kCertChain, left, res);
    if (!chain) continue;
    auto key = stagedCertFile(dir, d, kCertKey, left, res);
    if (!key) continue;
    // A pair the web server would refuse never replaces the one there.
    auto leaf = ssl::parseLeaf(*chain, d.SSLDir + "/" + std::string(kCertChain));
    if (!leaf) {
      res.Warnings.push_back(base::Sprintf("the certificate of %s in the archive is not one (%v) and was not restored",
                                           d.Name, leaf.error()));
      continue;
    }
    // Needs the leaf parsed above, as the key is compared with that certificate.
    if (base::Error err = ssl::checkKeyPair(*key, *leaf)) {
      res.Warnings.push_back(base::Sprintf("the certificate and the private key of %s in the archive do not belong "
                                           "together (%v); the current pair is kept",
                                           d.Name, err));
      continue;
    }
    const std::string target = store + "/" + d.Name;
    // Must be read before the directory is made and filled; afterwards it would hold files in
    // either case.
    const bool existed = listedNotEmpty(target);
    // Owner and group 0 make the directory root's, and mode 0755 lets others list it.
    if (base::Error err = account::ensureDirBeneath(paths::At("/etc/kelvra"), "ssl/" + d.Name, 0, 0, 0755,
                                                    account::OwnScope::ownNewOnly)) {
      res.Warnings.push_back(base::Sprintf("%s: %v", target, err));
      continue;
    }
    if (base::Error err = ssl::writeCertFiles(target, *chain, *key)) {
      res.Warnings.push_back("certificate for " + d.Name + ": " + first(err));
      continue;
    }
    res.Items.push_back({.Kind = "ssl", .Name = d.Name, .Action = existed ? "overwritten" : "created"});
  }
}

// ---- step 7: zones ----------------------------------------------------------------------------------

void restoreZones(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res) {
  // The node's roles decide what happens to a zone, so without its record the step does nothing.
  auto node = state::LoadNode();
  if (!node) return;
  for (const AccountMetaDomain& d : m.Domains) {
    // Such a domain has no zone of its own: with "shop.example.com" kept in "example.com", the
    // records come back with the latter. The item says so, and the zone file is not looked at.
    if (!d.ZoneInParent.empty()) {
      res.Items.push_back({.Kind = "zone", .Name = d.Name, .Action = "skipped",
                           .Detail = "records live in the zone " + d.ZoneInParent +
                                     ", which is backed up with that domain"});
      continue;
    }
    if (d.ZoneFile.empty()) continue;
    // Opened before the role check, so the item that points to the zone file in the archive is
    // added only when that file is there.
    auto fd = openStaged(dir, d.ZoneFile);
    if (!fd) continue;
    // The import below reads this descriptor through its /proc/self/fd path, so it must stay open
    // until dnsZoneAdd returns. The closer holds it to the end of the iteration.
    fdCloser closeFd{*fd};
    if (!node->HasRole("dns")) {
      res.Items.push_back({.Kind = "zone", .Name = d.Name, .Action = "skipped",
                           .Detail = "no dns role on this node; the zone file is in the archive as " + d.ZoneFile});
      continue;
    }
    // A zone already served here is never replaced. The reader is pointed to a command that shows
    // how the two differ.
    if (zone::dnsZoneShow(ctx, {.Domain = d.Name})) {
      res.Items.push_back({.Kind = "zone", .Name = d.Name, .Action = "skipped",
                           .Detail = "already served here; compare with `kelvctl dns zone diff " + d.Name + "`"});
      continue;
    }
    // The zone reader is given the file already opened without links.
    auto added = zone::dnsZoneAdd(ctx, {.Domain = d.Name, .ImportFile = "/proc/self/fd/" + std::to_string(*fd)});
    // Reported twice on purpose or not at all: the warning carries the error, and the "failed"
    // item keeps the zone visible in the list.
    if (!added) {
      res.Warnings.push_back("zone " + d.Name + ": " + first(added.error()));
      res.Items.push_back({.Kind = "zone", .Name = d.Name, .Action = "failed", .Detail = first(added.error())});
      continue;
    }
    res.Items.push_back(
        {.Kind = "zone", .Name = d.Name, .Action = "created", .Detail = "imported from " + d.ZoneFile});
  }
}

// ---- step 8: cron -------------------------------------------------------------------------------------

void restoreCron(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res) {
  // An archive without a crontab leaves the one the account has in place.
  if (m.Cron.empty()) return;
  auto fd = openStaged(dir, m.Cron);
  if (!fd) return;
  fdCloser closeFd{*fd};
  // Comes before the install, which runs the crontab program; if cron cannot be made ready, the
  // archived table is not tried.
  if (base::Error err = account::ensureCron(ctx)) {
    res.Warnings.push_back("crontab not restored: " + first(err));
    return;
  }
  // crontab replaces the whole table with its input and does not merge, which is why the item
  // below reads "overwritten".
  if (base::Error err = installCrontab(m.Account.Username, *fd)) {
    res.Warnings.push_back("crontab not restored: " + first(err));
    return;
  }
  res.Items.push_back({.Kind = "cron", .Name = m.Account.Username, .Action = "overwritten"});
}

}  // namespace kelvra::archive
