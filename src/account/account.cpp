/*
 * Creates, limits, suspends, unsuspends and lists hosting accounts, and provides the uid, quota
 * and brand helpers behind those operations. registerAccounts binds each handler to its parameter
 * record, HTTP path and command. A handler that changes an account checks the request and loads
 * the node first, then changes the system, saves the account record and runs lifecycle::reconcile
 * with that node. Such a handler answers with an AccountView, whose brand is resolved through the
 * account's owners from a table of accounts by name. Quota trouble ends in a warning, while a
 * failed save or reconcile fails the operation.
 */
#include "account/account.hpp"

#include <pwd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "account/homefs.hpp"
#include "account/homes.hpp"
#include "account/leftovers.hpp"
#include "account/passwd.hpp"
#include "account/removal.hpp"
#include "account/site_work.hpp"
#include "account/uids.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/brand.hpp"
#include "state/ftp.hpp"
#include "state/node.hpp"
#include "state/reserved.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::account {

namespace {

// Holds the function that supplies the account table. It is null until SetAccountsByName runs, and
// brandInForce then falls back to "default".
AccountsByNameFn& accountsByNameHook() {
  static AccountsByNameFn fn = nullptr;
  return fn;
}

std::string joinReasons() {
  std::string out;
  for (std::string_view r : kSuspendReasons) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

// The brand comes from the caller, so accountList can resolve a whole list against one table while
// viewOf looks it up for a single account.
AccountView viewWithBrand(const state::Account& a, std::string brand) {
  AccountView v{.Username = a.Username,
                .Type = a.Type,
                .State = a.State,
                .Owner = a.Owner,
                .CPUPercent = a.Limits.CPUPercent,
                .MemoryMB = a.Limits.MemoryMB,
                .DiskMB = a.Limits.DiskMB,
                .Inodes = a.Limits.Inodes,
                .PHPWorkers = a.Limits.PHPWorkers,
                .IPv4 = a.IPv4,
                .IPv6 = a.IPv6,
                .Brand = std::move(brand)};
  // Without a suspension record the four suspension fields keep their default values.
  if (a.Suspend) {
    v.SuspendReason = a.Suspend->Reason;
    v.SuspendNote = a.Suspend->Note;
    v.SuspendedBy = a.Suspend->Actor;
    v.SuspendedAt = a.Suspend->At;
  }
  return v;
}

// ---- parameters ------------------------------------------------------------

struct AccountAddParams {
  std::string Name;
  std::string Type;
  std::string Owner;
  // Zero stands for a limit that was not given. applyLimits skips zero and negative values, so the
  // default stays in force.
  int64_t CPU = 0;
  int64_t Mem = 0;
  int64_t Disk = 0;
  int64_t Inodes = 0;
  int64_t PHPWorkers = 0;
};
// Name travels as "account", and the refusals in accountAdd point at that same field name, so the
// two have to change together.
KV_RECORD(AccountAddParams,
          KV_FIELD(Name,
                   R"t(json:"account" arg:"1" validate:"username" doc:"Account name (3-16 chars, a-z0-9, must start with a letter)")t"),
          KV_FIELD(Type, R"(json:"type" cli:"type" enum:"user,reseller,admin" default:"user" doc:"Account type")"),
          KV_FIELD(Owner, R"(json:"owner" cli:"owner" doc:"Reseller that owns this account")"),
          KV_FIELD(CPU, R"t(json:"cpu_percent" cli:"cpu" doc:"CPU limit in % (100 = 1 core)")t"),
          KV_FIELD(Mem, R"t(json:"memory_mb" cli:"mem" doc:"Memory limit in MB")t"),
          KV_FIELD(Disk, R"t(json:"disk_mb" cli:"disk" doc:"Disk limit in MB")t"),
          KV_FIELD(Inodes, R"t(json:"inodes" cli:"inodes" doc:"Maximum number of files (inode quota); omit and it follows the disk limit at 100 per MB")t"),
          KV_FIELD(PHPWorkers, R"t(json:"php_workers" cli:"php-workers" doc:"Maximum PHP-FPM workers")t"));

struct AccountLimitsParams {
  std::string Account;
  int64_t CPU = 0;
  int64_t Mem = 0;
  int64_t Disk = 0;
  int64_t Inodes = 0;
  int64_t PHPWorkers = 0;
};
KV_RECORD(AccountLimitsParams,
          KV_FIELD(Account, R"(json:"account" arg:"1" validate:"username" doc:"Account to change")"),
          KV_FIELD(CPU, R"t(json:"cpu_percent" cli:"cpu" doc:"CPU limit in % (100 = 1 core)")t"),
          KV_FIELD(Mem, R"t(json:"memory_mb" cli:"mem" doc:"Memory limit in MB")t"),
          KV_FIELD(Disk, R"t(json:"disk_mb" cli:"disk" doc:"Disk limit in MB")t"),
          KV_FIELD(Inodes, R"t(json:"inodes" cli:"inodes" doc:"Maximum number of files (inode quota); omit and it follows the disk limit at 100 per MB")t"),
          KV_FIELD(PHPWorkers, R"t(json:"php_workers" cli:"php-workers" doc:"Maximum PHP-FPM workers")t"));

// Shared by suspend and unsuspend. Unsuspending uses the account name and clears the stored
// reason, note and actor.
struct AccountStateParams {
  std::string Account;
  std::string Reason;
  std::string Note;
  std::string Actor;
};
KV_RECORD(AccountStateParams, KV_FIELD(Account, R"(json:"account" arg:"1" validate:"username" doc:"Account name")"),
          KV_FIELD(Reason,
                   R"(json:"reason" cli:"reason" enum:"payment,abuse,policy,customer_request,maintenance,other" doc:"Why the account is suspended")"),
          KV_FIELD(Note, R"(json:"note" cli:"note" doc:"A note for the panel; never shown to a visitor")"),
          KV_FIELD(Actor, R"t(json:"actor" cli:"actor" doc:"Who asked for this (defaults to the shell user)")t"));

struct AccountListParams {};
KV_RECORD(AccountListParams);

// ---- limits ----------------------------------------------------------------

// The limit parameters shared by add and limits.
struct LimitParams {
  // Both handlers fill this by position and all five fields have the same type, so a reordering
  // here would swap limits without a compile error.
  int64_t CPU, Mem, Disk, Inodes, PHPWorkers;
};

// Applies each given (positive) limit in the fixed order; a disk limit also
// derives the inode limit unless one is given.
void applyLimits(state::Limits& l, const LimitParams& p) {
  if (p.CPU > 0) l.CPUPercent = p.CPU;
  if (p.Mem > 0) l.MemoryMB = p.Mem;
  if (p.Disk > 0) {
    l.DiskMB = p.Disk;
    // Must come before the explicit inode limit below, which overrides it. On an existing account
    // a new disk limit also replaces an inode limit set earlier, unless the request names one
    // again. At the documented 100 per MB, a disk of 500 MB gives 50000 inodes.
    l.Inodes = InodesFor(p.Disk);
  }
  if (p.Inodes > 0) l.Inodes = p.Inodes;
  if (p.PHPWorkers > 0) l.PHPWorkers = p.PHPWorkers;
}

// Refuses limits whose quota figures cannot be represented, before anything
// changes.
base::Error checkLimits(const LimitParams& p) {
  // The disk figure is the one that gets multiplied, from MB to KB, and so the one that can
  // overflow; a probe holding just that value is enough.
  if (p.Disk > 0) {
    state::Limits probe{};
    probe.DiskMB = p.Disk;
    if (auto f = quotaFigures(probe); !f) return f.error();
  }
  return nullptr;
}

base::Result<state::NodeState> loadNode() { return state::LoadNode(); }

// An FTP login of another account already tied to the name (the name
// itself, or "<name>_...") would reach into the new account. Logins the
// name's earlier account left behind are its own.
base::Error refuseNameOfFTPLogin(const std::string& name) {
  // If the logins cannot be listed, the name is refused with that error, since a clash could not
  // be ruled out.
  auto logins = state::ListFTPAccounts();
  if (!logins) return logins.error();
  for (const state::FtpAccount& l : *logins) {
    if (l.Account == name || state::LoginAccountName(l.Login) != name) continue;
    // The login already maps to this name, so equal length means that it is the name itself. The
    // two cases differ in their message alone.
    if (l.Login.size() == name.size())
      return opreg::Fail("account_exists", "account",
                         base::Sprintf("%q is an FTP login on this node (kelvctl ftp remove %s --account %s)", name,
                                       l.Login, l.Account));
    return opreg::Fail("account_exists", "account",
                       base::Sprintf("the FTP login %q of another account lies in the name space of %q (kelvctl ftp "
                                     "remove %s --account %s)",
                                     l.Login, name, l.Login, l.Account));
  }
  return nullptr;
}

// ---- handlers --------------------------------------------------------------

base::Result<AccountView> accountAdd(opreg::Ctx& ctx, const AccountAddParams& p) {
  // The checks of the request come before addUnixUser, the first step that changes the system, so
  // a request refused by them leaves nothing behind.
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (base::Error err = state::RefuseReservedAccountName(p.Name)) return base::Fail(err);
  if (state::LoadAccount(p.Name))
    return base::Fail(opreg::Fail("account_exists", "account", base::Sprintf("account %q already exists", p.Name)));
  if (base::Error err = refuseNameOfFTPLogin(p.Name)) return base::Fail(err);
  if (!p.Owner.empty()) {
    // An owner is optional. A given one has to load and be a reseller or an admin; a plain user
    // cannot own accounts.
    auto owner = state::LoadAccount(p.Owner);
    if (!owner) return base::Fail(owner.error());
    if (owner->Type != "reseller" && owner->Type != "admin")
      return base::Fail(
          opreg::Fail("invalid_owner", "owner", base::Sprintf("owner %q is not a reseller or admin", p.Owner)));
  }
  // Loaded ahead of the changes so that an unreadable node state stops the request early. The
  // home's setup and reconcile use it later.
  auto node = loadNode();
  if (!node) return base::Fail(node.error());

  const LimitParams lp{p.CPU, p.Mem, p.Disk, p.Inodes, p.PHPWorkers};
  if (base::Error err = checkLimits(lp)) return base::Fail(err);
  state::Limits limits = DefaultLimits();
  applyLimits(limits, lp);

  const std::string home = homeOf(p.Name);
  auto ids = addUnixUser(ctx, p.Name, home);
  if (!ids) return base::Fail(ids.error());
  struct Sub {
    const char* name;
    uint32_t mode;
  };
  // Other users may list and enter domains and logs, while tmp is open to the account alone. The
  // directories belong to the new uid and gid, so this has to follow addUnixUser.
  for (Sub d : {Sub{"domains", 0755}, Sub{"tmp", 0700}, Sub{"logs", 0755}}) {
    if (base::Error err = ensureDirBeneath(home, d.name, ids->uid, ids->gid, d.mode, ownWholePath))
      return base::Fail(err);
  }
  (void)secureHome(p.Name, *ids, node->Webserver);
  // Reports failure as a warning, so an account is still created when its quota cannot be set.
  applyQuota(ctx, p.Name, limits);

  state::Account a;
  a.Username = p.Name;
  // Covers a caller that passes an empty type.
  a.Type = p.Type.empty() ? std::string(kNewType) : p.Type;
  a.Owner = p.Owner;
  a.State = "active";
  a.Limits = limits;
  a.CreatedAt = base::Time::Now().RFC3339();
  // reconcile receives the node but not this account, so the record is saved before it runs.
  if (auto r = a.Save(); !r) return base::Fail(r.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("account %s created (type %s, cpu %d%%, mem %d MB, disk %d MB)", a.Username, a.Type,
           limits.CPUPercent, limits.MemoryMB, limits.DiskMB);
  return viewOf(a);
}

// Changes the limits named in the request and keeps the others from the stored record.
base::Result<AccountView> accountLimits(opreg::Ctx& ctx, const AccountLimitsParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto a = state::LoadAccount(p.Account);
  if (!a) return base::Fail(a.error());
  auto node = loadNode();
  if (!node) return base::Fail(node.error());
  const LimitParams lp{p.CPU, p.Mem, p.Disk, p.Inodes, p.PHPWorkers};
  // Zero and negative values count as not given, so a request holding nothing else would change
  // nothing and is refused.
  if (lp.CPU <= 0 && lp.Mem <= 0 && lp.Disk <= 0 && lp.Inodes <= 0 && lp.PHPWorkers <= 0)
    return base::Fail(opreg::Fail("parameter_required", "cpu_percent", "name at least one limit to change"));
  if (base::Error err = checkLimits(lp)) return base::Fail(err);
  applyLimits(a->Limits, lp);
  if (auto r = a->Save(); !r) return base::Fail(r.error());
  // setquota writes the block and inode figures together, so it gets the merged limits and not
  // just the ones in this request.
  applyQuota(ctx, a->Username, a->Limits);
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  const state::Limits& l = a->Limits;
  // The note appears when this request set the disk but no inode limit: disk 2000 alone shows it,
  // disk 2000 with inodes 5000 does not.
  std::string derived = lp.Disk > 0 && lp.Inodes <= 0 ? base::Sprintf(" (derived from the disk, %d per MB)", kInodesPerMB) : "";
  ctx.Logf("limits of %s set to cpu %d%%, mem %d MB, disk %d MB, %d inodes%s, %d php workers", a->Username,
           l.CPUPercent, l.MemoryMB, l.DiskMB, l.Inodes, derived, l.PHPWorkers);
  return viewOf(*a);
}

// Serves both directions: the action "suspend" suspends and any other word lifts the suspension.
// The word also appears in the refusal while site work runs. Suspending an account again replaces
// its record with the new reason, note, actor and time.
base::Result<AccountView> setAccountState(opreg::Ctx& ctx, std::string_view name, std::string_view reason,
                                          std::string_view note, std::string_view actor, std::string_view action) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto a = state::LoadAccount(name);
  if (!a) return base::Fail(a.error());
  auto node = loadNode();
  if (!node) return base::Fail(node.error());
  const bool suspend = action == "suspend";
  // Under the node write lock: refused, never waited for, while an
  // application's update runs on one of her sites.
  if (base::Error err = refuseWhileSiteWork(a->Username, "", base::Sprintf("%s the account", action)))
    return base::Fail(err);
  if (suspend) {
    // A reason is optional: an empty one passes and is stored as empty. Anything else has to match
    // an entry of kSuspendReasons exactly.
    bool known = reason.empty();
    for (std::string_view r : kSuspendReasons) known = known || r == reason;
    if (!known)
      return base::Fail(opreg::Fail("invalid_parameter", "reason",
                                    base::Sprintf("reason %q is not one of: %s", reason, joinReasons())));
    a->State = "suspended";
    a->Suspend = state::SuspendRecord{.Reason = std::string(reason),
                                      .Note = std::string(textfmt::TrimSpace(note)),
                                      .Actor = suspendActor(actor),
                                      .At = base::Time::Now().RFC3339()};
  } else {
    // State and the suspension record change together, so an active account carries no old reason
    // into its view.
    a->State = "active";
    a->Suspend.reset();
  }
  (void)sys::RunQ("usermod", {suspend ? "--lock" : "--unlock", a->Username});
  // The result of usermod is dropped, so the new state is saved and reconciled whether or not the
  // password lock changed.
  if (auto r = a->Save(); !r) return base::Fail(r.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  if (std::string stored = a->SuspendReason(); !stored.empty())
    ctx.Logf("account %s → %s (%s)", a->Username, a->State, stored);
  else
    ctx.Logf("account %s → %s", a->Username, a->State);
  if (node->HasRole("mail"))
    ctx.Logf(suspend ? "mail is suspended too: mailboxes stop authenticating and incoming mail is rejected"
                     : "mail delivery and authentication restored");
  return viewOf(*a);
}

base::Result<AccountView> accountSuspend(opreg::Ctx& ctx, const AccountStateParams& p) {
  return setAccountState(ctx, p.Account, p.Reason, p.Note, p.Actor, "suspend");
}

base::Result<AccountView> accountUnsuspend(opreg::Ctx& ctx, const AccountStateParams& p) {
  return setAccountState(ctx, p.Account, p.Reason, p.Note, p.Actor, "unsuspend");
}

base::Result<AccountList> accountList(opreg::Ctx&, const AccountListParams&) {
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  // One table for every view: the list itself, looked up by name.
  std::unordered_map<std::string_view, const state::Account*> byName;
  byName.reserve(accounts->size());
  // Keys and pointers refer into the accounts list, which must stay unchanged while the table is
  // in use. If a name occurred twice, emplace would keep the first.
  for (const state::Account& a : *accounts) byName.emplace(a.Username, &a);
  auto find = [&](std::string_view n) -> const state::Account* {
    auto it = byName.find(n);
    return it == byName.end() ? nullptr : it->second;
  };
  AccountList list;
  list.Views.reserve(accounts->size());
  for (const state::Account& a : *accounts) list.Views.push_back(viewWithBrand(a, state::BrandThrough(a, find)));
  return list;
}

}  // namespace

// ---- shared functions --------------------------------------------------------

// A uid above every one the node has given (uids.hpp), skipping one that
// still holds files here: that is left over from outside the node's count
// (a user made and removed by hand). `wanted` is taken only when the node
// gave it to this same user before and nobody has it now: the account's own
// uid coming back.
base::Result<sys::UnixIDs> addUnixUser(opreg::Ctx& ctx, const std::string& name, const std::string& home,
                                       int64_t wanted, std::string_view shell, std::string* notTaken) {
  // Works in two stages: take the wanted uid if it qualifies, otherwise find a fresh one. Both the
  // record of given uids and the passwd file must be readable, because a choice made without them
  // could hand out a uid that belongs to someone else.
  const UIDRange range = AccountUIDRange();
  auto given = loadGivenUIDs(range);
  if (!given) return base::Fail(given.error());
  auto passwd = base::ReadFile(paths::At("/etc/passwd"));
  if (!passwd) return base::Fail(passwd.error());
  const std::map<int64_t, std::string> users = passwdUsersByUID(*passwd);
  // getpwuid asks the system's user databases, which can know users that the passwd file does not
  // list.
  const auto known = [&](int64_t uid) { return users.contains(uid) || ::getpwuid(static_cast<uid_t>(uid)); };
  int64_t uid = 0;
  // Zero or less means no wish. The upper bound keeps the cast to uid_t exact and excludes
  // 4294967295, which is uid_t's -1 and means "no user" to calls such as chown.
  if (wanted > 0 && wanted < int64_t{UINT32_MAX}) {
    if (known(wanted)) {
      // An unavailable uid is no error: the reason goes to the caller if it asked for one, and a
      // fresh uid is chosen below.
      if (notTaken) *notTaken = "is already in use";
    } else if (!given->GivenTo(wanted, name)) {
      if (notTaken)
        *notTaken = given->byUID.contains(wanted) ? "was another account's on this node"
                                                   : base::Sprintf("was never given to %s on this node", name);
    } else {
      // Needs no new entry in the record, since GivenTo has just found this uid there under the
      // same name.
      uid = wanted;
    }
  }
  // Zero still means undecided here. The search for leftover files runs in this branch alone, as a
  // returning uid does not need it.
  if (uid == 0) {
    bool cut = false;
    const std::map<uid_t, std::string> holding = uidsHoldingFiles(&cut);
    if (cut)
      ctx.Warnf("warning: the search for files that earlier accounts left stopped at its bound; a uid it did not "
                "reach may still own some");
    // Returning true passes over the uid. A uid with a live user is skipped silently, one that
    // merely owns files with a warning, because a new account would inherit those files.
    auto next = nextUID(*given, *passwd, range, [&](int64_t u) {
      if (::getpwuid(static_cast<uid_t>(u))) return true;
      const auto held = holding.find(static_cast<uid_t>(u));
      if (held == holding.end()) return false;
      ctx.Warnf("warning: uid %d still owns files on this node (%s) and is passed over", u, held->second);
      return true;
    });
    if (!next) return base::Fail(next.error());
    uid = *next;
    // Recorded before useradd runs: if useradd then fails, the uid is spent but stays on record.
    // The other order could leave a user whose uid the record does not know, and a later account
    // could get it again.
    if (base::Error err = recordGivenUID(*given, uid, name)) return base::Fail(err);
  }
  if (base::Error err = sys::RunQ("useradd", {"--uid", std::to_string(uid), "--create-home", "--home-dir", home,
                                              "--shell", std::string(shell), name}))
    return base::Fail(err);
  // The ids are read back from the system because useradd was told the uid but chose the group
  // itself.
  return sys::userIDs(name);
}

// The last call wins; passing null returns brandInForce to its "default" answer when no table is
// given.
void SetAccountsByName(AccountsByNameFn fn) { accountsByNameHook() = fn; }

// Uses the caller's table if there is one and otherwise fetches one through the hook. A missing
// hook or a failed fetch gives "default" instead of an error, so a view can still be built.
std::string brandInForce(const state::Account& a, const AccountTable* table) {
  // Starts out as a failure so that a missing hook and a failed fetch meet the same test. It is
  // declared out here because table points into it until the lookup ends.
  base::Result<AccountTable> fresh = base::Fail(base::New("no account table"));
  if (!table) {
    if (AccountsByNameFn fn = accountsByNameHook()) fresh = fn();
    if (!fresh) return "default";
    table = &*fresh;
  }
  return state::BrandThrough(a, [&](std::string_view n) -> const state::Account* {
    auto it = table->find(n);
    return it == table->end() ? nullptr : &it->second;
  });
}

// Without a table, each call may fetch a new one, so a caller with many accounts does better to
// pass its own.
AccountView viewOf(const state::Account& a, const AccountTable* table) {
  return viewWithBrand(a, brandInForce(a, table));
}

std::string homeOf(std::string_view user) { return paths::At("/home/" + std::string(user)); }

// Goes from uid to user name to account record. The result is empty when the uid has no name or
// when no account loads under that name, as for a system user.
std::string accountOfUID(uid_t uid) {
  auto name = sys::userName(uid);
  if (!name || !state::LoadAccount(*name)) return "";
  return *name;
}

// Asks about user quotas on the root filesystem; -p reports the state without changing it. The
// printed text decides, not the exit status, so a command that yields no output counts as quotas
// off.
bool QuotaActive() {
  sys::Command cmd{.program = "quotaon", .args = {"-up", "/"}, .out = sys::Stream::Capture,
                   .err = sys::Stream::Merge};
  sys::Completed done = sys::Execute(cmd);
  return done.out.find("is on") != std::string::npos;
}

// Returns soft blocks, hard blocks, soft inodes and hard inodes, the order setquota expects, with
// blocks in KB. The soft limit is 95 percent, rounded down. For 1050 MB that is 10 * 95 + 50 * 95
// / 100 = 997 MB, so 1020928 KB soft and 1075200 KB hard.
base::Result<std::array<int64_t, 4>> quotaFigures(const state::Limits& l) {
  int64_t blockHard = 0, blockSoft = 0;
  // The builtin returns true when the product does not fit in 64 bits. The largest disk limit that
  // passes is 2^53 - 1 MB. Splitting off the hundreds keeps the percentage itself from
  // overflowing.
  if (__builtin_mul_overflow(l.DiskMB, int64_t{1024}, &blockHard) ||
      __builtin_mul_overflow(l.DiskMB / 100 * 95 + l.DiskMB % 100 * 95 / 100, int64_t{1024}, &blockSoft))
    return base::Fail(opreg::Fail("invalid_parameter", "disk_mb",
                                  base::Sprintf("disk limit %d MB is too large for a disk quota", l.DiskMB)));
  // inodes × 95 ÷ 100, rounded down, without the product.
  const int64_t inodeSoft = l.Inodes / 100 * 95 + l.Inodes % 100 * 95 / 100;
  return std::array<int64_t, 4>{blockSoft, blockHard, inodeSoft, l.Inodes};
}

// Does nothing while quotas are off. Figures that do not fit and a failing setquota both end in
// the same warning, so callers carry on either way.
void applyQuota(opreg::Ctx& ctx, std::string_view user, const state::Limits& limits) {
  if (!QuotaActive()) return;
  auto f = quotaFigures(limits);
  base::Error err = f ? sys::RunQ("setquota", {"-u", std::string(user), std::to_string((*f)[0]),
                                               std::to_string((*f)[1]), std::to_string((*f)[2]),
                                               std::to_string((*f)[3]), "/"})
                      : f.error();
  if (err) ctx.Warnf("warning: quota not set: %v", err);
}

std::string suspendActor(std::string_view actor) {
  if (std::string_view t = textfmt::TrimSpace(actor); !t.empty()) return std::string(t);
  // SUDO_USER comes first because under sudo USER usually names root and not the person who ran
  // the command. An unset or empty variable is skipped; SUDO_USER=ops gives "ops (shell)".
  for (const char* var : {"SUDO_USER", "USER"}) {
    const char* v = std::getenv(var);
    if (v && *v) return std::string(v) + " (shell)";
  }
  return "shell";
}

// The header and the rows share their column widths, so change them together. A longer value is
// not cut but pushes the rest of its row to the right.
std::string AccountList::Text() const {
  if (Views.empty()) return "no accounts";
  std::string out = base::Sprintf("%-16s %-9s %-10s %-9s %s", "ACCOUNT", "TYPE", "STATE", "OWNER", "LIMITS");
  for (const AccountView& v : Views) {
    out += '\n';
    out += base::Sprintf("%-16s %-9s %-10s %-9s cpu %d%% · mem %dM · disk %dM", v.Username, v.Type, v.State,
                         v.Owner, v.CPUPercent, v.MemoryMB, v.DiskMB);
  }
  return out;
}

// Makes the list travel as a bare array of views, not as an object with a "views" field. Encode
// and decode both work on Views directly and have to stay in step, or a written list would not
// read back. The description is built once, on the first call.
const base::TypeDesc* kelvra_describe(const AccountList*) {
  using kv_self = AccountList;
  static const base::TypeDesc desc = [] {
    auto t = base::RecordType<AccountList>("AccountList", {KV_FIELD(Views, R"(json:"views")")});
    t.encode = [](const void* p, base::Format) {
      return base::EncodeJSON(base::RefOf(static_cast<const AccountList*>(p)->Views));
    };
    t.decode = [](void* p, const base::Node& n, base::Format) {
      return base::DecodeJSON(n, &static_cast<AccountList*>(p)->Views, base::TypeOf<std::vector<AccountView>>());
    };
    return t;
  }();
  return &desc;
}

// The {account} in the paths matches the JSON name of the account field in the parameter records,
// so renaming one means renaming the other.
void registerAccounts() {
  opreg::Register<AccountAddParams, AccountView>(
      {.Name = "account.add", .Summary = "Create an account with resource limits", .Method = "POST",
       .Path = "/v1/accounts", .CLI = "account add", .Mutates = true, .Billable = true},
      accountAdd);
  registerAccountRemove();
  opreg::Register<AccountStateParams, AccountView>(
      {.Name = "account.suspend", .Summary = "Suspend an account", .Method = "POST",
       .Path = "/v1/accounts/{account}/suspend", .CLI = "account suspend", .Mutates = true},
      accountSuspend);
  opreg::Register<AccountStateParams, AccountView>(
      {.Name = "account.unsuspend", .Summary = "Unsuspend an account", .Method = "POST",
       .Path = "/v1/accounts/{account}/unsuspend", .CLI = "account unsuspend", .Mutates = true},
      accountUnsuspend);
  // Listing just reads the stored accounts, so it is registered without the Mutates mark.
  opreg::Register<AccountListParams, AccountList>(
      {.Name = "account.list", .Summary = "List accounts", .Method = "GET", .Path = "/v1/accounts",
       .CLI = "account list"},
      accountList);
  opreg::Register<AccountLimitsParams, AccountView>(
      {.Name = "account.limits", .Summary = "Change an account's resource limits", .Method = "POST",
       .Path = "/v1/accounts/{account}/limits", .CLI = "account limits", .Mutates = true},
      accountLimits);
}

}  // namespace kelvra::account
