// account.remove: takes an account off the node with everything other
// subsystems keep for it. The steps before the home's removal are best
// effort and only warn. The home goes through the door, with the uid's files
// in the places every user can write to; while anything of them remains, or
// userdel refuses, the user and the record stay and the removal fails
// naming why. The record goes last, then the node is reconciled. While a
// backup, move or restore of the account, or a customer backup of hers,
// runs beside the node write lock it refuses and takes nothing; what such a
// customer backup holds is held by the removal to its end, so none starts
// meanwhile.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "account/account.hpp"
#include "account/removal.hpp"
#include "account/homefs.hpp"
#include "account/leftovers.hpp"
#include "account/staging.hpp"
#include "account/tree.hpp"
#include "account/uids.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "state/store.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::account {

namespace {

struct AccountRemoveParams {
  std::string Account;
  bool Force = false;
};
KV_RECORD(AccountRemoveParams, KV_FIELD(Account, R"(json:"account" arg:"1" validate:"username" doc:"Account name")"),
          KV_FIELD(Force, R"(json:"force" cli:"force" doc:"Also remove the home directory and databases")"));

std::string joinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// Calls a drop slot and warns with `warning` when it fails.
void dropStep(opreg::Ctx& ctx, DropFn fn, std::string_view account, std::string_view warning) {
  if (!fn) return;
  if (base::Error err = fn(account)) ctx.Warnf(warning, err);
}

// Deletes the restore points of one kind that belong to the account.
void dropPointsOf(RestorePointsFn list, const std::string& root, std::string_view kind, std::string_view account,
                  int& count, std::vector<std::string>& problems) {
  if (!list) return;
  auto points = list();
  if (!points) {
    problems.push_back(std::string(kind) + ": " + points.error().Message());
    return;
  }
  for (const RestorePoint& p : *points) {
    if (p.Account != account) continue;
    if (base::Error err = removeBelow(root, p.Root))
      problems.push_back(err.Message());
    else
      count++;
  }
}

// Removes the account's home, and with a uid the uid's files in the shared
// places; fails, naming what remains, when anything is left.
// Where the search could not look is said: what lies there keeps the
// departed uid, which no account is given again.
base::Error refuseWhileFilesRemain(opreg::Ctx& ctx, const std::string& name, std::optional<uid_t> uid) {
  const std::string home = homeOf(name);
  std::vector<std::string> left;
  if (base::Error err = removeTree(home)) left.push_back(err.Message());
  struct stat st {};
  if (left.empty() && ::lstat(home.c_str(), &st) == 0) left.push_back(home + ": still there");
  if (uid) {
    std::string notSearched;
    for (std::string& l : removeFilesOf(*uid, &notSearched)) left.push_back(std::move(l));
    if (!notSearched.empty())
      ctx.Warnf("warning: the search for files of uid %d could not look everywhere: %s; what lies there keeps uid "
                "%d, which no account is given again",
                static_cast<int64_t>(*uid), notSearched, static_cast<int64_t>(*uid));
    if (base::Error err = clearKeyringsOf(*uid)) left.push_back(err.Message());
  }
  if (left.empty()) return nullptr;
  return opreg::Fail("remove_failed", "account",
                     base::Sprintf("account %s is kept, with its user and uid, because files of it remain: %s — "
                                   "remove them and run the removal again",
                                   name, joinProblems(left)));
}

base::Result<AccountView> accountRemove(opreg::Ctx& ctx, const AccountRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto a = state::LoadAccount(p.Account);
  if (!a) return base::Fail(a.error());
  const std::string& name = a->Username;
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  for (const state::Domain& d : *domains) {
    if (d.Account == name)
      return base::Fail(opreg::Fail("account_has_domains", "",
                                    base::Sprintf("account still has domain %s — remove all domains first", d.Name)));
  }
  if (!p.Force)
    return base::Fail(opreg::Fail(
        "force_required", "force",
        base::Sprintf("use --force to permanently remove account %s including its home directory", name)));
  // Removal holds the node write lock, so it never waits for her staging
  // lock: it refuses while a backup, move or restore of hers holds it.
  if (base::Error err = refuseWhileStaging(name, "remove the account")) return base::Fail(err);
  // Nor for her customer backups' run lock (their dumps, their worker as
  // her): refused while one runs, held from here on so that none starts
  // until she is gone or kept.
  const RemovalSteps& steps = removalSteps();
  std::optional<base::FileLock> backupRuns;
  if (steps.UserBackupRuns) {
    auto held = steps.UserBackupRuns(name, "remove the account");
    if (!held) return base::Fail(held.error());
    backupRuns.emplace(std::move(*held));
  }
  // The view is taken before anything goes, so it shows the brand in force.
  AccountView view = viewOf(*a);
  view.State = "removed";
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());

  if (node->HasRole("mail")) dropStep(ctx, steps.Mail, name, "warning: mail records not removed: %v");
  if (node->HasRole("db")) {
    dropStep(ctx, steps.Webapps, name, "warning: phpMyAdmin login not removed: %v");
    dropStep(ctx, steps.Databases, name, "warning: databases not removed: %v");
  }

  std::string uid;
  auto ids = sys::userIDs(name);
  if (ids) uid = std::to_string(ids->uid);
  // The uid is counted as given before the user goes, also where the count
  // starts only now (it is made from the users there are), so that no
  // later account gets it.
  if (ids) {
    const UIDRange range = AccountUIDRange();
    auto given = loadGivenUIDs(range);
    if (!given) return base::Fail(given.error());
    if (range.Holds(ids->uid) && !given->GivenTo(ids->uid, name))
      if (base::Error err = recordGivenUID(*given, ids->uid, name)) return base::Fail(err);
  }
  // The home goes through the door, by descriptor and however deep, and
  // with it whatever the uid left in the places every user can write to.
  // While anything of the account remains the user and its record stay, so
  // its uid is never free for the next account while its files are here.
  if (base::Error err = refuseWhileFilesRemain(ctx, name, ids ? std::optional<uid_t>(ids->uid) : std::nullopt))
    return base::Fail(err);
  base::Error userdelErr = sys::RunQ("userdel", {"--remove", name});
  // A user that is still there (a live process, say) keeps its record, so
  // that the removal can be run again once the user can go.
  const bool userStays = userdelErr && sys::userIDs(name).has_value();
  if (userdelErr && !userStays) ctx.Warnf("warning: userdel: %v", userdelErr);
  // userdel leaves the user's crontab in cron's spool, and cron runs it by
  // name: a later account of the same name would inherit its jobs.
  if (!userStays)
    if (base::Error err = removeTree(paths::At("/var/spool/cron/crontabs/" + name)))
      ctx.Warnf("warning: crontab not removed: %v", err);

  if (auto n = removeUserJournals(paths::At("/var/log/journal"), uid); !n)
    ctx.Warnf("warning: journal of uid %s not removed: %v", uid, n.error());
  else if (*n > 0)
    ctx.Logf("removed %d journal file(s) of uid %s", *n, uid);
  // Her staging directory goes but for its lock files: a job of hers that
  // took one once the refusal above found it free holds it still.
  if (base::Error err = clearStaging(name)) ctx.Warnf("warning: backup staging directory not removed: %v", err);
  dropStep(ctx, steps.UserBackups, name, "warning: customer backup data not removed: %v");
  dropStep(ctx, steps.UsageCache, name, "warning: stored disk measurement not removed: %v");
  dropStep(ctx, steps.Git, name, "warning: git repository records not removed: %v");
  if (auto n = dropAccountRestorePoints(name); !n)
    ctx.Warnf("warning: restore points not removed: %v", n.error());
  else if (*n > 0)
    ctx.Logf("removed %d restore point(s) of the account's websites and applications", *n);
  if (auto n = dropAccountInstallations(ctx, name); !n)
    ctx.Warnf("warning: installation records not removed: %v", n.error());
  else if (*n > 0)
    ctx.Logf("detached %d installation record(s) of the account", *n);
  dropStep(ctx, steps.SSHKeys, name, "warning: SSH keys not removed: %v");

  if (userStays) return base::Fail(userdelErr);
  // A home that came back before the user went (a last job of the account's)
  // keeps the record, and says so.
  if (base::Error err = refuseWhileFilesRemain(ctx, name, std::nullopt)) return base::Fail(err);
  if (auto r = state::removeYAML(paths::Etc() + "/accounts/" + name + ".yaml"); !r) return base::Fail(r.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("account %s (%s) removed", name, a->Type);
  return view;
}

}  // namespace

RemovalSteps& removalSteps() {
  static RemovalSteps steps;
  return steps;
}

base::Result<int> removeUserJournals(const std::string& journalDir, std::string_view uid) {
  if (uid.empty() || uid.find_first_of("/*?[") != std::string_view::npos) return 0;
  const std::string u(uid);
  std::vector<std::string> paths;
  for (const std::string& pattern : {"user-" + u + ".journal", "user-" + u + "@*.journal", "user-" + u + "@*.journal~"}) {
    glob_t g{};
    int rc = ::glob((journalDir + "/*/" + pattern).c_str(), 0, nullptr, &g);
    if (rc == 0)
      for (size_t i = 0; i < g.gl_pathc; i++) paths.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    if (rc == GLOB_NOSPACE) return base::Fail(base::New("glob: out of memory"));
  }
  int count = 0;
  base::Error first;
  for (const std::string& p : paths) {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT)
      count++;
    else if (!first)
      first = base::PathError("remove", p, errno);
  }
  if (first) return base::Fail(first);
  return count;
}

base::Error removeBelow(const std::string& root, const std::string& dir) {
  const std::string cleaned = cleanPath(dir);
  const size_t slash = cleaned.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : cleaned.substr(0, slash);
  const std::string last = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  if (parent == cleanPath(root) && !last.empty() && last != "..") return removeTree(cleaned);
  return base::Errorf("%s is not a restore point below %s; left in place", dir, root);
}

base::Result<int> dropAccountRestorePoints(std::string_view account) {
  const RemovalSteps& steps = removalSteps();
  int count = 0;
  std::vector<std::string> problems;
  dropPointsOf(steps.WordPressRestorePoints, paths::VarLib() + "/wp/snapshots", "wordpress", account, count,
               problems);
  dropPointsOf(steps.AppRestorePoints, paths::VarLib() + "/apps/snapshots", "applications", account, count,
               problems);
  if (!problems.empty()) return base::Fail(base::New(joinProblems(problems)));
  return count;
}

base::Result<int> dropAccountInstallations(opreg::Ctx& ctx, std::string_view account) {
  if (textfmt::TrimSpace(account).empty()) return base::Fail(base::New("no account named; no installation detached"));
  RecipesFn recipes = removalSteps().Recipes;
  if (!recipes) return 0;
  int count = 0;
  std::vector<std::string> problems;
  for (const RecipeHandle& r : recipes()) {
    auto records = r.Instances(account);
    if (!records) {
      problems.push_back(r.Slug + ": " + records.error().Message());
      continue;
    }
    for (const std::optional<Installation>& rec : *records) {
      if (!rec || rec->Account != account) continue;
      auto detached = r.Detach(ctx, rec->ID);
      if (!detached)
        problems.push_back(rec->ID + ": " + detached.error().Message());
      else if (*detached)
        count++;
    }
  }
  if (!problems.empty()) return base::Fail(base::New(joinProblems(problems)));
  return count;
}

void registerAccountRemove() {
  opreg::Register<AccountRemoveParams, AccountView>(
      {.Name = "account.remove", .Summary = "Remove an account", .Method = "DELETE",
       .Path = "/v1/accounts/{account}", .CLI = "account remove", .Mutates = true, .Destructive = true},
      accountRemove);
}

}  // namespace kelvra::account
